// Runs an executable as a child process and captures what it printed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
  bool timed_out = false;
};

struct ProcessOptions {
  // The child's whole environment; nullopt inherits the test's.
  std::optional<std::map<std::string, std::string>> env;
  // Written to standard input, which is then closed; nullopt gives /dev/null.
  std::optional<std::string> input;
  std::chrono::milliseconds timeout{30000};  // then SIGKILL
};

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// The test's environment with `changes` applied (an empty value removes a variable).
std::map<std::string, std::string> EnvWith(const std::map<std::string, std::string>& changes);

// Directory of the build tree's executables (the top of the build directory).
std::string BuildDir();

// The number after `field` (with its colon, e.g. "VmRSS:") in
// /proc/<pid>/status: kB for the memory fields, a count for "Threads:";
// -1 when the field or the process is not there.
long ProcStatusKb(pid_t pid, std::string_view field);

}  // namespace quillmere::testing
