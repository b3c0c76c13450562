/*
 * Builds the DiskOps set of plain system calls. Each lambda turns a call's result into 0 or an
 * errno value, and create returns a descriptor or a negative errno. The write lambda keeps writing
 * until every byte has gone out.
 */
#include "config/disk_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quillmere::config {
namespace {

// errno is read only when the call failed, so a success always yields 0, whatever errno was left
// behind by an earlier call.
int errnoOf(int rc) { return rc == 0 ? 0 : errno; }

}  // namespace

DiskOps DefaultDiskOps() {
  DiskOps d;
  d.create = [](const std::string& path, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    return fd >= 0 ? fd : -errno;
  };
  // A short write moves the offset forward and the loop goes on; EINTR retries the same range, and
  // any other error stops the loop with that errno.
  d.write = [](int fd, const std::string&, std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      off += static_cast<size_t>(n);
    }
    return 0;
  };
  d.sync = [](int fd, const std::string&) { return errnoOf(::fsync(fd)); };
  d.close = [](int fd, const std::string&) { return errnoOf(::close(fd)); };
  d.rename = [](const std::string& from, const std::string& to) {
    return errnoOf(::rename(from.c_str(), to.c_str()));
  };
  d.remove = [](const std::string& path) { return errnoOf(::remove(path.c_str())); };
  d.mkdir = [](const std::string& path, mode_t mode) {
    return errnoOf(::mkdir(path.c_str(), mode));
  };
  // This is the same fsync as sync, but callers pass a directory descriptor, which makes renames
  // and removals inside that directory durable.
  d.syncDir = [](int fd, const std::string&) { return errnoOf(::fsync(fd)); };
  return d;
}

}  // namespace quillmere::config
