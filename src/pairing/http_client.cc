#include "pairing/http_client.h"

#include <curl/curl.h>
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/crypto.h"
#include "base/text.h"
#include "pairing/platform.h"

namespace quillmere::pairing {

using base::Error;
using base::Result;

const Error ErrTransport = Error::New("pairing: falha de transporte");
const Error ErrRequestNotSent = Error::New("pairing: requisicao nao enviada");
const Error ErrNameResolution = Error::New("pairing: nome nao resolvido");
const Error ErrConnectFailed = Error::New("pairing: conexao recusada ou inalcancavel");
const Error ErrCertificateVerification = Error::New("pairing: certificado recusado");
const Error ErrTransportTimeout = Error::New("pairing: tempo esgotado");
const Error ErrReadingAnswer = Error::New("pairing: falha ao ler a resposta");

namespace {

// libcurl wants its global set-up done once before any handle exists.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Each exchange loads the system trust store (about a megabyte in many small
// blocks) on the calling thread and frees it at the end; the allocator keeps
// those pages, so a daemon that linked or refreshed once would idle with
// them. Handing them back after the exchange costs far less than the
// exchange itself.
struct ReleaseFreedMemory {
  ~ReleaseFreedMemory() { malloc_trim(0); }
};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Extra trusted roots, added to the store of each TLS connection after
// libcurl has loaded the system roots into it.
struct Roots {
  std::vector<X509*> certs;
  Roots() = default;
  Roots(const Roots&) = delete;
  Roots& operator=(const Roots&) = delete;
  ~Roots() {
    for (X509* c : certs) X509_free(c);
  }
};

Result<std::shared_ptr<Roots>> LoadRoots(const std::string& path) {
  auto fail = [&](std::string_view why) {
    return Error::Wrap(
        fmt::format("pairing: carregar certificados confiaveis de {}: {}", base::Quote(path), why),
        {ErrRequestNotSent});
  };
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
  if (!bio) {
    ERR_clear_error();
    return fail("arquivo ilegivel");
  }
  auto roots = std::make_shared<Roots>();
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    roots->certs.push_back(c);
  }
  ERR_clear_error();  // the loop ends on "no start line"
  if (roots->certs.empty()) return fail("nenhum certificado PEM");
  return roots;
}

CURLcode AddRoots(CURL*, void* ssl_ctx, void* userp) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* c : static_cast<Roots*>(userp)->certs) X509_STORE_add_cert(store, c);
  ERR_clear_error();  // a root already present is not a failure
  return CURLE_OK;
}

struct Sink {
  std::string body;
  size_t limit = 0;
  bool truncated = false;
  int headerStatus = 0;    // of the answer whose headers are being read
  std::string retryAfter;  // of that answer
};

// Longer than any date or count of seconds; a longer value is no such thing.
constexpr size_t kMaxRetryAfter = 64;

// The value of `line` when it is the header `name` (compared without regard
// to case), trimmed; nullopt for any other line.
std::optional<std::string_view> HeaderValue(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  if (base::AsciiLower(line.substr(0, name.size())) != base::AsciiLower(name)) return std::nullopt;
  return base::TrimSpace(line.substr(name.size() + 1));
}

size_t WriteBody(char* data, size_t size, size_t n, void* userp) {
  auto* s = static_cast<Sink*>(userp);
  size_t len = size * n;
  size_t room = s->limit - s->body.size();
  if (len > room) {
    // Reading stops here; returning short ends the transfer.
    s->body.append(data, room);
    s->truncated = true;
    return 0;
  }
  s->body.append(data, len);
  return len;
}

// With no body wanted, the exchange ends once the final answer's headers
// are complete: a body that is slow or never comes must not turn an answer
// already given into a time-out.
size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
  auto* s = static_cast<Sink*>(userp);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK\r\n", "HTTP/2 204\r\n": the status follows the
    // first space.
    size_t sp = line.find(' ');
    s->headerStatus = 0;
    s->retryAfter.clear();
    for (size_t i = sp == std::string_view::npos ? len : sp + 1;
         i < len && line[i] >= '0' && line[i] <= '9'; ++i) {
      s->headerStatus = s->headerStatus * 10 + (line[i] - '0');
    }
  } else if (auto value = HeaderValue(line, "Retry-After")) {
    s->retryAfter = value->size() <= kMaxRetryAfter ? std::string(*value) : std::string();
  } else if (s->limit == 0 && s->headerStatus >= 200 && (line == "\r\n" || line == "\n")) {
    // An informational answer (1xx) is followed by the real one.
    s->truncated = true;
    return 0;
  }
  return len;
}

