// Runs another program as a root daemon may: named by absolute path, with
// the environment it is given (none by default), signal mask and
// dispositions back at their defaults, no descriptor of ours but its
// standard three, and waited for on the calling thread until it has exited
// or the caller's Context ends, when it is killed. It is always reaped
// before RunChild returns.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace quillmere::base {

struct ChildCommand {
  // argv[0] is the program's absolute path; it is not looked up in PATH.
  std::vector<std::string> argv = {};
  // "NAME=value" entries; empty means an empty environment.
  std::vector<std::string> env = {};
  // Written to the child's standard input, which is then closed. Empty:
  // standard input is /dev/null. A child that exits without reading it all
  // is no failure of ours, and SIGPIPE never reaches this process.
  std::string_view input = {};
  // Standard error goes with standard output to the sink; otherwise it is
  // discarded.
  bool stderrToOutput = false;
};

// Receives the child's output as it arrives. The bytes are wiped from the
// runner's buffer once the sink returns, so a sink that keeps a secret in a
// wiping owner leaves no other copy behind.
using OutputSink = std::function<void(const char* data, size_t n)>;

struct ChildExit {
  enum class How {
    kNotStarted,  // `step` failed with `errnum`; nothing ran ("spawn": the exec itself)
    kExited,      // it exited with `status`
    kSignaled,    // signal `status` ended it
    kStopped,     // the context ended first (or, with `step` "poll", waiting failed): killed
    kLost,        // it ran, but its status is gone: with SIGCHLD ignored the kernel reaps it
  };
  How how = How::kNotStarted;
  int status = 0;
  const char* step = "";
  int errnum = 0;

  bool Succeeded() const { return how == How::kExited && status == 0; }
};

// Starts `cmd.argv` and pumps its pipes until it has exited and closed its
// output, or `ctx` ends. Output is delivered to `sink` (dropped when empty).
ChildExit RunChild(const Context& ctx, const ChildCommand& cmd, const OutputSink& sink = {});

}  // namespace quillmere::base
