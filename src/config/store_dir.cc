/*
 * Opens the store directory through a descriptor that refuses symlinks and checks, on that
 * descriptor, that the effective uid owns it and that group and others cannot write to it. It then
 * takes a non-blocking exclusive flock on the lock file inside it. The lock descriptor goes into a
 * DirLock, whose lifetime holds the lock. The directory is created 0700 only when lstat reports
 * ENOENT; any other lstat failure is left to the open to report.
 */
#include "config/store_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"
#include "config/durable.h"

namespace quillmere::config {
namespace {

base::Error refused(const std::string& dir, const std::string& why) {
  return base::Error::New(fmt::format("config: diretorio do store {} recusado: {}", dir, why));
}

}  // namespace

base::Result<DirLock> lockStoreDir(base::Env& env, const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (base::Error err = base::MakeDirs(env, dir, 0700)) {
      return base::Errorf("config: criar diretorio do store: {}", err);
    }
  }
  // Every check below looks at the directory this descriptor holds, so a
  // name swapped after the checks is never the one that was judged.
  base::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d.get() < 0) {
    int e = errno;
    if (e == ELOOP || e == ENOTDIR) {
      bool link = ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
      return refused(dir, link ? "e um link simbolico" : "nao e um diretorio");
    }
    return base::Errorf("config: abrir diretorio do store: {}", base::SysError("open", dir, e));
  }
  if (::fstat(d.get(), &st) != 0) {
    return base::Errorf("config: abrir diretorio do store: {}", base::SysError("stat", dir, errno));
  }
  if (st.st_uid != ::geteuid()) {
    return refused(dir, fmt::format("pertence ao uid {}, e o daemon roda como uid {}", st.st_uid,
                                    ::geteuid()));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refused(
        dir, fmt::format("modo {:04o} permite escrita por grupo ou outros", st.st_mode & 07777));
  }
  // openat resolves the name inside the checked directory. O_NOFOLLOW refuses a symlinked lock
  // file, and O_NONBLOCK stops the open from hanging on a FIFO, which the regular-file check below
  // then refuses.
  base::UniqueFd lock(::openat(d.get(), kLockFileName,
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (lock.get() < 0) {
    return base::Errorf("config: abrir trava do store: {}",
                        base::SysError("open", dir + "/" + kLockFileName, errno));
  }
  struct stat lst;
  if (::fstat(lock.get(), &lst) != 0 || !S_ISREG(lst.st_mode)) {
    return base::Error::New(
        fmt::format("config: trava do store {}/{} nao e um arquivo regular", dir, kLockFileName));
  }
  // LOCK_NB fails at once when another process holds the lock, instead of waiting.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return base::Error::New(
          fmt::format("config: diretorio do store {} em uso por outro processo", dir));
    }
    return base::Errorf("config: travar diretorio do store: {}",
                        base::SysError("flock", dir + "/" + kLockFileName, errno));
  }
  return DirLock(std::move(lock));
}

}  // namespace quillmere::config
