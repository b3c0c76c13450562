/*
 * Runs a program as a child process for tests. Its stdin comes from /dev/null and its stdout and
 * stderr go to numbered files in the given directory, which the test can read and poll for text.
 * The test can also send signals and wait for exit through a pidfd. The constructor forks and
 * execs. Wait stores the exit status once; after that, Signal does nothing and the destructor
 * skips its kill. A child still running at destruction is sent SIGKILL and reaped.
 */
#include "support/background_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/sanitizer_env.h"

namespace quillmere::testing {

namespace {
std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
}  // namespace

BackgroundProcess::BackgroundProcess(std::vector<std::string> argv,
                                     const std::map<std::string, std::string>& env,
                                     const std::string& dir) {
  // The counter gives each process in this test binary its own file names, so two processes
  // started in one directory do not overwrite each other's output.
  static int serial = 0;
  std::string base = dir + "/process" + std::to_string(++serial);
  out_path_ = base + ".out";
  err_path_ = base + ".err";
  std::map<std::string, std::string> full_env = env;
  AddSanitizerOptions(full_env);
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : full_env) env_strings.push_back(k + "=" + v);
  // These pointers point into env_strings and argv, both alive in this frame until execve copies
  // them.
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // O_CLOEXEC keeps these out of any other child; in the child, the dup2 copies on 1 and 2 do not
  // carry the flag, so only those survive exec.
  int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask is inherited across fork and exec, so signals blocked in the test process
    // would otherwise stay blocked in the child.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(args[0], args.data(), envp.data());
    // Reached only if execve fails; _exit keeps the child from running the parent's code, and Wait
    // then reports 127.
    _exit(127);
  }
  close(out);
  close(err);
  // The pidfd becomes readable when the child exits, which lets Wait bound its wait with poll.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

BackgroundProcess::~BackgroundProcess() {
  // No recorded status means the child may still run; SIGKILL then a bounded Wait reaps it.
  if (!status_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (pidfd_ >= 0) close(pidfd_);
}

std::string BackgroundProcess::out() const { return ReadAll(out_path_); }
std::string BackgroundProcess::err() const { return ReadAll(err_path_); }

// Checks both files on each pass, so text on either stream ends the wait.
bool BackgroundProcess::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  // The output lands in files; a short sleep between reads keeps this simple
  // and is bounded by the timeout.
  auto until = std::chrono::steady_clock::now() + timeout;
  do {
    if (out().find(text) != std::string::npos || err().find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

void BackgroundProcess::Signal(int sig) const {
  if (!status_) kill(pid_, sig);
}

std::optional<int> BackgroundProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  pollfd p{pidfd_, POLLIN, 0};
  // poll gives 0 on timeout and a negative value on error; both return nullopt and leave status_
  // unset, so a later Wait can try again.
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  int st = 0;
  waitpid(pid_, &st, 0);
  // Death by signal is reported as 128 plus the signal number, e.g. SIGKILL (9) gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

}  // namespace quillmere::testing
