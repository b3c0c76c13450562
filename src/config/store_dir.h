// The store directory as the daemon trusts it. Whoever can write in it can
// plant a journal that recovery acts on, or a FIFO that hangs start-up, so
// the daemon refuses a directory that anyone but itself could change, and
// holds a lock on it so that a second daemon never races the first.
#pragma once

#include <string>
#include <utility>

#include "base/env.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace quillmere::config {

// Name of the lock file inside the store directory.
inline constexpr char kLockFileName[] = "store.lock";

// An exclusive flock on the store's lock file, held while the value lives.
class DirLock {
 public:
  DirLock() = default;
  explicit DirLock(base::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  base::UniqueFd fd_;
};

// Creates `dir` 0700 (through env) when it is missing, then refuses it unless it is a
// directory itself (not a symlink), owned by the effective uid, and not
// writable by group or others; then takes the lock without waiting, and
// fails when another process holds it. Nothing in the directory is read.
base::Result<DirLock> lockStoreDir(base::Env& env, const std::string& dir);

}  // namespace quillmere::config
