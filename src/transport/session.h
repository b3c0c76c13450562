// One MQTT 3.1.1 session over TLS on libmosquitto, driven by two threads of
// ours: a network thread that blocks in the library's select() (woken by
// every packet we queue), reconnects with a capped back-off and enforces the
// ping time-out; and a delivery thread that runs the handlers one event at a
// time, in order, so that a handler may publish and wait for the broker's
// acknowledgement. Library callbacks only record state and queue events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/rand.h"
#include "base/result.h"
#include "base/secret.h"
#include "base/thread_annotations.h"
#include "transport/backoff.h"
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
  Clock::duration proven_after;  // a connection this old starts the back-off again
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
  base::Secret username;  // carries the IoT token
  std::string will_topic;
  std::string will_payload;
  SessionTiming timing;
  std::string root_pem;
  // A message with a longer payload is neither copied nor queued: only its
  // size reaches the handlers. 0: no bound.
  size_t max_payload = 0;
  // Bounds of the messages waiting for the delivery thread, by count and by
  // payload bytes. A message that would take the queue beyond either is
  // dropped and only counted: it was read from the socket, so the reading
  // goes on and keep-alive and acknowledgements still flow. A payload
  // larger than kBulkyPayload may fill only half of max_queued_bytes, so
  // that a flood of large ones leaves room for commands, which are small.
  // 0: no bound.
  size_t max_queued_messages = 0;
  size_t max_queued_bytes = 0;
};

// A payload this large is bulky for the delivery queue; a signed command is
// a few hundred bytes.
inline constexpr size_t kBulkyPayload = 16 * 1024;

// Run on the delivery thread, never two at once.
struct SessionHandlers {
  std::function<void()> connected;  // after every accepted CONNACK
  std::function<void(const std::string& topic, const std::string& payload)> message;
  // A message beyond max_payload, in its place in the order.
  std::function<void(const std::string& topic, size_t bytes)> oversized;
  std::function<void(const base::Error&)> lost;  // the connection dropped
  // A reconnection attempt failed; the next one comes after `next`.
  std::function<void(const base::Error&, Clock::duration next)> retry;
  // Another client keeps taking the session (true), or a connection has
  // since lived long enough (false); see Backoff.
  std::function<void(bool contested)> contested;
  // A burst of messages is over: after a message was dropped, or after
  // more payload than the queue holds went through since the last burst,
  // the queue stayed empty for kBurstQuiet. `dropped` messages did not fit
  // since the last call. What the burst used goes back to the system once
  // it has returned.
  std::function<void(size_t dropped)> burst_over;
};

