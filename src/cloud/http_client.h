// The HTTPS client of the cloud agent API, shared by pairing, revocation and
// credential refresh. Each call is one HTTP/1.1 exchange on a connection of
// its own (http_connection.h): redirects are never followed (a 3xx answer is
// the final answer), only http and https are spoken, no proxy is used, the
// answer body is read up to a limit, and the whole exchange is bounded by
// the client's overall time-out and ends at once when the caller's Context
// ends. Nothing of an exchange stays behind in the daemon: its memory is
// handed back to the system when it ends.
//
// A failed exchange returns an error that wraps ErrTransport and, when it can
// be told, one of the class sentinels below; RequestNeverLeftHost reads them.
// Its message begins with the request it failed (RequestName): the client
// serves every endpoint, and only the URL tells them apart.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/secret.h"
#include "base/time.h"

namespace quillmere::cloud {

// How much of a pairing answer is read; the rest is left unread.
inline constexpr size_t kMaxAnswerBytes = 16384;
// Overall time-out of the client shared by the cloud agent API calls.
inline constexpr std::chrono::seconds kDefaultClientTimeout{20};

// Every failure of an exchange once it was attempted (a network-class error).
extern const base::Error ErrTransport;
// The exchange failed before any byte could leave the host (the client could
// not be set up for it, or the context had already ended).
extern const base::Error ErrRequestNotSent;
// Classes of transport failures, as the transport reported them.
extern const base::Error ErrNameResolution;           // the host name did not resolve
extern const base::Error ErrConnectFailed;            // refused or unreachable, not a time-out
extern const base::Error ErrCertificateVerification;  // the server's certificate was refused
extern const base::Error ErrTransportTimeout;         // any time-out, the Context's deadline too
// The status line had arrived when the exchange failed (reading the body).
extern const base::Error ErrReadingAnswer;

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  // Headers besides Host, Content-Length and "Connection: close", which
  // every request carries; a header named here replaces one of those, and
  // an empty value removes it.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as it is. It may hold a token: the transport's copy of it is wiped
  // too.
  base::Secret body;
  // At most this many bytes of the answer body are read. With 0 only the
  // status matters: the exchange ends as soon as the headers are in.
  size_t max_answer_bytes = kMaxAnswerBytes;
};

struct HttpResponse {
  int status = 0;
  // The final answer's headers in the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // At most max_answer_bytes. Wiped when freed: an answer may hold the
  // binding's secrets.
  base::WipingString body;
  // The answer had more bytes than were read; the exchange was ended there.
  bool truncated = false;
  // The final answer's Retry-After header, trimmed; nullopt when absent,
  // "" when present but empty or too long to be a number or a date.
  std::optional<std::string> retry_after;

  // The value of the first header named `name` (any case); empty when none.
  std::string_view Header(std::string_view name) const;
  // The same; nullptr when there is none.
  const std::string* FindHeader(std::string_view name) const;
};

class HttpClient {
 public:
  struct Options {
    // Bounds the whole exchange: connect, send, and reading the answer.
    std::chrono::milliseconds timeout = kDefaultClientTimeout;
    // A PEM file trusted in addition to the system roots. nullopt means the
    // platform's extra_ca_file (read at each exchange); "" means none.
    std::optional<std::string> extra_ca_file;
  };

  HttpClient() : HttpClient(Options{}) {}
  explicit HttpClient(Options options) : options_(std::move(options)) {}

  // Performs one exchange. Safe to call from several tasks at once.
  base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req) const;

  std::chrono::milliseconds timeout() const { return options_.timeout; }

 private:
  Options options_;
};

// The client the cloud agent API calls share when given none: 20-second
// overall time-out, the platform's trusted roots.
const HttpClient& DefaultClient();

// How an error names the exchange it comes from: the method and the quoted
// URL ("Post \"https://.../agent/uninstall\""), so that a failure of any
// endpoint says which one it was.
std::string RequestName(const HttpRequest& req);

// A POST request with Content-Type "application/json" and this body.
HttpRequest JsonPost(std::string url, base::Secret body);

// True only when `err` shows that the request certainly never reached the
// server: the name did not resolve, the connection was refused or the network
// unreachable, the certificate was refused, or nothing was attempted. Any
// time-out, a cancellation during the exchange, and every other failure may
// have reached it.
bool RequestNeverLeftHost(const base::Error& err);

// True when `err` wraps a transport failure (network-class error).
bool IsNetworkError(const base::Error& err);

// True for a 429 or 503 answer with a Retry-After header, readable or not:
// the cloud turned the request away before acting on it and asked to be
// called again later.
bool Paced(const HttpResponse& resp);

// How long such an answer asked to be left alone: its Retry-After as a
// number of seconds or an HTTP date in any of its three forms (a past date
// gives 0; a longer wait than about 31 years, a date beyond the clock's
// range too, gives that much). nullopt when the answer is not Paced or its
// header is neither.
std::optional<std::chrono::seconds> RetryAfter(const HttpResponse& resp, base::WallTime now);

// An error that records such a request (`req`, the one refused), to be
// joined to the refusal it came with; RetryAfterOf finds it again through
// any wrapping.
base::Error RetryAfterError(const HttpRequest& req, std::chrono::seconds after);
std::optional<std::chrono::seconds> RetryAfterOf(const base::Error& err);

}  // namespace quillmere::cloud
