// A long-running child process (a daemon under test) whose standard output
// and standard error go to files, so that tests can wait for its lines and
// read everything it printed afterwards.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::testing {

class BackgroundProcess {
 public:
  // Starts argv[0] (an absolute path) with exactly `env`, standard input
  // from /dev/null, output into files under `dir`.
  BackgroundProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                    const std::string& dir);
  ~BackgroundProcess();  // SIGKILL and reap if still running
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  std::string out() const;
  std::string err() const;
  // Waits until standard output or error holds `text`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) const;
  void Signal(int sig) const;
  // The exit status (128 + signal when killed), or nullopt when it did not
  // end within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::string out_path_, err_path_;
  std::optional<int> status_;
};

}  // namespace quillmere::testing
