// The credential refresh endpoint.
#include "base/json.h"
#include "cloud/agent_api.h"

namespace quillmere::cloud {

// The URL comes from JoinUrl with no check that can fail, so this returns a plain HttpRequest
// instead of a Result. All four fields are sent even when empty.
HttpRequest RefreshRequest(std::string_view apiBase, std::string_view endpointId,
                           std::string_view iotToken, std::string_view thingName,
                           std::string_view uninstallToken) {
  base::JsonWriter w;
  w.BeginObject()
      .Field("endpoint_id", endpointId)
      .Field("iot_token", iotToken)
      .Field("thing_name", thingName)
      .Field("uninstall_token", uninstallToken)
      .EndObject();
  return JsonPost(JoinUrl(apiBase, "/agent/token/refresh"), w.TakeSecret());
}

base::Result<RefreshAnswer> DecodeRefresh(std::string_view body) {
  auto parsed = base::ParseJson(body);
  if (!parsed.ok()) return parsed.error();
  // JSON that parses but is not an object, such as an array or a number, is rejected here with its
  // own message before the reader sees it.
  if (!parsed->is_object()) return base::Error::New("resposta de refresh invalida");
  RefreshAnswer out;
  base::Error err = base::JsonObjectReader(*parsed, "refresh", false)
                        .SecretString("iot_token", out.iot_token)
                        .SecretString("command_signing_key", out.command_signing_key)
                        .Int64("expires_at", out.expires_at)
                        .Finish();
  if (err) return err;
  // Like bootstrap's: an expiry before 1970 would never count as passed yet
  // always be due for renewal.
  if (out.iot_token.empty() || out.command_signing_key.empty() || out.expires_at <= 0) {
    return base::Error::New("resposta de refresh incompleta");
  }
  return out;
}

}  // namespace quillmere::cloud
