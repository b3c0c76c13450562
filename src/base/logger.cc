#include "base/logger.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/text.h"

namespace quillmere::base {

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

namespace {
void Line(int fd, std::string_view prefix, std::string_view msg) {
  std::string_view head = TruncateUTF8(msg, kMaxLogLineBytes);
  std::string text = EscapeNonPrintable(head);
  bool cut = head.size() < msg.size() || text.size() > kMaxLogLineBytes;
  if (cut) text = std::string(TruncateUTF8(text, kMaxLogLineBytes)) + "...";
  if (prefix.empty() && text.starts_with('<')) text.replace(0, 1, "\\x3c");
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text).push_back('\n');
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

void LogLimiter::Reset() {
  MutexLock lock(mu_);
  logged_ = 0;
  held_ = 0;
}

void JournaldLogger::Error(std::string_view msg) { Line(err_, "ERROR: ", msg); }
void JournaldLogger::Info(std::string_view msg) { Line(out_, "", msg); }
void JournaldLogger::Warning(std::string_view msg) { Line(err_, "WARNING: ", msg); }

}  // namespace quillmere::base
