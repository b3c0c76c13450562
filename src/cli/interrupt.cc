#include "cli/interrupt.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace quillmere::cli {

namespace {

// The signal handler may only write to a descriptor; the watcher thread
// does the rest.
std::atomic<int> g_notify_fd{-1};

extern "C" void onInterrupt(int) {
  int saved = errno;
  int fd = g_notify_fd.load();
  if (fd >= 0) {
    char b = 'i';
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

InterruptContext::InterruptContext() {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;  // no interrupt support, SIGINT stays fatal
  g_notify_fd = pipe_[1];
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &old_);
  watcher_ = std::thread([fd = pipe_[0], cancel = cancel_] {
    char b;
    ssize_t n;
    do {
      n = ::read(fd, &b, 1);
    } while (n < 0 && errno == EINTR);
    // 'i' is an interrupt; 'q' or end of input means the exchange is over.
    if (n == 1 && b == 'i') cancel();
  });
}

InterruptContext::~InterruptContext() {
  if (pipe_[0] < 0) return;
  ::sigaction(SIGINT, &old_, nullptr);
  g_notify_fd = -1;
  char b = 'q';
  (void)!::write(pipe_[1], &b, 1);
  watcher_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
  cancel_();
}

}  // namespace quillmere::cli
