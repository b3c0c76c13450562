// The daemon's MQTT session owner. At most one transport task runs: it takes
// the binding from the link manager, checks the credentials, connects with
// command intake as the message handler, installs the event publisher and the
// heartbeat, and retries a failed connection every 30 seconds (spread).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "agent/runtime.h"
#include "agent/schedule.h"
#include "base/context.h"
#include "base/link_state.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "cloud/http_client.h"
#include "config/model.h"
#include "linkmgr/interfaces.h"
#include "transport/iotcore.h"

namespace quillmere::agent {

// What the transport task needs from the link manager. Each guard and
// persistence call names the binding it was about (`previous`) so that the
// manager can refuse when its binding changed meanwhile.
class BindingSource {
 public:
  virtual ~BindingSource() = default;
  virtual config::Config Config() = 0;
  virtual base::Error ArmRefreshGuard(const config::Config& previous) = 0;
  virtual base::Error DisarmRefreshGuard(const config::Config& previous) = 0;
  virtual base::Error PersistRuntimeConfig(const config::Config& previous,
                                           const config::Config& updated) = 0;
  virtual base::Error MarkInvalid(const config::Config& previous) = 0;
};

enum class RefreshOutcome { refreshKeep, refreshReconnect, refreshStop };

class linuxTransportController : public linkmgr::Transport {
 public:
  explicit linuxTransportController(agent& a) : agent_(a) {}
  ~linuxTransportController() override;
  linuxTransportController(const linuxTransportController&) = delete;
  linuxTransportController& operator=(const linuxTransportController&) = delete;

  void setManager(BindingSource* m) { manager_ = m; }

  // Starts the transport task unless one is running. Returns at once, unless
  // a Disconnect is stopping the running task: then it waits for that task to
  // end and starts the next, so it has Disconnect's rule below.
  void Connect() override LOCKS_EXCLUDED(mu);
  // The same for the daemon's start: computers often start together (a power
  // cut, a fleet of machines restarted at once), so the task's first refresh
  // check, which calls the cloud when the token is due, waits a random part
  // of firstRefreshWindow.
  void ConnectAtStartup() LOCKS_EXCLUDED(mu);
  // Stops the running task and waits until it has ended. Never call it from
  // the transport task, nor while holding a lock that task may take.
  void Disconnect() override LOCKS_EXCLUDED(mu);

  // The manager's link state, for the condition reported to the service
  // manager when a task ends; empty reports nothing.
  std::function<base::LinkState()> linkState;

  // What keeps the linked agent from hearing commands though the broker
  // accepts it, for `status`: kWarningSubscriptionRefused,
  // kWarningSessionContested or empty.
  std::string connectionWarning() LOCKS_EXCLUDED(condMu_);

  // Timing and connection seams; tests shorten or replace them. Each is a
  // nominal value: the waits are spread around it (agent/schedule.h).
  std::chrono::nanoseconds retryDelay = kConnectRetry;
  std::chrono::nanoseconds refreshPeriod = kRefreshCheckPeriod;
  std::chrono::nanoseconds firstRefreshWindow = kFirstRefreshWindow;
  transport::Timing timing;
  std::function<base::Result<std::shared_ptr<transport::Client>>(transport::Options,
                                                                 const base::Context&)>
      newClient = [](transport::Options o, const base::Context& ctx) {
        return transport::New(std::move(o), ctx);
      };
  // The token-refresh request's client; null means refreshClient().
  std::shared_ptr<const cloud::HttpClient> refreshHttp;

 private:
  void start(bool atStartup) LOCKS_EXCLUDED(mu);
  void launchLocked(bool atStartup) EXCLUSIVE_LOCKS_REQUIRED(mu);
  void run(const base::Context& ctx, bool atStartup) LOCKS_EXCLUDED(mu);
  RefreshOutcome refreshCredentialsIfDue(config::Config& binding, base::Secret& token,
                                         base::Secret& key, const config::Config& previous);
  // Takes the guard back after a refresh that rotated nothing; false (and
  // the line logged) when that failed.
  bool disarmAfterRefused(const config::Config& previous, std::string_view failure);
  // The refresh check at the start of a task: at once when the token is due
  // and cannot connect any more; when it is due but still works, deferred
  // by a random part of `window`. False when the task must end.
  bool startRefreshCheck(const base::Context& ctx, std::chrono::nanoseconds window,
                         config::Config& binding, base::Secret& token, base::Secret& key,
                         config::Config& previous);
  // The wait before the next refresh check while connected.
  std::chrono::nanoseconds nextRefreshWait();
  // Before a connection retry: runs the start's deferred refresh check if it
  // falls due before `retry`; false when the task must end.
  bool deferredCheckBeforeRetry(const base::Context& ctx, std::chrono::nanoseconds retry,
                                config::Config& binding, base::Secret& token, base::Secret& key,
                                config::Config& previous);
  // One warning per failed connection attempt, a run of them rate-limited.
  void connectFailed(const base::Error& err, std::chrono::nanoseconds next);
  // The session's reports: the same limiter for losses, the conditions for
  // `status` and the service manager.
  void connected() LOCKS_EXCLUDED(condMu_);
  void connectionLost(const base::Error& err) LOCKS_EXCLUDED(condMu_);
  void sessionContested(bool contested) LOCKS_EXCLUDED(condMu_);
  void reportConnection() LOCKS_EXCLUDED(condMu_);

  agent& agent_;
  BindingSource* manager_ = nullptr;
  // Set by a refresh check the cloud paced: the wait it asked for. Touched
  // only by the transport task.
  std::optional<std::chrono::nanoseconds> pacedWait_;
  // A start's refresh check spread over its window: the token still works,
  // so the task connects at once and checks at this time. Transport task only.
  std::optional<std::chrono::steady_clock::time_point> deferredCheck_;
  // A broker out of reach for days fails an attempt every few minutes.
  base::LogLimiter connectFailures_{3, std::chrono::minutes(10)};

  // The session's conditions; reset by each task.
  base::Mutex condMu_;
  bool connected_ GUARDED_BY(condMu_) = false;
  std::optional<std::chrono::steady_clock::time_point> connectedAt_ GUARDED_BY(condMu_);
  bool subscriptionRefused_ GUARDED_BY(condMu_) = false;
  bool contested_ GUARDED_BY(condMu_) = false;

  // Never held while calling the manager or waiting for the task.
  base::Mutex mu;
  // A task runs (from its start until it has finished its body).
  bool active GUARDED_BY(mu) = false;
  // A Disconnect cancelled the running task, which has not ended yet.
  bool stopping GUARDED_BY(mu) = false;
  std::optional<base::CancelFunc> cancel GUARDED_BY(mu);
  // Fired by the task as its very last step.
  std::shared_ptr<base::Signal> done GUARDED_BY(mu);
  std::thread task_ GUARDED_BY(mu);
};

inline constexpr std::string_view kWarningSubscriptionRefused = "subscription_refused";
inline constexpr std::string_view kWarningSessionContested = "session_contested";

// {"state":{"reported":{"agent_platform":"linux","agent_version":"0.1.1",
// "last_seen":T,"online":false}}} for the Unix second T.
std::string lastWillDocument(int64_t unixSeconds);

}  // namespace quillmere::agent
