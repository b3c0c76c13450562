// Log lines for the journal: information to standard output unchanged,
// warnings and errors to standard error with their prefix, one line each.
// Callers quote every value that comes from outside (base::Quote); the
// journal logger also escapes whatever could still break or forge a line.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/mutex.h"

namespace quillmere::base {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Error(std::string_view msg) = 0;
  virtual void Info(std::string_view msg) = 0;
  virtual void Warning(std::string_view msg) = 0;
};

// Longest message written; the rest is cut and marked with "...". The
// journal splits longer lines into several entries.
inline constexpr size_t kMaxLogLineBytes = 16 * 1024;

// The daemon's logger. Each line goes out in one write so that lines from
// different tasks never interleave. What is not printable in a message
// (control characters, line separators, invalid UTF-8) is escaped as Quote
// escapes it, and an information line never starts with "<", which the
// journal would take for a priority.
// On a descriptor that is a stream of the journal (ConnectedToJournal, seen
// when the logger is made), each line starts with its syslog priority:
// "<6>" information, "<4>" warning, "<3>" error. The journal files the line
// under it and strips it; a terminal or a file never sees it.
// The descriptors are replaceable for tests.
class JournaldLogger : public Logger {
 public:
  explicit JournaldLogger(int out_fd = 1, int err_fd = 2);
  void Error(std::string_view msg) override;
  void Info(std::string_view msg) override;
  void Warning(std::string_view msg) override;

 private:
  int out_, err_;
  bool out_journal_, err_journal_;
};

// True when `fd` is the stream that JOURNAL_STREAM ("<device>:<inode>", set
// by systemd for a service whose output goes to the journal) names. The
// variable alone proves nothing: a child may have inherited it with other
// descriptors.
bool ConnectedToJournal(int fd);

class NopLogger : public Logger {
 public:
  void Error(std::string_view) override {}
  void Info(std::string_view) override {}
  void Warning(std::string_view) override {}
};

// Keeps a run of repeated failures from flooding the journal: lets the
// first `burst` lines through, then at most one per `interval`, and counts
// the ones it held back so that the next line can say how many. Safe from
// several threads.
class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  LogLimiter(int burst, Clock::duration interval) : burst_(burst), interval_(interval) {}

  // nullopt: stay silent. Otherwise log, mentioning the returned number of
  // lines held back since the last one.
  std::optional<int> Allow(Clock::time_point now) LOCKS_EXCLUDED(mu_);
  // The run is over; the next failure starts a new one.
  void Reset() LOCKS_EXCLUDED(mu_);
  // The lines held back since the last one let through, counted from zero
  // again: for a caller that says how many elsewhere.
  int TakeHeld() LOCKS_EXCLUDED(mu_);

 private:
  const int burst_;
  const Clock::duration interval_;
  Mutex mu_;
  int logged_ GUARDED_BY(mu_) = 0;  // lines let through in this run
  int held_ GUARDED_BY(mu_) = 0;    // lines held back since the last one
  Clock::time_point last_ GUARDED_BY(mu_){};
};

// Writes all of `data` to `fd`, retrying short writes and EINTR.
bool WriteAll(int fd, std::string_view data);

}  // namespace quillmere::base
