/*
 * Carries out the wake and shutdown commands, reporting each step as a command event. executeWake
 * maps a send error to a reason code, reports the number of destinations on success, and treats a
 * send that reached nothing as a failure. executeShutdown first asks confirmShutdown, which fails
 * open: unreadable settings, a disabled confirmation, a missing prompt or a prompt error all let
 * the shutdown proceed. Only an explicit refusal cancels it.
 */
#include <fmt/format.h>

#include "agent/operations.h"
#include "agent/runtime.h"
#include "i18n/catalog.h"
#include "poweroff/poweroff.h"

namespace quillmere::agent {

void agent::executeWake(const command& cmd) {
  auto [err, result, record] = sendWake(cmd.TargetMAC, &cmd);
  if (err) {
    log.Error(fmt::format("Falha ao emitir magic packet command_id={}: {}", logField(cmd.CommandID),
                          err));
    publishCommandEventWith("agent.wake.failed", "failed",
                            base::WireCodeName(wakeFailureReason(err)), 0, cmd);
    return;
  }
  // A send without an error can still reach no destination; that is reported as send_error with a
  // zero count.
  if (!result.Sent.empty()) {
    log.Info(fmt::format("Magic packet emitido command_id={} {}", logField(cmd.CommandID),
                         result.Summary()));
    publishCommandEventWith("agent.wake.emitted", "emitted", "",
                            static_cast<int64_t>(result.Sent.size()), cmd);
    return;
  }
  log.Error(fmt::format("Magic packet nao emitido command_id={} {}", logField(cmd.CommandID),
                        result.Summary()));
  publishCommandEventWith("agent.wake.failed", "failed", "send_error", 0, cmd);
}

bool agent::confirmShutdown(const command& cmd) {
  auto s = ops().settingsLoader();
  if (!s.ok()) {
    log.Warning(fmt::format(
        "Falha ao carregar settings locais; desligamento imediato sera mantido: {}", s.error()));
    return true;
  }
  // With no prompt installed, as in this platform's default operations, confirmation is skipped
  // even when the settings enable it.
  if (!s->ShutdownConfirmationEnabled || !ops().confirmationPrompt) return true;
  auto answer =
      ops().confirmationPrompt(i18n::Resolve(s->Language), s->ShutdownConfirmationSeconds);
  if (!answer.ok()) {
    log.Warning(fmt::format(
        "Confirmacao local indisponivel; desligamento imediato sera mantido command_id={}: {}",
        logField(cmd.CommandID), answer.error()));
    return true;
  }
  return *answer;
}

void agent::executeShutdown(const command& cmd) {
  if (!confirmShutdown(cmd)) {
    log.Info(fmt::format("Shutdown cancelado pelo usuario command_id={}", logField(cmd.CommandID)));
    publishCommandEventWith("agent.shutdown.cancelled", "cancelled", "user_cancelled", 0, cmd);
    return;
  }
  log.Info(fmt::format("Executando shutdown command_id={}", logField(cmd.CommandID)));
  // The started event is published before the power-off call; if that call fails, a failed event
  // with exec_error follows.
  publishCommandEventWith("agent.shutdown.started", "started", "", 0, cmd);
  if (base::Error err = poweroff::PowerOff()) {
    log.Error(fmt::format("Falha ao executar shutdown: {}", err));
    publishCommandEventWith("agent.shutdown.failed", "failed", "exec_error", 0, cmd);
  }
}

}  // namespace quillmere::agent
