// The agent's MQTT session with its cloud IoT broker: TLS on the platform
// port (443) with ALPN "mqtt", the custom-authorizer user name, the device
// shadow kept up to date (online on every connection, offline on Disconnect
// and as the last will), commands delivered one at a time, in order, and
// events published with QoS 1.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/secret.h"

namespace quillmere::transport {

extern const base::Error ErrDisconnected;    // "transport: cliente MQTT desconectado"
extern const base::Error ErrConnectTimeout;  // "transport: timeout ao conectar ao IoT Core"
extern const base::Error ErrPublishTimeout;  // "transport: timeout ao publicar evento"

// Time limits of the session. The defaults are the ones the agent runs with;
// only tests change them.
struct Timing {
  std::chrono::milliseconds connect_timeout{30'000};  // dial, TLS and CONNACK of New
  std::chrono::seconds keep_alive{30};
  std::chrono::milliseconds ping_timeout{10'000};  // PINGRESP after PINGREQ
  // The first reconnection after a loss comes within reconnect_initial, each
  // later one within twice the previous window, up to reconnect_max; the
  // wait is drawn uniformly from the window. A whole fleet loses its broker
  // at once, and half a minute spreads its return well (see bench/).
  std::chrono::milliseconds reconnect_initial{30'000};
  std::chrono::milliseconds reconnect_max{600'000};
  // Only a connection that lived this long starts the window again: a
  // broker that accepts and then drops the agent at once is not called
  // every few seconds (see transport/backoff.h).
  std::chrono::milliseconds proven_after{60'000};
  std::chrono::milliseconds publish_timeout{2'000};         // PublishEvent
  std::chrono::milliseconds offline_shadow_timeout{2'000};  // Disconnect
  std::chrono::milliseconds quiesce{250};                   // Disconnect
};

struct Options {
  std::string Endpoint;   // broker host name; also the TLS server name checked
  std::string ThingName;  // also the MQTT client id
  base::Secret Token;     // IoT token for the custom authorizer
  std::string AgentVersion;
  std::string AgentPlatform;
  std::vector<std::string> Capabilities;  // in the shadow when not empty
  std::vector<std::string> NetworkSubnets;
  // Every message on the commands topic, one at a time, in order. It may call
  // PublishEvent and wait for it.
  std::function<void(std::string_view payload)> OnMessage;
  // A commands-topic payload longer than this is never copied: its size goes
  // to OnOversizedMessage, in its place among the messages. 0: no bound.
  size_t MaxPayloadBytes = 0;
  std::function<void(size_t bytes)> OnOversizedMessage;
  // Messages waiting for OnMessage, at most this many and this many payload
  // bytes (payloads over 16 KiB only half as many bytes): a message beyond
  // is dropped unseen. A flood from anyone who may publish on the commands
  // topic thus costs the daemon at most these bytes, and a command sent
  // amid a flood of large messages still finds room.
  size_t MaxQueuedMessages = 64;
  size_t MaxQueuedBytes = 1024 * 1024;
  // A burst of messages on the session is over (dropped ones among them, or
  // more payload than the queue holds); `dropped` did not fit since the last
  // call. May be empty. Run like OnMessage.
  std::function<void(size_t dropped)> OnBurstOver;
  std::string LWT;  // last-will payload; empty: the offline shadow document
  // After each (re)connection once the commands subscription was accepted
  // and the online shadow went out. May be empty.
  std::function<void()> OnConnected;
  // A dropped connection, or a failed step after a (re)connection. May be empty.
  std::function<void(const base::Error&)> OnConnectionLost;
  // An automatic reconnection attempt failed; the next one comes after
  // `next`. May be empty.
  std::function<void(const base::Error&, std::chrono::nanoseconds next)> OnReconnectFailed;
  // Connections keep being dropped soon after the broker accepted them, as
  // when another computer holds the same binding (true); a connection has
  // since lived long enough (false). May be empty.
  std::function<void(bool contested)> OnSessionContested;
  Timing timing;
};

class Client {
 public:
  ~Client();  // Disconnect()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Publishes `payload` on the events topic (QoS 1) and waits up to 2 s for
  // the broker's acknowledgement. While the client reconnects the message is
  // queued and the same limit applies. After Disconnect: ErrDisconnected at
  // once. Safe from any thread, including inside OnMessage.
  base::Error PublishEvent(std::string_view payload);

  // Publishes the offline shadow (waiting up to 2 s, outcome ignored), allows
  // 250 ms for publications in flight, then disconnects. No callback starts
  // once it has returned. Idempotent; may be called from any thread.
  void Disconnect();

  // Messages read from the socket so far, queued or dropped.
  uint64_t TEST_received() const;

 private:
  friend base::Result<std::shared_ptr<Client>> New(Options options, const base::Context& ctx);
  struct State;
  explicit Client(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Connects with the broker address "tls://<Endpoint>:<port>" and returns once
// the broker has accepted the connection, within 30 s (ErrConnectTimeout) or
// with "transport: falha na conexão MQTT: %w". The first connection is not
// retried; later losses are reported to OnConnectionLost and repaired by
// automatic reconnection (a random wait within a window doubling from 30 s up
// to 10 min, started again only by a connection that lived a minute). A
// refused commands subscription closes the connection, which is then
// retried the same way.
base::Result<std::shared_ptr<Client>> New(Options options);

// The same, giving up early when `ctx` ends: the error then wraps
// base::ErrCanceled or base::ErrDeadlineExceeded.
base::Result<std::shared_ptr<Client>> New(Options options, const base::Context& ctx);

}  // namespace quillmere::transport
