#include "agent/transport_controller.h"

#include <fmt/format.h>

#include "agent/entry.h"
#include "agent/notify.h"
#include "agent/operations.h"
#include "base/crypto.h"
#include "base/json.h"

namespace quillmere::agent {

namespace {
constexpr const char* kFieldCiphertext =
    "config: ciphertext por campo nao e valido no runtime Linux";
}  // namespace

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

linuxTransportController::~linuxTransportController() {
  Disconnect();
  if (task_.joinable()) task_.join();
}

void linuxTransportController::Connect() {
  std::lock_guard g(mu);
  if (active) return;
  // The previous task has ended its body; all that may remain is raising its
  // signal, so this join is immediate.
  if (task_.joinable()) task_.join();
  auto [ctx, c] = base::WithCancel(base::Context::Background());
  auto mine = std::make_shared<base::Signal>();
  active = true;
  cancel = c;
  done = mine;
  task_ = std::thread([this, ctx = ctx, mine] {
    NotifyStatus(kStatusConnecting);
    run(ctx);
    if (linkState) {
      std::string state = linkState();
      NotifyStatus(state == "linked"    ? kStatusConnecting
                   : state == "invalid" ? kStatusInvalid
                   : state == "pairing" ? kStatusPairing
                                        : kStatusDormant);
    }
    {
      std::lock_guard g(mu);
      if (done == mine) {
        active = false;
        cancel.reset();
      }
    }
    mine->Fire();
  });
}

void linuxTransportController::Disconnect() {
  std::shared_ptr<base::Signal> wait;
  {
    std::lock_guard g(mu);
    if (cancel) (*cancel)();
    wait = done;
  }
  if (wait) wait->context().Wait();
}

void linuxTransportController::run(const base::Context& ctx) {
  base::Logger& log = agent_.log;
  config::Config binding = manager_->Config();
  if (!binding.IotTokenEnc.empty()) {
    log.Error(std::string("Falha ao decifrar token IoT: ") + kFieldCiphertext);
    return;
  }
  std::string token = binding.IotToken;
  if (!binding.CommandSigningKeyEnc.empty()) {
    log.Error(std::string("Falha ao decifrar chave de assinatura: ") + kFieldCiphertext);
    return;
  }
  std::string key = binding.CommandSigningKey;
  struct WipeOnExit {
    std::string &t, &k;
    ~WipeOnExit() {
      base::Wipe(t);
      base::Wipe(k);
    }
  } wipe{token, key};
  if (key.empty()) {
    log.Error("Chave de assinatura ausente na configuracao");
    return;
  }
  config::Config previous = binding;
  switch (refreshCredentialsIfDue(binding, token, key, previous)) {
    case refreshOutcome::refreshStop:
      return;
    case refreshOutcome::refreshReconnect:
      previous = binding;
      break;
    case refreshOutcome::refreshKeep:
      break;
  }
  agent_.setRuntimeBinding(binding, key);
  const std::string lwt = lastWillDocument(base::UnixSeconds(agent_.now()));

  while (!ctx.Done()) {
    transport::Options opts;
    opts.Endpoint = binding.IotEndpoint;
    opts.ThingName = binding.ThingName;
    opts.Token = token;
    opts.AgentVersion = kVersion;
    opts.AgentPlatform = kPlatform;
    opts.Capabilities = {"shutdown", "wake"};
    auto subnets = ops().relaySubnets();
    if (subnets.ok()) opts.NetworkSubnets = *subnets;
    opts.OnMessage = [this](std::string_view payload) { agent_.handleMessage(payload); };
    opts.LWT = lwt;
    opts.OnConnected = [&log] {
      log.Info("Conectado ao IoT Core e inscrito no topico de comandos");
      NotifyStatus(kStatusConnected);
    };
    opts.OnConnectionLost = [&log](const base::Error& err) {
      log.Warning("Conexao MQTT perdida/falhou: " + err.Message());
      NotifyStatus(kStatusConnecting);
    };
    // A stop request also ends a connection attempt in progress.
    auto client = newClient(std::move(opts), ctx);
    if (!client.ok()) {
      if (ctx.Sleep(retryDelay)) return;
      continue;
    }
    std::shared_ptr<transport::Client> c = *client;
    if (ctx.Done()) {
      c->Disconnect();
      return;
    }

    bool reconnect = false;
    {
      auto [hbCtx, stopHeartbeat] = base::WithCancel(base::Context::Background());
      agent_.setEventPublisher([c](std::string_view bytes) { return c->PublishEvent(bytes); });
      agent_.publishHealthEvent("agent.health.connected", "connected", "");
      std::jthread heartbeat = agent_.startHealthHeartbeat(hbCtx);
      bool stop = false;
      while (!stop) {
        if (ctx.Sleep(refreshPeriod)) break;
        switch (refreshCredentialsIfDue(binding, token, key, previous)) {
          case refreshOutcome::refreshKeep:
            continue;
          case refreshOutcome::refreshReconnect:
            previous = binding;
            reconnect = true;
            stop = true;
            break;
          case refreshOutcome::refreshStop:
            stop = true;
            break;
        }
      }
      stopHeartbeat();
      heartbeat.join();
      c->Disconnect();
      agent_.setEventPublisher(nullptr);
    }
    if (!reconnect) return;
  }
}

}  // namespace quillmere::agent
