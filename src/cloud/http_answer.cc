/*
 * Reads an HTTP/1.1 answer incrementally as a state machine. Feed cuts the incoming bytes into
 * lines for the status, headers, chunk sizes and trailers, buffering a partial line across calls,
 * and passes counted body bytes to BodyBytes. Line moves between states, and HeadersDone picks the
 * body's framing once a final answer's headers are complete, looping back past interim 1xx
 * answers. End decides whether a closed connection completes the answer, and TakeInto moves the
 * result out.
 */
#include "cloud/http_answer.h"

#include <algorithm>

#include "base/text.h"
#include "cloud/http_client.h"

namespace quillmere::cloud {

using base::Error;

namespace {

// A status or header line longer than this is not an answer of our cloud.
constexpr size_t kMaxLine = 8 * 1024;
// Every header block of an answer (interim answers' and trailers too).
constexpr size_t kMaxHeaderBytes = 64 * 1024;

// Only spaces and tabs count as whitespace here.
std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::AsciiLower(a) == base::AsciiLower(b);
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-hex character, which is where the chunk-size loop stops.
int HexValue(char c) {
  if (Digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

AnswerReader::AnswerReader(size_t bodyLimit) : limit_(bodyLimit) {
  // Reserved up front so that a secret in the answer is not left behind in
  // buffers freed by growth.
  body_.reserve(std::min<size_t>(limit_, 64 * 1024));
}

Error AnswerReader::Feed(std::string_view data) {
  // Lets End tell an empty answer from a cut one.
  if (!data.empty()) received_ = true;
  while (!data.empty() && state_ != State::kDone) {
    // With close framing every remaining byte is body, so no line parsing is needed.
    if (state_ == State::kBody && framing_ == Framing::kClose) {
      BodyBytes(data, false);
      return {};
    }
    if (state_ == State::kBody || state_ == State::kChunkData) {
      // The min keeps the cast in range. Example: remaining_ 10 and 4 bytes fed gives take 4,
      // remaining_ 6, and more true.
      size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, data.size()));
      remaining_ -= take;
      BodyBytes(data.substr(0, take), remaining_ > 0);
      data.remove_prefix(take);
      if (remaining_ == 0 && state_ == State::kBody) state_ = State::kDone;
      if (remaining_ == 0 && state_ == State::kChunkData) state_ = State::kChunkEnd;
      continue;
    }
    size_t nl = data.find('\n');
    size_t take = nl == std::string_view::npos ? data.size() : nl;
    // The limit covers pieces of the line buffered by earlier Feed calls too.
    if (line_.size() + take > kMaxLine) return Error::New("linha longa demais na resposta");
    line_.append(data.substr(0, take));
    if (nl == std::string_view::npos) return {};
    data.remove_prefix(nl + 1);
    // A bare LF also ends a line; a trailing CR is dropped.
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    Error err = Line(line_);
    line_.clear();
    if (err) return err;
  }
  return {};
}

Error AnswerReader::Line(std::string_view line) {
  if (state_ == State::kHeaders || state_ == State::kTrailers) {
    // The 2 counts a CRLF even when only an LF arrived.
    headerBytes_ += line.size() + 2;
    if (headerBytes_ > kMaxHeaderBytes) return Error::New("cabecalhos grandes demais na resposta");
  }
  switch (state_) {
    case State::kStatus: {
      // Empty lines before a status line are tolerated, as RFC 9112 asks.
      if (line.empty()) return {};
      // "HTTP/1.1 200 OK": the version, one space, three digits, then a
      // space and the reason or nothing.
      if (line.size() < 12 || !line.starts_with("HTTP/1.") || !Digit(line[7]) || line[8] != ' ' ||
          !Digit(line[9]) || !Digit(line[10]) || !Digit(line[11]) ||
          (line.size() > 12 && line[12] != ' ')) {
        return Error::New("linha de status invalida na resposta");
      }
      // "HTTP/1.1 404 Not Found" gives 4*100 + 0*10 + 4 = 404.
      status_ = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
      // Resetting here discards an interim answer's headers and restarts the header budget with
      // this status line.
      headers_.clear();
      headerBytes_ = line.size() + 2;
      state_ = State::kHeaders;
      return {};
    }
    case State::kHeaders: {
      if (line.empty()) return HeadersDone();
      if (line.front() == ' ' || line.front() == '\t') {
        // An obsolete folded continuation of the previous header's value.
        if (headers_.empty()) return Error::New("cabecalho invalido na resposta");
        headers_.back().second += " ";
        headers_.back().second += TrimOws(line);
        return {};
      }
      size_t colon = line.find(':');
      if (colon == 0 || colon == std::string_view::npos ||
          line.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
        return Error::New("cabecalho invalido na resposta");
      }
      headers_.emplace_back(line.substr(0, colon), TrimOws(line.substr(colon + 1)));
      return {};
    }
    case State::kChunkSize: {
      uint64_t size = 0;
      size_t i = 0;
      for (; i < line.size() && HexValue(line[i]) >= 0; ++i) {
        // Reaching a 16th hex digit is refused, so size stays below 16^15 and cannot overflow.
        // Example: "1a;ext" gives 26 and stops at ';'.
        if (i == 15) return Error::New("tamanho de bloco invalido na resposta");
        size = size * 16 + static_cast<uint64_t>(HexValue(line[i]));
      }
      // Anything after the digits must start a chunk extension or be whitespace.
      if (i == 0 || (i < line.size() && line[i] != ';' && line[i] != ' ' && line[i] != '\t')) {
        return Error::New("tamanho de bloco invalido na resposta");
      }
      if (size == 0) {
        // A zero-size chunk ends the data, and the trailers get a fresh header budget.
        headerBytes_ = 0;
        state_ = State::kTrailers;
      } else if (body_.size() >= limit_) {
        // More body is coming and there is no room left for it.
        truncated_ = true;
        state_ = State::kDone;
      } else {
        remaining_ = size;
        state_ = State::kChunkData;
      }
      return {};
    }
    case State::kChunkEnd:
      // The line after chunk data must be the bare CRLF.
      if (!line.empty()) return Error::New("fim de bloco invalido na resposta");
      state_ = State::kChunkSize;
      return {};
    case State::kTrailers:
      // Trailer lines are counted against the budget but not kept.
      if (line.empty()) state_ = State::kDone;
      return {};
    case State::kBody:
    case State::kChunkData:
    case State::kDone:
      break;
  }
  return {};
}

Error AnswerReader::HeadersDone() {
  if (status_ < 200) {
    // Nothing this client sends asks to switch protocols.
    if (status_ == 101) return Error::New("troca de protocolo inesperada na resposta");
    state_ = State::kStatus;
    return {};
  }
  final_ = true;
  state_ = State::kDone;
  // No body is read when the limit is 0 or for 204 and 304; final_ and kDone are already set.
  if (limit_ == 0 || status_ == 204 || status_ == 304) return {};

  const std::string* coding = nullptr;
  std::string_view length;
  for (const auto& [name, value] : headers_) {
    if (EqualFold(name, "Transfer-Encoding")) {
      coding = &value;
    } else if (EqualFold(name, "Content-Length")) {
      // "5" or a repeated list "5, 5"; values that disagree are refused.
      std::string_view rest = value;
      while (true) {
        size_t comma = rest.find(',');
        std::string_view v = TrimOws(rest.substr(0, comma));
        // At most 15 digits keeps the accumulation below 10^15, so it cannot overflow.
        if (v.empty() || v.size() > 15 || !std::all_of(v.begin(), v.end(), Digit) ||
            (!length.empty() && v != length)) {
          return Error::New("Content-Length invalido na resposta");
        }
        length = v;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  // Transfer-Encoding wins over Content-Length, and the last Transfer-Encoding header seen is the
  // one used.
  if (coding != nullptr) {
    // The last coding applied decides: chunked ends by itself, anything
    // else runs to the end of the connection.
    std::string_view codings = *coding;
    // Without a comma, rfind gives npos and npos + 1 wraps to 0, so the whole value is used.
    // Example: "gzip, chunked" yields "chunked".
    std::string_view last = TrimOws(codings.substr(codings.rfind(',') + 1));
    framing_ = EqualFold(last, "chunked") ? Framing::kChunked : Framing::kClose;
  } else if (!length.empty()) {
    remaining_ = 0;
    for (char c : length) remaining_ = remaining_ * 10 + static_cast<uint64_t>(c - '0');
    framing_ = Framing::kLength;
    // A zero length leaves the state at kDone.
    if (remaining_ == 0) return {};
  } else {
    framing_ = Framing::kClose;
  }
  state_ = framing_ == Framing::kChunked ? State::kChunkSize : State::kBody;
  return {};
}

void AnswerReader::BodyBytes(std::string_view data, bool more) {
  // body_ never exceeds limit_, because filling it sets kDone, so this never underflows.
  size_t room = limit_ - body_.size();
  // Example: limit 10 with 6 kept gives room 4. Four bytes with more promised still mark the
  // answer truncated; four bytes with nothing more fit exactly.
  if (data.size() > room || (data.size() == room && more)) {
    body_.append(data.substr(0, room));
    truncated_ = true;
    state_ = State::kDone;
    return;
  }
  body_.append(data);
}

Error AnswerReader::End() {
  if (state_ == State::kDone) return {};
  // Under close framing, a close is the answer's normal end.
  if (state_ == State::kBody && framing_ == Framing::kClose) {
    state_ = State::kDone;
    return {};
  }
  if (!received_) return Error::New("resposta vazia do servidor");
  return Error::New("conexao encerrada antes do fim da resposta");
}

// The headers and body are moved, so the reader no longer holds them.
void AnswerReader::TakeInto(HttpResponse& out) {
  out.status = status_;
  out.headers = std::move(headers_);
  out.body = std::move(body_);
  out.truncated = truncated_;
}

}  // namespace quillmere::cloud
