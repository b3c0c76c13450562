#include "base/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "base/crypto.h"
#include "base/scope_exit.h"
#include "base/unique_fd.h"

namespace quillmere::base {
namespace {

ChildExit notStarted(const char* step, int errnum) {
  ChildExit e;
  e.step = step;
  e.errnum = errnum;
  return e;
}

// write(2) on the child's stdin with SIGPIPE held back: a child that exits
// without reading its input must not kill the caller. A SIGPIPE that this
// write raised is taken off the thread again; one already pending is left.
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

// The file actions and attributes of one spawn, released on every path.
struct SpawnSetup {
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

std::vector<char*> pointers(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildExit RunChild(const Context& ctx, const ChildCommand& cmd, const OutputSink& sink) {
  if (cmd.argv.empty() || cmd.argv[0].empty() || cmd.argv[0][0] != '/') {
    return notStarted("spawn", EINVAL);
  }
  UniqueFd inRead, inWrite;
  if (cmd.input.empty()) {
    inRead.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!inRead.valid()) return notStarted("open /dev/null", errno);
  } else {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return notStarted("pipe", errno);
    inRead.reset(p[0]);
    inWrite.reset(p[1]);
  }
  UniqueFd outRead, outWrite, errWrite;
  {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return notStarted("pipe", errno);
    outRead.reset(p[0]);
    outWrite.reset(p[1]);
  }
  if (!cmd.stderrToOutput) {
    errWrite.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!errWrite.valid()) return notStarted("open /dev/null", errno);
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return notStarted("eventfd", errno);

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, inRead.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions,
                                   cmd.stderrToOutput ? outWrite.get() : errWrite.get(), 2);
  // Descriptors that other parts of the process opened without O_CLOEXEC,
  // or that another thread is about to mark, must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // The child starts from the defaults, whatever this thread blocks or
  // this process ignores (a daemon ignores SIGPIPE, a CLI may block SIGINT).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  if (ctx.Done()) {
    ChildExit e;
    e.how = ChildExit::How::kStopped;
    return e;
  }
  std::vector<char*> argv = pointers(cmd.argv);
  std::vector<char*> envp = pointers(cmd.env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return notStarted("spawn", rc);
  // The child holds its own copies now: its end of each pipe must close
  // here for end of input and end of output to be seen.
  inRead.reset();
  outWrite.reset();
  errWrite.reset();

  ChildExit result;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const int pidfdErr = errno;
  // On every way out below, a sink that throws included, the child does
  // not outlive this call. Through the pidfd when there is one: the pid
  // could name another process once the kernel has reaped ours.
  ScopeExit killAndReap([&pidfd, pid] {
    if (pidfd.valid()) {
      ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    } else if (::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);  // not reaped yet, so the pid is still ours
    }
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  });
  if (!pidfd.valid()) {
    // Gone already: with SIGCHLD ignored the kernel reaps a quick child
    // before it can be opened, and its status with it.
    if (pidfdErr == ESRCH) {
      result.how = ChildExit::How::kLost;
      return result;
    }
    // No way to wait for the child alongside the pipes: give up on it.
    result.how = ChildExit::How::kStopped;
    result.step = "pidfd_open";
    result.errnum = pidfdErr;
    return result;
  }
  if (inWrite.valid()) ::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);

  Registration reg = ctx.OnDone([fd = wake.get()] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });

  size_t written = 0;
  bool exited = false;
  bool outEOF = false;
  bool stop = false;
  std::array<char, 16384> chunk;
  while (!(exited && outEOF) && !stop) {
    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    fds[n++] = {wake.get(), POLLIN, 0};
    int pidIdx = -1, outIdx = -1, inIdx = -1;
    if (!exited) {
      pidIdx = static_cast<int>(n);
      fds[n++] = {pidfd.get(), POLLIN, 0};
    }
    if (!outEOF) {
      outIdx = static_cast<int>(n);
      fds[n++] = {outRead.get(), POLLIN, 0};
    }
    if (inWrite.valid()) {
      inIdx = static_cast<int>(n);
      fds[n++] = {inWrite.get(), POLLOUT, 0};
    }
    if (::poll(fds.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      result.step = "poll";
      result.errnum = errno;
      stop = true;
      break;
    }
    if (fds[0].revents != 0) {
      stop = true;
      break;
    }
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      ssize_t w =
          writeNoSigpipe(inWrite.get(), cmd.input.data() + written, cmd.input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == cmd.input.size()) {
        inWrite.reset();
      }
    }
    if (outIdx >= 0 && fds[outIdx].revents != 0) {
      ssize_t r = ::read(outRead.get(), chunk.data(), chunk.size());
      if (r > 0) {
        if (sink) sink(chunk.data(), static_cast<size_t>(r));
        Wipe(chunk.data(), static_cast<size_t>(r));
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
  if (stop) ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  killAndReap.Dismiss();
  if (stop) {
    result.how = ChildExit::How::kStopped;
  } else if (reaped != pid) {
    result.how = ChildExit::How::kLost;
  } else if (WIFEXITED(status)) {
    result.how = ChildExit::How::kExited;
    result.status = WEXITSTATUS(status);
  } else {
    result.how = ChildExit::How::kSignaled;
    result.status = WTERMSIG(status);
  }
  return result;
}

}  // namespace quillmere::base
