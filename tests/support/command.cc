/*
 * Runs a command through /usr/bin/env so argv[0] is found on PATH, folding both output streams
 * into one result.
 */
#include "support/command.h"

#include "support/process.h"

namespace quillmere::testing {

CommandResult RunCommand(const std::vector<std::string>& argv) {
  // env(1) does the PATH lookup.
  std::vector<std::string> args = {"/usr/bin/env"};
  args.insert(args.end(), argv.begin(), argv.end());
  ProcessResult r = RunProcess(args);
  return {r.status, r.out + r.err};
}

}  // namespace quillmere::testing
