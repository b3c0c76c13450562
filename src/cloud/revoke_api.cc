// The revocation endpoint.
#include "base/json.h"
#include "cloud/agent_api.h"

namespace quillmere::cloud {

// All four fields are written even when empty. The URL is joined without validation, so building
// the request cannot fail.
HttpRequest RevokeRequest(std::string_view apiBase, std::string_view endpointId,
                          std::string_view reason, std::string_view thingName,
                          std::string_view uninstallToken) {
  base::JsonWriter w;
  w.BeginObject()
      .Field("endpoint_id", endpointId)
      .Field("reason", reason)
      .Field("thing_name", thingName)
      .Field("uninstall_token", uninstallToken)
      .EndObject();
  HttpRequest req = JsonPost(JoinUrl(apiBase, "/agent/uninstall"), w.TakeSecret());
  // The answer's body means nothing here.
  req.max_answer_bytes = 0;
  return req;
}

}  // namespace quillmere::cloud
