// Child processes for fixtures: run a command to completion, or keep one
// running (a bus daemon, a broker) and read its output line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::testing {

struct CommandResult {
  int status = -1;     // exit status, or -1 when the command could not run or was killed
  std::string output;  // standard output and standard error together
};

// Runs argv[0] (looked up in PATH) with the given arguments, standard input
// from /dev/null, and waits for it.
CommandResult RunCommand(const std::vector<std::string>& argv);

class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH) with `env` ("NAME=value") added to
  // this process's environment. Its standard output is a pipe read by
  // ReadLine; standard error is inherited. nullptr and *err on failure.
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& env, std::string* err);
  ~ChildProcess();  // Stop()
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of standard output without its newline; nullopt at end of
  // output or when none is complete within `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Sends SIGTERM (SIGKILL after `grace`) and reaps the process. Returns its
  // wait status; harmless to call twice.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  ChildProcess(pid_t pid, int out) : pid_(pid), out_(out) {}
  pid_t pid_;
  int out_;
  std::string buffered_;
  int status_ = 0;
};

}  // namespace quillmere::testing