// "POST" becomes "Post", the way failures name the request.
std::string MethodWord(std::string_view method) {
  std::string w = base::AsciiLower(method);
  if (!w.empty()) w[0] = char(w[0] - 'a' + 'A');
  return w;
}

Error TransportError(const HttpRequest& req, std::string_view detail, std::vector<Error> classes) {
  classes.insert(classes.begin(), ErrTransport);
  return Error::Wrap(fmt::format("{} {}: {}", MethodWord(req.method), base::Quote(req.url), detail),
                     std::move(classes));
}

// The class of a failed transfer, as libcurl reports it.
Error ClassOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrNameResolution;
    case CURLE_COULDNT_CONNECT:
      return ErrConnectFailed;
    case CURLE_PEER_FAILED_VERIFICATION:
      return ErrCertificateVerification;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrTransportTimeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Refused while reading the URL, before any connection.
      return ErrRequestNotSent;
    default:
      return {};
  }
}

Error ContextClasses(const base::Context& ctx, std::vector<Error>& classes) {
  Error cause = ctx.Err();
  classes.push_back(cause);
  if (base::Is(cause, base::ErrDeadlineExceeded)) classes.push_back(ErrTransportTimeout);
  return cause;
}

}  // namespace

Result<HttpResponse> HttpClient::Do(const base::Context& ctx, const HttpRequest& req) const {
  ReleaseFreedMemory release;  // first declared: runs after every handle is gone
  GlobalInit();
  if (ctx.Done()) {
    std::vector<Error> classes{ErrRequestNotSent};
    Error cause = ContextClasses(ctx, classes);
    return TransportError(req, cause.Message(), std::move(classes));
  }

  std::shared_ptr<Roots> roots;
  const std::string& ca_file =
      options_.extra_ca_file ? *options_.extra_ca_file : CurrentPlatform().extra_ca_file;
  if (!ca_file.empty()) {
    auto loaded = LoadRoots(ca_file);
    if (!loaded.ok()) return loaded.error();
    roots = *loaded;
  }

  curl_slist* raw_headers = nullptr;
  for (const auto& [name, value] : req.headers) {
    std::string line = value.empty() ? name + ":" : name + ": " + value;
    curl_slist* next = curl_slist_append(raw_headers, line.c_str());
    if (!next) {
      curl_slist_free_all(raw_headers);
      return TransportError(req, "libcurl indisponivel", {ErrRequestNotSent});
    }
    raw_headers = next;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);

  Sink sink;
  sink.limit = req.max_answer_bytes;
  // Reserved up front so that a secret in the answer is not left behind in
  // buffers freed by growth.
  sink.body.reserve(std::min<size_t>(req.max_answer_bytes, 64 * 1024));
  char errbuf[CURL_ERROR_SIZE] = {};

  // Declared after everything the handles point at, so that they are
  // cleaned up first.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    return TransportError(req, "libcurl indisponivel", {ErrRequestNotSent});
  }
  CURL* h = easy.get();
  bool set_ok =
      curl_easy_setopt(h, CURLOPT_URL, req.url.c_str()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      // An abandoned name lookup is left to finish on its own thread instead
      // of holding up the caller's cancellation until it does.
      curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(options_.timeout.count())) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
  if (req.method == "POST") {
    set_ok =
        set_ok && curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data()) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size())) == CURLE_OK;
  } else {
    set_ok = set_ok && curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str()) == CURLE_OK;
  }
  if (roots) {
    set_ok = set_ok && curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, AddRoots) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, roots.get()) == CURLE_OK;
  }
  if (!set_ok || curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return TransportError(req, "libcurl recusou a requisicao", {ErrRequestNotSent});
  }

  // The caller's Context ends the wait in curl_multi_poll through a wake-up.
  CURLM* m = multi.get();
  base::Registration wake = ctx.OnDone([m] { curl_multi_wakeup(m); });
  bool aborted = false;
  CURLMcode mc = CURLM_OK;
  for (;;) {
    int running = 0;
    mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK || running == 0) break;
    if (ctx.Done()) {
      aborted = true;
      break;
    }
    // libcurl shortens this wait to its own next timer.
    mc = curl_multi_poll(m, nullptr, 0, 60 * 1000, nullptr);
    if (mc != CURLM_OK) break;
    if (ctx.Done()) {
      aborted = true;
      break;
    }
  }
  wake.Reset();

  // A transfer that reports no result counts as one that got nothing.
  CURLcode code = CURLE_GOT_NOTHING;
  if (!aborted && mc == CURLM_OK) {
    int left = 0;
    CURLMsg* msg = nullptr;
    while ((msg = curl_multi_info_read(m, &left)) != nullptr) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
    }
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(m, h);

  auto failed = [&](std::string_view detail, std::vector<Error> classes) {
    base::Wipe(sink.body);
    if (status > 0) classes.push_back(ErrReadingAnswer);
    return TransportError(req, detail, std::move(classes));
  };
  if (aborted) {
    std::vector<Error> classes;
    Error cause = ContextClasses(ctx, classes);
    return failed(cause.Message(), std::move(classes));
  }
  if (mc != CURLM_OK) return failed(curl_multi_strerror(mc), {});
  if (code == CURLE_WRITE_ERROR && sink.truncated) code = CURLE_OK;
  if (code != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(code);
    return failed(detail, {ClassOf(code)});
  }

  HttpResponse resp;
  resp.status = int(status);
  resp.body = std::move(sink.body);
  resp.truncated = sink.truncated;
  resp.retry_after = std::move(sink.retryAfter);
  return resp;
}

