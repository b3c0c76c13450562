#include "cloud/http_client.h"

#include <algorithm>
#include <optional>

#include "base/crypto.h"
#include "base/memory.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "cloud/http_answer.h"
#include "cloud/http_connection.h"
#include "cloud/http_date.h"
#include "cloud/platform.h"
#include "cloud/url.h"

namespace quillmere::cloud {

using base::Error;
using base::Result;

const Error ErrTransport = Error::New("cloud: falha de transporte");
const Error ErrRequestNotSent = Error::New("cloud: requisicao nao enviada");
const Error ErrNameResolution = Error::New("cloud: nome nao resolvido");
const Error ErrConnectFailed = Error::New("cloud: conexao recusada ou inalcancavel");
const Error ErrCertificateVerification = Error::New("cloud: certificado recusado");
const Error ErrTransportTimeout = Error::New("cloud: tempo esgotado");
const Error ErrReadingAnswer = Error::New("cloud: falha ao ler a resposta");

namespace {

// Longer than any date or count of seconds; a longer value is no such thing.
constexpr size_t kMaxRetryAfter = 64;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::AsciiLower(a) == base::AsciiLower(b);
}

// "POST" becomes "Post", the way failures name the request.
std::string MethodWord(std::string_view method) {
  std::string w = base::AsciiLower(method);
  if (!w.empty()) w[0] = char(w[0] - 'a' + 'A');
  return w;
}

Error TransportError(const HttpRequest& req, std::string_view detail, std::vector<Error> classes) {
  classes.insert(classes.begin(), ErrTransport);
  return Error::Wrap(fmt::format("{}: {}", RequestName(req), detail), std::move(classes));
}

bool Token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '!' && c <= '~') &&
           std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
  });
}

// The request line and headers; empty when a method or header could not be
// written without changing the request's meaning.
std::string RequestHead(const HttpRequest& req, const Url& url) {
  std::vector<std::pair<std::string, std::string>> headers = {{"Host", url.hostHeader}};
  if (req.method == "POST" || !req.body.empty()) {
    headers.emplace_back("Content-Length", std::to_string(req.body.size()));
  }
  headers.emplace_back("Connection", "close");
  for (const auto& header : req.headers) {
    const std::string& name = header.first;
    const std::string& value = header.second;
    if (!Token(name) || value.find_first_of("\r\n") != std::string::npos) return "";
    std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
    if (!value.empty()) headers.emplace_back(name, value);
  }
  if (!Token(req.method)) return "";
  std::string head = fmt::format("{} {} HTTP/1.1\r\n", req.method, url.target);
  for (const auto& [name, value] : headers) head += fmt::format("{}: {}\r\n", name, value);
  head += "\r\n";
  return head;
}

}  // namespace

std::string RequestName(const HttpRequest& req) {
  return fmt::format("{} {}", MethodWord(req.method), base::Quote(req.url));
}

const std::string* HttpResponse::FindHeader(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return &v;
  }
  return nullptr;
}

std::string_view HttpResponse::Header(std::string_view name) const {
  const std::string* v = FindHeader(name);
  return v ? std::string_view(*v) : std::string_view();
}

