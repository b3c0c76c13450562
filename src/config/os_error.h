// Operating-system failures as Error values. A missing file stays testable
// through ErrNotExist, whatever message prefix a caller adds.
#pragma once

#include <string_view>

#include "base/error.h"

namespace quillmere::config {

// Wrapped by every error built from ENOENT.
extern const base::Error ErrNotExist;  // "file does not exist"

// "<op> <path>: <strerror>", wrapping ErrNotExist when `err` is ENOENT.
base::Error PathError(std::string_view op, std::string_view path, int err);

inline bool IsNotExist(const base::Error& err) { return base::Is(err, ErrNotExist); }

}  // namespace quillmere::config
