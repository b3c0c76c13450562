/*
 * Runs the command-line tool in a forked child, with standard input fed from a pipe or /dev/null
 * and output and error through pipes or raw pseudo-terminals. A reader thread appends both streams
 * to out_ and err_ under mu_, notifies cv_ (which WaitForOut, WaitForErr and Wait block on) and
 * sets eof_ once both ends close. Wait joins that thread, reaps the child and caches the result,
 * after which Kill sends nothing and the destructor does no more.
 */
#include "cli_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "support/sanitizer_env.h"

namespace quillmere::testing {

namespace {

// fds[0] is the test's end, fds[1] the tool's, as with a pipe.
void openTerminal(int fds[2]) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  if (::openpty(&fds[0], &fds[1], nullptr, nullptr, &size) != 0) {
    throw std::runtime_error("openpty failed");
  }
  // Raw mode on the tool's end turns off echo and newline translation, so the captured bytes are
  // the ones the tool wrote.
  termios raw;
  ::tcgetattr(fds[1], &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(fds[1], TCSANOW, &raw);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
}

}  // namespace

CliProcess::CliProcess(const std::vector<std::string>& argv, const CliOptions& opts) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  for (auto [fds, terminal] : {std::pair{out, opts.terminal_out}, {err, opts.terminal_err}}) {
    if (terminal) {
      openTerminal(fds);
    } else if (::pipe2(fds, O_CLOEXEC)) {
      throw std::runtime_error("pipe failed");
    }
  }
  // Everything the child needs is built before fork, because after it the child may make only
  // async-signal-safe calls and so cannot allocate.
  std::map<std::string, std::string> env = opts.env;
  AddSanitizerOptions(env);
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const bool has_input = opts.input.has_value();
  const uid_t uid = opts.uid.value_or(0);
  const bool drop = opts.uid.has_value();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls until execve.
    int stdin_fd = has_input ? in[0] : ::open("/dev/null", O_RDONLY);
    ::dup2(stdin_fd, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Supplementary groups go first and setgid comes before setuid, since an unprivileged user can
    // no longer change its group; the group id is the user id. Exit 126 tells this failure apart
    // from exec's 127.
    if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) {
      _exit(126);
    }
    // The test runner may ignore SIGINT, and ignores SIGPIPE (below); the
    // tool must see their defaults.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (has_input) {
    // A tool that refuses at once exits before reading its input; that
    // must fail the write, not kill the test.
    ::signal(SIGPIPE, SIG_IGN);
    std::string_view data = *opts.input;
    while (!data.empty()) {
      ssize_t n = ::write(in[1], data.data(), data.size());
      if (n <= 0) break;
      data.remove_prefix(size_t(n));
    }
  }
  ::close(in[1]);
  reader_ = std::thread([this, o = out[0], e = err[0]] {
    pollfd fds[2] = {{o, POLLIN, 0}, {e, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        // A terminal's reading end fails with EIO once the tool is gone.
        ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        // End of file or a read error retires that stream; a negative fd makes poll skip its
        // entry.
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
          continue;
        }
        std::lock_guard g(mu_);
        (i == 0 ? out_ : err_).append(buf, size_t(n));
        cv_.notify_all();
      }
    }
    std::lock_guard g(mu_);
    eof_ = true;
    cv_.notify_all();
  });
}

CliProcess::~CliProcess() {
  if (!result_) {
    Kill(SIGKILL);
    Wait();
  }
}

// The predicate also stops at eof_, so the final search tells a match apart from a stream that
// closed, or a 10 s timeout, without it.
bool CliProcess::waitFor(const std::string& stream, std::string_view text) {
  std::unique_lock g(mu_);
  return cv_.wait_for(g, std::chrono::seconds(10), [&] {
    return stream.find(text) != std::string::npos || eof_;
  }) && stream.find(text) != std::string::npos;
}

void CliProcess::Kill(int sig) {
  if (!result_) ::kill(pid_, sig);
}

// A SIGKILL on timeout closes the tool's ends of the streams, so the reader can finish before the
// join.
CliResult CliProcess::Wait() {
  if (result_) return *result_;
  bool killed = false;
  {
    std::unique_lock g(mu_);
    if (!cv_.wait_for(g, std::chrono::seconds(30), [&] { return eof_; })) {
      ::kill(pid_, SIGKILL);
      killed = true;
    }
  }
  reader_.join();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  CliResult r;
  // A tool ended by SIGINT (2) reports 130; one this method had to kill reports -1 whatever
  // waitpid says.
  r.status = killed ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::lock_guard g(mu_);
  r.out = out_;
  r.err = err_;
  result_ = r;
  return r;
}

}  // namespace quillmere::testing