Result<HttpResponse> HttpClient::Do(const base::Context& ctx, const HttpRequest& req) const {
  // An exchange's TLS state and buffers come and go in many small blocks on
  // the calling thread, and its handshake goes deep into that thread's stack;
  // the allocator and the stack would keep those pages, so a daemon that
  // linked or refreshed once would idle with them. Handing them back after
  // the exchange costs far less than the exchange itself. Declared first, so
  // it runs after everything else here is freed.
  base::ScopeExit release([] { base::ReleaseFreedMemory(); });
  auto notSent = [&](std::string_view detail) {
    return TransportError(req, detail, {ErrRequestNotSent});
  };
  if (ctx.Done()) {
    Error cause = ctx.Err();
    std::vector<Error> classes{ErrRequestNotSent, cause};
    if (base::Is(cause, base::ErrDeadlineExceeded)) classes.push_back(ErrTransportTimeout);
    return TransportError(req, cause.Message(), std::move(classes));
  }

  ExtraRoots roots;
  const std::string& ca_file =
      options_.extra_ca_file ? *options_.extra_ca_file : CurrentPlatform().extra_ca_file;
  if (!ca_file.empty()) {
    if (Error err = roots.Load(ca_file)) {
      // Not a transport failure: nothing was attempted, and the host's own
      // configuration is what failed.
      return Error::Wrap(fmt::format("{}: carregar certificados confiaveis de {}: {}",
                                     RequestName(req), base::Quote(ca_file), err.Message()),
                         {ErrRequestNotSent});
    }
  }
  auto url = ParseUrl(req.url);
  if (!url.ok()) return notSent(url.error().Message());
  // The request goes out in one piece, in wiping memory: its body may hold a
  // token.
  std::string head = RequestHead(req, *url);
  if (head.empty()) return notSent("metodo ou cabecalho invalido");
  base::WipingString wire;
  wire.reserve(head.size() + req.body.size());
  wire.append(head).append(req.body.view());

  Connection conn(ctx, base::Clock::now() + options_.timeout);
  AnswerReader answer(req.max_answer_bytes);
  char buf[16 * 1024];
  // The read buffer held answer bytes; the reader's own copies are in wiping
  // memory.
  base::ScopeExit wipeBuf([&buf] { base::Wipe(buf, sizeof buf); });
  auto failed = [&](Failure f) {
    if (answer.status() > 0) f.classes.push_back(ErrReadingAnswer);
    return TransportError(req, f.detail, std::move(f.classes));
  };
  if (auto f = conn.Open(*url, roots)) return failed(std::move(*f));
  if (auto sent = conn.WriteAll(wire)) return failed(std::move(*sent));
  while (!answer.done()) {
    size_t got = 0;
    if (auto f = conn.Read(buf, sizeof buf, &got)) return failed(std::move(*f));
    Error err = got == 0 ? answer.End() : answer.Feed(std::string_view(buf, got));
    if (err) return failed(Failure{err.Message(), {}});
  }
  HttpResponse resp;
  answer.TakeInto(resp);
  if (const std::string* header = resp.FindHeader("Retry-After")) {
    std::string_view value = base::TrimSpace(*header);
    resp.retry_after = value.size() <= kMaxRetryAfter ? std::string(value) : std::string();
  }
  return resp;
}

const HttpClient& DefaultClient() {
  static const HttpClient client;
  return client;
}

HttpRequest JsonPost(std::string url, base::Secret body) {
  HttpRequest req;
  req.url = std::move(url);
  req.body = std::move(body);
  req.headers = {{"Content-Type", "application/json"}};
  return req;
}

bool RequestNeverLeftHost(const base::Error& err) {
  if (err.ok()) return false;
  if (base::Is(err, ErrRequestNotSent)) return true;
  if (base::Is(err, ErrTransportTimeout)) return false;
  return base::Is(err, ErrNameResolution) || base::Is(err, ErrConnectFailed) ||
         base::Is(err, ErrCertificateVerification);
}

bool IsNetworkError(const base::Error& err) { return base::Is(err, ErrTransport); }

namespace {

constexpr std::string_view kRetryAfterDomain = "cloud.retry_after";
// Anything longer is as good as forever to a caller that caps it anyway.
constexpr int64_t kMaxRetryAfterSeconds = 1'000'000'000;

std::optional<int64_t> Digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = std::min(v * 10 + (c - '0'), kMaxRetryAfterSeconds);
  }
  return v;
}

}  // namespace

bool Paced(const HttpResponse& resp) {
  return (resp.status == 429 || resp.status == 503) && resp.retry_after.has_value();
}

std::optional<std::chrono::seconds> RetryAfter(const HttpResponse& resp, base::WallTime now) {
  if (!Paced(resp)) return std::nullopt;
  if (auto secs = Digits(*resp.retry_after)) return std::chrono::seconds(*secs);
  auto at = ParseHttpDate(*resp.retry_after, now);
  if (!at) return std::nullopt;
  // In whole seconds: the date may be the clock's last instant, and the
  // difference of two time points there could overflow.
  int64_t left = base::UnixSeconds(*at) - base::UnixSeconds(now);
  return std::chrono::seconds(std::clamp<int64_t>(left, 0, kMaxRetryAfterSeconds));
}

Error RetryAfterError(const HttpRequest& req, std::chrono::seconds after) {
  return Error::Wrap(
      fmt::format("{}: nuvem pediu nova tentativa em {}s", RequestName(req), after.count()),
      {Error::Coded(std::to_string(after.count()), kRetryAfterDomain)});
}

std::optional<std::chrono::seconds> RetryAfterOf(const Error& err) {
  Error node = base::FindCoded(err, kRetryAfterDomain);
  if (node.ok()) return std::nullopt;
  auto secs = Digits(node.Code());
  if (!secs) return std::nullopt;
  return std::chrono::seconds(*secs);
}

}  // namespace quillmere::cloud
