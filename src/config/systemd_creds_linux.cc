#include "config/systemd_creds_linux.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "base/scope_exit.h"
#include "base/unique_fd.h"
#include "config/durable.h"

namespace quillmere::config {
namespace {

constexpr auto kToolTimeout = std::chrono::seconds(10);

// Capture of the tool's standard output: at most `limit` bytes are kept, the
// surplus is dropped without the child ever seeing a write error. Growth
// copies into a fresh allocation and wipes the old one, so no stale copy of
// a decrypted envelope stays on the heap.
class boundedOutput {
 public:
  ~boundedOutput() { Wipe(); }
  void Write(const char* p, size_t n) {
    size_t room = limit_ > held_ ? limit_ - held_ : 0;
    size_t take = std::min(n, room);
    if (take > 0) {
      Reserve(held_ + take);
      std::memcpy(buffer_.get() + held_, p, take);
      held_ += take;
    }
    if (take < n) exceeded_ = true;
  }
  bool exceeded() const { return exceeded_; }
  size_t size() const { return held_; }
  std::string Copy() const { return std::string(buffer_.get(), held_); }
  void Wipe() {
    if (buffer_) zeroBytes(buffer_.get(), cap_);
    held_ = 0;
  }

 private:
  void Reserve(size_t want) {
    if (want <= cap_) return;
    size_t cap = std::max<size_t>(cap_ * 2, 4096);
    while (cap < want) cap *= 2;
    cap = std::min(cap, limit_);
    auto next = std::make_unique<char[]>(cap);
    if (held_ > 0) std::memcpy(next.get(), buffer_.get(), held_);
    if (buffer_) zeroBytes(buffer_.get(), cap_);
    buffer_ = std::move(next);
    cap_ = cap;
  }
  std::unique_ptr<char[]> buffer_;
  size_t cap_ = 0;
  size_t held_ = 0;
  const size_t limit_ = kPersistenceFileLimit;
  bool exceeded_ = false;
};

// write(2) on the child's stdin with SIGPIPE held back: a child that exits
// without reading its input must not kill the daemon.
ssize_t writeNoSigpipe(int fd, const char* p, size_t n) {
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t rc = ::write(fd, p, n);
  int saved = errno;
  if (rc < 0 && saved == EPIPE && !wasPending) {
    struct timespec zero {};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return rc;
}

struct ChildRun {
  bool started = false;
  bool exitedZero = false;
};

// Starts the tool and pumps its pipes until it has exited and closed its
// output, or until `ctx` ends (then it is killed). The child is always
// reaped before returning.
ChildRun runChild(const std::string& toolPath, const base::Context& ctx,
                  const std::vector<std::string>& args, const std::string& input,
                  boundedOutput& out) {
  ChildRun run;
  int inPipe[2], outPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return run;
  base::UniqueFd inRead(inPipe[0]), inWrite(inPipe[1]);
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return run;
  base::UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  base::UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (devNull.get() < 0) return run;
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return run;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, devNull.get(), 2);
  // Descriptors that other parts of the daemon opened without O_CLOEXEC
  // must not leak into the tool.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(toolPath.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, toolPath.c_str(), &actions, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return run;
  run.started = true;
  inRead.reset();
  outWrite.reset();
  devNull.reset();

  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) {
    // No way to wait for the child alongside the pipes: give up on it.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return run;
  }
  ::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);

  int wakeFd = wake.get();
  base::Registration reg = ctx.OnDone([wakeFd] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  });

  size_t written = 0;
  bool exited = false;
  bool outEOF = false;
  bool stop = false;
  std::array<char, 16384> chunk;
  while (!(exited && outEOF) && !stop) {
    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    fds[n++] = {wakeFd, POLLIN, 0};
    int pidIdx = -1, outIdx = -1, inIdx = -1;
    if (!exited) {
      pidIdx = static_cast<int>(n);
      fds[n++] = {pidfd.get(), POLLIN, 0};
    }
    if (!outEOF) {
      outIdx = static_cast<int>(n);
      fds[n++] = {outRead.get(), POLLIN, 0};
    }
    if (inWrite.get() >= 0) {
      inIdx = static_cast<int>(n);
      fds[n++] = {inWrite.get(), POLLOUT, 0};
    }
    if (::poll(fds.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      stop = true;
      break;
    }
    if (fds[0].revents != 0) {
      stop = true;
      break;
    }
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      ssize_t w = writeNoSigpipe(inWrite.get(), input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) inWrite.reset();
    }
    if (outIdx >= 0 && fds[outIdx].revents != 0) {
      ssize_t r = ::read(outRead.get(), chunk.data(), chunk.size());
      if (r > 0) {
        out.Write(chunk.data(), static_cast<size_t>(r));
        zeroBytes(chunk.data(), static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        outEOF = true;
      }
    }
    if (pidIdx >= 0 && fds[pidIdx].revents != 0) {
      exited = true;
      inWrite.reset();
    }
  }
  reg.Reset();
  if (stop) {
    ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
  }
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // Without a status there is no success to report: with SIGCHLD ignored
  // the kernel reaps the child itself and its exit status is gone.
  run.exitedZero = !stop && reaped == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

}  // namespace

base::Result<std::string> runCredsTool(const std::string& toolPath, const base::Context& ctx,
                                       const std::vector<std::string>& args,
                                       const std::string& input) {
  const std::string verb = args.empty() ? std::string() : args[0];
  if (input.empty())
    return base::Error::New(fmt::format("config: systemd-creds {}: empty input", verb));
  if (input.size() > kPersistenceFileLimit) {
    return base::Error::New(fmt::format("config: systemd-creds {}: input exceeds bound", verb));
  }
  auto [runCtx, cancel] = base::WithTimeout(ctx, kToolTimeout);
  base::ScopeExit release(cancel);

  boundedOutput out;
  ChildRun run = runChild(toolPath, runCtx, args, input, out);
  if (base::Is(runCtx.Err(), base::ErrDeadlineExceeded)) {
    out.Wipe();
    return base::Error::New(fmt::format("config: systemd-creds {}: timeout", verb));
  }
  if (!run.started || !run.exitedZero) {
    out.Wipe();
    return base::Error::New(fmt::format("config: systemd-creds {}: exec failed", verb));
  }
  if (out.exceeded()) {
    out.Wipe();
    return base::Error::New(fmt::format("config: systemd-creds {}: output exceeds bound", verb));
  }
  if (out.size() == 0) {
    return base::Error::New(fmt::format("config: systemd-creds {}: rejected (empty output)", verb));
  }
  std::string result = out.Copy();
  out.Wipe();
  return result;
}

base::Result<std::string> runSystemdCreds(const base::Context& ctx,
                                          const std::vector<std::string>& args,
                                          const std::string& input) {
  return runCredsTool(kSystemdCredsPath, ctx, args, input);
}

base::Result<std::string> EncryptWithSystemdCreds(const base::Context& ctx,
                                                  const std::string& plaintext) {
  return runSystemdCreds(
      ctx, {"encrypt", "--with-key=host", std::string("--name=") + kCredentialName, "-", "-"},
      plaintext);
}

base::Result<std::string> DecryptWithSystemdCreds(const base::Context& ctx,
                                                  const std::string& ciphertext) {
  return runSystemdCreds(ctx, {"decrypt", std::string("--name=") + kCredentialName, "-", "-"},
                         ciphertext);
}

}  // namespace quillmere::config
