// Runs a helper command of a fixture (ip, busctl, python3) to completion.
#pragma once

#include <string>
#include <vector>

namespace quillmere::testing {

struct CommandResult {
  int status = -1;     // exit status, or 128 + signal number
  std::string output;  // standard output, then standard error
};

// Runs argv[0] (looked up in PATH) with the given arguments and the test's
// environment, standard input from /dev/null, and waits for it.
CommandResult RunCommand(const std::vector<std::string>& argv);

}  // namespace quillmere::testing
