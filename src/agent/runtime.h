// The agent record shared by the daemon's tasks: the binding as the agent
// knows it, the replay filter, the event publisher; and what the agent does
// with it: command intake, execution and events.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/command.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "base/secret.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "base/wire_code.h"
#include "config/model.h"
#include "wakeconfirm/tracker.h"
#include "wol/wol.h"

namespace quillmere::agent {

using MonoTime = std::chrono::steady_clock::time_point;

// A copy of the binding (absent when the agent has none) and the key that
// verifies command signatures, taken together under the agent's lock.
struct BindingSnapshot {
  std::optional<config::Config> cfg;
  base::Secret commandSigningKey;
};

// Hands one serialised event to the MQTT session; blocks for at most 2 s.
using EventPublisher = std::function<base::Error(std::string_view)>;

// The reason a wake's error gives, in "agent.wake.failed" and as the control
// channel's code: "no_broadcast_target", "invalid_target_mac" or "send_error".
base::WireCode wakeFailureReason(const base::Error& err);

class agent {
 public:
  explicit agent(base::Logger& log) : log(log) {}

  BindingSnapshot bindingSnapshot() const LOCKS_EXCLUDED(mu);
  // Stores a copy of `binding` and `key`; an absent binding changes nothing.
  void setRuntimeBinding(const std::optional<config::Config>& binding, base::Secret key)
      LOCKS_EXCLUDED(mu);
  // Replaces the publisher; an empty function means no MQTT session.
  void setEventPublisher(EventPublisher publish) LOCKS_EXCLUDED(mu);

  // Decodes, checks and executes one payload from the commands topic.
  void handleMessage(std::string_view payload);
  // Refuses a payload of `bytes` bytes, longer than kMaxCommandPayloadBytes,
  // as malformed; the transport hands over only its size.
  void rejectOversizedPayload(size_t bytes);
  // A burst of messages on the commands topic is over: one line for the
  // `dropped` messages that never reached intake and the rejection lines
  // left out, when there were any.
  void commandBurstOver(size_t dropped);
  // True when `id` is new (and now recorded). An id is remembered for 60 s
  // on the monotonic clock, and beyond that for as long as its command,
  // expiring at Unix second `expiresAt`, could still pass the expiry check.
  bool markSeen(const std::string& id, int64_t expiresAt) LOCKS_EXCLUDED(mu);

  void publishCommandEventWith(std::string_view eventType, std::string_view status,
                               std::string_view reason, int64_t broadcastCount, const command& cmd);
  void publishHealthEvent(std::string_view eventType, std::string_view status,
                          std::string_view reason);
  void publishDiagnosticsConsentEvent(bool enabled, std::string_view source);
  // Publishes "agent.health.heartbeat" every period until `stop` ends.
  std::jthread startHealthHeartbeat(base::Context stop);

  void executeWake(const command& cmd);

  // What one wake did: the sender's error or its result, and, when a packet
  // went out and wakes are confirmed, the record the history keeps.
  struct WakeDone {
    base::Error err;
    wol::Result result;
    std::optional<wakeconfirm::Wake> record;
  };
  // Sends the packets for `mac` as the settings say (the target's password,
  // address and port; interfaces kept out) and starts confirming the wake.
  // `cmd` is the cloud's command, or null for a local wake.
  WakeDone sendWake(std::string_view mac, const command* cmd);
  // The control channel's wake: sendWake, its log line, no event. Its error
  // carries the reason a cloud wake would publish.
  base::Result<wakeconfirm::Wake> localWake(std::string_view mac);
  // Turns confirmation of wakes on (the daemon does, at start-up, before any
  // other thread uses the agent); until then a wake is only sent.
  void enableWakeConfirmation(wakeconfirm::Hooks hooks = {});
  // Null while confirmation is off.
  wakeconfirm::Tracker* wakeTracker() const { return tracker_.get(); }
  // Replaces the settings' confirmation window when positive (the testbed's).
  std::chrono::milliseconds wakeWindow{0};
  bool confirmShutdown(const command& cmd);
  void executeShutdown(const command& cmd);

  base::Logger& log;
  std::optional<base::WallTime> startedAt;
  std::chrono::nanoseconds heartbeatInterval{0};
  // The wall clock and the monotonic clock; tests move them.
  std::function<base::WallTime()> now = [] { return std::chrono::system_clock::now(); };
  std::function<MonoTime()> monoNow = [] { return std::chrono::steady_clock::now(); };

 private:
  enum class Family { kCommand, kHealth, kConsent };
  // What events say about the binding, without copying its secrets.
  struct Identity {
    std::string endpointID, thingName;
    bool credentialed = false;  // an endpoint, a token and a signing key
  };
  std::optional<Identity> identity() const LOCKS_EXCLUDED(mu);
  // A command event's members as publishCommandEventWith fills them.
  agentCommandEvent commandEvent(std::string_view eventType, std::string_view status,
                                 std::string_view reason, int64_t broadcastCount,
                                 const command& cmd);
  // The outcome of a confirmation: its log line and, when the settings ask
  // for them, its event for a cloud command.
  void reportWake(const wakeconfirm::Wake& w);
  // Calls the publisher without `mu`: it waits up to 2 s for the broker.
  void publish(Family family, const std::string& bytes) LOCKS_EXCLUDED(mu);
  // The line of a refused command, through `rejections`: anyone who may
  // publish on the commands topic could otherwise fill the journal.
  void rejectionLine(bool warning, const std::string& line);

  // The first lines of a run of refused commands, then one a minute.
  base::LogLimiter rejections{10, std::chrono::minutes(1)};

  // A leaf: nothing else is locked or called while it is held.
  mutable base::Mutex mu;
  std::optional<config::Config> cfg GUARDED_BY(mu);
  // Replay filter: each id with its command's expiry (Unix seconds).
  using seenMap = std::map<std::string, int64_t>;
  seenMap seen GUARDED_BY(mu);
  // Ids first seen less than 60 s ago, by when; once older they move to
  // seenByExpiry, or go when their command can no longer pass the expiry check.
  std::multimap<MonoTime, seenMap::iterator> seenByTime GUARDED_BY(mu);
  std::multimap<int64_t, seenMap::iterator> seenByExpiry GUARDED_BY(mu);
  base::Secret commandSigningKey GUARDED_BY(mu);
  EventPublisher publishEvent GUARDED_BY(mu);
  // Set once before other threads use the agent, then only read.
  std::unique_ptr<wakeconfirm::Tracker> tracker_;
};

}  // namespace quillmere::agent
