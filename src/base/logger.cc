/*
 * Turns log messages into single lines and writes each one with one WriteAll call. JournaldLogger
 * decides once, when it is made, whether each descriptor is a journal stream, and then puts the
 * matching syslog priority before each line. Line escapes, truncates and assembles the line.
 * LogLimiter stands apart: under a mutex it counts lines let through and held back, for callers to
 * consult before logging.
 */
#include "base/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/text.h"

namespace quillmere::base {

// A short write leaves the rest in data for the next pass. Any error other than EINTR returns
// false, possibly after part was written.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ConnectedToJournal(int fd) {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (env == nullptr) return false;
  std::string_view v(env);
  size_t colon = v.find(':');
  if (colon == std::string_view::npos) return false;
  // A part counts only if it is a non-empty run of decimal digits covering the whole text:
  // "8:1234" passes, "8:" and "8:12x" fail.
  auto number = [](std::string_view s, uint64_t& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty();
  };
  uint64_t dev = 0, ino = 0;
  if (!number(v.substr(0, colon), dev) || !number(v.substr(colon + 1), ino)) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == dev && static_cast<uint64_t>(st.st_ino) == ino;
}

namespace {
// `priority` goes before everything, for the journal only.
void Line(int fd, std::string_view priority, std::string_view prefix, std::string_view msg) {
  // The message is cut before escaping, so at most kMaxLogLineBytes is escaped. Escapes lengthen
  // the text, so it is cut again afterwards, and "..." marks either cut.
  std::string_view head = TruncateUTF8(msg, kMaxLogLineBytes);
  std::string text = EscapeNonPrintable(head);
  bool cut = head.size() < msg.size() || text.size() > kMaxLogLineBytes;
  if (cut) text = std::string(TruncateUTF8(text, kMaxLogLineBytes)) + "...";
  // Only information lines have no prefix. Warnings and errors start with theirs, so the only "<"
  // the journal can read as a priority is the one written before it.
  if (prefix.empty() && text.starts_with('<')) text.replace(0, 1, "\\x3c");
  std::string line;
  line.reserve(priority.size() + prefix.size() + text.size() + 1);
  line.append(priority).append(prefix).append(text).push_back('\n');
  WriteAll(fd, line);
}
}  // namespace

std::optional<int> LogLimiter::Allow(Clock::time_point now) {
  MutexLock lock(mu_);
  if (logged_ >= burst_ && now - last_ < interval_) {
    ++held_;
    return std::nullopt;
  }
  ++logged_;
  last_ = now;
  return std::exchange(held_, 0);
}

int LogLimiter::TakeHeld() {
  MutexLock lock(mu_);
  return std::exchange(held_, 0);
}

// last_ is kept; only the burst count and the held lines start over.
void LogLimiter::Reset() {
  MutexLock lock(mu_);
  logged_ = 0;
  held_ = 0;
}

JournaldLogger::JournaldLogger(int out_fd, int err_fd)
    : out_(out_fd),
      err_(err_fd),
      out_journal_(ConnectedToJournal(out_fd)),
      err_journal_(ConnectedToJournal(err_fd)) {}

void JournaldLogger::Error(std::string_view msg) {
  Line(err_, err_journal_ ? "<3>" : "", "ERROR: ", msg);
}
void JournaldLogger::Info(std::string_view msg) { Line(out_, out_journal_ ? "<6>" : "", "", msg); }
void JournaldLogger::Warning(std::string_view msg) {
  Line(err_, err_journal_ ? "<4>" : "", "WARNING: ", msg);
}

}  // namespace quillmere::base
