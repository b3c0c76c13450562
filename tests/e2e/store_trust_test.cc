// What the daemon trusts of its own: a store directory that only it can
// change, held by one daemon at a time, and a memory that no core dump
// carries away.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "daemon_fixture.h"

namespace quillmere {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// In a store directory that anyone may write, another user plants a journal
// telling recovery to roll the binding back to "nothing". The daemon must
// refuse the directory, say why, and touch nothing in it.
TEST_F(DaemonE2E, RefusesAStoreDirectoryThatOthersCanWrite) {
  std::filesystem::create_directories(state_);
  std::ofstream(state_ + "/state.json") << "binding state";
  std::ofstream(state_ + "/credentials.cred") << "binding credentials";
  std::ofstream(state_ + "/transaction.json")
      << R"({"schema_version":"1","transaction_id":")" << std::string(32, 'a')
      << R"(","kind":"binding_replace","phase":"rollback_required","next_generation":")"
      << std::string(32, 'b') << R"(","next_state_sha256":")" << std::string(64, 'c')
      << R"(","next_credential_sha256":")" << std::string(64, 'd')
      << R"(","started_at":"2026-01-01T00:00:00Z"})";
  ASSERT_EQ(::chmod(state_.c_str(), 0777), 0);

  auto d = LaunchDaemon();
  EXPECT_EQ(d->Wait(20s), 1);
  EXPECT_NE(d->err().find("ERROR: Diretorio de estado recusado; o daemon nao inicia: config: "
                          "diretorio do store " +
                          state_ + " recusado: modo 0777 permite escrita por grupo ou outros\n"),
            std::string::npos)
      << d->err();
  EXPECT_EQ(Read(state_ + "/state.json"), "binding state");
  EXPECT_EQ(Read(state_ + "/credentials.cred"), "binding credentials");
  EXPECT_TRUE(std::filesystem::exists(state_ + "/transaction.json"));
  EXPECT_FALSE(std::filesystem::exists(state_ + "/store.lock"));
}

// A store that start-up cannot settle or read: the daemon goes on with
// nothing trusted, and says why on one line with the whole chain of causes.
TEST_F(DaemonE2E, AStoreItCannotUseIsOneLineWithEveryCause) {
  const struct {
    const char* file;
    const char* content;
    std::string line;
  } cases[] = {
      {"transaction.json",
       R"({"schema_version":"1","transaction_id":"x","kind":"binding_replace",)"
       R"("phase":"prepared","started_at":"2026-01-01T00:00:00Z"})",
       "ERROR: Transacao de credencial interrompida nao pôde ser recuperada; vinculo tratado como "
       "invalido: config: transaction.json com schema/id invalido; config: state/credential "
       "generation mismatch\n"},
      {"state.json", "binding state",
       "WARNING: Credential local inconsistente ou invalido; vinculo tratado como invalido e MQTT "
       "bloqueado: config: credential invalido; config: state.json invalido: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::filesystem::remove_all(state_);
    std::filesystem::create_directories(state_);
    ASSERT_EQ(::chmod(state_.c_str(), 0700), 0);
    std::ofstream(state_ + "/" + c.file) << c.content;
    auto d = StartDaemon();
    d->Signal(SIGTERM);
    EXPECT_EQ(d->Wait(20s), 0);
    EXPECT_NE(d->err().find(c.line), std::string::npos) << d->err();
  }
}

// A second daemon on the same store refuses to start instead of racing the
// first one's transactions; the first goes on serving.
TEST_F(DaemonE2E, SecondDaemonOnTheSameStoreRefusesToStart) {
  auto first = StartDaemon();
  const std::string firstSocket = socket_;
  socket_ = dir_ / "run2/agent.sock";
  auto second = LaunchDaemon();
  EXPECT_EQ(second->Wait(20s), 1);
  EXPECT_NE(
      second->err().find("config: diretorio do store " + state_ + " em uso por outro processo\n"),
      std::string::npos)
      << second->err();
  socket_ = firstSocket;
  auto status = Cli({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(20s), 0);
}

// The binding's secrets live in the daemon's memory: a crash must not write
// them to a core file, whatever the core limit it was started with.
TEST_F(DaemonE2E, NoCoreDumpOfTheDaemon) {
  std::string pattern = Read("/proc/sys/kernel/core_pattern");
  if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos) {
    GTEST_SKIP() << "core_pattern " << pattern
                 << " does not write beside the process; nothing to look for";
  }
  struct rlimit saved {
  }, unlimited{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &saved), 0);
  if (::setrlimit(RLIMIT_CORE, &unlimited) != 0) GTEST_SKIP() << "cannot raise the core limit";
  // A core file lands in the working directory the daemon inherits.
  std::string where = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  auto d = StartDaemon();
  EXPECT_EQ(::chdir(where.c_str()), 0);
  ::setrlimit(RLIMIT_CORE, &saved);

  d->Signal(SIGQUIT);
  EXPECT_EQ(d->Wait(20s), 128 + SIGQUIT);
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("core")) << e.path();
  }
}

}  // namespace
}  // namespace quillmere
