// The systemd-creds runner against the real tool and against stand-ins.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/linux_env.h"
#include "config/durable.h"
#include "config/store_linux.h"
#include "config/systemd_creds_linux.h"
#include "store_test_util.h"
#include "support/ok.h"
#include "support/temp_dir.h"

namespace quillmere::config {
namespace {

using testutil::ReadFile;
using testutil::WriteFile;

// Masks st_mode with 07777 so only the permission and special bits remain, letting the checks
// below compare directly with 0700 or 0600. A failing stat is recorded as a test failure that
// names the path.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Skips when this machine's systemd-creds cannot encrypt with the host key
// (no tool, no writable /var/lib/systemd, not root).
#define REQUIRE_HOST_KEY()                                                                  \
  do {                                                                                      \
    auto probe = EncryptWithSystemdCreds(base::Context::Background(), "probe");             \
    if (!probe.ok()) {                                                                      \
      GTEST_SKIP() << "systemd-creds cannot encrypt with the host key here ("               \
                   << probe.error().Message() << "); run as root with systemd-creds setup"; \
    }                                                                                       \
  } while (0)

// Encrypts a JSON payload with the real tool and checks that the secret text is not visible in the
// ciphertext. It then decrypts the result and expects the original bytes back.
TEST(SystemdCreds, RealToolRoundTrip) {
  REQUIRE_HOST_KEY();
  std::string plain = "{\"iot_token\":\"round-trip-secret\"}";
  auto cipher = EncryptWithSystemdCreds(base::Context::Background(), plain);
  ASSERT_OK(cipher);
  EXPECT_EQ(cipher->find("round-trip-secret"), std::string::npos);
  auto back = DecryptWithSystemdCreds(base::Context::Background(), *cipher);
  ASSERT_OK(back);
  EXPECT_EQ(*back, plain);
  // A credential is bound to its name: another name does not decrypt it.
  auto other = runSystemdCreds(base::Context::Background(),
                               {"decrypt", "--name=someone-else", "-", "-"}, *cipher);
  EXPECT_EQ(other.error().Message(), "config: systemd-creds decrypt: exec failed");
}

// Saves through a LinuxStore backed by SystemdCredsEnv, then loads with a second store on the same
// directory, so nothing held in memory can make the result pass. It checks that none of the four
// secrets, including the pending revoke's uninstall token, appears in either file. It also checks
// the directory and file modes and that exactly two files are left.
TEST(SystemdCreds, RealStoreSavesAndLoadsTheBinding) {
  REQUIRE_HOST_KEY();
  testing::TempDir tmp;
  base::LinuxEnv linux_env;
  SystemdCredsEnv env(&linux_env);
  LinuxStore store(&env, tmp / "store");
  Config cfg = testutil::SampleConfig();
  ASSERT_OK(SetPendingRevoke(&cfg, "old-endpoint", "old-thing",
                             base::Secret("old-uninstall-secret-0123456789"), "relink", ""));
  ASSERT_OK(store.Save(&cfg));

  LoadResult loaded = LinuxStore(&env, tmp / "store").Load();
  ASSERT_OK(loaded.err);
  EXPECT_EQ(*loaded.config, cfg);

  std::string cipher = ReadFile(store.credentialsPath());
  std::string state = ReadFile(store.statePath());
  for (std::string_view secret :
       {cfg.IotToken.view(), cfg.CommandSigningKey.view(), cfg.UninstallToken.view(),
        cfg.PendingRevoke->UninstallToken.view()}) {
    EXPECT_EQ(cipher.find(secret), std::string::npos) << "secret in the clear in credentials.cred";
    EXPECT_EQ(state.find(secret), std::string::npos) << "secret in state.json";
  }
  EXPECT_EQ(ModeOf(tmp / "store"), 0700u);
  EXPECT_EQ(ModeOf(store.statePath()), 0600u);
  EXPECT_EQ(ModeOf(store.credentialsPath()), 0600u);
  EXPECT_EQ(testutil::ListDir(tmp / "store"),
            (std::vector<std::string>{"credentials.cred", "state.json"}));

  // A replacement goes through the same tool and loads back too.
  Config next = testutil::SampleConfig("b");
  // A second Save over an existing binding replaces it. The reload must equal the new config, not
  // the old one.
  ASSERT_OK(store.Save(&next));
  EXPECT_EQ(*LinuxStore(&env, tmp / "store").Load().config, next);
}

// Writes small /bin/sh scripts into a temporary directory and runs them through runCredsTool in
// place of systemd-creds. This exercises the runner's handling of exit status, bounds,
// environment, descriptors and timeouts without needing the real tool or a host key.
class StandIn : public ::testing::Test {
 protected:
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = tmp_ / name;
    WriteFile(path, "#!/bin/sh\n" + body + "\n");
    EXPECT_EQ(::chmod(path.c_str(), 0700), 0);
    return path;
  }
  // Passes the verb encrypt with "-" for input and output, so every error message carries the
  // prefix "systemd-creds encrypt". The default input is non-empty, so it passes the input checks.
  base::Result<base::Secret> Run(const std::string& tool, const std::string& input = "payload") {
    return runCredsTool(tool, base::Context::Background(), {"encrypt", "-", "-"}, input);
  }
  // With WNOHANG, waitpid(-1) returns -1 with ECHILD only when this process has no children at
  // all. That shows every tool started was reaped. A zombie or a still-running child would make it
  // return 0 or a pid instead.
  static void ExpectNoChildLeft() {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  testing::TempDir tmp_;
};

// A zero exit with nothing on stdout counts as a rejection, not a success.
TEST_F(StandIn, ExitZeroWithoutOutputIsRejected) {
  EXPECT_EQ(Run(Script("quiet", "exit 0")).error().Message(),
            "config: systemd-creds encrypt: rejected (empty output)");
  // Standard error is discarded, not captured.
  EXPECT_EQ(Run(Script("stderr", "echo noise >&2")).error().Message(),
            "config: systemd-creds encrypt: rejected (empty output)");
  ExpectNoChildLeft();
}

// Probes the output bound at its edge: 1048577 bytes fail, while exactly 1048576 bytes succeed and
// are returned whole, so the bound is inclusive.
TEST_F(StandIn, OutputOneByteOverTheBoundIsRefused) {
  EXPECT_EQ(Run(Script("big", "/usr/bin/head -c 1048577 /dev/zero")).error().Message(),
            "config: systemd-creds encrypt: output exceeds bound");
  auto exact = Run(Script("exact", "/usr/bin/head -c 1048576 /dev/zero"));
  ASSERT_OK(exact);
  EXPECT_EQ(exact->size(), 1048576u);
}

// A non-zero exit after echoing the input, a path that does not exist, and a tool killed by
// SIGKILL all produce the same "exec failed" message.
TEST_F(StandIn, FailingOrMissingToolIsExecFailed) {
  EXPECT_EQ(Run(Script("fail", "/bin/cat; exit 3")).error().Message(),
            "config: systemd-creds encrypt: exec failed");
  EXPECT_EQ(Run(tmp_ / "absent").error().Message(), "config: systemd-creds encrypt: exec failed");
  EXPECT_EQ(Run(Script("killed", "kill -9 $$")).error().Message(),
            "config: systemd-creds encrypt: exec failed");
}

// With SIGCHLD ignored the kernel reaps the tool itself and its exit status
// is gone: the run must not pass for a success on the strength of its
// output alone.
TEST_F(StandIn, AnUnknownExitStatusIsNoSuccess) {
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  // The saved disposition is put back right after the two runs and before any expectation, so
  // SIGCHLD is not left ignored for later tests.
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
  auto failed = Run(Script("fail3", "/bin/cat; exit 3"));
  auto fine = Run(Script("fine", "exec /bin/cat"));
  ::sigaction(SIGCHLD, &saved, nullptr);
  EXPECT_EQ(failed.error().Message(), "config: systemd-creds encrypt: exec failed");
  // The "fine" script echoes its input and exits 0, yet it still fails, because its exit status
  // could not be collected.
  EXPECT_EQ(fine.error().Message(), "config: systemd-creds encrypt: exec failed");
  ExpectNoChildLeft();
}

// The script touches a marker before doing anything else. The marker's absence proves that empty
// input and input of kPersistenceFileLimit + 1 bytes were refused before any process started.
TEST_F(StandIn, InputBoundsAreCheckedBeforeStarting) {
  std::string marker = tmp_ / "started";
  std::string tool = Script("mark", "touch " + marker + "; /bin/cat");
  EXPECT_EQ(Run(tool, "").error().Message(), "config: systemd-creds encrypt: empty input");
  EXPECT_EQ(Run(tool, std::string(kPersistenceFileLimit + 1, 'x')).error().Message(),
            "config: systemd-creds encrypt: input exceeds bound");
  EXPECT_FALSE(testutil::Exists(marker));
}

TEST_F(StandIn, InputGoesInOnStdinAndEnvironmentIsEmpty) {
  std::string big(kPersistenceFileLimit, 'q');
  // Exactly kPersistenceFileLimit bytes pass the input check and come back unchanged through cat.
  // This shows that input travels on stdin and that the limit is inclusive.
  auto echoed = Run(Script("cat", "exec /bin/cat"), big);
  ASSERT_OK(echoed);
  EXPECT_EQ(*echoed, big);
  // env prints nothing at all when the environment is empty.
  ::setenv("QUILLMERE_LEAK_CHECK", "1", 1);
  // env prints every variable it inherits, and one was just set in this process, so empty output
  // proves the child received an empty environment. With no arguments, the verb slot in the
  // message is empty.
  auto env = runCredsTool("/usr/bin/env", base::Context::Background(), {}, "x");
  EXPECT_EQ(env.error().Message(), "config: systemd-creds : rejected (empty output)");
  ::unsetenv("QUILLMERE_LEAK_CHECK");
  // A tool that never reads its input must not take the caller down with
  // SIGPIPE.
  EXPECT_EQ(Run("/bin/true", big).error().Message(),
            "config: systemd-creds encrypt: rejected (empty output)");
}

TEST_F(StandIn, NoDescriptorLeaksIntoTheTool) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  // ls lists its own open descriptors. The /dev/null descriptor opened above would appear as an
  // extra number if it were inherited.
  auto out = Run(Script("fds", "/bin/ls /proc/self/fd"));
  ::close(fd);
  ASSERT_OK(out);
  // 0, 1, 2 and the descriptor ls opens for the listing itself.
  EXPECT_EQ(*out, "0\n1\n2\n3\n");
}

// A cancel after 200 ms must stop a 30-second sleep well inside 5 seconds. The result must read
// "exec failed" rather than "timeout", and the child must be reaped.
TEST_F(StandIn, CallerCancellationKillsTheToolWithoutCallingItATimeout) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The jthread joins when it goes out of scope, so the cancelling thread has finished before the
  // test returns.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = runCredsTool(Script("sleepy", "exec /bin/sleep 30"), ctx, {"decrypt"}, "x");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r.error().Message(), "config: systemd-creds decrypt: exec failed");
  ExpectNoChildLeft();
}

TEST_F(StandIn, ToolRunningPastTenSecondsIsKilledAsTimeout) {
  auto start = std::chrono::steady_clock::now();
  // The script writes some output and then sleeps for 60 s. Partial output does not turn the run
  // into a success. The 9.9 s to 13 s window checks that the kill comes near the ten-second limit,
  // neither early nor much late.
  auto r = Run(Script("hang", "echo partial; exec /bin/sleep 60"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.error().Message(), "config: systemd-creds encrypt: timeout");
  EXPECT_GE(took, std::chrono::milliseconds(9900));
  EXPECT_LT(took, std::chrono::seconds(13));
  ExpectNoChildLeft();
}

}  // namespace
}  // namespace quillmere::config
