/*
 * Runs a child under setpriv with its standard output and error joined into one pipe. A reader
 * thread splits that stream into lines and queues them under mu_, and WaitLine takes them off the
 * front of the queue. Stop and Wait reap the child and then join the reader, which ends only once
 * every writer of the pipe has closed it.
 */
#include "support/line_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace quillmere::testing {

LineProcess::LineProcess(std::vector<std::string> argv, int stop_signal)
    : stop_signal_(stop_signal) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto 1 and 2 clears close-on-exec for those two descriptors, so the child keeps them
  // while the original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // A test that dies must not leave its broker or clients behind.
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"});
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  char* envp[] = {nullptr};
  // args[0] is now /usr/bin/setpriv, and the child gets no environment variables at all.
  int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the reader would never see end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("posix_spawn failed: " + argv[0]);
  }
  reader_ = std::thread([this, fd = fds[0]] { ReadLoop(fd); });
}

LineProcess::~LineProcess() { Stop(); }

void LineProcess::ReadLoop(int fd) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Partial lines wait in buf across reads; a last piece without a line feed is never queued.
    buf.append(chunk, static_cast<size_t>(n));
    size_t pos;
    while ((pos = buf.find('\n')) != std::string::npos) {
      std::lock_guard lock(mu_);
      lines_.push_back(buf.substr(0, pos));
      buf.erase(0, pos + 1);
      cv_.notify_all();
    }
  }
  close(fd);
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

std::optional<std::string> LineProcess::WaitLine(const std::string& needle,
                                                 std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    while (!lines_.empty()) {
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      // Non-matching lines are discarded here, so a later call cannot see them.
      if (line.find(needle) != std::string::npos) return line;
    }
    if (eof_) return std::nullopt;
    // A wakeup with lines queued loops to scan them even past the deadline; only an empty queue at
    // timeout gives up.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && lines_.empty()) {
      return std::nullopt;
    }
  }
}

void LineProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

void LineProcess::Stop() {
  if (pid_ > 0) {
    // mosquitto loses a SIGTERM that arrives just as its loop starts; give
    // the signal a few seconds, then kill.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    kill(pid_, stop_signal_);
    // SIGCONT lets a stopped (paused) process act on the stop signal.
    kill(pid_, SIGCONT);
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      // The pidfd turns readable when the child exits; five seconds without that earns SIGKILL.
      if (poll(&p, 1, 5000) == 0) kill(pid_, SIGKILL);
      close(pidfd);
    }
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

int LineProcess::Wait() {
  int status = -1;
  if (pid_ > 0) {
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  return status;
}

}  // namespace quillmere::testing
