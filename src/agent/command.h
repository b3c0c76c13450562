// The signed command the cloud sends over MQTT, and the event the agent
// sends back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillmere::agent {

struct command {
  std::string Action;
  std::string CommandID;
  std::string EndpointID;
  std::string TargetMAC;
  int64_t ExpiresAt = 0;
  std::string ThingName;
  std::string Sig;
};

// Decodes a payload; unknown members are ignored and a bare null gives an
// empty command.
base::Result<command> decodeCommand(std::string_view payload);

// The exact bytes the cloud signs: the members in byte order of their names,
// `sig` left out and `target_mac` only when non-empty.
std::string canonicalCommand(const command& cmd);

// HMAC-SHA256 of the canonical form under `key`, compared in constant time
// with the hexadecimal `sig` (either letter case).
bool verifyCommandSignature(std::string_view key, const command& cmd);

struct agentCommandEvent {
  std::string SchemaVersion = "1";
  std::string EventType;
  std::string CommandID;
  std::string EndpointID;
  std::string ThingName;
  std::string Action;
  std::string OccurredAt;
  std::string Status;
  std::string Reason;
  std::string AgentVersion;
  std::string AgentPlatform;
  int64_t UptimeSeconds = 0;
  std::optional<bool> DiagnosticsEnabled;
  std::string ConsentSource;
  int64_t BroadcastCount = 0;
};

std::string encodeEvent(const agentCommandEvent& e);

}  // namespace quillmere::agent
