/*
 * Builds the MQTT topic names, the device-shadow report and the broker login name for a thing.
 * ShadowPayloadNow stamps the report with the current Unix time in seconds. QueryEscape and
 * MqttUserName share one form-style escaper. MqttUserName writes into wiping memory, so the token
 * is copied only into memory that is wiped.
 */
#include "transport/documents.h"

#include <fmt/format.h>

#include <chrono>

#include "base/json.h"

namespace quillmere::transport {

std::string ShadowTopic(std::string_view thing_name) {
  return fmt::format("$aws/things/{}/shadow/update", thing_name);
}

std::string CommandsTopic(std::string_view thing_name) {
  return fmt::format("quillmere/{}/commands", thing_name);
}

std::string EventsTopic(std::string_view thing_name) {
  return fmt::format("quillmere/{}/events", thing_name);
}

std::string ShadowPayload(bool online, std::string_view version, std::string_view platform,
                          const std::vector<std::string>& capabilities,
                          const std::vector<std::string>& subnets, int64_t last_seen) {
  // The writer cannot fail on any input (bad UTF-8 becomes U+FFFD), so the
  // reduced fallback document is never needed.
  base::JsonWriter w;
  w.BeginObject().Key("state").BeginObject().Key("reported").BeginObject();
  w.Field("agent_platform", platform);
  w.Field("agent_version", version);
  // capabilities is left out when empty, while network_subnets is always written, as an empty
  // array if need be.
  if (!capabilities.empty()) w.Field("capabilities", capabilities);
  w.Field("last_seen", last_seen);
  w.Field("network_subnets", subnets);
  w.Field("online", online);
  w.EndObject().EndObject().EndObject();
  return w.Take();
}

std::string ShadowPayloadNow(bool online, std::string_view version, std::string_view platform,
                             const std::vector<std::string>& capabilities,
                             const std::vector<std::string>& subnets) {
  // Whole seconds since the Unix epoch, from the wall clock rather than a steady one.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return ShadowPayload(online, version, platform, capabilities, subnets, now);
}

namespace {

template <class S>
void AppendQueryEscaped(S& out, std::string_view s) {
  // Unreserved bytes pass unchanged, a space becomes '+', and every other byte becomes %XX in
  // upper-case hex. For example, "a b/é" gives "a+b%2F%C3%A9", since é is two UTF-8 bytes.
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  // Only a lower bound: each escaped byte takes three characters, so the string may grow.
  out.reserve(s.size());
  AppendQueryEscaped(out, s);
  return out;
}

base::Secret MqttUserName(std::string_view token) {
  // Being a template over S lets the token's escaped bytes go straight into the WipingString.
  base::WipingString out = "quillmere?token=";
  AppendQueryEscaped(out, token);
  out += "&x-amz-customauthorizer-name=";
  AppendQueryEscaped(out, "quillmere-agent-authorizer");
  return base::Secret(std::move(out));
}

}  // namespace quillmere::transport
