/*
 * Trades a bootstrap token for a binding in one HTTP exchange without redirects. Failures known to
 * have sent nothing are joined with ErrBootstrapRequestNotSent through NotSent, so a caller can
 * tell them from failures after which the cloud may already hold a binding.
 */
#include "pairing/bootstrap.h"

#include "base/text.h"
#include "cloud/agent_api.h"
#include "pairing/internal.h"
#include "pairing/pairing.h"

namespace quillmere::pairing {

using base::Errorf;

const base::Error ErrBootstrapRequestNotSent =
    base::Error::New("pairing: bootstrap request not sent");

namespace {

base::Error NotSent(base::Error cause) {
  return base::Join({std::move(cause), ErrBootstrapRequestNotSent});
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

base::Result<cloud::BootstrapResult> Bootstrap(const base::Context& ctx,
                                               const cloud::HttpClient& client,
                                               std::string_view apiBase,
                                               std::string_view bootstrapToken) {
  // A token of only whitespace counts as empty and is refused before any request is built.
  if (Blank(bootstrapToken)) return NotSent(base::Error::New("bootstrap_token vazio"));
  auto req = cloud::BootstrapRequest(apiBase, bootstrapToken);
  if (!req.ok()) return NotSent(req.error());
  if (ctx.Done()) return NotSent(ctx.Err());
  auto resp = doWithoutRedirects(ctx, client, *req);
  if (!resp.ok()) {
    // The client refused before anything could leave: the cloud has nothing.
    if (base::Is(resp.error(), cloud::ErrRequestNotSent)) return NotSent(resp.error());
    // The answer began but could not be read, so the cloud may already have acted and NotSent is
    // not joined.
    if (base::Is(resp.error(), cloud::ErrReadingAnswer)) {
      return Errorf("ler resposta de bootstrap: {}", resp.error());
    }
    return Errorf("bootstrap: {}", resp.error());
  }
  // Any other status is a refusal; its code is read from the body and the status is kept on the
  // pairing Error.
  if (resp->status != cloud::kBootstrapDone) {
    return Error{cloud::RefusalCode(resp->body), resp->status}.ToError();
  }
  return cloud::DecodeBootstrap(resp->body);
}

}  // namespace quillmere::pairing
