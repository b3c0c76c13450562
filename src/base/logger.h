// Log lines for the journal: information to standard output unchanged,
// warnings and errors to standard error with their prefix, one line each.
#pragma once

#include <string_view>

namespace quillmere::base {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Error(std::string_view msg) = 0;
  virtual void Info(std::string_view msg) = 0;
  virtual void Warning(std::string_view msg) = 0;
};

// The daemon's logger. Each line goes out in one write so that lines from
// different tasks never interleave. The descriptors are replaceable for tests.
class JournaldLogger : public Logger {
 public:
  explicit JournaldLogger(int out_fd = 1, int err_fd = 2) : out_(out_fd), err_(err_fd) {}
  void Error(std::string_view msg) override;
  void Info(std::string_view msg) override;
  void Warning(std::string_view msg) override;

 private:
  int out_, err_;
};

class NopLogger : public Logger {
 public:
  void Error(std::string_view) override {}
  void Info(std::string_view) override {}
  void Warning(std::string_view) override {}
};

// Writes all of `data` to `fd`, retrying short writes and EINTR.
bool WriteAll(int fd, std::string_view data);

}  // namespace quillmere::base
