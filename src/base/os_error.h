// The operating system's failures as Error values, and the few file-system
// steps that more than one module needs. A missing file stays testable
// through ErrNotExist, whatever message prefix a caller adds.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmere::base {

// Wrapped by every error built from ENOENT.
extern const Error ErrNotExist;  // "file does not exist"

// "<op> <path>: <strerror>" (the path left out when empty), wrapping
// ErrNotExist when `errnum` is ENOENT.
Error SysError(std::string_view op, std::string_view path, int errnum);

inline bool IsNotExist(const Error& err) { return Is(err, ErrNotExist); }

// Creates `dir` and each missing parent with `mode`; a directory already
// there is success, anything else in its place an ENOTDIR failure. `mkdir`
// returns 0 or an errno value (the store passes the one its crash tests
// record); ::mkdir when empty.
Error MakeDirs(const std::string& dir, mode_t mode,
               const std::function<int(const std::string&, mode_t)>& mkdir = {});

}  // namespace quillmere::base
