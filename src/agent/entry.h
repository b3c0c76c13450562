// Role choice at process start: daemon, version, usage or command-line tool.
#pragma once

#include <string>
#include <vector>

#include "base/env.h"

namespace quillmere::agent {

inline constexpr const char* kVersion = "0.1.1";
inline constexpr const char* kPlatform = "linux";

// `args` includes the program name; `env` is the process's, built by main.
// Returns the exit status.
int Main(const std::vector<std::string>& args, base::Env& env);

// The daemon's main routine over `env`. Returns after an orderly stop; ends
// the process itself with status 1 when it must.
void runDaemon(base::Env& env);

}  // namespace quillmere::agent
