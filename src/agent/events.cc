#include <fmt/format.h>

#include "agent/entry.h"
#include "agent/runtime.h"

namespace quillmere::agent {

namespace {

constexpr auto kDefaultHeartbeat = std::chrono::hours(6);

// Identity of the agent in events: from the binding when there is one.
struct Identity {
  std::string endpointID, thingName;
};

}  // namespace

void agent::publish(Family family, const std::string& bytes) {
  EventPublisher p;
  {
    base::MutexLock g(mu);
    p = publishEvent;
  }
  if (!p) return;
  if (base::Error err = p(bytes)) {
    const char* format = family == Family::kCommand
                             ? "Falha ao publicar evento do agente (best-effort): {}"
                         : family == Family::kHealth
                             ? "Falha ao publicar evento de saude do agente (best-effort): {}"
                             : "Falha ao publicar evento de consentimento (best-effort): {}";
    log.Warning(fmt::format(fmt::runtime(format), err.Message()));
  }
}

void agent::publishCommandEventWith(std::string_view eventType, std::string_view status,
                                    std::string_view reason, int64_t broadcastCount,
                                    const command& cmd) {
  BindingSnapshot snap = bindingSnapshot();
  agentCommandEvent e;
  e.EventType = eventType;
  e.CommandID = echoedField(cmd.CommandID);
  e.Action = echoedField(cmd.Action);
  if (snap.cfg) {
    e.ThingName = snap.cfg->ThingName;
    e.EndpointID = snap.cfg->EndpointID;
  }
  // A wake names the computer to be woken, which may be another one.
  if (cmd.Action == "wake" && !cmd.EndpointID.empty()) e.EndpointID = echoedField(cmd.EndpointID);
  snap.Wipe();
  e.OccurredAt = base::FormatRFC3339Nano(now());
  e.Status = status;
  e.Reason = reason;
  e.BroadcastCount = broadcastCount;
  publish(Family::kCommand, encodeEvent(e));
}

void agent::publishHealthEvent(std::string_view eventType, std::string_view status,
                               std::string_view reason) {
  BindingSnapshot snap = bindingSnapshot();
  if (!snap.cfg) return;
  agentCommandEvent e;
  e.EventType = eventType;
  e.EndpointID = snap.cfg->EndpointID;
  e.ThingName = snap.cfg->ThingName;
  snap.Wipe();
  base::WallTime t = now();
  e.OccurredAt = base::FormatRFC3339Nano(t);
  e.Status = status;
  e.Reason = reason;
  e.AgentVersion = kVersion;
  e.AgentPlatform = kPlatform;
  if (startedAt) {
    e.UptimeSeconds = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(t - *startedAt).count());
  }
  publish(Family::kHealth, encodeEvent(e));
}

void agent::publishDiagnosticsConsentEvent(bool enabled, std::string_view source) {
  BindingSnapshot snap = bindingSnapshot();
  const auto& c = snap.cfg;
  bool credentialed = c && !c->IotEndpoint.empty() && !c->ThingName.empty() &&
                      (!c->IotToken.empty() || !c->IotTokenEnc.empty()) &&
                      (!c->CommandSigningKey.empty() || !c->CommandSigningKeyEnc.empty());
  if (!credentialed) return snap.Wipe();
  agentCommandEvent e;
  e.EventType = "diagnostics.consent.updated";
  e.EndpointID = c->EndpointID;
  e.ThingName = c->ThingName;
  snap.Wipe();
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
  return std::jthread([this, stop, period] {
    while (stop.Sleep(period).ok()) publishHealthEvent("agent.health.heartbeat", "ok", "");
  });
}

}  // namespace quillmere::agent
