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
// Wrapped by every error built from EEXIST.
extern const Error ErrExist;  // "file already exists"

// "<op> <path>: <strerror>" (the path left out when empty), wrapping
// ErrNotExist when `errnum` is ENOENT and ErrExist when it is EEXIST.
Error SysError(std::string_view op, std::string_view path, int errnum);

inline bool IsNotExist(const Error& err) { return Is(err, ErrNotExist); }

// Creates `dir` and each missing parent with `mode`; a directory already
// there is success, anything else in its place an ENOTDIR failure. `mkdir`
// makes one directory (the store passes its Env's, which its crash tests
// record; a failure wrapping ErrExist counts as made); ::mkdir when empty.
Error MakeDirs(const std::string& dir, mode_t mode,
               const std::function<Error(const std::string&, mode_t)>& mkdir = {});

}  // namespace quillmere::base
