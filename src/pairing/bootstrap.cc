#include "pairing/bootstrap.h"

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "cloud/agent_api.h"
#include "pairing/internal.h"
#include "pairing/pairing.h"

namespace quillmere::pairing {

using base::Errorf;

const base::Error ErrBootstrapRequestNotSent =
    base::Error::New("pairing: bootstrap request not sent");

void BootstrapResult::Wipe() {
  base::Wipe(iot_token);
  base::Wipe(command_signing_key);
  base::Wipe(uninstall_token);
}

namespace {

base::Error NotSent(base::Error cause) {
  return base::Join({std::move(cause), ErrBootstrapRequestNotSent});
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

base::Result<BootstrapResult> Bootstrap(const base::Context& ctx, const cloud::HttpClient& client,
                                        std::string_view apiBase, std::string_view bootstrapToken) {
  if (Blank(bootstrapToken)) return NotSent(base::Error::New("bootstrap_token vazio"));
  auto url = cloud::EndpointUrl(apiBase, "/agent/bootstrap");
  if (!url.ok()) return NotSent(url.error());

  base::JsonWriter w;
  w.BeginObject().Field("pairing_bootstrap_token", bootstrapToken).EndObject();
  cloud::HttpRequest req = cloud::JsonPost(std::move(*url), w.Take());
  if (ctx.Done()) {
    base::Wipe(req.body);
    return NotSent(ctx.Err());
  }
  auto resp = doWithoutRedirects(ctx, client, req);
  base::Wipe(req.body);
  if (!resp.ok()) {
    // The client refused before anything could leave: the cloud has nothing.
    if (base::Is(resp.error(), cloud::ErrRequestNotSent)) return NotSent(resp.error());
    if (base::Is(resp.error(), cloud::ErrReadingAnswer)) {
      return Errorf("ler resposta de bootstrap: {}", resp.error());
    }
    return Errorf("bootstrap: {}", resp.error());
  }
  if (resp->status != 200) {
    std::string code = cloud::RefusalCode(resp->body);
    base::Wipe(resp->body);
    return Error{std::move(code), resp->status}.ToError();
  }

  BootstrapResult out;
  auto parsed = base::ParseJson(resp->body);
  base::Wipe(resp->body);
  base::Error derr = parsed.ok() ? base::JsonObjectReader(*parsed, "bootstrap", false)
                                       .String("iot_endpoint", out.iot_endpoint)
                                       .String("thing_name", out.thing_name)
                                       .String("iot_token", out.iot_token)
                                       .String("command_signing_key", out.command_signing_key)
                                       .Int64("iot_token_expires_at", out.iot_token_expires_at)
                                       .String("uninstall_token", out.uninstall_token)
                                       .String("endpoint_id", out.endpoint_id)
                                       .Finish()
                                 : parsed.error();
  if (parsed.ok()) base::WipeJson(*parsed);
  auto fail = [&out](base::Error err) {
    out.Wipe();
    return err;
  };
  if (derr) return fail(Errorf("decodificar resposta de bootstrap: {}", derr));

  const std::pair<const std::string*, const char*> required[] = {
      {&out.iot_endpoint, "resposta de bootstrap sem iot_endpoint"},
      {&out.thing_name, "resposta de bootstrap sem thing_name"},
      {&out.iot_token, "resposta de bootstrap sem iot_token"},
      {&out.command_signing_key, "resposta de bootstrap sem command_signing_key"},
      {&out.uninstall_token, "resposta de bootstrap sem uninstall_token"},
      {&out.endpoint_id, "resposta de bootstrap sem endpoint_id"},
  };
  for (const auto& [member, message] : required) {
    if (Blank(*member)) return fail(base::Error::New(message));
  }
  if (out.iot_token_expires_at <= 0) {
    return fail(base::Error::New("resposta de bootstrap sem iot_token_expires_at valido"));
  }
  return out;
}

}  // namespace quillmere::pairing
