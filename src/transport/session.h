// One MQTT 3.1.1 session over TLS on libmosquitto, driven by two threads of
// ours: a network thread that blocks in the library's select() (woken by
// every packet we queue), reconnects with a capped back-off and enforces the
// ping time-out; and a delivery thread that runs the handlers one event at a
// time, in order, so that a handler may publish and wait for the broker's
// acknowledgement. Library callbacks only record state and queue events.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/rand.h"
#include "base/result.h"
#include "transport/tls.h"

struct mosquitto;
struct mosquitto_message;

namespace quillmere::transport {

using Clock = std::chrono::steady_clock;

// How a publication or subscription wait ended without an acknowledgement.
extern const base::Error ErrAckTimeout;      // the time limit passed
extern const base::Error ErrConnectionLost;  // the connection it was sent on dropped
extern const base::Error ErrSessionClosed;   // Close() was called
extern const base::Error ErrSubscribeRefused;

struct SessionTiming {
  Clock::duration connect_timeout;
  std::chrono::seconds keep_alive;
  Clock::duration ping_timeout;
  Clock::duration reconnect_initial;
  Clock::duration reconnect_max;
};

// The window of reconnection attempt number `attempt` (0 for the first
// after a loss): `initial` doubled per earlier failed attempt, at most `max`.
Clock::duration ReconnectWindow(Clock::duration initial, Clock::duration max, int attempt);

// The wait before that attempt: a uniform draw from its whole window ("full
// jitter"), so that clients cut off together come back spread over it
// instead of in step.
Clock::duration ReconnectDelay(Clock::duration initial, Clock::duration max, int attempt,
                               base::Rand& rand);

// What one line of libmosquitto's log says about the traffic of client
// `client_id`. The library reports PINGREQ and PINGRESP nowhere else: no
// callback, no option, no accessor for the time of the last packet, and its
// own keep-alive check only gives up after a whole further keep-alive. So
// the ping time-out is enforced from these lines, and this is the one place
// that knows their text.
enum class LoggedTraffic {
  kOther,         // not a packet of this client
  kSent,          // a packet queued for the broker
  kPingSent,      // PINGREQ
  kReceived,      // a packet read from the broker
  kPingAnswered,  // PINGRESP
};
LoggedTraffic ClassifyLogLine(std::string_view line, std::string_view client_id);

struct SessionConfig {
  std::string host;
  int port = 0;
  std::string client_id;
  std::string username;
  std::string will_topic;
  std::string will_payload;
  SessionTiming timing;
  std::string root_pem;
  // A message with a longer payload is neither copied nor queued: only its
  // size reaches the handlers. 0: no bound.
  size_t max_payload = 0;
};

// Run on the delivery thread, never two at once.
struct SessionHandlers {
  std::function<void()> connected;  // after every accepted CONNACK
  std::function<void(const std::string& topic, const std::string& payload)> message;
  // A message beyond max_payload, in its place in the order.
  std::function<void(const std::string& topic, size_t bytes)> oversized;
  std::function<void(const base::Error&)> lost;  // the connection dropped
  // A reconnection attempt failed; the next one comes after `next`.
  std::function<void(const base::Error&, Clock::duration next)> retry;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Builds the TLS context and the library's client; does not connect.
  static base::Result<std::shared_ptr<Session>> Create(SessionConfig config,
                                                       SessionHandlers handlers);

  // Starts the threads, connects and waits for the broker's answer, up to
  // the connect time-out (ErrConnectTimeoutInternal) or the first failure
  // (its cause), or until `ctx` ends (its error). The first connection is
  // never retried; after a failure the session is closed and no handler
  // runs. Call once.
  base::Error Connect(const base::Context& ctx);
  ~Session();

  // Publishes with QoS 1, not retained, and waits for the acknowledgement:
  // up to `limit` when given; when `end_on_loss`, also until the connection
  // the message went out on drops. A message handed over while the client is
  // reconnecting stays queued and goes out after the reconnection.
  base::Error Publish(const std::string& topic, std::string_view payload,
                      std::optional<Clock::duration> limit, bool end_on_loss);