const HttpClient& DefaultClient() {
  static const HttpClient client;
  return client;
}

HttpRequest JsonPost(std::string url, std::string body) {
  HttpRequest req;
  req.url = std::move(url);
  req.body = std::move(body);
  // libcurl would otherwise wait for "100 Continue" before larger bodies.
  req.headers = {{"Content-Type", "application/json"}, {"Expect", ""}};
  return req;
}

bool RequestNeverLeftHost(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, ErrRequestNotSent)) return true;
  if (base::Is(err, ErrTransportTimeout)) return false;
  return base::Is(err, ErrNameResolution) || base::Is(err, ErrConnectFailed) ||
         base::Is(err, ErrCertificateVerification);
}

bool IsNetworkError(const base::Error& err) { return base::Is(err, ErrTransport); }

namespace {

constexpr std::string_view kRetryAfterDomain = "pairing.retry_after";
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

// The preferred HTTP date form, "Sun, 06 Nov 1994 08:49:37 GMT"; servers
// send no other today.
std::optional<base::WallTime> ParseHttpDate(std::string_view v) {
  using namespace std::chrono;
  if (v.size() != 29 || v.substr(3, 2) != ", " || v[7] != ' ' || v[11] != ' ' || v[16] != ' ' ||
      v[19] != ':' || v[22] != ':' || v.substr(25) != " GMT") {
    return std::nullopt;
  }
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  unsigned mon = 0;
  while (mon < 12 && kMonths[mon] != v.substr(8, 3)) ++mon;
  auto d = Digits(v.substr(5, 2)), y = Digits(v.substr(12, 4)), hh = Digits(v.substr(17, 2)),
       mm = Digits(v.substr(20, 2)), ss = Digits(v.substr(23, 2));
  if (mon == 12 || !d || !y || !hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 60) {
    return std::nullopt;
  }
  year_month_day ymd{year(int(*y)), month(mon + 1), day(unsigned(*d))};
  if (!ymd.ok()) return std::nullopt;
  return base::WallTime(sys_days(ymd)) + hours(*hh) + minutes(*mm) + seconds(*ss);
}

}  // namespace

std::optional<std::chrono::seconds> RetryAfter(const HttpResponse& resp, base::WallTime now) {
  if ((resp.status != 429 && resp.status != 503) || resp.retry_after.empty()) return std::nullopt;
  if (auto secs = Digits(resp.retry_after)) return std::chrono::seconds(*secs);
  auto at = ParseHttpDate(resp.retry_after);
  if (!at) return std::nullopt;
  if (*at <= now) return std::chrono::seconds(0);
  auto left = std::chrono::ceil<std::chrono::seconds>(*at - now);
  return std::min(left, std::chrono::seconds(kMaxRetryAfterSeconds));
}

Error RetryAfterError(std::chrono::seconds after) {
  return Error::Wrap(fmt::format("pairing: nuvem pediu nova tentativa em {}s", after.count()),
                     {Error::Coded(std::to_string(after.count()), kRetryAfterDomain)});
}

std::optional<std::chrono::seconds> RetryAfterOf(const Error& err) {
  Error node = base::FindCoded(err, kRetryAfterDomain);
  if (!node) return std::nullopt;
  auto secs = Digits(node.Code());
  if (!secs) return std::nullopt;
  return std::chrono::seconds(*secs);
}

}  // namespace quillmere::pairing
