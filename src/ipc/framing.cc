/*
 * LineReader reads chunks of up to 4096 bytes from a descriptor into a buffer. It returns one line
 * at a time without its "\n" or a trailing "\r", and refuses lines longer than max_. SendAll
 * writes a whole buffer. start_ marks the first unread byte, and scanned_ counts bytes past it
 * already searched for a line feed.
 */
#include "ipc/framing.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/os_error.h"

namespace quillmere::ipc {

using base::Error;

const Error ErrMessageTooLong = Error::New("ipc: mensagem excede MaxMessageBytes");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");

namespace {
constexpr size_t kReadChunk = 4096;
}

base::Result<std::optional<std::string>> LineReader::take(size_t end, size_t consumed) {
  std::string_view line(buf_.data() + start_, end - start_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > max_) return ErrMessageTooLong;
  std::string out(line);
  start_ = consumed;
  scanned_ = 0;
  return std::optional<std::string>(std::move(out));
}

base::Result<std::optional<std::string>> LineReader::Next() {
  for (;;) {
    size_t from = start_ + scanned_;
    size_t lf = buf_.find('\n', from);
    // The search resumes at start_ + scanned_, so bytes already searched are not scanned again.
    if (lf != std::string::npos) return take(lf, lf + 1);
    size_t pending = buf_.size() - start_;
    scanned_ = pending;
    // Without a line feed yet, only a line of exactly the limit followed by
    // a carriage return may still be acceptable.
    if (pending > max_ + 1 || (pending == max_ + 1 && buf_.back() != '\r')) {
      return ErrMessageTooLong;
    }
    if (eof_) {
      // An empty optional means a clean end of stream; a final unterminated line is still
      // returned.
      if (pending == 0) return std::optional<std::string>();
      return take(buf_.size(), buf_.size());
    }
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    size_t old = buf_.size();
    // The room is capped so the buffer never exceeds max_ + 2 bytes, a maximal line plus "\r\n".
    // For example, with max_ = 10 and 5 bytes buffered, at most 7 more bytes are read.
    size_t room = std::min(kReadChunk, max_ + 2 - old);
    buf_.resize(old + room);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + old, room);
    } while (n < 0 && errno == EINTR);
    int saved = errno;
    buf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0) return base::SysError("read", "", saved);
    if (n == 0) eof_ = true;
  }
}

Error SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a peer-closed socket fail with EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysError("write", "", errno);
    }
    if (n == 0) return Error::New("short write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace quillmere::ipc
