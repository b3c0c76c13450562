/*
 * Owns the daemon's one MQTT session task. Connect and ConnectAtStartup launch a thread that runs
 * run(): it takes the binding from the manager, does a first credentials refresh check, then
 * connects in a loop and checks the credentials again on a spread period. The task reconnects when
 * a refresh rotated the token and ends on cancel or a refresh that stops it. The session's
 * callbacks update the condition flags under condMu_, which feed `status` and the service manager,
 * while mu guards the task's lifecycle (active, stopping, cancel, done) shared by Connect,
 * Disconnect and the task's own end.
 */
#include "agent/transport_controller.h"

#include <fmt/format.h>

#include <utility>

#include "agent/command_kind.h"
#include "agent/entry.h"
#include "agent/notify.h"
#include "agent/operations.h"
#include "agent/refresh.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/memory.h"
#include "base/time.h"
#include "transport/session.h"

namespace quillmere::agent {

namespace {

// The service manager's status once a transport task has ended.
std::string_view statusAfterTask(base::LinkState state) {
  // Maps the manager's link state once the task has ended: a still-linked agent reports
  // connecting, since a Connect can start the next task.
  switch (state) {
    case base::LinkState::kLinked:
      return kStatusConnecting;
    case base::LinkState::kInvalid:
      return kStatusInvalid;
    case base::LinkState::kPairing:
      return kStatusPairing;
    case base::LinkState::kUnlinked:
      return kStatusDormant;
  }
  // Reached only for a value outside the enumerators.
  return kStatusDormant;
}
}  // namespace

// The retained last-will shadow update: the broker publishes it when the session drops without a
// clean disconnect, marking the agent offline with the given last-seen second.
std::string lastWillDocument(int64_t unixSeconds) {
  base::JsonWriter w;
  w.BeginObject().Key("state").BeginObject().Key("reported").BeginObject();
  w.Field("agent_platform", kPlatform)
      .Field("agent_version", kVersion)
      .Field("last_seen", unixSeconds)
      .Field("online", false);
  w.EndObject().EndObject().EndObject();
  return w.Take();
}

// Disconnect cancels and waits for the done signal, which fires just before the thread body
// returns, so the join that follows is short.
linuxTransportController::~linuxTransportController() {
  Disconnect();
  if (task_.joinable()) task_.join();
}

void linuxTransportController::Connect() { start(false); }

void linuxTransportController::ConnectAtStartup() { start(true); }

void linuxTransportController::start(bool atStartup) {
  // Loops because another Connect may have launched a task while this one waited: after the wait
  // it re-reads the state and returns if a task is running and not stopping.
  for (;;) {
    std::shared_ptr<base::Signal> stopped;
    {
      base::MutexLock g(mu);
      // No task is running, so one is launched under the same lock, and two concurrent Connects
      // cannot both launch.
      if (!active) return launchLocked(atStartup);
      // A running task that is not being stopped is kept as is.
      if (!stopping) return;
      stopped = done;
    }
    // This Connect came after a Disconnect that is still stopping the task:
    // the next task starts once that one has ended.
    stopped->context().Wait();
  }
}

void linuxTransportController::launchLocked(bool atStartup) {
  // The previous task has ended its body; all that may remain is raising its
  // signal, so this join is immediate.
  if (task_.joinable()) task_.join();
  auto [ctx, c] = base::WithCancel(base::Context::Background());
  auto mine = std::make_shared<base::Signal>();
  active = true;
  stopping = false;
  cancel = c;
  done = mine;
  // Each task gets its own cancellable context and its own signal, `mine`, so a later task
  // replacing `done` does not confuse this one's end.
  task_ = std::thread([this, ctx = ctx, mine, atStartup] {
    NotifyStatus(kStatusConnecting);
    run(ctx, atStartup);
    {
      // What a session reported ends with it.
      base::MutexLock g(condMu_);
      // Cleared under condMu_ so that `status` never shows a dead session as connected, refused or
      // contested.
      connected_ = subscriptionRefused_ = contested_ = false;
      connectedAt_.reset();
    }
    // Runs outside mu, since linkState calls into the manager, and mu is never held while calling
    // it.
    if (linkState) NotifyStatus(statusAfterTask(linkState()));
    {
      base::MutexLock g(mu);
      // Only the task that still owns `done` clears the lifecycle state.
      if (done == mine) {
        active = false;
        stopping = false;
        cancel.reset();
      }
    }
    // Fired after mu is released, so a waiter in start or Disconnect wakes and finds the state
    // already cleared.
    mine->Fire();
  });
}

void linuxTransportController::Disconnect() {
  std::shared_ptr<base::Signal> wait;
  {
    base::MutexLock g(mu);
    // With no cancel there is no running task, and done is then either empty or an already-fired
    // signal, so the wait below returns at once.
    if (cancel) {
      (*cancel)();
      stopping = true;
    }
    wait = done;
  }
  if (wait) wait->context().Wait();
}

bool linuxTransportController::startRefreshCheck(const base::Context& ctx,
                                                 std::chrono::nanoseconds window,
                                                 config::Config& binding, base::Secret& token,
                                                 base::Secret& key, config::Config& previous) {
  // A positive delay means the token is due but still works: the task connects now, and
  // nextRefreshWait or deferredCheckBeforeRetry runs the check later.
  std::chrono::nanoseconds wait =
      firstRefreshCheckDelay(binding, agent_.now(), window, base::ProcessRand());
  if (wait > std::chrono::nanoseconds::zero()) {
    deferredCheck_ = std::chrono::steady_clock::now() + wait;
    return true;
  }
  for (;;) {
    // The first pass never sleeps, because wait is not positive there. Later passes sleep the
    // paced wait, and a cancelled sleep ends the task.
    if (wait > std::chrono::nanoseconds::zero() && ctx.Sleep(wait)) return false;
    switch (refreshCredentialsIfDue(binding, token, key, previous)) {
      case RefreshOutcome::refreshStop:
        return false;
      case RefreshOutcome::refreshReconnect:
        // The refreshed binding becomes the reference that later guard and persistence calls name.
        previous = binding;
        return true;
      case RefreshOutcome::refreshKeep:
        break;
    }
    // An expired token cannot connect: wait for the cloud that paced us.
    if (!pacedWait_ || !tokenExpired(binding, agent_.now())) return true;
    wait = *std::exchange(pacedWait_, std::nullopt);
  }
}

// Priority: a wait the cloud paced, then the start's deferred check, then a spread period. For
// example, a check deferred to 4 minutes after start, asked for 1 minute in, gives 3 minutes, and
// one already past gives zero.
std::chrono::nanoseconds linuxTransportController::nextRefreshWait() {
  if (pacedWait_) return *std::exchange(pacedWait_, std::nullopt);
  if (deferredCheck_) {
    auto left = *std::exchange(deferredCheck_, std::nullopt) - std::chrono::steady_clock::now();
    return std::max<std::chrono::nanoseconds>(left, std::chrono::nanoseconds::zero());
  }
  return periodicDelay(refreshPeriod, base::ProcessRand());
}

bool linuxTransportController::deferredCheckBeforeRetry(const base::Context& ctx,
                                                        std::chrono::nanoseconds retry,
                                                        config::Config& binding,
                                                        base::Secret& token, base::Secret& key,
                                                        config::Config& previous) {
  // With no deferred check, or one due no sooner than the retry, this is a plain retry sleep. A
  // true result means the context was not cancelled.
  if (!deferredCheck_ || *deferredCheck_ - std::chrono::steady_clock::now() >= retry) {
    return ctx.Sleep(retry).ok();
  }
  // The check falls due first. For example, with a retry of 30 seconds and a check due in 10, this
  // sleeps 10, runs the check and returns, so the caller reconnects at once instead of waiting out
  // the rest.
  std::chrono::nanoseconds left = nextRefreshWait();
  if (left > std::chrono::nanoseconds::zero() && ctx.Sleep(left)) return false;
  return startRefreshCheck(ctx, std::chrono::nanoseconds::zero(), binding, token, key, previous);
}

void linuxTransportController::connectFailed(const base::Error& err,
                                             std::chrono::nanoseconds next) {
  // An empty result means the limiter withholds this warning. A positive count is the number
  // withheld since the last one logged.
  std::optional<int> held = connectFailures_.Allow(std::chrono::steady_clock::now());
  if (!held) return;
  std::string omitted =
      *held > 0 ? fmt::format(" ({} falhas sem aviso desde o anterior)", *held) : std::string();
  agent_.log.Warning(fmt::format("Falha ao conectar ao IoT Core{}; nova tentativa em {}: {}",
                                 omitted, base::FormatDuration(next), err.Message()));
}

std::string linuxTransportController::connectionWarning() {
  base::MutexLock g(condMu_);
  // A refused subscription outranks a contested session, the same order reportConnection uses.
  if (subscriptionRefused_) return std::string(kWarningSubscriptionRefused);
  if (contested_) return std::string(kWarningSessionContested);
  return {};
}

void linuxTransportController::reportConnection() {
  std::string_view status;
  {
    base::MutexLock g(condMu_);
    // Precedence: refused, contested, connected, then connecting.
    status = subscriptionRefused_ ? kStatusSubscriptionRefused
             : contested_         ? kStatusSessionContested
             : connected_         ? kStatusConnected
                                  : kStatusConnecting;
  }
  NotifyStatus(status);
}

void linuxTransportController::connected() {
  {
    base::MutexLock g(condMu_);
    connected_ = true;
    connectedAt_ = std::chrono::steady_clock::now();
    // A new session clears a refused subscription, but contested_ changes only through
    // sessionContested.
    subscriptionRefused_ = false;
  }
  agent_.log.Info("Conectado ao IoT Core e inscrito no topico de comandos");
  reportConnection();
  // A connection comes after start-up, a link or a refresh: what those
  // and the handshake freed goes back before the session idles.
  base::ReleaseFreedMemory();
}

void linuxTransportController::connectionLost(const base::Error& err) {
  auto now = std::chrono::steady_clock::now();
  bool proven;
  {
    base::MutexLock g(condMu_);
    connected_ = false;
    // Proven means the session lasted at least timing.proven_after before this loss.
    proven = connectedAt_ && now - *connectedAt_ >= timing.proven_after;
    connectedAt_.reset();
    // The flag stays set until the next connected() clears it.
    if (Is(err, transport::ErrSubscribeRefused)) subscriptionRefused_ = true;
  }
  // Losses and failed attempts are one run, ended only by a connection that
  // proved itself: a session taken over every few minutes does not fill the
  // journal.
  if (proven) connectFailures_.Reset();
  if (std::optional<int> held = connectFailures_.Allow(now)) {
    std::string omitted =
        *held > 0 ? fmt::format(" ({} falhas sem aviso desde o anterior)", *held) : std::string();
    agent_.log.Warning("Conexao MQTT perdida/falhou: " + err.Message() + omitted);
  }
  reportConnection();
}

void linuxTransportController::sessionContested(bool contested) {
  {
    base::MutexLock g(condMu_);
    contested_ = contested;
  }
  if (contested) {
    agent_.log.Warning(
        "Outro computador pode estar usando este vinculo (disco clonado ou backup restaurado): "
        "cada conexao MQTT e derrubada logo depois de aceita. Desfaca o vinculo de um deles "
        "(quillmere-agent relink ou unlink)");
  } else {
    agent_.log.Info(
        "Sessao MQTT estavel de novo; aviso de outro computador com este vinculo retirado");
  }
  reportConnection();
}

void linuxTransportController::run(const base::Context& ctx, bool atStartup) {
  base::Logger& log = agent_.log;
  // These members persist across tasks on the same controller, so each task starts from a clean
  // limiter and no leftover waits.
  pacedWait_.reset();
  deferredCheck_.reset();
  connectFailures_.Reset();
  config::Config binding = manager_->Config();
  base::Secret token = binding.IotToken.Clone();
  base::Secret key = binding.CommandSigningKey.Clone();
  // Without the signing key commands cannot be verified, so the task ends before connecting, and
  // its end reports the link state.
  if (key.empty()) {
    log.Error("Chave de assinatura ausente na configuracao");
    return;
  }
  config::Config previous = binding;
  // Only the daemon's start spreads its first check; a later Connect checks with a zero window.
  std::chrono::nanoseconds window = atStartup ? firstRefreshWindow : std::chrono::nanoseconds{};
  if (!startRefreshCheck(ctx, window, binding, token, key, previous)) return;
  // Set after the start check, so the agent sees any credentials that check rotated.
  agent_.setRuntimeBinding(binding, key.Clone());
  // Built once per task, so every reconnect in this task reuses the task's start time as
  // last_seen.
  const std::string lwt = lastWillDocument(base::UnixSeconds(agent_.now()));

  while (!ctx.Done()) {
    transport::Options opts;
    opts.Endpoint = binding.IotEndpoint;
    opts.ThingName = binding.ThingName;
    opts.Token = token.Clone();
    opts.AgentVersion = kVersion;
    opts.AgentPlatform = kPlatform;
    opts.Capabilities = Capabilities();
    // When the relay subnets cannot be read, the options keep their default subnet list.
    auto subnets = ops().relaySubnets();
    if (subnets.ok()) opts.NetworkSubnets = *subnets;
    opts.OnMessage = [this](std::string_view payload) { agent_.handleMessage(payload); };
    opts.MaxPayloadBytes = kMaxCommandPayloadBytes;
    opts.OnOversizedMessage = [this](size_t bytes) { agent_.rejectOversizedPayload(bytes); };
    opts.OnBurstOver = [this](size_t dropped) { agent_.commandBurstOver(dropped); };
    opts.LWT = lwt;
    opts.OnConnected = [this] { connected(); };
    opts.OnConnectionLost = [this](const base::Error& err) { connectionLost(err); };
    opts.OnReconnectFailed = [this](const base::Error& err, std::chrono::nanoseconds next) {
      connectFailed(err, next);
    };
    opts.OnSessionContested = [this](bool contested) { sessionContested(contested); };
    opts.timing = timing;
    // A stop request also ends a connection attempt in progress.
    auto client = newClient(std::move(opts), ctx);
    if (!client.ok()) {
      // A stop that cut the attempt short ends the task without a warning.
      if (ctx.Done()) return;
      std::chrono::nanoseconds wait = periodicDelay(retryDelay, base::ProcessRand());
      connectFailed(client.error(), wait);
      // The wait replaces the continue's delay: returning false ends the task, and true goes
      // straight to a new attempt.
      if (!deferredCheckBeforeRetry(ctx, wait, binding, token, key, previous)) return;
      continue;
    }
    std::shared_ptr<transport::Client> c = *client;
    // The stop came in after the client was built, so the new session is closed at once.
    if (ctx.Done()) {
      c->Disconnect();
      return;
    }

    bool reconnect = false;
    {
      // The heartbeat has its own context, not the task's, so it is stopped and joined here before
      // the client disconnects and never publishes through a closed session.
      auto [hbCtx, stopHeartbeat] = base::WithCancel(base::Context::Background());
      agent_.setEventPublisher([c](std::string_view bytes) { return c->PublishEvent(bytes); });
      agent_.publishHealthEvent("agent.health.connected", "connected", "");
      std::jthread heartbeat = agent_.startHealthHeartbeat(hbCtx);
      bool stop = false;
      while (!stop) {
        // A cancelled sleep leaves reconnect false, so the task ends after the cleanup below.
        if (ctx.Sleep(nextRefreshWait())) break;
        switch (refreshCredentialsIfDue(binding, token, key, previous)) {
          case RefreshOutcome::refreshKeep:
            continue;
          case RefreshOutcome::refreshReconnect:
            // The outer loop then builds fresh options carrying the rotated token.
            previous = binding;
            reconnect = true;
            stop = true;
            break;
          case RefreshOutcome::refreshStop:
            stop = true;
            break;
        }
      }
      stopHeartbeat();
      heartbeat.join();
      c->Disconnect();
      // Clearing the publisher also releases the lambda's shared reference to the client.
      agent_.setEventPublisher(nullptr);
    }
    if (!reconnect) return;
  }
}

}  // namespace quillmere::agent
