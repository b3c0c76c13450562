/*
 * Implements Env with direct system calls, each failure returned as a SysError carrying the
 * operation, the path and errno. CreateFile hands back a raw descriptor that WriteFile, SyncFile
 * and CloseFile then take. SyncDir flushes a directory's own entries. Random fills a buffer from
 * RandomBytes. Encrypt and Decrypt always fail with ErrNoHostKey.
 */
#include "base/linux_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/crypto.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

namespace quillmere::base {

const Error ErrNoHostKey = Error::New("env: no host key");

Result<int> LinuxEnv::CreateFile(const std::string& path, mode_t mode) {
  // O_EXCL fails when the path already exists, and O_NOFOLLOW refuses a symbolic link as the last
  // component. The returned descriptor is the caller's to close.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return SysError("open", path, errno);
  return fd;
}

Error LinuxEnv::WriteFile(int fd, const std::string& path, std::string_view data) {
  size_t off = 0;
  // Loops over short writes and retries EINTR; empty data writes nothing.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

Error LinuxEnv::SyncFile(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return SysError("sync", path, errno);
  return {};
}

Error LinuxEnv::CloseFile(int fd, const std::string& path) {
  if (::close(fd) != 0) return SysError("close", path, errno);
  return {};
}

Error LinuxEnv::RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return SysError("rename", from + " " + to, errno);
  return {};
}

Error LinuxEnv::RemoveFile(const std::string& path) {
  if (::remove(path.c_str()) != 0) return SysError("remove", path, errno);
  return {};
}

Error LinuxEnv::CreateDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return SysError("mkdir", path, errno);
  return {};
}

// The store's texts, as for WriteFileAtomic (env.cc).
Error LinuxEnv::SyncDir(const std::string& dir) {
  // O_DIRECTORY makes the open fail on a path that is not a directory.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    return Errorf("config: abrir diretorio para fsync: {}", SysError("open", dir, errno));
  }
  if (::fsync(fd.get()) != 0) {
    return Errorf("config: fsync do diretorio: {}", SysError("sync", dir, errno));
  }
  return {};
}

Result<size_t> LinuxEnv::Random(std::span<uint8_t> buffer) {
  // On success the whole buffer was filled, and its size is returned.
  if (Error err = RandomBytes(buffer)) return err;
  return buffer.size();
}

// Fails on every call, whatever the input.
Result<std::string> LinuxEnv::Encrypt(const Context&, const Secret&) { return ErrNoHostKey; }

Result<Secret> LinuxEnv::Decrypt(const Context&, const std::string&) { return ErrNoHostKey; }

}  // namespace quillmere::base
