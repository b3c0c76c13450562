// Lets gtest print an Error in failure messages.
#pragma once

#include <ostream>

#include "base/error.h"

namespace quillmere::base {
inline std::ostream& operator<<(std::ostream& o, const Error& e) { return o << e.Message(); }
}  // namespace quillmere::base
