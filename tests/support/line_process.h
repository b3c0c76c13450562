// A child process of a fixture (a broker, a bus daemon, a client) whose
// standard output and error are read line by line as they come.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::testing {

// A child process whose standard output and error are read line by line.
class LineProcess {
 public:
  // Starts `argv[0]` (an absolute path) with an empty environment; it is
  // killed if the calling thread ends first. Stop() sends `stop_signal`.
  explicit LineProcess(std::vector<std::string> argv, int stop_signal);
  ~LineProcess();  // Stop()
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  // Waits up to `timeout` for a line containing `needle` that has not been
  // returned before; lines before it are consumed too.
  std::optional<std::string> WaitLine(const std::string& needle, std::chrono::milliseconds timeout);
  void Signal(int sig);
  // Sends the stop signal and waits for the exit.
  void Stop();
  // Waits for the process to exit by itself; its wait status.
  int Wait();
  pid_t pid() const { return pid_; }

 private:
  void ReadLoop(int fd);
  pid_t pid_ = -1;
  int stop_signal_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool eof_ = false;
};

}  // namespace quillmere::testing
