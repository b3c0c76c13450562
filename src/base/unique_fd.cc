#include "base/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace quillmere::base {

void UniqueFd::reset(int fd) noexcept {
  int old = std::exchange(fd_, fd);
  if (old < 0 || old == fd) return;
  int saved = errno;
  // Linux frees the descriptor even when close fails, EINTR included:
  // closing again could close a descriptor another thread has just opened.
  ::close(old);
  errno = saved;
}

}  // namespace quillmere::base
