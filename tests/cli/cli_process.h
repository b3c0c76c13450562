// The command-line tool as a child process that the test can watch while it
// runs, interrupt, and run under another user.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillmere::testing {

struct CliOptions {
  std::map<std::string, std::string> env;  // the whole environment
  std::optional<std::string> input;        // standard input, then closed; nullopt: /dev/null
  std::optional<uid_t> uid;                // run as this user (and its group, no others)
  // Standard output or error is a pseudo-terminal (80 columns) instead of a
  // pipe; raw, so that the bytes arrive as the tool wrote them.
  bool terminal_out = false;
  bool terminal_err = false;
};

struct CliResult {
  int status = -1;  // exit status; 128 + signal; -1 when it had to be killed
  std::string out, err;
};

class CliProcess {
 public:
  CliProcess(const std::vector<std::string>& argv, const CliOptions& opts);
  ~CliProcess();
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  // Block until standard output (error) holds `text` (up to 10 s).
  bool WaitForOut(std::string_view text) { return waitFor(out_, text); }
  bool WaitForErr(std::string_view text) { return waitFor(err_, text); }
  void Kill(int sig);
  // Waits for the end (up to 30 s, then SIGKILL).
  CliResult Wait();

 private:
  bool waitFor(const std::string& stream, std::string_view text);
  pid_t pid_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool eof_ = false;
  std::thread reader_;
  std::optional<CliResult> result_;
};

}  // namespace quillmere::testing
