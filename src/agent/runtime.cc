/*
 * Implements command intake: handleMessage runs a payload through size, decoding, binding, thing
 * and endpoint match, expiry window, signature, action and replay checks, in that order, and
 * dispatches to executeWake or executeShutdown only when all pass. Each refusal logs a line
 * through rejectionLine, and every refusal except a missing binding also publishes an
 * "agent.command.rejected" event with its reason. The binding, key, replay maps and publisher sit
 * under mu, and handleMessage takes one snapshot of them at the start. commandBurstOver reports
 * what the limiter held back during a burst.
 */
#include "agent/runtime.h"

#include <fmt/format.h>

#include "agent/command_kind.h"

namespace quillmere::agent {

// cfg and the cloned key are read under one lock, so a concurrent setRuntimeBinding can never pair
// one binding with another binding's key.
BindingSnapshot agent::bindingSnapshot() const {
  base::MutexLock g(mu);
  return {cfg, commandSigningKey.Clone()};
}

std::optional<agent::Identity> agent::identity() const {
  base::MutexLock g(mu);
  if (!cfg) return std::nullopt;
  const config::Config& c = *cfg;
  return Identity{c.EndpointID, c.ThingName, c.HasCredentials()};
}

// The early return comes before the lock: an absent binding keeps the previous cfg and key, and
// `key` is dropped.
void agent::setRuntimeBinding(const std::optional<config::Config>& binding, base::Secret key) {
  if (!binding) return;
  base::MutexLock g(mu);
  cfg = binding;
  commandSigningKey = std::move(key);
}

void agent::setEventPublisher(EventPublisher publish) {
  base::MutexLock g(mu);
  publishEvent = std::move(publish);
}

// Example: an id first seen at monotonic t0 with expiresAt = now + 300 sits only in seenByTime;
// the first call after t0 + 60 s moves it to seenByExpiry, and the first call at a Unix second
// past its expiry erases it from seen.
bool agent::markSeen(const std::string& id, int64_t expiresAt) {
  base::MutexLock g(mu);
  MonoTime t = monoNow();
  int64_t nowSeconds = base::UnixSeconds(now());
  // Both queues are walked oldest first and stop at the first entry still
  // kept, so a full map costs no more per command than an empty one.
  auto young = seenByTime.lower_bound(t - std::chrono::seconds(60));
  // Ids past their 60 s either move to the expiry queue, when their command could still pass the
  // expiry check, or leave seen at once.
  for (auto it = seenByTime.begin(); it != young; ++it) {
    int64_t expiry = it->second->second;
    if (expiry >= nowSeconds) {
      seenByExpiry.emplace(expiry, it->second);
    } else {
      seen.erase(it->second);
    }
  }
  seenByTime.erase(seenByTime.begin(), young);
  // An expiry equal to nowSeconds is kept, matching handleMessage, which refuses only ExpiresAt <
  // nowSeconds.
  auto live = seenByExpiry.lower_bound(nowSeconds);
  for (auto it = seenByExpiry.begin(); it != live; ++it) seen.erase(it->second);
  seenByExpiry.erase(seenByExpiry.begin(), live);

  // try_emplace leaves an existing entry as it is, so a duplicate returns false without renewing
  // its time or expiry; only fresh ids enter seenByTime.
  auto [entry, fresh] = seen.try_emplace(id, expiresAt);
  if (fresh) seenByTime.emplace(t, entry);
  return fresh;
}

void agent::rejectionLine(bool warning, const std::string& line) {
  std::optional<int> held = rejections.Allow(monoNow());
  // nullopt means the limiter suppresses this line; otherwise *held counts lines suppressed since
  // the last one shown, reported first.
  if (!held) return;
  if (*held > 0) {
    log.Warning(fmt::format("{} comandos rejeitados sem aviso desde o anterior", *held));
  }
  if (warning) {
    log.Warning(line);
  } else {
    log.Info(line);
  }
}

void agent::commandBurstOver(size_t dropped) {
  int held = rejections.TakeHeld();
  // Nothing is logged for a burst that dropped nothing and had no line held back.
  if (dropped == 0 && held == 0) return;
  log.Warning(fmt::format(
      "Rajada de mensagens no topico de comandos encerrada: {} descartadas sem leitura com a fila "
      "cheia, {} comandos rejeitados sem aviso",
      dropped, held));
}

void agent::rejectOversizedPayload(size_t bytes) {
  rejectionLine(
      true, fmt::format("Payload inválido: payload de {} bytes excede o limite de {} bytes", bytes,
                        kMaxCommandPayloadBytes));
  publishCommandEventWith("agent.command.rejected", "rejected", "malformed_event", 0, {});
}

void agent::handleMessage(std::string_view payload) {
  // The size is checked before decoding, so an oversized payload is never parsed.
  if (payload.size() > kMaxCommandPayloadBytes) return rejectOversizedPayload(payload.size());
  auto decoded = decodeCommand(payload);
  if (!decoded.ok()) {
    rejectionLine(true, fmt::format("Payload inválido: {}", decoded.error()));
    publishCommandEventWith("agent.command.rejected", "rejected", "malformed_event", 0, {});
    return;
  }
  const command& cmd = *decoded;
  // One snapshot serves every check below, so the binding and key cannot change partway through.
  BindingSnapshot snap = bindingSnapshot();

  const std::string id = logField(cmd.CommandID);
  // Without a binding there is no identity to check against, so only the line is logged and no
  // event is published.
  if (!snap.cfg) {
    rejectionLine(true, fmt::format("Comando rejeitado sem vinculo ativo command_id={}", id));
    return;
  }
  auto reject = [&](std::string_view reason) {
    publishCommandEventWith("agent.command.rejected", "rejected", reason, 0, cmd);
  };
  if (cmd.ThingName != snap.cfg->ThingName) {
    rejectionLine(true,
                  fmt::format("Comando rejeitado por thing_name divergente command_id={}", id));
    return reject("thing_mismatch");
  }
  const std::optional<CommandKind> kind = ParseCommandAction(cmd.Action);
  // Kinds whose target is named by the endpoint skip the endpoint match; an unknown action is not
  // exempt, so with a foreign endpoint it is refused as endpoint_mismatch before invalid_action.
  const bool namesTarget = kind && DescribeCommandKind(*kind).endpointNamesTarget;
  if (!namesTarget && cmd.EndpointID != snap.cfg->EndpointID) {
    rejectionLine(true,
                  fmt::format("Comando rejeitado por endpoint_id divergente command_id={}", id));
    return reject("endpoint_mismatch");
  }
  int64_t nowSeconds = base::UnixSeconds(now());
  // With nowSeconds = 1000 and horizon H, only ExpiresAt in [1000, 1000 + H] passes; one too far
  // ahead is also reported as "expired".
  if (cmd.ExpiresAt < nowSeconds || cmd.ExpiresAt > nowSeconds + kMaxExpiryHorizon.count()) {
    rejectionLine(false, fmt::format("Comando expirado command_id={}", id));
    return reject("expired");
  }
  // The signature is verified before markSeen, so an unsigned payload can never occupy an id in
  // the replay filter.
  if (!verifyCommandSignature(snap.commandSigningKey.view(), cmd)) {
    rejectionLine(true, fmt::format("Comando rejeitado por assinatura invalida command_id={}", id));
    return reject("invalid_signature");
  }
  if (!kind) {
    rejectionLine(true, fmt::format("Ação não permitida: {}", logField(cmd.Action)));
    return reject("invalid_action");
  }
  // Recording comes last, so a refused copy of a command never blocks the genuine one.
  if (!markSeen(cmd.CommandID, cmd.ExpiresAt)) {
    rejectionLine(false, fmt::format("Comando duplicado ignorado command_id={}", id));
    return reject("duplicate");
  }
  snap = {};  // nothing below needs the secrets
  publishCommandEventWith("agent.command.received", "received", "", 0, cmd);
  switch (*kind) {
    case CommandKind::kWake:
      return executeWake(cmd);
    case CommandKind::kShutdown:
      return executeShutdown(cmd);
  }
}

}  // namespace quillmere::agent
