// Runs a helper program the way the tool needs it (base::RunChild): absolute
// path, empty environment, no standard input, output and errors captured
// together, killed when it outlives its time; and words how it ended.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillmere::cli {

struct ChildResult {
  base::Error err;     // "exit status N", "signal: N", a start failure
  std::string output;  // standard output and standard error, interleaved
};

ChildResult RunChild(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace quillmere::cli
