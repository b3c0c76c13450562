// The bootstrap endpoint: the approved pairing's token for the binding.
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "cloud/agent_api.h"

namespace quillmere::cloud {

void BootstrapResult::Wipe() {
  base::Wipe(iot_token);
  base::Wipe(command_signing_key);
  base::Wipe(uninstall_token);
}

base::Result<HttpRequest> BootstrapRequest(std::string_view apiBase,
                                           std::string_view bootstrapToken) {
  auto url = EndpointUrl(apiBase, "/agent/bootstrap");
  if (!url.ok()) return url.error();

  base::JsonWriter w;
  w.BeginObject().Field("pairing_bootstrap_token", bootstrapToken).EndObject();
  return JsonPost(std::move(*url), w.Take());
}

base::Result<BootstrapResult> DecodeBootstrap(std::string& body) {
  BootstrapResult out;
  auto parsed = base::ParseJson(body);
  base::Wipe(body);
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
  auto fail = [&out](base::Error err) {
    out.Wipe();
    return err;
  };
  if (derr) return fail(base::Errorf("decodificar resposta de bootstrap: {}", derr));

  const std::pair<const std::string*, const char*> required[] = {
      {&out.iot_endpoint, "resposta de bootstrap sem iot_endpoint"},
      {&out.thing_name, "resposta de bootstrap sem thing_name"},
      {&out.iot_token, "resposta de bootstrap sem iot_token"},
      {&out.command_signing_key, "resposta de bootstrap sem command_signing_key"},
      {&out.uninstall_token, "resposta de bootstrap sem uninstall_token"},
      {&out.endpoint_id, "resposta de bootstrap sem endpoint_id"},
  };
  for (const auto& [member, message] : required) {
    if (base::TrimSpace(*member).empty()) return fail(base::Error::New(message));
  }
  if (out.iot_token_expires_at <= 0) {
    return fail(base::Error::New("resposta de bootstrap sem iot_token_expires_at valido"));
  }
  return out;
}

}  // namespace quillmere::cloud
