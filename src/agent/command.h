// The signed command the cloud sends over MQTT, and the event the agent
// sends back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillmere::agent {

// Longest payload taken from the commands topic, the broker's own limit. A
// longer one is refused as malformed without being decoded.
inline constexpr size_t kMaxCommandPayloadBytes = 128 * 1024;

// Command fields echoed in events and log lines are cut to this many bytes;
// real identifiers are far shorter.
inline constexpr size_t kMaxEchoedFieldBytes = 256;

// A command that expires further ahead than this is refused as expired: the
// replay filter remembers every id until its command expires, and this bounds
// how long that is.
inline constexpr std::chrono::seconds kMaxExpiryHorizon = std::chrono::hours(24);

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
  // Wake confirmation events only (off unless the settings ask for them).
  std::string TargetMAC;                       // "target_mac", omitted when empty
  std::string Address;                         // "address", omitted when empty
  std::optional<int64_t> ConfirmationSeconds;  // "seconds", omitted when absent
};

std::string encodeEvent(const agentCommandEvent& e);

// A command field as log lines show it: quoted like Go's %q and cut to
// kMaxEchoedFieldBytes.
std::string logField(std::string_view s);

// A command field as events echo it: cut to kMaxEchoedFieldBytes.
std::string_view echoedField(std::string_view s);

}  // namespace quillmere::agent
