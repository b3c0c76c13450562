// The daemon's MQTT session owner. At most one transport task runs: it takes
// the binding from the link manager, checks the credentials, connects with
// command intake as the message handler, installs the event publisher and the
// heartbeat, and retries a failed connection every 30 seconds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/runtime.h"
#include "base/context.h"
#include "config/model.h"
#include "linkmgr/interfaces.h"
#include "pairing/http_client.h"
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

enum class refreshOutcome { refreshKeep, refreshReconnect, refreshStop };

class linuxTransportController : public linkmgr::Transport {
 public:
  explicit linuxTransportController(agent& a) : agent_(a) {}
  ~linuxTransportController() override;
  linuxTransportController(const linuxTransportController&) = delete;
  linuxTransportController& operator=(const linuxTransportController&) = delete;

  void setManager(BindingSource* m) { manager_ = m; }

  // Starts the transport task unless one is running; returns at once.
  void Connect() override;
  // Stops the running task and waits until it has ended. Never call it from
  // the transport task, nor while holding a lock that task may take.
  void Disconnect() override;

  // The manager's link state, for the condition reported to the service
  // manager when a task ends; empty reports nothing.
  std::function<std::string()> linkState;

  // Timing and connection seams; tests shorten or replace them.
  std::chrono::nanoseconds retryDelay = std::chrono::seconds(30);
  std::chrono::nanoseconds refreshPeriod = std::chrono::hours(12);
  std::function<base::Result<std::shared_ptr<transport::Client>>(transport::Options,
                                                                 const base::Context&)>
      newClient = [](transport::Options o, const base::Context& ctx) {
        return transport::New(std::move(o), ctx);
      };
  // The token-refresh request's client; null means refreshClient().
  std::shared_ptr<const pairing::HttpClient> refreshHttp;

 private:
  void run(const base::Context& ctx);
  refreshOutcome refreshCredentialsIfDue(config::Config& binding, std::string& token,
                                         std::string& key, const config::Config& previous);

  agent& agent_;
  BindingSource* manager_ = nullptr;

  std::mutex mu;
  bool active = false;
  std::optional<base::CancelFunc> cancel;
  std::shared_ptr<base::Signal> done;
  std::thread task_;
};

// {"state":{"reported":{"agent_platform":"linux","agent_version":"0.1.1",
// "last_seen":T,"online":false}}} for the Unix second T.
std::string lastWillDocument(int64_t unixSeconds);

}  // namespace quillmere::agent
