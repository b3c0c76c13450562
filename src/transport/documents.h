// The texts the session sends besides events: topics, the device shadow
// document and the user name read by the broker's custom authorizer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"

namespace quillmere::transport {

std::string ShadowTopic(std::string_view thing_name);    // "$aws/things/%s/shadow/update"
std::string CommandsTopic(std::string_view thing_name);  // "quillmere/%s/commands"
std::string EventsTopic(std::string_view thing_name);    // "quillmere/%s/events"

// {"state":{"reported":{...}}} with agent_platform, agent_version,
// capabilities (only when not empty), last_seen, network_subnets (always, [] when
// empty) and online, in that order, compact.
std::string ShadowPayload(bool online, std::string_view version, std::string_view platform,
                          const std::vector<std::string>& capabilities,
                          const std::vector<std::string>& subnets, int64_t last_seen);

// The same with last_seen = now.
std::string ShadowPayloadNow(bool online, std::string_view version, std::string_view platform,
                             const std::vector<std::string>& capabilities,
                             const std::vector<std::string>& subnets);

// URL query encoding: letters, digits and "-_.~" kept, space as "+", every
// other byte as %XX (upper-case hex).
std::string QueryEscape(std::string_view s);

// "quillmere?token=<token>&x-amz-customauthorizer-name=quillmere-agent-authorizer"
// with both values query-encoded.
base::Secret MqttUserName(std::string_view token);

}  // namespace quillmere::transport
