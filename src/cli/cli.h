// The administrator's commands: status, link, unlink, relink, diagnostics.
#pragma once

#include <string>
#include <vector>

namespace quillmere::cli {

// Runs the command named by args[0] (the arguments after the program name)
// and returns the process exit status: 0 on success, 1 otherwise.
int Run(const std::vector<std::string>& args);

}  // namespace quillmere::cli
