// Role choice at process start: daemon, version, usage or command-line tool.
#pragma once

#include <string>
#include <vector>

namespace quillmere::agent {

inline constexpr const char* kVersion = "0.1.1";
inline constexpr const char* kPlatform = "linux";

// `args` includes the program name. Returns the exit status.
int Main(const std::vector<std::string>& args);

// The daemon's main routine. Returns after an orderly stop; ends the process
// itself with status 1 when it must.
void runDaemon();

}  // namespace quillmere::agent
