#include "transport/session.h"

#include <mosquitto.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/memory.h"

namespace quillmere::transport {

using base::Error;

const Error ErrAckTimeout = Error::New("sem confirmacao do broker no prazo");
const Error ErrConnectionLost = Error::New("conexao MQTT perdida");
const Error ErrSessionClosed = Error::New("cliente MQTT encerrado");
const Error ErrSubscribeRefused = Error::New("inscricao recusada pelo broker");
const Error Session::ErrConnectTimeoutInternal = Error::New("sem resposta do broker no prazo");

namespace {

// How long an orderly stop may spend writing DISCONNECT, and how long Close
// waits for a network thread stuck in a blocking dial before handing it to
// the stragglers.
constexpr auto kFlushLimit = std::chrono::seconds(1);
constexpr auto kJoinLimit = std::chrono::milliseconds(250);
// More payload than this since the last burst makes a burst even when
// nothing was dropped: thousands of commands, or a few large messages.
constexpr size_t kBurstBytes = 1024 * 1024;

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// Owns the session threads that cannot be joined where their session ends:
// a network thread still inside a blocking dial when Close() stops waiting
// for it (a dial to a silent address lasts minutes, and Close() must return
// promptly), and a thread that drops the last reference to its own session.
// Each is on its way out; it is joined once it has marked itself finished,
// at the next hand-over or the next Connect(), so none is detached and none
// accumulates.
class Stragglers {
 public:
  using Finished = std::shared_ptr<std::atomic<bool>>;

  static void Adopt(std::thread t, Finished finished) {
    Stragglers& s = Get();
    base::MutexLock lock(s.mu_);
    s.threads_.emplace_back(std::move(t), std::move(finished));
    s.JoinFinishedLocked();
  }

  static void JoinFinished() {
    Stragglers& s = Get();
    base::MutexLock lock(s.mu_);
    s.JoinFinishedLocked();
  }

 private:
  static Stragglers& Get() {
    // Never destroyed: a thread still dialing when the process exits ends
    // with it.
    static auto* s = new Stragglers;
    return *s;
  }
  void JoinFinishedLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    std::erase_if(threads_, [](auto& entry) {
      if (!entry.second->load(std::memory_order_acquire)) return false;
      entry.first.join();
      return true;
    });
  }

  base::Mutex mu_;
  std::vector<std::pair<std::thread, Finished>> threads_ GUARDED_BY(mu_);
};

// Joins `t`; when `t` is the calling thread, hands it to the stragglers.
void JoinOrHandOver(std::thread& t, Stragglers::Finished finished) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    Stragglers::Adopt(std::move(t), std::move(finished));
  } else {
    t.join();
  }
}

}  // namespace

LoggedTraffic ClassifyLogLine(std::string_view line, std::string_view client_id) {
  // "Client <id> sending PINGREQ", "Client <id> received PINGRESP", and the
  // same with every other packet's name and details.
  constexpr std::string_view kClient = "Client ", kSending = " sending ", kReceived = " received ";
  if (!line.starts_with(kClient)) return LoggedTraffic::kOther;
  line.remove_prefix(kClient.size());
  if (!line.starts_with(client_id)) return LoggedTraffic::kOther;
  line.remove_prefix(client_id.size());
  if (line.starts_with(kSending)) {
    line.remove_prefix(kSending.size());
    return line.starts_with("PINGREQ") ? LoggedTraffic::kPingSent : LoggedTraffic::kSent;
  }
  if (line.starts_with(kReceived)) {
    line.remove_prefix(kReceived.size());
    return line.starts_with("PINGRESP") ? LoggedTraffic::kPingAnswered : LoggedTraffic::kReceived;
  }
  return LoggedTraffic::kOther;
}

Clock::duration ReconnectWindow(Clock::duration initial, Clock::duration max, int attempt) {
  Clock::duration window = initial;
  for (int i = 0; i < attempt && window < max; ++i) window *= 2;
  return std::min(window, max);
}

Clock::duration ReconnectDelay(Clock::duration initial, Clock::duration max, int attempt,
                               base::Rand& rand) {
  return std::chrono::duration_cast<Clock::duration>(
      base::UniformUpTo(ReconnectWindow(initial, max, attempt), rand));
}

