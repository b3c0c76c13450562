/*
 * Builds and publishes the agent's outbound events: command outcomes, health reports and
 * diagnostics-consent changes. Each is an agentCommandEvent that goes through encodeEvent and then
 * publish. The identity is read fresh for every event. Health and consent events are skipped when
 * there is no identity, while command events still go out without identity fields.
 * startHealthHeartbeat runs a thread that repeatedly sends a heartbeat health event until its stop
 * context ends.
 */
#include <fmt/format.h>

#include "agent/command_kind.h"
#include "agent/entry.h"
#include "agent/runtime.h"

namespace quillmere::agent {

namespace {

// Heartbeat period used whenever heartbeatInterval is zero or negative.
constexpr auto kDefaultHeartbeat = std::chrono::hours(6);

}  // namespace

void agent::publish(Family family, const std::string& bytes) {
  EventPublisher p;
  {
    // The publisher is copied under the lock and called after the lock is released, so a slow
    // publish does not hold mu; with no publisher installed the event is dropped silently.
    base::MutexLock g(mu);
    p = publishEvent;
  }
  if (!p) return;
  if (base::Error err = p(bytes)) {
    // A failed publish is only logged. Any family other than command or health gets the consent
    // wording.
    const char* format = family == Family::kCommand
                             ? "Falha ao publicar evento do agente (best-effort): {}"
                         : family == Family::kHealth
                             ? "Falha ao publicar evento de saude do agente (best-effort): {}"
                             : "Falha ao publicar evento de consentimento (best-effort): {}";
    log.Warning(fmt::format(fmt::runtime(format), err.Message()));
  }
}

agentCommandEvent agent::commandEvent(std::string_view eventType, std::string_view status,
                                      std::string_view reason, int64_t broadcastCount,
                                      const command& cmd) {
  std::optional<Identity> id = identity();
  agentCommandEvent e;
  e.EventType = eventType;
  e.CommandID = echoedField(cmd.CommandID);
  e.Action = echoedField(cmd.Action);
  // Without an identity the thing name stays empty, and the endpoint is filled only if the command
  // names a target below.
  if (id) {
    e.ThingName = id->thingName;
    e.EndpointID = id->endpointID;
  }
  // A command may name the computer it acts on, which may be another one.
  std::optional<CommandKind> kind = ParseCommandAction(cmd.Action);
  // The command's own endpoint replaces this agent's only for kinds whose description says the
  // endpoint names the target, and only when the command actually carries one.
  if (kind && DescribeCommandKind(*kind).endpointNamesTarget && !cmd.EndpointID.empty()) {
    e.EndpointID = echoedField(cmd.EndpointID);
  }
  e.OccurredAt = base::FormatRFC3339Nano(now());
  e.Status = status;
  e.Reason = reason;
  e.BroadcastCount = broadcastCount;
  return e;
}

void agent::publishCommandEventWith(std::string_view eventType, std::string_view status,
                                    std::string_view reason, int64_t broadcastCount,
                                    const command& cmd) {
  publish(Family::kCommand,
          encodeEvent(commandEvent(eventType, status, reason, broadcastCount, cmd)));
}

void agent::publishHealthEvent(std::string_view eventType, std::string_view status,
                               std::string_view reason) {
  std::optional<Identity> id = identity();
  if (!id) return;
  agentCommandEvent e;
  e.EventType = eventType;
  e.EndpointID = id->endpointID;
  e.ThingName = id->thingName;
  base::WallTime t = now();
  e.OccurredAt = base::FormatRFC3339Nano(t);
  e.Status = status;
  e.Reason = reason;
  e.AgentVersion = kVersion;
  e.AgentPlatform = kPlatform;
  // Uptime is set only once startedAt is known. It uses the same instant t as OccurredAt and is
  // clamped at zero, so a wall clock that stepped back before the start gives 0, not a negative
  // count.
  if (startedAt) {
    e.UptimeSeconds = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(t - *startedAt).count());
  }
  publish(Family::kHealth, encodeEvent(e));
}

void agent::publishDiagnosticsConsentEvent(bool enabled, std::string_view source) {
  std::optional<Identity> id = identity();
  // Consent events need a credentialed identity, not just any identity.
  if (!id || !id->credentialed) return;
  agentCommandEvent e;
  e.EventType = "diagnostics.consent.updated";
  e.EndpointID = id->endpointID;
  e.ThingName = id->thingName;
  e.OccurredAt = base::FormatRFC3339Nano(now());
  e.Status = "updated";
  e.DiagnosticsEnabled = enabled;
  e.ConsentSource = source;
  publish(Family::kConsent, encodeEvent(e));
}

std::jthread agent::startHealthHeartbeat(base::Context stop) {
  auto period = heartbeatInterval > std::chrono::nanoseconds::zero()
                    ? heartbeatInterval
                    : std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultHeartbeat);
  // The thread captures this, so the agent must outlive it. Sleep comes before each publish, so
  // the first heartbeat is sent one full period after start, not at once.
  return std::jthread([this, stop, period] {
    while (stop.Sleep(period).ok()) publishHealthEvent("agent.health.heartbeat", "ok", "");
  });
}

}  // namespace quillmere::agent
