// Line framing on a stream descriptor: one message per line, at most
// MaxMessageBytes of JSON before the line feed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "ipc/protocol.h"

namespace quillmere::ipc {

// A line longer than the limit; it ends the stream.
extern const base::Error ErrMessageTooLong;
// The stream ended before the final response.
extern const base::Error ErrUnexpectedEOF;

// Reads lines from `fd`, which it does not own. The buffer starts small and
// grows only as far as the longest acceptable line.
class LineReader {
 public:
  explicit LineReader(int fd, size_t max_line = MaxMessageBytes) : fd_(fd), max_(max_line) {}

  // The next line without its line feed (and a carriage return before it);
  // a last line without a line feed is returned too. nullopt at a clean end
  // of input; an error when reading fails or a line exceeds the limit.
  base::Result<std::optional<std::string>> Next();

 private:
  base::Result<std::optional<std::string>> take(size_t end, size_t consumed);
  int fd_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;    // first unconsumed byte
  size_t scanned_ = 0;  // bytes after start_ already known to hold no line feed
  bool eof_ = false;
};

// Writes all of `data` to the socket `fd` (no SIGPIPE); a short write is a
// failure.
base::Error SendAll(int fd, std::string_view data);

}  // namespace quillmere::ipc
