// The system calls through which the store changes its directory. Every
// create, write, flush, close, rename, removal, mkdir and directory flush of
// the binding files passes here, the inside of atomic writes included, so
// that tests can record what a transaction does to the disk, fail one call,
// or stop the process before one. Reads change nothing and stay direct.
//
// Each call returns 0 or an errno value (create: a descriptor, or -errno);
// the callers build their own messages, so swapping the set changes no text.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace quillmere::config {

struct DiskOps {
  // open(2) with O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC.
  std::function<int(const std::string& path, mode_t mode)> create;
  // Writes all of `data` at the file's offset.
  std::function<int(int fd, const std::string& path, std::string_view data)> write;
  // fsync(2) of a file written through `create`.
  std::function<int(int fd, const std::string& path)> sync;
  std::function<int(int fd, const std::string& path)> close;
  std::function<int(const std::string& from, const std::string& to)> rename;
  // remove(3): unlink, or rmdir for a directory.
  std::function<int(const std::string& path)> remove;
  std::function<int(const std::string& path, mode_t mode)> mkdir;
  // fsync(2) of an open directory: makes its renames and removals durable.
  std::function<int(int fd, const std::string& dir)> syncDir;
};

// The plain system calls.
DiskOps DefaultDiskOps();

// The set in force: part of the store's hooks (hooks.h), swapped with them
// through ScopedStoreHooks.
const DiskOps& Disk();

}  // namespace quillmere::config
