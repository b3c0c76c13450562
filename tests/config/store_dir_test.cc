// What the store trusts in its own directory: only a directory that no one
// else can change, held by one daemon at a time, and only regular files in
// it.
#include "config/store_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "config/journal.h"
#include "config/store_linux.h"
#include "store_test_util.h"
#include "support/ok.h"
#include "support/temp_dir.h"

namespace quillmere::config {
namespace {

using testutil::ListDir;
using testutil::ReadFile;
using testutil::WriteFile;

// A store holding a binding and, beside it, a journal that asks recovery to
// roll that binding back, as a planted file would.
void PlantRollback(const std::string& dir) {
  testutil::HookedEnv env(testutil::FakeCryptoHooks());
  LinuxStore s(&env, dir);
  Config c = testutil::SampleConfig();
  ASSERT_OK(s.Save(&c));
  linuxTransaction tx;
  tx.SchemaVersion = "1";
  tx.TransactionID = std::string(32, 'a');
  tx.Kind = JournalKind::kBindingReplace;
  tx.Phase = JournalPhase::kRollbackRequired;
  tx.NextGeneration = std::string(32, 'b');
  tx.NextStateSHA256 = std::string(64, 'c');
  tx.NextCredentialSHA256 = std::string(64, 'd');
  tx.StartedAt = "2026-01-01T00:00:00Z";
  WriteFile(s.journalPath(), encodeTransaction(tx));
}

TEST(StoreDir, RefusesADirectoryThatOthersCouldChange) {
  struct Case {
    const char* name;
    std::function<void(const std::string& tmp, const std::string& dir)> make;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"world-writable", [](auto&, auto& d) { ::chmod(d.c_str(), 0777); },
       "modo 0777 permite escrita por grupo ou outros"},
      {"sticky and world-writable", [](auto&, auto& d) { ::chmod(d.c_str(), 01777); },
       "modo 1777 permite escrita por grupo ou outros"},
      {"group-writable", [](auto&, auto& d) { ::chmod(d.c_str(), 0730); },
       "modo 0730 permite escrita por grupo ou outros"},
      {"another user's", [](auto&, auto& d) { ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0); },
       "pertence ao uid 65534, e o daemon roda como uid 0"},
      {"a symlink to a good one",
       [](auto& t, auto& d) {
         ASSERT_EQ(::rename(d.c_str(), (t + "/real").c_str()), 0);
         ASSERT_EQ(::symlink((t + "/real").c_str(), d.c_str()), 0);
       },
       "e um link simbolico"},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const std::string dir = tmp / "store";
    PlantRollback(dir);
    c.make(tmp.path().string(), dir);
    const auto before = ListDir(dir);
    const std::string state = ReadFile(dir + "/state.json");

    base::LinuxEnv env;
    LinuxStore s(&env, dir);
    base::Error err = s.Open();
    EXPECT_EQ(err.Message(), "config: diretorio do store " + dir + " recusado: " + c.why);
    // Nothing was read, written or locked there.
    EXPECT_EQ(ListDir(dir), before);
    EXPECT_EQ(ReadFile(dir + "/state.json"), state);
  }
}

TEST(StoreDir, RefusesAFileInItsPlace) {
  testing::TempDir tmp;
  WriteFile(tmp / "store", "not a directory");
  base::LinuxEnv env;
  LinuxStore s(&env, tmp / "store");
  EXPECT_EQ(s.Open().Message(),
            "config: diretorio do store " + tmp / "store" + " recusado: nao e um diretorio");
}

TEST(StoreDir, CreatesAMissingDirectoryForItsOwnerAlone) {
  testing::TempDir tmp;
  const std::string dir = tmp / "var/lib/store";
  ::umask(0);
  base::LinuxEnv env;
  LinuxStore s(&env, dir);
  base::Error err = s.Open();
  ::umask(022);
  ASSERT_OK(err);
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(ListDir(dir), std::vector<std::string>{kLockFileName});
}

// A second daemon on the same directory refuses to start instead of racing
// the first; once the first is gone the directory is free again.
TEST(StoreDir, OneHolderAtATime) {
  testing::TempDir tmp;
  const std::string dir = tmp / "store";
  base::LinuxEnv env;
  auto first = std::make_unique<LinuxStore>(&env, dir);
  ASSERT_OK(first->Open());

  pid_t pid = ::fork();
  if (pid == 0) {
    LinuxStore second(&env, dir);
    base::Error err = second.Open();
    ::_exit(err.Message() == "config: diretorio do store " + dir + " em uso por outro processo"
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a second process got the lock";

  LinuxStore third(&env, dir);
  EXPECT_TRUE(third.Open()) << "the same process got the lock twice";
  first.reset();
  EXPECT_OK(third.Open());
}

// Store files are read only when they are regular files of the directory
// itself. A FIFO in place of the journal once hung start-up for good.
TEST(StoreFiles, OnlyRegularFilesAreRead) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const std::string& path)> make;
  };
  const std::vector<Case> cases = {
      {"FIFO journal", "transaction.json",
       [](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"symlinked journal", "transaction.json",
       [](auto& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
      {"directory journal", "transaction.json",
       [](auto& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
      {"FIFO state", "state.json",
       [](auto& p) {
         ::unlink(p.c_str());
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
      {"symlinked credentials", "credentials.cred",
       [](auto& p) {
         ::rename(p.c_str(), (p + ".real").c_str());
         ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const std::string dir = tmp / "store";
    {
      testutil::HookedEnv env(testutil::FakeCryptoHooks());
      LinuxStore s(&env, dir);
      Config cfg = testutil::SampleConfig();
      ASSERT_OK(s.Save(&cfg));
    }
    c.make(dir + "/" + c.file);
    const std::string want = std::string("config: ") + c.file + " nao e um arquivo regular";
    // In a child, so that a blocking open fails the test instead of hanging it.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(10);
      testutil::HookedEnv env(testutil::FakeCryptoHooks());
      LinuxStore s(&env, dir);
      base::Error recovery = s.RecoverPendingTransaction();
      LoadResult loaded = s.Load();
      base::Error gate = s.PrepareMutation();
      bool journal = std::string(c.file) == "transaction.json";
      bool ok = journal ? recovery.Message().find(want) != std::string::npos &&
                              base::Is(gate, ErrPromotionRecoveryPending) &&
                              gate.Message().find(want) != std::string::npos
                        : loaded.err.Message().find(want) != std::string::npos;
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "start-up hung on it (signal " << WTERMSIG(status) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "not refused as " << want;
  }
}

}  // namespace
}  // namespace quillmere::config
