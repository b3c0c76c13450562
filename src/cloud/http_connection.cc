#include "cloud/http_connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/memory.h"
#include "base/mutex.h"
#include "base/text.h"
#include "cloud/http_client.h"

namespace quillmere::cloud {

using base::Clock;
using base::Error;
using namespace std::chrono_literals;

namespace {

// RFC 8305's "Connection Attempt Delay": a further address is tried when
// the previous attempt has neither succeeded nor failed by then.
constexpr auto kAttemptDelay = 250ms;

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// The reason of OpenSSL's last error on this thread, and the queue emptied.
std::string TlsErrorText(std::string_view fallback) {
  unsigned long e = ERR_peek_last_error();
  std::string text(fallback);
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    text = reason != nullptr ? reason : "erro TLS " + std::to_string(e);
  }
  ERR_clear_error();
  return text;
}

// ---- The socket under TLS ----
// A BIO of our own instead of OpenSSL's socket BIO, whose write(2) would
// raise SIGPIPE in the daemon when the peer has gone.

int SocketOf(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

int BioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = send(SocketOf(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int BioRead(BIO* b, char* buf, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = recv(SocketOf(b), buf, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

long BioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:  // lets TLS tell a peer that closed from an error
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillmere socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// ---- Name lookup ----

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
};

// A lookup shared by the exchange and the thread that runs it: whichever
// lets go last frees it, so an exchange that stopped waiting leaves nothing
// behind once the lookup ends by itself.
struct Lookup {
  base::Mutex mu;
  int rc GUARDED_BY(mu) = 0;
  addrinfo* res GUARDED_BY(mu) = nullptr;
  // An eventfd written when the lookup has ended; made before the lookup's
  // thread starts and only read after that, so it needs no lock.
  base::UniqueFd ready;
  ~Lookup() {
    if (res != nullptr) freeaddrinfo(res);
  }
};

void RunLookup(const std::shared_ptr<Lookup>& lookup, const std::string& host,
               const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  base::MutexLock lock(lookup->mu);
  lookup->rc = rc;
  lookup->res = res;
  uint64_t one = 1;
  if (lookup->ready.valid()) (void)!write(lookup->ready.get(), &one, sizeof one);
}

// The addresses in RFC 8305's order: families alternate, starting with the
// family of the resolver's first choice.
std::vector<Address> Interleaved(const addrinfo* res) {
  std::vector<Address> first, second;
  int firstFamily = res != nullptr ? res->ai_family : 0;
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address addr;
    std::memcpy(&addr.addr, a->ai_addr, a->ai_addrlen);
    addr.len = a->ai_addrlen;
    addr.family = a->ai_family;
    (a->ai_family == firstFamily ? first : second).push_back(addr);
  }
  std::vector<Address> out;
  for (size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < second.size()) out.push_back(second[i]);
  }
  return out;
}

}  // namespace

ExtraRoots::~ExtraRoots() {
  for (X509* c : certs_) X509_free(c);
}

Error ExtraRoots::Load(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
  if (!bio) {
    ERR_clear_error();
    return Error::New("arquivo ilegivel");
  }
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs_.push_back(c);
  ERR_clear_error();  // the loop ends on "no start line"
  if (certs_.empty()) return Error::New("nenhum certificado PEM");
  return {};
}

Connection::Connection(const base::Context& ctx, Clock::time_point deadline)
    : ctx_(ctx), deadline_(deadline) {
  wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake_.valid()) {
    onDone_ = ctx_.OnDone([fd = wake_.get()] {
      uint64_t one = 1;
      (void)!write(fd, &one, sizeof one);
    });
  }
}

Connection::~Connection() {
  onDone_.Reset();
  if (ssl_ != nullptr) SSL_free(ssl_);  // frees the BIO too
  if (tls_ != nullptr) SSL_CTX_free(tls_);
  ERR_clear_error();
}

std::optional<Failure> Connection::Ended() {
  if (ctx_.Done()) {
    Error cause = ctx_.Err();
    Failure f{cause.Message(), {cause}};
    if (base::Is(cause, base::ErrDeadlineExceeded)) f.classes.push_back(ErrTransportTimeout);
    return f;
  }
  return Failure{"tempo esgotado", {ErrTransportTimeout}};
}

std::optional<Failure> Connection::WaitFor(int fd, short events) {
  for (;;) {
    if (ctx_.Done()) return Ended();
    auto left = deadline_ - Clock::now();
    if (left <= Clock::duration::zero()) return Ended();
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p[2] = {{fd, events, 0}, {wake_.get(), POLLIN, 0}};
    int r = poll(p, wake_.valid() ? 2 : 1, static_cast<int>(std::min<int64_t>(ms, INT_MAX)));
    if (r < 0 && errno != EINTR) return Failure{"poll: " + ErrnoText(errno), {}};
    // An error or hang-up on the socket is for the next call on it to tell.
    if (r > 0 && p[0].revents != 0) return std::nullopt;
  }
}

std::optional<Failure> Connection::Open(const Url& url, const ExtraRoots& roots) {
  if (!wake_.valid()) return Failure{"eventfd: " + ErrnoText(errno), {ErrRequestNotSent}};
  if (url.scheme == "https") {
    if (auto f = SetUpTls(url, roots)) return f;
  }
  if (auto f = Connect(url)) return f;
  if (ssl_ != nullptr) return Handshake();
  return std::nullopt;
}

std::optional<Failure> Connection::SetUpTls(const Url& url, const ExtraRoots& roots) {
  auto unavailable = [] { return Failure{TlsErrorText("TLS indisponivel"), {ErrRequestNotSent}}; };
  tls_ = SSL_CTX_new(TLS_client_method());
  if (tls_ == nullptr || SocketMethod() == nullptr) return unavailable();
  SSL_CTX_set_min_proto_version(tls_, TLS1_2_VERSION);
  SSL_CTX_set_verify(tls_, SSL_VERIFY_PEER, nullptr);
  // The system roots as a hashed directory, read one certificate at a time
  // as a chain needs it, rather than the whole bundle on every exchange.
  X509_STORE* store = SSL_CTX_get_cert_store(tls_);
  X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (dir == nullptr || !X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT)) {
    return unavailable();
  }
  for (X509* c : roots.certs()) X509_STORE_add_cert(store, c);
  ERR_clear_error();  // a root already present is not a failure
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(tls_, kAlpn, sizeof kAlpn);

