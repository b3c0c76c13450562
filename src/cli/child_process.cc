/*
 * Runs a helper program for the command-line tool through base::RunChild under a timeout, gathers
 * its standard output and standard error in one string, and words the way it ended as an error
 * message, leaving the error unset only for exit status 0.
 */
#include "cli/child_process.h"

#include <fmt/format.h>

#include <cstring>

#include "base/child_process.h"
#include "base/context.h"
#include "base/scope_exit.h"

namespace quillmere::cli {

using base::ChildExit;
using base::Error;

ChildResult RunChild(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  ChildResult res;
  // ScopeExit runs the timeout context's cancel on every path once the child has been dealt with.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  base::ScopeExit release(cancel);
  base::ChildCommand cmd{.argv = argv, .stderrToOutput = true};
  // Each chunk is appended as it arrives; with stderrToOutput both streams land in res.output in
  // the order they were read.
  ChildExit e =
      base::RunChild(ctx, cmd, [&res](const char* p, size_t n) { res.output.append(p, n); });
  switch (e.how) {
    case ChildExit::How::kNotStarted:
      // A failure at the spawn step names the program, as "fork/exec <argv[0]>: <errno text>"; any
      // other step puts its own name first. An empty argv gives an empty program name.
      res.err = std::strcmp(e.step, "spawn") == 0
                    ? Error::New(fmt::format("fork/exec {}: {}", argv.empty() ? "" : argv[0],
                                             std::strerror(e.errnum)))
                    : Error::New(fmt::format("{}: {}", e.step, std::strerror(e.errnum)));
      break;
    case ChildExit::How::kExited:
      // Exit status 0 leaves err at its default, which callers test as success.
      if (e.status != 0) res.err = Error::New(fmt::format("exit status {}", e.status));
      break;
    case ChildExit::How::kSignaled:
      res.err = Error::New(fmt::format("signal: {}", e.status));
      break;
    case ChildExit::How::kStopped:
      res.err = Error::New("signal: killed");
      break;
    case ChildExit::How::kLost:
      res.err = Error::New("exit status unknown");
      break;
  }
  return res;
}

}  // namespace quillmere::cli
