#include "base/os_error.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace quillmere::base {

const Error ErrNotExist = Error::New("file does not exist");

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string msg(op);
  if (!path.empty()) msg += fmt::format(" {}", path);
  msg += fmt::format(": {}", std::strerror(errnum));
  if (errnum == ENOENT) return Error::Wrap(std::move(msg), {ErrNotExist});
  return Error::New(std::move(msg));
}

Error MakeDirs(const std::string& dir, mode_t mode,
               const std::function<int(const std::string&, mode_t)>& mkdir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", dir, ENOTDIR);
  }
  if (errno != ENOENT) return SysError("stat", dir, errno);
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash != 0) {
    if (Error err = MakeDirs(dir.substr(0, slash), mode, mkdir)) return err;
  }
  int e = mkdir ? mkdir(dir, mode) : (::mkdir(dir.c_str(), mode) == 0 ? 0 : errno);
  if (e != 0 && e != EEXIST) return SysError("mkdir", dir, e);
  return {};
}

}  // namespace quillmere::base
