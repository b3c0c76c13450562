/*
 * Decides when the IoT credentials are due for renewal and performs the renewal, so the transport
 * controller knows whether to keep the token, reconnect or stop. maybeRefreshCredentials makes one
 * HTTP exchange and classifies it as not due, not sent, paced, ambiguous or success. It writes the
 * new token and key into the binding only on success. refreshCredentialsIfDue wraps this in the
 * manager's refresh guard. It arms the guard before the request leaves and disarms it when the
 * request surely had no effect. When the effect is unknown it marks the binding invalid, and on
 * success it persists the new binding before adopting it.
 */
#include "agent/refresh.h"

#include <fmt/format.h>

#include <chrono>

#include "agent/schedule.h"
#include "agent/transport_controller.h"
#include "cloud/agent_api.h"
#include "linkmgr/errors.h"

namespace quillmere::agent {

namespace {

// Refresh becomes due once the token expires within 14 days.
constexpr auto kRefreshWindow = std::chrono::hours(24 * 14);
// Each exchange through the shared client is limited to 10 seconds.
constexpr auto kRefreshTimeout = std::chrono::seconds(10);

// Returns copies of the caller's current token and key with the given class; used on every path
// where the credentials stay as they are.
RefreshAttempt unchanged(const base::Secret& token, const base::Secret& key, RefreshClass c,
                         base::Error err) {
  return RefreshAttempt{token.Clone(), key.Clone(), c, std::move(err)};
}

}  // namespace

bool needsCredentialRefresh(const config::Config& binding, base::WallTime now) {
  // A binding without an API base, or with a zero (unrecorded) expiry, is never refreshed.
  if (binding.ApiBase.empty() || binding.IotTokenExpiresAt == 0) return false;
  // Compared in whole seconds, where neither side can overflow: the expiry
  // is the cloud's number and may be anything ("never" as 9999-12-31).
  constexpr int64_t window =
      std::chrono::duration_cast<std::chrono::seconds>(kRefreshWindow).count();
  // E.g. at Unix second 1,000,000 the horizon is 1,000,000 + 1,209,600 = 2,209,600, and any expiry
  // at or before that is due.
  return binding.IotTokenExpiresAt <= base::UnixSeconds(now) + window;
}

bool tokenExpired(const config::Config& binding, base::WallTime now) {
  // Zero means no expiry, so it never counts as expired; a token expiring exactly at the current
  // second is already expired.
  return binding.IotTokenExpiresAt > 0 && binding.IotTokenExpiresAt <= base::UnixSeconds(now);
}

const cloud::HttpClient& refreshClient() {
  // Built once on first use and shared by every refresh that is not given its own client.
  static const cloud::HttpClient client(cloud::HttpClient::Options{
      std::chrono::duration_cast<std::chrono::milliseconds>(kRefreshTimeout), std::nullopt});
  return client;
}

RefreshAttempt maybeRefreshCredentials(const cloud::HttpClient& client, config::Config& binding,
                                       const base::Secret& token, const base::Secret& key,
                                       base::WallTime now) {
  if (!needsCredentialRefresh(binding, now)) {
    return unchanged(token, key, RefreshClass::kNotDue, {});
  }
  cloud::HttpRequest req = cloud::RefreshRequest(binding.ApiBase, binding.EndpointID, token.view(),
                                                 binding.ThingName, binding.UninstallToken.view());

  // Only the client's own limit ends the exchange: a refresh cut short by a
  // stop would be ambiguous and cost the binding.
  auto resp = client.Do(base::Context::Background(), req);
  // A transport error counts as not sent only when the client can tell the request never left the
  // host. Any other error may have reached the cloud.
  if (!resp.ok()) {
    return unchanged(token, key,
                     cloud::RequestNeverLeftHost(resp.error()) ? RefreshClass::kNotSent
                                                               : RefreshClass::kAmbiguous,
                     resp.error());
  }
  if (resp->status != cloud::kRefreshDone) {
    base::Error err = base::Error::New(fmt::format("HTTP {}", resp->status));
    // A refusal that asks to be called again later is the cloud's pacing,
    // given before it acted on the request, even when the time it names
    // cannot be read; any other refusal may follow a rotation.
    if (cloud::Paced(*resp)) {
      RefreshAttempt paced = unchanged(token, key, RefreshClass::kPaced, err);
      // retryAfter stays empty when the cloud's time cannot be read.
      paced.retryAfter = cloud::RetryAfter(*resp, now);
      return paced;
    }
    return unchanged(token, key, RefreshClass::kAmbiguous, err);
  }
  auto answer = cloud::DecodeRefresh(resp->body);
  // A success status with an unreadable body is ambiguous, because the cloud may already have
  // rotated the credentials.
  if (!answer.ok()) return unchanged(token, key, RefreshClass::kAmbiguous, answer.error());
  // The binding gets copies, and the decoded originals move into the returned attempt.
  binding.IotToken = answer->iot_token.Clone();
  binding.CommandSigningKey = answer->command_signing_key.Clone();
  binding.IotTokenExpiresAt = answer->expires_at;
  return RefreshAttempt{std::move(answer->iot_token),
                        std::move(answer->command_signing_key),
                        RefreshClass::kSuccess,
                        {}};
}

// Takes back the guard after a request known to have had no effect. A binding that changed since
// previous is only logged at info level; any other failure is logged with the caller's prefix.
// Either failure returns false, telling the caller to stop because the guard was not disarmed.
bool linuxTransportController::disarmAfterRefused(const config::Config& previous,
                                                  std::string_view failure) {
  base::Error err = manager_->DisarmRefreshGuard(previous);
  if (err.ok()) return true;
  if (base::Is(err, linkmgr::ErrBindingChanged)) {
    agent_.log.Info("Guard nao desarmado porque o vinculo mudou durante a operacao");
  } else {
    agent_.log.Error(std::string(failure) + base::OneLine(err));
  }
  return false;
}

// Marks the binding described by previous as invalid. If that binding was already replaced, the
// verdict no longer applies and is dropped with an info line.
void markInvalidFor(BindingSource& manager, base::Logger& log, const config::Config& previous) {
  base::Error err = manager.MarkInvalid(previous);
  if (err.ok()) return;
  if (base::Is(err, linkmgr::ErrBindingChanged)) {
    log.Info("Veredito de refresh descartado: o vinculo que ele julgava ja foi substituido");
    return;
  }
  log.Error("Falha ao gravar o estado invalido de forma duravel: " + base::OneLine(err));
}

RefreshOutcome linuxTransportController::refreshCredentialsIfDue(config::Config& binding,
                                                                 base::Secret& token,
                                                                 base::Secret& key,
                                                                 const config::Config& previous) {
  base::Logger& log = agent_.log;
  // Checked before arming, so no guard is written when nothing is due; maybeRefreshCredentials
  // checks again with a fresh clock.
  if (!needsCredentialRefresh(binding, agent_.now())) return RefreshOutcome::refreshKeep;

  // The guard must be armed before anything leaves the host; if arming fails, the refresh is
  // abandoned and the caller stops.
  if (base::Error err = manager_->ArmRefreshGuard(previous)) {
    if (base::Is(err, linkmgr::ErrBindingChanged)) {
      log.Info("Refresh cancelado antes de sair do host porque o vinculo mudou");
    } else {
      log.Error(
          "Falha ao armar o guard de refresh; refresh cancelado para nao arriscar rotacao sem "
          "registro: " +
          base::OneLine(err));
    }
    return RefreshOutcome::refreshStop;
  }

  // Works on a copy so binding stays untouched until the new credentials are durably saved.
  config::Config updated = binding;
  // A client set in refreshHttp is used in place of the shared one.
  RefreshAttempt a = maybeRefreshCredentials(refreshHttp ? *refreshHttp : refreshClient(), updated,
                                             token, key, agent_.now());

  switch (a.result) {
    case RefreshClass::kNotDue:
      // Only when the clock moved between the two checks; the guard that was
      // armed for nothing is taken back like a request that never left.
      if (!disarmAfterRefused(
              previous, "Falha ao desarmar o guard apos um refresh que deixou de ser devido: ")) {
        return RefreshOutcome::refreshStop;
      }
      return RefreshOutcome::refreshKeep;
    case RefreshClass::kNotSent: {
      if (!disarmAfterRefused(previous,
                              "Falha ao desarmar o guard apos um refresh que nao saiu do host: ")) {
        return RefreshOutcome::refreshStop;
      }
      // The request never left, so the old token is still valid with the cloud. But if that token
      // has already expired and cannot be renewed, the binding is marked invalid.
      if (tokenExpired(binding, agent_.now())) {
        log.Error("Token IoT expirado e refresh nao saiu do host; marcando vinculo como invalido");
        markInvalidFor(*manager_, log, previous);
        return RefreshOutcome::refreshStop;
      }
      log.Warning("Refresh de credenciais nao saiu do host; mantendo o token atual: " +
                  base::OneLine(a.err));
      return RefreshOutcome::refreshKeep;
    }
    case RefreshClass::kPaced: {
      // Kept even when expired: the cloud has promised an answer later, and a
      // whole fleet it is pacing must not lose its bindings for it.
      if (!disarmAfterRefused(previous,
                              "Falha ao desarmar o guard apos um refresh recusado pela nuvem: ")) {
        return RefreshOutcome::refreshStop;
      }
      // An unreadable time is the cloud's "later" all the same: the next
      // check comes after the usual period.
      std::chrono::nanoseconds asked = a.retryAfter ? *a.retryAfter : refreshPeriod;
      // pacedDelay combines the cloud's requested wait, the usual period and process randomness;
      // the result is kept in pacedWait_ and shown in the log.
      pacedWait_ = pacedDelay(asked, refreshPeriod, base::ProcessRand());
      log.Warning(fmt::format(
          "Refresh de credenciais adiado pela nuvem; mantendo o token atual e tentando de novo em "
          "{}: {}",
          base::FormatDuration(*pacedWait_), base::OneLine(a.err)));
      return RefreshOutcome::refreshKeep;
    }
    // The cloud may have rotated the credentials without this host receiving them. So the binding
    // is marked invalid and the guard is not disarmed.
    case RefreshClass::kAmbiguous:
      log.Error(
          "Refresh de credenciais com resultado ambiguo; vinculo marcado invalido e MQTT nao sera "
          "usado: " +
          base::OneLine(a.err));
      markInvalidFor(*manager_, log, previous);
      return RefreshOutcome::refreshStop;
    case RefreshClass::kSuccess:
      break;
  }

  // The new binding is saved only if the stored binding still matches previous. On any failure the
  // caller's token, key and binding are left as they were.
  if (base::Error err = manager_->PersistRuntimeConfig(previous, updated)) {
    if (base::Is(err, linkmgr::ErrBindingChanged)) {
      log.Info("Refresh local descartado porque o vinculo mudou durante a operacao");
    } else {
      log.Error("Falha ao salvar credenciais protegidas: " + base::OneLine(err));
    }
    return RefreshOutcome::refreshStop;
  }
  // Only after a durable save are the caller's token, key and binding replaced and the runtime
  // binding updated; the caller is then told to reconnect.
  token = std::move(a.token);
  key = std::move(a.key);
  binding = updated;
  agent_.setRuntimeBinding(binding, key.Clone());
  log.Info("Credenciais renovadas; reconectando com o novo token");
  return RefreshOutcome::refreshReconnect;
}

}  // namespace quillmere::agent
