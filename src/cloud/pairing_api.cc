// The two pairing endpoints: device code, then the token poll.
#include "base/json.h"
#include "base/text.h"
#include "cloud/agent_api.h"

namespace quillmere::cloud {

namespace {

// A value of only whitespace counts as missing, so the checks below reject it just as they reject
// an absent or empty field.
bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

// A bad apiBase is returned before any body is built. Empty text fields are left out of the body,
// and the network_interfaces key appears only when the list is non-empty. Each interface still
// writes all four of its fields, even empty ones.
base::Result<HttpRequest> DeviceCodeRequest(std::string_view apiBase,
                                            std::string_view agentPlatform,
                                            std::string_view agentVersion,
                                            std::string_view deviceLabel, std::string_view locale,
                                            const std::vector<NetworkInterface>& interfaces) {
  auto url = EndpointUrl(apiBase, "/agent/pairing/device-code");
  if (!url.ok()) return url.error();

  base::JsonWriter w;
  w.BeginObject()
      .Field("client_id", kClientID)
      .FieldOmitEmpty("agent_platform", agentPlatform)
      .FieldOmitEmpty("agent_version", agentVersion)
      .FieldOmitEmpty("device_label", deviceLabel)
      .FieldOmitEmpty("locale", locale);
  if (!interfaces.empty()) {
    w.Key("network_interfaces").BeginArray();
    for (const NetworkInterface& i : interfaces) {
      w.BeginObject()
          .Field("label", i.label)
          .Field("mac", i.mac)
          .Field("type", i.type)
          .Field("state", i.state)
          .EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return JsonPost(std::move(*url), w.TakeSecret());
}

base::Result<DeviceCodeResponse> DecodeDeviceCode(std::string_view body) {
  DeviceCodeResponse out;
  auto parsed = base::ParseJson(body);
  // A body that is not JSON and a body whose fields do not match take the same path, so both get
  // the same wrapped message.
  base::Error derr = parsed.ok()
                         ? base::JsonObjectReader(*parsed, "device code", false)
                               .String("device_code", out.device_code)
                               .String("user_code", out.user_code)
                               .String("verification_uri", out.verification_uri)
                               .String("verification_uri_complete", out.verification_uri_complete)
                               .Int64("expires_in", out.expires_in)
                               .Int64("interval", out.interval)
                               .Finish()
                         : parsed.error();
  if (derr) return base::Errorf("decodificar resposta de pairing: {}", derr);

  // Decoding does not prove the fields were present, so they are checked here.
  // verification_uri_complete is not checked and may come back empty.
  if (Blank(out.device_code)) return base::Error::New("resposta de pairing sem device_code");
  if (Blank(out.user_code)) return base::Error::New("resposta de pairing sem user_code");
  if (Blank(out.verification_uri)) {
    return base::Error::New("resposta de pairing sem verification_uri");
  }
  // Out-of-range numbers are rejected, not corrected: expires_in 0 fails here, and interval 4
  // fails below rather than being raised to 5.
  if (out.expires_in < 1) {
    return base::Error::New(
        fmt::format("resposta de pairing com expires_in invalido: {}", out.expires_in));
  }
  if (out.interval < 5) {
    return base::Error::New(
        fmt::format("resposta de pairing com interval invalido: {}", out.interval));
  }
  return out;
}

// The body holds only client_id and device_code; client_id is the same kClientID the device-code
// request sends.
base::Result<HttpRequest> TokenRequest(std::string_view apiBase, std::string_view deviceCode) {
  auto url = EndpointUrl(apiBase, "/agent/pairing/token");
  if (!url.ok()) return url.error();

  base::JsonWriter w;
  w.BeginObject().Field("client_id", kClientID).Field("device_code", deviceCode).EndObject();
  return JsonPost(std::move(*url), w.TakeSecret());
}

// No field is checked here, unlike DecodeDeviceCode: a body with only "error" and a body with only
// a token both decode without complaint. The caller tells the answers apart. Decode errors are
// returned unwrapped.
base::Result<TokenAnswer> DecodeToken(std::string_view body) {
  TokenAnswer answer;
  auto parsed = base::ParseJson(body);
  base::Error derr = parsed.ok() ? base::JsonObjectReader(*parsed, "token", false)
                                       .SecretString("bootstrap_token", answer.bootstrap_token)
                                       .String("token_type", answer.token_type)
                                       .Int64("expires_in", answer.expires_in)
                                       .String("error", answer.error)
                                       .Int64("interval", answer.interval)
                                       .Finish()
                                 : parsed.error();
  if (derr) return derr;
  return answer;
}

}  // namespace quillmere::cloud
