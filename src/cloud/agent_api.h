// The cloud agent API as it goes over the wire: where each endpoint is, what
// its request carries (headers, body, how much of the answer is read) and how
// the answer that means success is decoded. What a failure means to the
// caller (retried, never sent, ambiguous) is the caller's to judge.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "cloud/http_client.h"

namespace quillmere::cloud {

// The one way an endpoint URL is made: `base` without its trailing "/"s, then
// `path`. The base is taken as it is; EndpointUrl checks it first.
std::string JoinUrl(std::string_view base, std::string_view path);

// JoinUrl of the trimmed `base`, which must be an http(s) URL with a host.
base::Result<std::string> EndpointUrl(std::string_view base, std::string_view path);

// The trimmed string member "error" of a refusal's JSON object; empty when
// the body is no such object.
std::string RefusalCode(std::string_view body);

// ---- Pairing: POST /agent/pairing/device-code, then /agent/pairing/token.

// Sent as client_id by the pairing calls.
inline constexpr std::string_view kClientID = "quillmere-agent";

// The device-code endpoint's success status; any other is a refusal.
inline constexpr int kDeviceCodeCreated = 201;
// The token endpoint's status for every outcome; any other is a refusal.
inline constexpr int kTokenAnswered = 200;

struct NetworkInterface {
  std::string label;
  std::string mac;
  std::string type;
  std::string state;
};

struct DeviceCodeResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;  // optional; preferred for display
  int64_t expires_in = 0;                 // seconds
  int64_t interval = 0;                   // seconds
};

// Fails only on a bad base (EndpointUrl). Empty strings and an empty list
// are left out of the body.
base::Result<HttpRequest> DeviceCodeRequest(std::string_view apiBase,
                                            std::string_view agentPlatform,
                                            std::string_view agentVersion,
                                            std::string_view deviceLabel, std::string_view locale,
                                            const std::vector<NetworkInterface>& interfaces);

// A complete answer: every member but verification_uri_complete present,
// expires_in at least 1 and interval at least 5 seconds.
base::Result<DeviceCodeResponse> DecodeDeviceCode(std::string_view body);

// What the token endpoint said: the bootstrap token once the user approved,
// otherwise its "error" member as received ("authorization_pending",
// "slow_down" with an interval, ...).
struct TokenAnswer {
  base::Secret bootstrap_token;
  std::string token_type;
  int64_t expires_in = 0;  // seconds
  std::string error;
  int64_t interval = 0;  // seconds
};

// Fails only on a bad base (EndpointUrl).
base::Result<HttpRequest> TokenRequest(std::string_view apiBase, std::string_view deviceCode);

// A failure is the JSON reader's error. The decoded document lives in
// wiping memory.
base::Result<TokenAnswer> DecodeToken(std::string_view body);

// ---- Bootstrap: POST /agent/bootstrap, the approved pairing's token
// exchanged for the binding.

// The bootstrap endpoint's success status; any other is a refusal.
inline constexpr int kBootstrapDone = 200;

// The new binding; the secrets wipe themselves.
struct BootstrapResult {
  std::string iot_endpoint;
  std::string thing_name;
  base::Secret iot_token;
  base::Secret command_signing_key;
  int64_t iot_token_expires_at = 0;  // Unix seconds
  base::Secret uninstall_token;
  std::string endpoint_id;
};

// Fails only on a bad base (EndpointUrl); the body is then never made.
base::Result<HttpRequest> BootstrapRequest(std::string_view apiBase,
                                           std::string_view bootstrapToken);

// A complete answer: every member present, the expiry positive. The decoded
// document lives in wiping memory.
base::Result<BootstrapResult> DecodeBootstrap(std::string_view body);

// ---- Credential refresh: POST /agent/token/refresh.

// The refresh endpoint's success status.
inline constexpr int kRefreshDone = 200;

// The base is taken as it is (JoinUrl).
HttpRequest RefreshRequest(std::string_view apiBase, std::string_view endpointId,
                           std::string_view iotToken, std::string_view thingName,
                           std::string_view uninstallToken);

// The new credentials; the secrets wipe themselves.
struct RefreshAnswer {
  base::Secret iot_token;
  base::Secret command_signing_key;
  int64_t expires_at = 0;  // Unix seconds
};

// A complete answer: both secrets present, the expiry positive. The decoded
// document lives in wiping memory.
base::Result<RefreshAnswer> DecodeRefresh(std::string_view body);

// ---- Revocation: POST /agent/uninstall. Any 2xx status means revoked.

// The base is taken as it is (JoinUrl). Only the answer's status is read.
HttpRequest RevokeRequest(std::string_view apiBase, std::string_view endpointId,
                          std::string_view reason, std::string_view thingName,
                          std::string_view uninstallToken);

}  // namespace quillmere::cloud
