/*
 * Turns errno values into Error messages and creates directory trees. SysError puts the operation,
 * path and strerror text into one message, and wraps ErrNotExist or ErrExist so callers can test
 * with Is. MakeDirs makes each missing parent, recursively, before its own directory.
 */
#include "base/os_error.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace quillmere::base {

const Error ErrNotExist = Error::New("file does not exist");
const Error ErrExist = Error::New("file already exists");

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string msg(op);
  if (!path.empty()) msg += fmt::format(" {}", path);
  msg += fmt::format(": {}", std::strerror(errnum));
  if (errnum == ENOENT) return Error::Wrap(std::move(msg), {ErrNotExist});
  if (errnum == EEXIST) return Error::Wrap(std::move(msg), {ErrExist});
  return Error::New(std::move(msg));
}

Error MakeDirs(const std::string& dir, mode_t mode,
               const std::function<Error(const std::string&, mode_t)>& mkdir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", dir, ENOTDIR);
  }
  // Any stat failure other than a missing path is reported as is.
  if (errno != ENOENT) return SysError("stat", dir, errno);
  size_t slash = dir.find_last_of('/');
  // A slash at index 0 means the parent is the root, which is never created; e.g. "/a/b" recurses
  // on "/a" and stops there.
  if (slash != std::string::npos && slash != 0) {
    if (Error err = MakeDirs(dir.substr(0, slash), mode, mkdir)) return err;
  }
  if (mkdir) {
    Error err = mkdir(dir, mode);
    // A directory made in between by someone else counts as success.
    if (err && !Is(err, ErrExist)) return err;
    return {};
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return SysError("mkdir", dir, errno);
  return {};
}

}  // namespace quillmere::base
