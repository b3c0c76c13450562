/*
 * Turns a command payload into a command, rebuilds the exact bytes the cloud signs and checks the
 * HMAC over them, and writes the agent's reply events as JSON. verifyCommandSignature depends on
 * canonicalCommand, so any change to the canonical member order or omission rules makes every
 * signature fail.
 */
#include "agent/command.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"

namespace quillmere::agent {

base::Result<command> decodeCommand(std::string_view payload) {
  auto doc = base::ParseJson(payload);
  if (!doc.ok()) return doc.error();
  command c;
  // Non-strict, so unknown members are skipped. A wrong-typed member is reported by Finish only
  // after every field has been tried.
  base::JsonObjectReader r(*doc, "command", /*strict=*/false);
  r.String("action", c.Action)
      .String("command_id", c.CommandID)
      .String("endpoint_id", c.EndpointID)
      .String("target_mac", c.TargetMAC)
      .Int64("expires_at", c.ExpiresAt)
      .String("thing_name", c.ThingName)
      .String("sig", c.Sig);
  if (base::Error err = r.Finish()) return err;
  return c;
}

std::string canonicalCommand(const command& cmd) {
  base::JsonWriter w;
  // Names are in byte order with sig left out, because it is the signature itself. target_mac
  // disappears when empty, so an empty and an absent target sign alike.
  w.BeginObject()
      .Field("action", cmd.Action)
      .Field("command_id", cmd.CommandID)
      .Field("endpoint_id", cmd.EndpointID)
      .Field("expires_at", cmd.ExpiresAt)
      .FieldOmitEmpty("target_mac", cmd.TargetMAC)
      .Field("thing_name", cmd.ThingName)
      .EndObject();
  return w.Take();
}

bool verifyCommandSignature(std::string_view key, const command& cmd) {
  // An unset key or missing sig is refused before any hashing, so a blank key never verifies
  // anything.
  if (key.empty() || cmd.Sig.empty()) return false;
  auto sig = base::HexDecode(cmd.Sig);
  if (!sig) return false;
  base::Sha256Digest mac = base::HmacSha256(key, canonicalCommand(cmd));
  // Lengths are compared first: a SHA-256 digest is 32 bytes, so any sig other than 64 hex digits
  // fails here.
  if (sig->size() != mac.size()) return false;
  return base::ConstantTimeEqual(*sig, mac);
}

std::string encodeEvent(const agentCommandEvent& e) {
  base::JsonWriter w;
  w.BeginObject()
      .Field("schema_version", e.SchemaVersion)
      .Field("event_type", e.EventType)
      .FieldOmitEmpty("command_id", e.CommandID)
      .FieldOmitEmpty("endpoint_id", e.EndpointID)
      .FieldOmitEmpty("thing_name", e.ThingName)
      .FieldOmitEmpty("action", e.Action)
      .Field("occurred_at", e.OccurredAt)
      .Field("status", e.Status)
      .FieldOmitEmpty("reason", e.Reason)
      .FieldOmitEmpty("agent_version", e.AgentVersion)
      .FieldOmitEmpty("agent_platform", e.AgentPlatform)
      .FieldOmitEmpty("uptime_seconds", e.UptimeSeconds)
      .FieldOmitEmpty("diagnostics_enabled", e.DiagnosticsEnabled)
      .FieldOmitEmpty("consent_source", e.ConsentSource)
      .FieldOmitEmpty("broadcast_count", e.BroadcastCount)
      .FieldOmitEmpty("target_mac", e.TargetMAC)
      .FieldOmitEmpty("address", e.Address);
  // Written whenever the optional holds a value, even 0. It comes last, after address.
  if (e.ConfirmationSeconds) w.Field("seconds", *e.ConfirmationSeconds);
  w.EndObject();
  return w.Take();
}

std::string logField(std::string_view s) { return base::QuoteCapped(s, kMaxEchoedFieldBytes); }

// Longer fields are cut, so a 300-byte id echoes at most 256 bytes.
std::string_view echoedField(std::string_view s) {
  return base::TruncateUTF8(s, kMaxEchoedFieldBytes);
}

}  // namespace quillmere::agent
