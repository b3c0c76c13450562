// The agent record shared by the daemon's tasks: the binding as the agent
// knows it, the replay filter, the event publisher; and what the agent does
// with it: command intake, execution and events.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/command.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/time.h"
#include "config/model.h"

namespace quillmere::agent {

// A copy of the binding (absent when the agent has none) and the key that
// verifies command signatures, taken together under the agent's lock.
struct BindingSnapshot {
  std::optional<config::Config> cfg;
  std::string commandSigningKey;
  void Wipe();
};

// Hands one serialised event to the MQTT session; blocks for at most 2 s.
using EventPublisher = std::function<base::Error(std::string_view)>;

class agent {
 public:
  explicit agent(base::Logger& log) : log(log) {}

  BindingSnapshot bindingSnapshot() const;
  // Stores a copy of `binding` and `key`; an absent binding changes nothing.
  void setRuntimeBinding(const std::optional<config::Config>& binding, std::string key);
  // Replaces the publisher; an empty function means no MQTT session.
  void setEventPublisher(EventPublisher publish);

  // Decodes, checks and executes one payload from the commands topic.
  void handleMessage(std::string_view payload);
  // True when `id` is new (and now recorded) within the 60-second window.
  bool markSeen(const std::string& id);

  void publishCommandEventWith(std::string_view eventType, std::string_view status,
                               std::string_view reason, int64_t broadcastCount, const command& cmd);
  void publishHealthEvent(std::string_view eventType, std::string_view status,
                          std::string_view reason);
  void publishDiagnosticsConsentEvent(bool enabled, std::string_view source);
  // Publishes "agent.health.heartbeat" every period until `stop` ends.
  std::jthread startHealthHeartbeat(base::Context stop);

  void executeWake(const command& cmd);
  bool confirmShutdown(const command& cmd);
  void executeShutdown(const command& cmd);

  base::Logger& log;
  std::optional<base::WallTime> startedAt;
  std::chrono::nanoseconds heartbeatInterval{0};
  // The wall clock; tests move it.
  std::function<base::WallTime()> now = [] { return std::chrono::system_clock::now(); };

 private:
  enum class Family { kCommand, kHealth, kConsent };
  void publish(Family family, const std::string& bytes);

  mutable std::mutex mu;
  std::optional<config::Config> cfg;
  std::map<std::string, base::WallTime> seen;
  // The same entries ordered by the time they were first seen.
  std::multimap<base::WallTime, std::map<std::string, base::WallTime>::iterator> seenByTime;
  std::string commandSigningKey;
  EventPublisher publishEvent;
};

}  // namespace quillmere::agent