  ssl_ = SSL_new(tls_);
  if (ssl_ == nullptr) return unavailable();
  // A close without TLS's own closing message ends an answer that runs to
  // the end of the connection; a cut anywhere else is seen by the framing.
  SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool named = url.hostIsAddress
                   ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), url.host.c_str()) == 1
                   : SSL_set_tlsext_host_name(ssl_, url.host.c_str()) == 1 &&
                         SSL_set1_host(ssl_, url.host.c_str()) == 1;
  if (!named) return unavailable();
  return std::nullopt;
}

std::optional<Failure> Connection::Connect(const Url& url) {
  std::vector<Address> addrs;
  {
    auto lookup = std::make_shared<Lookup>();
    std::string port = std::to_string(url.port);
    if (url.hostIsAddress) {
      RunLookup(lookup, url.host, port, AI_NUMERICHOST);
    } else {
      lookup->ready.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!lookup->ready.valid())
        return Failure{"eventfd: " + ErrnoText(errno), {ErrRequestNotSent}};
      try {
        std::thread([lookup, host = url.host, port] {
          pthread_setname_np(pthread_self(), "http-lookup");
          RunLookup(lookup, host, port, 0);
          // The stack this thread leaves behind is kept for the next thread;
          // the name service went deep into it.
          base::ReleaseFreedMemory();
        }).detach();
      } catch (const std::system_error& e) {
        return Failure{std::string("consulta de nome: ") + e.what(), {ErrRequestNotSent}};
      }
      if (auto f = WaitFor(lookup->ready.get(), POLLIN)) return f;
    }
    base::MutexLock lock(lookup->mu);
    if (lookup->rc != 0) {
      return Failure{fmt::format("nao foi possivel resolver {}: {}", base::Quote(url.host),
                                 gai_strerror(lookup->rc)),
                     {ErrNameResolution}};
    }
    addrs = Interleaved(lookup->res);
  }
  if (addrs.empty()) {
    return Failure{fmt::format("{} sem endereco IP", base::Quote(url.host)), {ErrNameResolution}};
  }

  // Attempts in flight; the first to connect wins, and the others are
  // closed as `pending` goes.
  std::vector<base::UniqueFd> pending;
  size_t next = 0;
  int lastError = 0;
  Clock::time_point nextStart = Clock::now();
  for (;;) {
    if (next < addrs.size() && (pending.empty() || Clock::now() >= nextStart)) {
      const Address& a = addrs[next++];
      base::UniqueFd fd(socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!fd.valid()) {
        lastError = errno;
        continue;
      }
      int one = 1;
      setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0) {
        fd_ = std::move(fd);
        return std::nullopt;
      }
      if (errno != EINPROGRESS) {
        lastError = errno;
        continue;
      }
      pending.push_back(std::move(fd));
      nextStart = Clock::now() + kAttemptDelay;
      continue;
    }
    if (pending.empty()) {
      return Failure{fmt::format("falha ao conectar a {} porta {}: {}", base::Quote(url.host),
                                 url.port, ErrnoText(lastError)),
                     {ErrConnectFailed}};
    }
    if (ctx_.Done() || Clock::now() >= deadline_) return Ended();
    auto until = next < addrs.size() ? std::min(nextStart, deadline_) : deadline_;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    std::vector<pollfd> fds;
    for (const base::UniqueFd& fd : pending) fds.push_back({fd.get(), POLLOUT, 0});
    fds.push_back({wake_.get(), POLLIN, 0});
    int r = poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX)));
    if (r < 0 && errno != EINTR) return Failure{"poll: " + ErrnoText(errno), {}};
    for (size_t i = 0; r > 0 && i + 1 < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      auto attempt = std::find_if(pending.begin(), pending.end(),
                                  [&](const base::UniqueFd& p) { return p.get() == fds[i].fd; });
      if (err == 0) {
        fd_ = std::move(*attempt);
        return std::nullopt;
      }
      lastError = err;
      pending.erase(attempt);
      nextStart = Clock::now();  // a failure hands over to the next address at once
    }
  }
}

