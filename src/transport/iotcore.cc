#include "transport/iotcore.h"

#include <utility>

#include "base/mutex.h"
#include "transport/documents.h"
#include "transport/platform.h"
#include "transport/session.h"

namespace quillmere::transport {

using base::Error;
using base::Errorf;

const Error ErrDisconnected = Error::New("transport: cliente MQTT desconectado");
const Error ErrConnectTimeout = Error::New("transport: timeout ao conectar ao IoT Core");
const Error ErrPublishTimeout = Error::New("transport: timeout ao publicar evento");

struct Client::State {
  Options options;  // callbacks and the shadow's values
  std::string shadow_topic, commands_topic, event_topic;
  std::shared_ptr<Session> session;

  base::Mutex mu;
  bool disconnected GUARDED_BY(mu) = false;  // Disconnect() began

  // Run on the session's delivery thread after every accepted connection.
  // The session is clean, so nothing reaches the commands topic before the
  // subscription: the cloud may send a command the moment it reads
  // "online", and the shadow says so only once it would arrive.
  void OnConnectStep() {
    const Options& o = options;
    if (Error err = session->Subscribe(commands_topic)) {
      Error why = Errorf("subscrever comandos: {}", err);
      // A connection without its subscription hears no command: closed, it
      // is tried again on the back-off, and its loss says why.
      if (Is(err, ErrSubscribeRefused) && session->Drop(why)) return;
      if (o.OnConnectionLost) o.OnConnectionLost(why);
      return;
    }
    std::string online =
        ShadowPayloadNow(true, o.AgentVersion, o.AgentPlatform, o.Capabilities, o.NetworkSubnets);
    if (Error err = session->Publish(shadow_topic, online, std::nullopt, /*end_on_loss=*/true)) {
      if (o.OnConnectionLost) o.OnConnectionLost(Errorf("publicar shadow online: {}", err));
      // Connected only over a connection that is still there.
      if (Is(err, ErrConnectionLost) || Is(err, ErrSessionClosed)) return;
    }
    if (o.OnConnected) o.OnConnected();
  }
};

Client::Client(std::shared_ptr<State> state) : state_(std::move(state)) {}

Client::~Client() { Disconnect(); }

Error Client::PublishEvent(std::string_view payload) {
  {
    base::MutexLock lock(state_->mu);
    if (state_->disconnected) return ErrDisconnected;
  }
  Error err =
      state_->session->Publish(state_->event_topic, payload, state_->options.timing.publish_timeout,
                               /*end_on_loss=*/false);
  if (err.ok()) return {};
  if (Is(err, ErrAckTimeout)) return ErrPublishTimeout;
  if (Is(err, ErrSessionClosed)) return ErrDisconnected;
  return Errorf("transport: publicar evento: {}", err);
}

void Client::Disconnect() {
  {
    base::MutexLock lock(state_->mu);
    if (state_->disconnected) return;
    state_->disconnected = true;
  }
  const Options& o = state_->options;
  // While reconnecting the document is queued and goes out if the broker
  // comes back within the limit; the outcome does not change what follows.
  std::string offline =
      ShadowPayloadNow(false, o.AgentVersion, o.AgentPlatform, o.Capabilities, o.NetworkSubnets);
  (void)state_->session->Publish(state_->shadow_topic, offline, o.timing.offline_shadow_timeout,
                                 /*end_on_loss=*/false);
  state_->session->Quiesce(o.timing.quiesce);
  state_->session->Close();
}

uint64_t Client::TEST_received() const { return state_->session->TEST_received(); }

base::Result<std::shared_ptr<Client>> New(Options options) {
  return New(std::move(options), base::Context::Background());
}

base::Result<std::shared_ptr<Client>> New(Options options, const base::Context& ctx) {
  auto state = std::make_shared<Client::State>();
  state->shadow_topic = ShadowTopic(options.ThingName);
  state->commands_topic = CommandsTopic(options.ThingName);
  state->event_topic = EventsTopic(options.ThingName);
  state->options = std::move(options);
  const Options& o = state->options;

  Platform platform = CurrentPlatform();
  SessionConfig config;
  config.host = o.Endpoint;
  config.port = platform.port;
  config.root_pem = std::move(platform.root_ca_pem);
  config.client_id = o.ThingName;
  config.username = MqttUserName(o.Token.view());
  // From here on only the library and the session hold the token.
  state->options.Token.clear();
  config.will_topic = state->shadow_topic;
  config.will_payload = o.LWT.empty() ? ShadowPayloadNow(false, o.AgentVersion, o.AgentPlatform,
                                                         o.Capabilities, o.NetworkSubnets)
                                      : o.LWT;
  config.max_payload = o.MaxPayloadBytes;
  config.max_queued_messages = o.MaxQueuedMessages;
  config.max_queued_bytes = o.MaxQueuedBytes;
  config.timing = {o.timing.connect_timeout,   o.timing.keep_alive,    o.timing.ping_timeout,
                   o.timing.reconnect_initial, o.timing.reconnect_max, o.timing.proven_after};

  // The handlers hold the state weakly: it owns the session, and a handler
  // that outlives the client must find nothing to call.
  std::weak_ptr<Client::State> weak = state;
  SessionHandlers handlers;
  handlers.connected = [weak] {
    if (auto s = weak.lock()) s->OnConnectStep();
  };
  handlers.message = [weak](const std::string& topic, const std::string& payload) {
    auto s = weak.lock();
    if (s && topic == s->commands_topic && s->options.OnMessage) s->options.OnMessage(payload);
  };
  handlers.oversized = [weak](const std::string& topic, size_t bytes) {
    auto s = weak.lock();
    if (s && topic == s->commands_topic && s->options.OnOversizedMessage) {
      s->options.OnOversizedMessage(bytes);
    }
  };
  handlers.lost = [weak](const Error& err) {
    auto s = weak.lock();
    if (s && s->options.OnConnectionLost) s->options.OnConnectionLost(err);
  };
  handlers.retry = [weak](const Error& err, Clock::duration next) {
    auto s = weak.lock();
    if (s && s->options.OnReconnectFailed) s->options.OnReconnectFailed(err, next);
  };
  handlers.contested = [weak](bool contested) {
    auto s = weak.lock();
    if (s && s->options.OnSessionContested) s->options.OnSessionContested(contested);
  };
  handlers.burst_over = [weak](size_t dropped) {
    auto s = weak.lock();
    if (s && s->options.OnBurstOver) s->options.OnBurstOver(dropped);
  };

  auto session = Session::Create(std::move(config), std::move(handlers));
  if (!session.ok()) return Errorf("transport: falha na conexão MQTT: {}", session.error());
  state->session = *session;
  if (Error err = state->session->Connect(ctx)) {
    if (Is(err, Session::ErrConnectTimeoutInternal)) return ErrConnectTimeout;
    return Errorf("transport: falha na conexão MQTT: {}", err);
  }
  return std::shared_ptr<Client>(new Client(std::move(state)));
}

}  // namespace quillmere::transport
