// The bootstrap endpoint: the approved pairing's token for the binding.
#include "base/json.h"
#include "base/text.h"
#include "cloud/agent_api.h"

namespace quillmere::cloud {

base::Result<HttpRequest> BootstrapRequest(std::string_view apiBase,
                                           std::string_view bootstrapToken) {
  // A bad base stops here, before the token is placed into any body.
  auto url = EndpointUrl(apiBase, "/agent/bootstrap");
  if (!url.ok()) return url.error();

  base::JsonWriter w;
  // The body holds the pairing token, so it leaves the writer through TakeSecret and JsonPost
  // receives it in that form.
  w.BeginObject().Field("pairing_bootstrap_token", bootstrapToken).EndObject();
  return JsonPost(std::move(*url), w.TakeSecret());
}

base::Result<BootstrapResult> DecodeBootstrap(std::string_view body) {
  BootstrapResult out;
  auto parsed = base::ParseJson(body);
  // A parse error and a reader error take the same path to the prefixed message below, so the
  // caller sees one message shape for either.
  base::Error derr = parsed.ok() ? base::JsonObjectReader(*parsed, "bootstrap", false)
                                       .String("iot_endpoint", out.iot_endpoint)
                                       .String("thing_name", out.thing_name)
                                       .SecretString("iot_token", out.iot_token)
                                       .SecretString("command_signing_key", out.command_signing_key)
                                       .Int64("iot_token_expires_at", out.iot_token_expires_at)
                                       .SecretString("uninstall_token", out.uninstall_token)
                                       .String("endpoint_id", out.endpoint_id)
                                       .Finish()
                                 : parsed.error();
  if (derr) return base::Errorf("decodificar resposta de bootstrap: {}", derr);

  // Each member is judged after trimming, so a value of only spaces counts as missing; the first
  // missing member in this order is the one reported, so a body lacking both thing_name and
  // endpoint_id names thing_name.
  const std::pair<std::string_view, const char*> required[] = {
      {out.iot_endpoint, "resposta de bootstrap sem iot_endpoint"},
      {out.thing_name, "resposta de bootstrap sem thing_name"},
      {out.iot_token.view(), "resposta de bootstrap sem iot_token"},
      {out.command_signing_key.view(), "resposta de bootstrap sem command_signing_key"},
      {out.uninstall_token.view(), "resposta de bootstrap sem uninstall_token"},
      {out.endpoint_id, "resposta de bootstrap sem endpoint_id"},
  };
  for (const auto& [member, message] : required) {
    if (base::TrimSpace(member).empty()) return base::Error::New(message);
  }
  // An expiry left at its initial 0 is refused along with any negative one.
  if (out.iot_token_expires_at <= 0) {
    return base::Error::New("resposta de bootstrap sem iot_token_expires_at valido");
  }
  return out;
}

}  // namespace quillmere::cloud