Session::Session(SessionConfig config, SessionHandlers handlers)
    : config_(std::move(config)),
      handlers_(std::move(handlers)),
      backoff_({config_.timing.reconnect_initial, config_.timing.reconnect_max,
                config_.timing.proven_after}) {}

Session::~Session() {
  // Each thread holds the session until it returns, so this runs once both
  // have returned (Close() ended them) or were never started, possibly on
  // the last of them to let go.
  JoinOrHandOver(net_, std::move(net_finished_));
  JoinOrHandOver(delivery_, std::move(delivery_finished_));
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

Error Session::Setup() {
  InitLibrary();
  ctx_ = NewBrokerTlsContext(config_.root_pem, config_.host, &verify_note_);
  mosq_ = mosquitto_new(config_.client_id.c_str(), /*clean_session=*/true, this);
  if (mosq_ == nullptr) return Error::New(fmt::format("mosquitto_new: {}", std::strerror(errno)));
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_threaded_set(mosq_, true);
  int rc = mosquitto_username_pw_set(mosq_, config_.username.data(), nullptr);
  if (rc == MOSQ_ERR_SUCCESS) {
    rc = mosquitto_will_set(mosq_, config_.will_topic.c_str(),
                            static_cast<int>(config_.will_payload.size()),
                            config_.will_payload.data(), 1, false);
  }
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_int_option(mosq_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
  // The library takes its own reference to the context.
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_void_option(mosq_, MOSQ_OPT_SSL_CTX, ctx_.get());
  if (rc != MOSQ_ERR_SUCCESS) return Error::New(mosquitto_strerror(rc));
  mosquitto_connect_callback_set(mosq_, &Session::OnConnect);
  mosquitto_publish_callback_set(mosq_, &Session::OnPublish);
  mosquitto_subscribe_callback_set(mosq_, &Session::OnSubscribe);
  mosquitto_message_callback_set(mosq_, &Session::OnMessage);
  mosquitto_log_callback_set(mosq_, &Session::OnLog);
  return {};
}

base::Result<std::shared_ptr<Session>> Session::Create(SessionConfig config,
                                                       SessionHandlers handlers) {
  std::shared_ptr<Session> s(new Session(std::move(config), std::move(handlers)));
  if (Error err = s->Setup()) return err;
  return s;
}

Error Session::Connect(const base::Context& ctx) {
  Stragglers::JoinFinished();
  // Each thread keeps the session alive until it has finished with it.
  auto start = [self = shared_from_this()](const char* name, void (Session::*run)()) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread t([self, finished, name, run]() mutable {
      pthread_setname_np(pthread_self(), name);
      ((*self).*run)();
      self.reset();
      finished->store(true, std::memory_order_release);
    });
    return std::pair(std::move(t), std::move(finished));
  };
  std::tie(net_, net_finished_) = start("mqtt-network", &Session::RunNetwork);
  std::tie(delivery_, delivery_finished_) = start("mqtt-delivery", &Session::RunDelivery);
  base::Registration reg = ctx.OnDone([this] {
    { base::MutexLock lock(mu_); }
    cv_.NotifyAll();
  });
  Error err;
  {
    base::MutexLock lock(mu_);
    auto deadline = Clock::now() + config_.timing.connect_timeout;
    bool in_time = true;
    while (!first_done_ && !ctx.Done() && in_time) in_time = cv_.WaitUntil(mu_, deadline);
    if (first_done_) {
      err = first_err_;
    } else if (ctx.Done()) {
      err = ctx.Err();
    } else {
      err = ErrConnectTimeoutInternal;
    }
  }
  reg.Reset();
  if (err) Close();
  return err;
}

bool Session::Closing() {
  base::MutexLock lock(mu_);
  return closed_;
}

bool Session::WaitCloseFor(Clock::duration d) {
  base::MutexLock lock(mu_);
  auto deadline = Clock::now() + d;
  while (!closed_ && cv_.WaitUntil(mu_, deadline)) {
  }
  return closed_;
}

void Session::RunNetwork() {
  network_.Assume();
  last_in_ = Clock::now();
  {
    base::MutexLock lock(mu_);
    last_out_ = last_in_;
  }
  // A blocking dial: the TLS handshake and CONNACK then complete in the loop.
  int rc = mosquitto_connect(Lib(), config_.host.c_str(), config_.port,
                             static_cast<int>(config_.timing.keep_alive.count()));
  int err_no = errno;
  if (rc != MOSQ_ERR_SUCCESS) {
    (void)FinishFirst(DescribeFailure(rc, err_no));
  } else {
    while (!Closing()) {
      rc = mosquitto_loop(Lib(), LoopTimeoutMs(), 1);
      err_no = errno;
      if (Closing()) {
        FlushDisconnect();
        break;
      }
      if (rc == MOSQ_ERR_SUCCESS) {
        CheckPing();
        if (backoff_.Settle(Clock::now())) ReportContested(false);
        continue;
      }
      bool unanswered = ping_expired_;
      Error err = DescribeFailure(rc, err_no);
      if (FinishFirst(err)) break;  // the first connection is never retried
      // A connection that ends before its CONNACK was a failed reconnection.
      bool lost = ConnectionEnded(err, unanswered);
      Clock::duration delay = NextReconnectDelay();
      if (!lost) ReportRetry(err, delay);
      // Reconnect until it succeeds at the TCP level or we are stopped.
      bool stopped = false;
      for (;;) {
        if (WaitCloseFor(delay)) {
          stopped = true;
          break;
        }
        last_in_ = Clock::now();
        ping_sent_.reset();
        verify_note_.Set("");
        {
          base::MutexLock lock(mu_);
          last_out_ = last_in_;
        }
        rc = mosquitto_reconnect(Lib());
        if (rc == MOSQ_ERR_SUCCESS) break;
        err_no = errno;
        backoff_.Failed();
        delay = NextReconnectDelay();
        ReportRetry(DescribeFailure(rc, err_no), delay);
      }
      if (stopped) break;
    }
  }
  (void)FinishFirst(ErrSessionClosed);
  base::MutexLock lock(mu_);
  net_exited_ = true;
  cv_.NotifyAll();
}

bool Session::FinishFirst(Error err) {
  base::MutexLock lock(mu_);
  if (first_done_) return false;
  first_done_ = true;
  first_err_ = std::move(err);
  cv_.NotifyAll();
  return true;
}

// Lets the loop write the DISCONNECT that Close() queued, so that the broker
// drops the last will.
void Session::FlushDisconnect() {
  {
    // Before CONNACK there is no session for the broker to end cleanly.
    base::MutexLock lock(mu_);
    if (!connected_) return;
  }
  auto deadline = Clock::now() + kFlushLimit;
  while (mosquitto_socket(Lib()) >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (mosquitto_loop(Lib(), static_cast<int>(left.count()), 1) != MOSQ_ERR_SUCCESS) break;
  }
}

bool Session::ConnectionEnded(const Error& err, bool unanswered) {
  ping_sent_.reset();
  bool was_connected;
  std::optional<Error> dropped;
  {
    base::MutexLock lock(mu_);
    ++conn_gen_;
    was_connected = connected_;
    connected_ = false;
    dropped = std::exchange(dropped_, std::nullopt);
    // A reconnection that failed before CONNACK is not a new loss.
    if (was_connected && !closed_) events_.push_back({Event::kLost, {}, {}, dropped.value_or(err)});
    cv_.NotifyAll();
  }
  using End = Backoff::End;
  if (!was_connected) {
    backoff_.Failed();
  } else if (backoff_.Ended(Clock::now(), dropped      ? End::kOurs
                                          : unanswered ? End::kUnanswered
                                                       : End::kDropped)) {
    ReportContested(backoff_.contested());
  }
  return was_connected;
}

Clock::duration Session::NextReconnectDelay() { return backoff_.NextDelay(base::ProcessRand()); }

void Session::ReportContested(bool contested) {
  base::MutexLock lock(mu_);
  if (closed_) return;
  Event ev{Event::kContested, {}, {}, {}};
  ev.contested = contested;
  events_.push_back(std::move(ev));
  cv_.NotifyAll();
}

void Session::ReportRetry(const Error& err, Clock::duration next) {
  base::MutexLock lock(mu_);
  if (closed_) return;
  events_.push_back({Event::kRetry, {}, {}, err, next});
  cv_.NotifyAll();
}

int Session::LoopTimeoutMs() {
  using std::chrono::milliseconds;
  auto now = Clock::now();
  Clock::time_point wake;
  Clock::duration floor;
  if (ping_sent_) {
    wake = *ping_sent_ + config_.timing.ping_timeout;
    floor = milliseconds(10);
  } else {
    Clock::time_point last_out;
    {
      base::MutexLock lock(mu_);
      last_out = last_out_;
    }
    // The library pings once a keep-alive has passed without traffic either
    // way; it checks in whole seconds, hence the extra second.
    wake = std::min(last_out, last_in_) + config_.timing.keep_alive + std::chrono::seconds(1);
    floor = std::chrono::seconds(1);
  }
  auto d = std::clamp<Clock::duration>(wake - now, floor, config_.timing.keep_alive);
  return static_cast<int>(std::chrono::ceil<milliseconds>(d).count());
}

void Session::CheckPing() {
  if (!ping_sent_ || Clock::now() - *ping_sent_ < config_.timing.ping_timeout) return;
  ping_sent_.reset();
  ping_expired_ = true;
  // The next read sees the end of the stream and reports the loss.
  int fd = mosquitto_socket(Lib());
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

Error Session::DescribeFailure(int rc, int err_no) {
  if (ping_expired_) {
    ping_expired_ = false;
    return Error::New("broker nao respondeu ao PINGREQ no prazo");
  }
  if (rc == MOSQ_ERR_CONN_REFUSED && connack_rc_ != 0) {
    return Error::New(mosquitto_connack_string(connack_rc_));
  }
  if (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE) {
    std::string reason = verify_note_.Get();
    if (!reason.empty()) return Error::New("certificado do broker recusado: " + reason);
  }
  if (rc == MOSQ_ERR_ERRNO) return Error::New(std::strerror(err_no));
  return Error::New(mosquitto_strerror(rc));
}

bool Session::FitsLocked(size_t bytes) const {
  if (config_.max_queued_messages > 0 && queued_messages_ >= config_.max_queued_messages) {
    return false;
  }
  if (config_.max_queued_bytes == 0) return true;
  size_t room = bytes > kBulkyPayload ? config_.max_queued_bytes / 2 : config_.max_queued_bytes;
  return bytes <= room && queued_bytes_ <= room - bytes;
}

bool Session::InBurstLocked() const { return burst_dropped_ > 0 || burst_bytes_ > kBurstBytes; }

uint64_t Session::TEST_received() {
  base::MutexLock lock(mu_);
  return received_;
}

void Session::RunDelivery() {
  for (;;) {
    Event ev;
    std::optional<size_t> burstDropped;
    {
      base::MutexLock lock(mu_);
      while (!closed_ && events_.empty()) {
        if (!InBurstLocked()) {
          cv_.Wait(mu_);
        } else if (Clock::now() >= last_message_ + kBurstQuiet) {
          burstDropped = std::exchange(burst_dropped_, 0);
          burst_bytes_ = 0;
          break;
        } else {
          cv_.WaitUntil(mu_, last_message_ + kBurstQuiet);
        }
      }
      if (closed_) return;
      if (!burstDropped) {
        ev = std::move(events_.front());
        events_.pop_front();
        if (ev.kind == Event::kMessage) {
          --queued_messages_;
          queued_bytes_ -= ev.payload.size();
        }
      }
    }
    if (burstDropped) {
      if (handlers_.burst_over) handlers_.burst_over(*burstDropped);
      // The burst's payloads, the library's read buffers and whatever the
      // handlers built for them are freed by now; without this the daemon
      // would idle at the burst's high-water mark.
      base::ReleaseFreedMemory();
      continue;
    }
    switch (ev.kind) {
      case Event::kConnected:
        if (handlers_.connected) handlers_.connected();
        break;
      case Event::kMessage:
        if (ev.oversized > 0) {
          if (handlers_.oversized) handlers_.oversized(ev.topic, ev.oversized);
        } else if (handlers_.message) {
          handlers_.message(ev.topic, ev.payload);
        }
        break;
      case Event::kLost:
        if (handlers_.lost) handlers_.lost(ev.err);
        break;
      case Event::kRetry:
        if (handlers_.retry) handlers_.retry(ev.err, ev.next);
        break;
      case Event::kContested:
        if (handlers_.contested) handlers_.contested(ev.contested);
        break;
    }
  }
}

Error Session::Publish(const std::string& topic, std::string_view payload,
                       std::optional<Clock::duration> limit, bool end_on_loss) {
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  uint64_t gen;
  {
    base::MutexLock lock(mu_);
    if (closed_) return ErrSessionClosed;
    if (end_on_loss && !connected_) return ErrConnectionLost;
    gen = conn_gen_;
  }
  int mid = 0;
  int rc = mosquitto_publish(Lib(), &mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, false);
  // While disconnected the library answers "no connection" but keeps the
  // message queued for the next connection: that still counts as handed over.
  if (rc != MOSQ_ERR_SUCCESS && !(rc == MOSQ_ERR_NO_CONN && mid != 0)) {
    return Error::New(mosquitto_strerror(rc));
  }
  return WaitAck(mid, deadline, end_on_loss ? std::optional<uint64_t>(gen) : std::nullopt);
}

Error Session::Subscribe(const std::string& topic) {
  uint64_t gen;
  {
    base::MutexLock lock(mu_);
    if (closed_) return ErrSessionClosed;
    gen = conn_gen_;
  }
  int mid = 0;
  int rc = mosquitto_subscribe(Lib(), &mid, topic.c_str(), 1);
  if (rc != MOSQ_ERR_SUCCESS) return Error::New(mosquitto_strerror(rc));
  return WaitAck(mid, std::nullopt, gen);
}

bool Session::Drop(Error why) {
  {
    base::MutexLock lock(mu_);
    if (closed_ || !connected_) return false;
    dropped_ = std::move(why);
  }
  // Wakes the network thread, which writes DISCONNECT, sees the connection
  // end and takes the back-off like after any loss.
  mosquitto_disconnect(Lib());
  return true;
}

Error Session::WaitAck(int mid, std::optional<Clock::time_point> deadline,
                       std::optional<uint64_t> gen) {
  base::MutexLock lock(mu_);
  if (auto it = early_acks_.find(mid); it != early_acks_.end()) {
    bool refused = it->second;
    early_acks_.erase(it);
    return refused ? ErrSubscribeRefused : Error();
  }
  AckSlot slot;
  waiting_[mid] = &slot;
  while (!slot.done && !closed_ && !(gen && conn_gen_ != *gen)) {
    if (!deadline) {
      cv_.Wait(mu_);
    } else if (!cv_.WaitUntil(mu_, *deadline)) {
      break;
    }
  }
  waiting_.erase(mid);
  cv_.NotifyAll();  // Quiesce watches waiting_
  if (slot.done) return slot.refused ? ErrSubscribeRefused : Error();
  if (abandoned_.size() > 4096) abandoned_.clear();
  abandoned_.insert(mid);
  if (closed_) return ErrSessionClosed;
  if (gen && conn_gen_ != *gen) return ErrConnectionLost;
  return ErrAckTimeout;
}

void Session::Ack(int mid, bool refused) {
  base::MutexLock lock(mu_);
  if (auto it = waiting_.find(mid); it != waiting_.end()) {
    it->second->done = true;
    it->second->refused = refused;
    cv_.NotifyAll();
  } else if (abandoned_.erase(mid) == 0) {
    early_acks_[mid] = refused;
  }
}

void Session::Quiesce(Clock::duration d) {
  base::MutexLock lock(mu_);
  auto deadline = Clock::now() + d;
  while (!waiting_.empty() && cv_.WaitUntil(mu_, deadline)) {
  }
}

void Session::Close() {
  Clock::duration join_limit = kJoinLimit;
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (connected_) join_limit += kFlushLimit;
    cv_.NotifyAll();
  }
  // Queues DISCONNECT and wakes the network thread out of select(); when
  // there is no connection the thread is in its back-off wait, which the
  // notification above ended.
  mosquitto_disconnect(Lib());
  if (net_.joinable()) {
    bool exited;
    {
      base::MutexLock lock(mu_);
      auto deadline = Clock::now() + join_limit;
      while (!net_exited_ && cv_.WaitUntil(mu_, deadline)) {
      }
      exited = net_exited_;
    }
    if (exited) {
      net_.join();
    } else {
      // Stuck in a blocking dial, which nothing interrupts: it sees the
      // session closed when the dial returns.
      Stragglers::Adopt(std::move(net_), net_finished_);
    }
  }
  // From inside a handler the delivery thread cannot wait for itself: it
  // ends once the handler returns, and the destructor joins it.
  if (delivery_.joinable() && delivery_.get_id() != std::this_thread::get_id()) delivery_.join();
}

// Runs inside mosquitto_loop(), on the network thread.
void Session::OnConnect(mosquitto*, void* obj, int rc) {
  auto* s = static_cast<Session*>(obj);
  s->network_.Assume();
  s->connack_rc_ = rc;
  if (rc != 0) return;
  s->backoff_.Accepted(Clock::now());
  base::MutexLock lock(s->mu_);
  s->connected_ = true;
  if (!s->first_done_) s->first_done_ = true;
  if (!s->closed_) s->events_.push_back({Event::kConnected, {}, {}, {}});
  s->cv_.NotifyAll();
}

void Session::OnPublish(mosquitto*, void* obj, int mid) {
  static_cast<Session*>(obj)->Ack(mid, false);
}

void Session::OnSubscribe(mosquitto*, void* obj, int mid, int count, const int* granted) {
  bool refused = count < 1 || granted == nullptr || granted[0] > 2;
  static_cast<Session*>(obj)->Ack(mid, refused);
}

// Runs on the network thread, which alone adds messages: a message that
// fits is counted in before its payload is copied, outside the lock.
void Session::OnMessage(mosquitto*, void* obj, const mosquitto_message* msg) {
  auto* s = static_cast<Session*>(obj);
  size_t len = msg->payloadlen > 0 ? static_cast<size_t>(msg->payloadlen) : 0;
  bool oversized = s->config_.max_payload > 0 && len > s->config_.max_payload;
  size_t queued = oversized ? 0 : len;
  {
    base::MutexLock lock(s->mu_);
    if (s->closed_) return;
    ++s->received_;
    s->last_message_ = Clock::now();
    if (!s->FitsLocked(queued)) {
      ++s->burst_dropped_;
      return;
    }
    ++s->queued_messages_;
    s->queued_bytes_ += queued;
    s->burst_bytes_ += queued;
  }
  Event ev{Event::kMessage, msg->topic ? msg->topic : "", {}, {}};
  if (oversized) {
    ev.oversized = len;
  } else if (len > 0) {
    ev.payload.assign(static_cast<const char*>(msg->payload), len);
  }
  base::MutexLock lock(s->mu_);
  if (s->closed_) return;
  s->events_.push_back(std::move(ev));
  s->cv_.NotifyAll();
}

// The library reports its keep-alive traffic only here; we follow it to know
// when the next PINGREQ is due and whether its PINGRESP is late. Packets are
// read, and PINGREQ sent, only inside mosquitto_loop() on the network thread;
// any thread may queue the others.
void Session::OnLog(mosquitto*, void* obj, int, const char* text) {
  auto* s = static_cast<Session*>(obj);
  auto now = Clock::now();
  LoggedTraffic traffic = ClassifyLogLine(text, s->config_.client_id);
  if (traffic == LoggedTraffic::kSent || traffic == LoggedTraffic::kPingSent) {
    base::MutexLock lock(s->mu_);
    s->last_out_ = now;
  }
  if (traffic == LoggedTraffic::kOther || traffic == LoggedTraffic::kSent) return;
  // A PINGREQ sent or a packet read: only mosquitto_loop() does either.
  s->network_.Assume();
  if (traffic == LoggedTraffic::kPingSent) {
    if (!s->ping_sent_) s->ping_sent_ = now;
    return;
  }
  s->last_in_ = now;
  if (traffic == LoggedTraffic::kPingAnswered) s->ping_sent_.reset();
}

}  // namespace quillmere::transport
