// The client TLS settings of the broker connection, built by us rather than
// by the MQTT library so that the root comes from memory and nothing else is
// trusted.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace quillmere::transport {

// Why the last certificate check failed, filled in during the handshake.
class VerifyNote {
 public:
  void Set(std::string reason) LOCKS_EXCLUDED(mu_);
  std::string Get() const LOCKS_EXCLUDED(mu_);

 private:
  mutable base::Mutex mu_;
  std::string reason_ GUARDED_BY(mu_);
};

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// TLS 1.2 or later, ALPN "mqtt", the peer verified against `root_pem` only
// and its name checked against `host`. Failures of the check are described in
// `note`, which must outlive the context. A root that does not parse stops the
// process: it is built into the executable, so it cannot go wrong at run time.
SslCtxPtr NewBrokerTlsContext(std::string_view root_pem, const std::string& host, VerifyNote* note);

}  // namespace quillmere::transport
