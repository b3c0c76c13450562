/*
 * Turns an errno from a file operation into an Error; ENOENT also wraps ErrNotExist, so IsNotExist
 * still matches whatever text a caller adds.
 */
#include "config/os_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace quillmere::config {

const base::Error ErrNotExist = base::Error::New("file does not exist");

base::Error PathError(std::string_view op, std::string_view path, int err) {
  std::string msg = fmt::format("{} {}: {}", op, path, std::strerror(err));
  if (err == ENOENT) return base::Error::Wrap(std::move(msg), {ErrNotExist});
  return base::Error::New(std::move(msg));
}

}  // namespace quillmere::config