std::optional<Failure> Connection::Handshake() {
  BIO* bio = BIO_new(SocketMethod());
  if (bio == nullptr) return Failure{TlsErrorText("TLS indisponivel"), {}};
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_.get())));
  SSL_set_bio(ssl_, bio, bio);
  for (;;) {
    int r = SSL_connect(ssl_);
    if (r == 1) return std::nullopt;
    auto f = AfterTls(r, "handshake TLS: ", nullptr);
    if (!f) continue;
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      return Failure{
          std::string("certificado do servidor recusado: ") + X509_verify_cert_error_string(verify),
          {ErrCertificateVerification}};
    }
    return f;
  }
}

std::optional<Failure> Connection::AfterTls(int r, std::string_view what, bool* closed) {
  int sysErr = errno;
  int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    return WaitFor(fd_.get(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
  }
  if (e == SSL_ERROR_ZERO_RETURN && closed != nullptr) {
    *closed = true;
    return std::nullopt;
  }
  std::string why =
      e == SSL_ERROR_SYSCALL && sysErr != 0 ? ErrnoText(sysErr) : "conexao encerrada pelo servidor";
  return Failure{std::string(what) + TlsErrorText(why), {}};
}

std::optional<Failure> Connection::WriteAll(std::string_view data) {
  while (!data.empty()) {
    if (ssl_ != nullptr) {
      int r =
          SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), INT_MAX)));
      if (r > 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      if (auto f = AfterTls(r, "falha ao enviar: ", nullptr)) return f;
      continue;
    }
    ssize_t n = send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return Failure{"falha ao enviar: " + ErrnoText(errno), {}};
    }
    if (auto f = WaitFor(fd_.get(), POLLOUT)) return f;
  }
  return std::nullopt;
}

std::optional<Failure> Connection::Read(char* buf, size_t n, size_t* got) {
  int len = static_cast<int>(std::min<size_t>(n, INT_MAX));
  for (;;) {
    if (ssl_ != nullptr) {
      int r = SSL_read(ssl_, buf, len);
      if (r > 0) {
        *got = static_cast<size_t>(r);
        return std::nullopt;
      }
      bool closed = false;
      if (auto f = AfterTls(r, "falha ao receber: ", &closed)) return f;
      if (!closed) continue;
      *got = 0;
      return std::nullopt;
    }
    ssize_t r = recv(fd_.get(), buf, static_cast<size_t>(len), 0);
    if (r >= 0) {
      *got = static_cast<size_t>(r);
      return std::nullopt;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return Failure{"falha ao receber: " + ErrnoText(errno), {}};
    }
    if (auto f = WaitFor(fd_.get(), POLLIN)) return f;
  }
}

}  // namespace quillmere::cloud
