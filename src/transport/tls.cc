/*
 * Builds the OpenSSL client context for the broker connection. The PEM roots are loaded from
 * memory into the context's own store, the peer and its host name are checked, and the reason for
 * a failed check is written to a VerifyNote. The note is stored as the context's app data, and
 * VerifyCallback reaches it through the SSL object of each handshake, so the note must stay valid
 * while handshakes run.
 */
#include "transport/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace quillmere::transport {

namespace {

[[noreturn]] void DieInvalidRoot() {
  std::fputs("transport: embedded AWS IoT Root CA is invalid\n", stderr);
  std::fflush(stderr);
  std::abort();
}

// Adds every certificate of `pem` to `store`; false when there is none or a
// block does not parse.
bool LoadRoots(std::string_view pem, X509_STORE* store) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  // The BIO can go at once, because the parsed stack holds its own certificates.
  BIO_free(bio);
  if (infos == nullptr) {
    ERR_clear_error();
    return false;
  }
  int added = 0;
  bool ok = true;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    // Entries that carry only a key or a CRL have no certificate; they are skipped and do not
    // count towards `added`.
    if (info->x509 == nullptr) continue;
    // The store takes its own reference, so freeing the stack below leaves the roots in place.
    if (X509_STORE_add_cert(store, info->x509) != 1) ok = false;
    ++added;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  // Leftover parse errors are cleared so they do not surface in later OpenSSL calls on this
  // thread.
  ERR_clear_error();
  return ok && added > 0;
}

int VerifyCallback(int preverify_ok, X509_STORE_CTX* store_ctx) {
  // Accepted certificates pass unchanged; only a failure is noted.
  if (preverify_ok) return 1;
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl != nullptr) {
    auto* note = static_cast<VerifyNote*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (note != nullptr) {
      note->Set(X509_verify_cert_error_string(X509_STORE_CTX_get_error(store_ctx)));
    }
  }
  // Returning 0 keeps the failure, and with SSL_VERIFY_PEER the handshake aborts.
  return 0;
}

}  // namespace

void VerifyNote::Set(std::string reason) {
  base::MutexLock lock(mu_);
  reason_ = std::move(reason);
}

std::string VerifyNote::Get() const {
  base::MutexLock lock(mu_);
  return reason_;
}

SslCtxPtr NewBrokerTlsContext(std::string_view root_pem, const std::string& host,
                              VerifyNote* note) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) std::abort();  // out of memory
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (!LoadRoots(root_pem, SSL_CTX_get_cert_store(ctx.get()))) DieInvalidRoot();
  SSL_CTX_set_app_data(ctx.get(), note);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, VerifyCallback);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx.get());
  // A wildcard must be a whole leftmost label.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  // ALPN wire format: each protocol name is preceded by its length.
  static const unsigned char kAlpn[] = {4, 'm', 'q', 't', 't'};
  SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof(kAlpn));
  return ctx;
}

}  // namespace quillmere::transport