  // Subscribes with QoS 1 and waits for the answer, until the connection
  // drops or the session closes.
  base::Error Subscribe(const std::string& topic);

  // Waits up to `d` for publications still awaiting their acknowledgement.
  void Quiesce(Clock::duration d);

  // Sends DISCONNECT when connected, stops both threads and ends every wait.
  // No handler starts afterwards. Idempotent. From inside a handler it
  // returns before that handler does; the delivery thread then ends.
  void Close();

  static const base::Error ErrConnectTimeoutInternal;

 private:
  struct Event {
    enum Kind { kConnected, kMessage, kLost, kRetry } kind;
    std::string topic, payload;
    base::Error err;
    Clock::duration next{};  // kRetry
    size_t oversized = 0;    // a message's size when its payload was dropped
  };
  struct AckSlot {
    bool done = false;
    bool refused = false;
  };
  // Set by a thread of ours once it no longer touches its session.
  using Finished = std::shared_ptr<std::atomic<bool>>;

  explicit Session(SessionConfig config, SessionHandlers handlers);
  base::Error Setup();
  void RunNetwork();
  void RunDelivery();
  bool Closing();
  // Blocks for `d` or until Close(); true when closing.
  bool WaitCloseFor(Clock::duration d);
  int LoopTimeoutMs();
  void CheckPing();
  // True when the connection had been accepted (a loss, not a failed
  // reconnection).
  bool ConnectionEnded(const base::Error& err);
  Clock::duration NextReconnectDelay();
  void ReportRetry(const base::Error& err, Clock::duration next);
  void FinishFirst(base::Error err);
  void FlushDisconnect();
  base::Error DescribeFailure(int rc, int err_no);
  base::Error WaitAck(int mid, std::optional<Clock::time_point> deadline,
                      std::optional<uint64_t> gen);
  void Ack(int mid, bool refused);

  static void OnConnect(mosquitto*, void* obj, int rc);
  static void OnPublish(mosquitto*, void* obj, int mid);
  static void OnSubscribe(mosquitto*, void* obj, int mid, int count, const int* granted);
  static void OnMessage(mosquitto*, void* obj, const mosquitto_message* msg);
  static void OnLog(mosquitto*, void* obj, int level, const char* text);

  // Set up before the threads start, then only read: no lock.
  SessionConfig config_;  // its user name is wiped by the destructor
  const SessionHandlers handlers_;
  VerifyNote verify_note_;  // locks itself; outlives ctx_
  SslCtxPtr ctx_;
  mosquitto* mosq_ = nullptr;  // the library locks itself (threaded mode)

  // The network thread's own: RunNetwork and the library callbacks that only
  // its mosquitto_loop() runs (OnConnect and the log lines of packets read).
  // No lock.
  int connack_rc_ = 0;
  int attempt_ = 0;  // failed reconnections since the last accepted CONNACK
  Clock::time_point last_in_{};
  std::optional<Clock::time_point> ping_sent_;
  bool ping_expired_ = false;  // the next failure is the ping time-out

  // Shared by the callers, the library callbacks and both threads: under
  // mu_. Every wait is on cv_ (the first connection, acks, Quiesce, the
  // back-off, the event queue, Close waiting for the network thread).
  std::mutex mu_;
  std::condition_variable cv_;
  bool first_done_ = false;
  base::Error first_err_;
  bool connected_ = false;
  uint64_t conn_gen_ = 0;  // bumped when a connection ends
  bool closed_ = false;
  bool net_exited_ = false;
  std::deque<Event> events_;
  std::map<int, AckSlot*> waiting_;
  std::map<int, bool> early_acks_;  // acknowledged before their waiter registered
  std::set<int> abandoned_;         // waiters gave up; a late ack is dropped
  // The library logs a packet it queues on the thread that queues it.
  Clock::time_point last_out_{};

  // Started by Connect(); joined by Close() or, for the thread that ends its
  // own session, by the destructor (see Close()). Only Connect, the first
  // Close and the destructor touch them, one after the other.
  std::thread net_, delivery_;
  Finished net_finished_, delivery_finished_;
};

}  // namespace quillmere::transport
