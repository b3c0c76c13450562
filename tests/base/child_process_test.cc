// RunChild against real programs, from a parent that blocks and ignores
// signals and holds a descriptor without close-on-exec, as a daemon or a
// CLI in the middle of its work may.
#include "base/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::base {
namespace {

using namespace std::chrono_literals;
using How = ChildExit::How;

class RunChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &savedMask_), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &savedUsr2_), 0);
    leaked_ = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked_, 3);
  }
  void TearDown() override {
    ::close(leaked_);
    ::sigaction(SIGUSR2, &savedUsr2_, nullptr);
    pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
  }
  sigset_t savedMask_;
  struct sigaction savedUsr2_ {};
  int leaked_ = -1;
};

// A signal set of /proc/PID/status ("SigBlk:\t0000000000010000") from
// `status`, bit n-1 for signal n; all ones when the line is missing.
uint64_t SignalSet(const std::string& status, const std::string& name) {
  size_t at = status.find(name + ":\t");
  if (at == std::string::npos) return ~0ull;
  return std::stoull(status.substr(at + name.size() + 2, 16), nullptr, 16);
}

// How a case's context ends.
enum class Ends { kNever, kDeadline, kCancel };

struct Case {
  const char* name;
  std::vector<std::string> argv;
  std::string input = {};
  std::vector<std::string> env = {};
  bool stderrToOutput = false;
  Ends ends = Ends::kNever;
  bool sigchldIgnored = false;
  // The output is the child's blocked and ignored signal sets, checked
  // apart from the rest.
  bool signalMasks = false;
  How how = How::kExited;
  int status = 0;
  std::string output = {};
};

TEST_F(RunChildTest, Table) {
  const std::string big(1 << 20, 'q');
  const Case cases[] = {
      {.name = "exit status",
       .argv = {"/bin/sh", "-c", "echo out; exit 3"},
       .status = 3,
       .output = "out\n"},
      {.name = "killed by a signal",
       .argv = {"/bin/sh", "-c", "kill -TERM $$"},
       .how = How::kSignaled,
       .status = SIGTERM},
      {.name = "only the standard three descriptors",
       .argv = {"/bin/ls", "/proc/self/fd"},
       .output = "0\n1\n2\n3\n"},  // 3: the directory ls lists
      {.name = "signal mask and dispositions at their defaults",
       .argv = {"/bin/grep", "^Sig[BI]", "/proc/self/status"},
       .signalMasks = true},
      {.name = "empty environment", .argv = {"/usr/bin/env"}},
      {.name = "given environment",
       .argv = {"/usr/bin/env"},
       .env = {"A=b", "C=d"},
       .output = "A=b\nC=d\n"},
      {.name = "standard error discarded",
       .argv = {"/bin/sh", "-c", "echo out; echo err >&2"},
       .output = "out\n"},
      {.name = "standard error with the output",
       .argv = {"/bin/sh", "-c", "echo out; echo err >&2"},
       .stderrToOutput = true,
       .output = "out\nerr\n"},
      {.name = "no input is an empty standard input", .argv = {"/bin/cat"}},
      {.name = "input larger than a pipe holds", .argv = {"/bin/cat"}, .input = big, .output = big},
      {.name = "input the child never reads", .argv = {"/bin/true"}, .input = big},
      {.name = "deadline kills",
       .argv = {"/bin/sh", "-c", "echo started; exec /bin/sleep 30"},
       .ends = Ends::kDeadline,
       .how = How::kStopped,
       .output = "started\n"},
      {.name = "cancellation kills",
       .argv = {"/bin/sleep", "30"},
       .ends = Ends::kCancel,
       .how = How::kStopped},
      // With SIGCHLD ignored the kernel reaps the child itself, often before
      // the runner has opened it when it exits at once.
      {.name = "status lost when SIGCHLD is ignored: quick child",
       .argv = {"/bin/true"},
       .sigchldIgnored = true,
       .how = How::kLost},
      {.name = "status lost when SIGCHLD is ignored: slower child",
       .argv = {"/bin/sleep", "0.2"},
       .sigchldIgnored = true,
       .how = How::kLost},
      {.name = "missing program",
       .argv = {"/nonexistent/tool"},
       .how = How::kNotStarted,
       .status = ENOENT},
      {.name = "relative path", .argv = {"true"}, .how = How::kNotStarted, .status = EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildCommand cmd{
        .argv = c.argv, .env = c.env, .input = c.input, .stderrToOutput = c.stderrToOutput};
    auto [ctx, cancel] = c.ends == Ends::kDeadline ? WithTimeout(Context::Background(), 300ms)
                                                   : WithCancel(Context::Background());
    std::jthread canceller;
    if (c.ends == Ends::kCancel) {
      canceller = std::jthread([cancel = cancel] {
        std::this_thread::sleep_for(300ms);
        cancel();
      });
    }
    struct sigaction ignore {
    }, saved{};
    ignore.sa_handler = SIG_IGN;
    if (c.sigchldIgnored) ::sigaction(SIGCHLD, &ignore, &saved);
    std::string output;
    const auto start = std::chrono::steady_clock::now();
    ChildExit e = RunChild(ctx, cmd, [&](const char* p, size_t n) { output.append(p, n); });
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.sigchldIgnored) ::sigaction(SIGCHLD, &saved, nullptr);
    cancel();

    EXPECT_EQ(e.how, c.how);
    EXPECT_EQ(c.how == How::kNotStarted ? e.errnum : e.status, c.status);
    if (c.how == How::kNotStarted) {
      EXPECT_STREQ(e.step, "spawn");
    }
    EXPECT_EQ(e.Succeeded(), c.how == How::kExited && c.status == 0);
    if (c.signalMasks) {
      EXPECT_EQ(SignalSet(output, "SigBlk"), 0u) << output;
      // glibc's spawn leaves its own two signals (32 and 33) ignored in the
      // child, and the C library of the new program takes them back.
      const uint64_t libcInternal = (1ull << (32 - 1)) | (1ull << (33 - 1));
      EXPECT_EQ(SignalSet(output, "SigIgn") & ~libcInternal, 0u) << output;
    } else {
      EXPECT_TRUE(output == c.output) << output.substr(0, 200);
    }
    EXPECT_LT(took, 5s) << "a killed child is not waited for";
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "every child is reaped";
    EXPECT_EQ(errno, ECHILD);
  }
}

}  // namespace
}  // namespace quillmere::base
