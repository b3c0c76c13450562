#include "agent/runtime.h"

#include <fmt/format.h>

#include "base/crypto.h"

namespace quillmere::agent {

void BindingSnapshot::Wipe() {
  if (cfg) cfg->WipeSecrets();
  base::Wipe(commandSigningKey);
}

BindingSnapshot agent::bindingSnapshot() const {
  std::lock_guard g(mu);
  return {cfg, commandSigningKey};
}

void agent::setRuntimeBinding(const std::optional<config::Config>& binding, std::string key) {
  if (!binding) return;
  std::lock_guard g(mu);
  if (cfg) cfg->WipeSecrets();
  base::Wipe(commandSigningKey);
  cfg = binding;
  commandSigningKey = std::move(key);
}

void agent::setEventPublisher(EventPublisher publish) {
  std::lock_guard g(mu);
  publishEvent = std::move(publish);
}

bool agent::markSeen(const std::string& id) {
  std::lock_guard g(mu);
  base::WallTime t = now();
  // Expiry walks the entries oldest first and stops at the first one still
  // inside the window, so a full map costs no more per command than an empty one.
  auto keep = seenByTime.lower_bound(t - std::chrono::seconds(60));
  for (auto it = seenByTime.begin(); it != keep; ++it) seen.erase(it->second);
  seenByTime.erase(seenByTime.begin(), keep);
  auto [entry, fresh] = seen.try_emplace(id, t);
  if (fresh) seenByTime.emplace(t, entry);
  return fresh;
}

void agent::handleMessage(std::string_view payload) {
  auto decoded = decodeCommand(payload);
  if (!decoded.ok()) {
    log.Warning(fmt::format("Payload inválido: {}", decoded.error()));
    publishCommandEventWith("agent.command.rejected", "rejected", "malformed_event", 0, {});
    return;
  }
  const command& cmd = *decoded;
  BindingSnapshot snap = bindingSnapshot();
  struct WipeOnExit {
    BindingSnapshot& s;
    ~WipeOnExit() { s.Wipe(); }
  } wipe{snap};

  if (!snap.cfg) {
    log.Warning(fmt::format("Comando rejeitado sem vinculo ativo command_id={}", cmd.CommandID));
    return;
  }
  auto reject = [&](std::string_view reason) {
    publishCommandEventWith("agent.command.rejected", "rejected", reason, 0, cmd);
  };
  if (cmd.ThingName != snap.cfg->ThingName) {
    log.Warning(
        fmt::format("Comando rejeitado por thing_name divergente command_id={}", cmd.CommandID));
    return reject("thing_mismatch");
  }
  if (cmd.Action != "wake" && cmd.EndpointID != snap.cfg->EndpointID) {
    log.Warning(
        fmt::format("Comando rejeitado por endpoint_id divergente command_id={}", cmd.CommandID));
    return reject("endpoint_mismatch");
  }
  if (cmd.ExpiresAt < base::UnixSeconds(now())) {
    log.Info(fmt::format("Comando expirado command_id={}", cmd.CommandID));
    return reject("expired");
  }
  if (!verifyCommandSignature(snap.commandSigningKey, cmd)) {
    log.Warning(
        fmt::format("Comando rejeitado por assinatura invalida command_id={}", cmd.CommandID));
    return reject("invalid_signature");
  }
  if (cmd.Action != "shutdown" && cmd.Action != "wake") {
    log.Warning(fmt::format("Ação não permitida: {}", cmd.Action));
    return reject("invalid_action");
  }
  if (!markSeen(cmd.CommandID)) {
    log.Info(fmt::format("Comando duplicado ignorado command_id={}", cmd.CommandID));
    return reject("duplicate");
  }
  snap.Wipe();  // nothing below needs the secrets
  publishCommandEventWith("agent.command.received", "received", "", 0, cmd);
  if (cmd.Action == "wake") {
    executeWake(cmd);
  } else {
    executeShutdown(cmd);
  }
}

}  // namespace quillmere::agent