inline constexpr Clock::duration kBurstQuiet = std::chrono::milliseconds(250);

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
  base::Error Connect(const base::Context& ctx) LOCKS_EXCLUDED(mu_);
  ~Session();

  // Publishes with QoS 1, not retained, and waits for the acknowledgement:
  // up to `limit` when given; when `end_on_loss`, also until the connection
  // the message went out on drops. A message handed over while the client is
  // reconnecting stays queued and goes out after the reconnection.
  base::Error Publish(const std::string& topic, std::string_view payload,
                      std::optional<Clock::duration> limit, bool end_on_loss) LOCKS_EXCLUDED(mu_);

  // Subscribes with QoS 1 and waits for the answer, until the connection
  // drops or the session closes.
  base::Error Subscribe(const std::string& topic) LOCKS_EXCLUDED(mu_);

  // Closes the current connection (sending DISCONNECT) and reconnects on the
  // back-off; the loss is reported with `why`. False when there was no
  // connection to close.
  bool Drop(base::Error why) LOCKS_EXCLUDED(mu_);

  // Waits up to `d` for publications still awaiting their acknowledgement.
  void Quiesce(Clock::duration d) LOCKS_EXCLUDED(mu_);

  // Sends DISCONNECT when connected, stops both threads and ends every wait.
  // No handler starts afterwards. Idempotent. From inside a handler it
  // returns before that handler does; the delivery thread then ends.
  void Close() LOCKS_EXCLUDED(mu_);

  static const base::Error ErrConnectTimeoutInternal;

  // Messages read from the socket so far, queued or dropped.
  uint64_t TEST_received() LOCKS_EXCLUDED(mu_);

 private:
  struct Event {
    enum Kind { kConnected, kMessage, kLost, kRetry, kContested } kind;
    std::string topic, payload;
    base::Error err;
    Clock::duration next{};  // kRetry
    size_t oversized = 0;    // a message's size when its payload was dropped
    bool contested = false;  // kContested
  };
  struct AckSlot {
    bool done = false;
    bool refused = false;
  };
  // Set by a thread of ours once it no longer touches its session.
  using Finished = std::shared_ptr<std::atomic<bool>>;
  // The network thread, as a capability the analysis can check: its own
  // fields are GUARDED_BY(network_), so only code that runs there and says
  // so (the thread's loop, the callbacks the library runs from it) may touch
  // them.
  class CAPABILITY("thread") ThreadRole {
   public:
    void Assume() const ASSERT_CAPABILITY(this) {}
  };

  explicit Session(SessionConfig config, SessionHandlers handlers);
  base::Error Setup();
  void RunNetwork();
  void RunDelivery();
  bool Closing() LOCKS_EXCLUDED(mu_);
  // Blocks for `d` or until Close(); true when closing.
  bool WaitCloseFor(Clock::duration d) LOCKS_EXCLUDED(mu_);
  int LoopTimeoutMs() EXCLUSIVE_LOCKS_REQUIRED(network_) LOCKS_EXCLUDED(mu_);
  void CheckPing() EXCLUSIVE_LOCKS_REQUIRED(network_);
  // True when the connection had been accepted (a loss, not a failed
  // reconnection).
  bool ConnectionEnded(const base::Error& err, bool unanswered) EXCLUSIVE_LOCKS_REQUIRED(network_)
      LOCKS_EXCLUDED(mu_);
  void ReportContested(bool contested) LOCKS_EXCLUDED(mu_);
  Clock::duration NextReconnectDelay() EXCLUSIVE_LOCKS_REQUIRED(network_);
  void ReportRetry(const base::Error& err, Clock::duration next) LOCKS_EXCLUDED(mu_);
  // Settles the first connection's outcome; false when it was settled.
  [[nodiscard]] bool FinishFirst(base::Error err) LOCKS_EXCLUDED(mu_);
  void FlushDisconnect() LOCKS_EXCLUDED(mu_);
  base::Error DescribeFailure(int rc, int err_no) EXCLUSIVE_LOCKS_REQUIRED(network_);
  // Whether a message of `bytes` payload bytes fits the delivery queue.
  bool FitsLocked(size_t bytes) const EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool InBurstLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu_);
  base::Error WaitAck(int mid, std::optional<Clock::time_point> deadline,
                      std::optional<uint64_t> gen) LOCKS_EXCLUDED(mu_);
  void Ack(int mid, bool refused) LOCKS_EXCLUDED(mu_);

  // Every call into the library once the threads run goes through here. The
  // library holds its own locks while it runs our callbacks, and they take
  // mu_: calling it with mu_ held could deadlock, and does not compile.
  mosquitto* Lib() const LOCKS_EXCLUDED(mu_) { return mosq_; }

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
  // The library locks itself (threaded mode). Outside Setup() and the
  // destructor, reach it only through Lib().
  mosquitto* mosq_ = nullptr;

  // The network thread's own: RunNetwork and the library callbacks that only
  // its mosquitto_loop() runs (OnConnect and the log lines of packets read).
  // No lock.
  ThreadRole network_;
  int connack_rc_ GUARDED_BY(network_) = 0;
  Backoff backoff_ GUARDED_BY(network_);
  Clock::time_point last_in_ GUARDED_BY(network_);
  std::optional<Clock::time_point> ping_sent_ GUARDED_BY(network_);
  // The next failure is the ping time-out.
  bool ping_expired_ GUARDED_BY(network_) = false;

  // Shared by the callers, the library callbacks and both threads: under
  // mu_. Every wait is on cv_ (the first connection, acks, Quiesce, the
  // back-off, the event queue, Close waiting for the network thread).
  base::Mutex mu_;
  base::CondVar cv_;
  bool first_done_ GUARDED_BY(mu_) = false;
  base::Error first_err_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = false;
  uint64_t conn_gen_ GUARDED_BY(mu_) = 0;               // bumped when a connection ends
  std::optional<base::Error> dropped_ GUARDED_BY(mu_);  // Drop() closed the connection
  bool closed_ GUARDED_BY(mu_) = false;
  bool net_exited_ GUARDED_BY(mu_) = false;
  std::deque<Event> events_ GUARDED_BY(mu_);
  // The messages in events_ and their payload bytes.
  size_t queued_messages_ GUARDED_BY(mu_) = 0;
  size_t queued_bytes_ GUARDED_BY(mu_) = 0;
  // Since the last burst: messages dropped, payload bytes queued; and when
  // the last message arrived.
  size_t burst_dropped_ GUARDED_BY(mu_) = 0;
  size_t burst_bytes_ GUARDED_BY(mu_) = 0;
  Clock::time_point last_message_ GUARDED_BY(mu_);
  uint64_t received_ GUARDED_BY(mu_) = 0;
  std::map<int, AckSlot*> waiting_ GUARDED_BY(mu_);
  // Acknowledged before their waiter registered.
  std::map<int, bool> early_acks_ GUARDED_BY(mu_);
  std::set<int> abandoned_ GUARDED_BY(mu_);  // waiters gave up; a late ack is dropped
  // The library logs a packet it queues on the thread that queues it.
  Clock::time_point last_out_ GUARDED_BY(mu_);

  // Started by Connect(); joined by Close() or, for the thread that ends its
  // own session, by the destructor (see Close()). Only Connect, the first
  // Close and the destructor touch them, one after the other.
  std::thread net_, delivery_;
  Finished net_finished_, delivery_finished_;
};

}  // namespace quillmere::transport
