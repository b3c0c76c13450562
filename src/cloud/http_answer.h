// Reads an HTTP/1.1 answer as its bytes arrive: the final status line and
// headers (interim 1xx answers are skipped), then the body as its framing
// says (Content-Length, chunked, or up to the end of the connection), kept
// up to a limit. The bytes come from the network: every line and the header
// block are bounded, and nothing is trusted to be well formed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

namespace quillmere::cloud {

struct HttpResponse;

class AnswerReader {
 public:
  // At most `bodyLimit` bytes of the body are kept. With 0 only the status
  // and headers matter: the answer is done once they are complete.
  explicit AnswerReader(size_t bodyLimit);

  // Takes the next bytes of the connection. An error when they are not an
  // HTTP answer as this client reads one; nothing more may be fed then.
  base::Error Feed(std::string_view data);
  // The peer closed the connection. An error when the answer was not
  // complete by then.
  base::Error End();

  // Complete, or as much of it as is wanted: nothing more needs reading.
  bool done() const { return state_ == State::kDone; }
  // The final answer's status; 0 until its headers are in.
  int status() const { return final_ ? status_ : 0; }
  // Moves the answer out; only once done.
  void TakeInto(HttpResponse& out);

 private:
  enum class State {
    kStatus,
    kHeaders,
    kBody,
    kChunkSize,
    kChunkData,
    kChunkEnd,
    kTrailers,
    kDone
  };
  enum class Framing { kNone, kLength, kChunked, kClose };

  base::Error Line(std::string_view line);
  base::Error HeadersDone();
  // Body bytes, framing already applied: kept up to the limit. `more` says
  // whether the framing promises bytes after these.
  void BodyBytes(std::string_view data, bool more);

  size_t limit_;
  State state_ = State::kStatus;
  Framing framing_ = Framing::kNone;
  std::string line_;        // a line not yet complete
  size_t headerBytes_ = 0;  // of the current header block
  bool final_ = false;      // the status line read is the final answer's
  bool received_ = false;   // any byte at all
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  uint64_t remaining_ = 0;   // of the body (kLength) or of the chunk
  base::WipingString body_;  // may hold secrets
  bool truncated_ = false;
};

}  // namespace quillmere::cloud
