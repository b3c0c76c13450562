// One connection for one exchange with the cloud agent API: the host name
// looked up, its addresses raced the way RFC 8305 races them, TLS for https
// with the server's certificate and name checked. Built on the OpenSSL the
// daemon already holds for its broker connection, so that an exchange loads
// no library of its own.
//
// Every wait ends at the exchange's deadline or as soon as the caller's
// Context ends, a name lookup included: the lookup runs on a thread of its
// own that is left to finish by itself when the exchange stops waiting.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "cloud/url.h"

namespace quillmere::cloud {

// Why a step failed, and the classes of http_client.h that it proves.
struct Failure {
  std::string detail;
  std::vector<base::Error> classes;
};

// Certificates trusted for the cloud agent API on top of the system roots.
class ExtraRoots {
 public:
  ExtraRoots() = default;
  ExtraRoots(const ExtraRoots&) = delete;
  ExtraRoots& operator=(const ExtraRoots&) = delete;
  ~ExtraRoots();
  // Every certificate of the PEM file at `path`; an error when it cannot be
  // read or holds none.
  base::Error Load(const std::string& path);
  const std::vector<X509*>& certs() const { return certs_; }

 private:
  std::vector<X509*> certs_;
};

class Connection {
 public:
  Connection(const base::Context& ctx, base::Clock::time_point deadline);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Looks the host up, connects and, for https, completes the handshake.
  // The failure's classes tell whether anything could have reached the host.
  std::optional<Failure> Open(const Url& url, const ExtraRoots& roots);
  std::optional<Failure> WriteAll(std::string_view data);
  // Waits for bytes and reads up to `n` of them into `buf`; *got = 0 when
  // the peer closed the connection.
  std::optional<Failure> Read(char* buf, size_t n, size_t* got);

 private:
  // Waits until `fd` is ready for `events` (poll's), the deadline passes or
  // the context ends.
  std::optional<Failure> WaitFor(int fd, short events);
  std::optional<Failure> Ended();
  std::optional<Failure> SetUpTls(const Url& url, const ExtraRoots& roots);
  std::optional<Failure> Connect(const Url& url);
  std::optional<Failure> Handshake();
  // After an SSL call that returned `r`, not a success: waits until the
  // socket is ready when TLS asks for it (nothing returned: call again),
  // notes the peer's orderly close in *closed when given, or says why the
  // step `what` failed.
  std::optional<Failure> AfterTls(int r, std::string_view what, bool* closed);

  base::Context ctx_;
  base::Clock::time_point deadline_;
  base::UniqueFd wake_;  // an eventfd the context's end writes to
  base::Registration onDone_;
  base::UniqueFd fd_;
  SSL_CTX* tls_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace quillmere::cloud
