// The link service: wires the cloud clients, the binding store, the link
// manager and the transport controller together, and serves the control
// channel with this platform's request handler (host-key preflight and the
// restart-once namespace refresh).
#pragma once

#include <memory>
#include <string>

#include "agent/pipehandler.h"
#include "agent/runtime.h"
#include "agent/transport_controller.h"
#include "base/context.h"
#include "base/env.h"
#include "base/logger.h"
#include "config/store_linux.h"
#include "ipc/server_linux.h"
#include "linkmgr/linkmgr.h"

namespace quillmere::agent {

// The transport task's view of the manager.
class ManagerBindingSource : public BindingSource {
 public:
  explicit ManagerBindingSource(linkmgr::Manager& m) : m_(m) {}
  config::Config Config() override;
  base::Error ArmRefreshGuard(const config::Config& previous) override;
  base::Error DisarmRefreshGuard(const config::Config& previous) override;
  base::Error PersistRuntimeConfig(const config::Config& previous,
                                   const config::Config& updated) override;
  base::Error MarkInvalid(const config::Config& previous) override;

 private:
  linkmgr::Manager& m_;
};

// This platform's handler: pairing only once the host key is visible to the
// daemon, and the observer that ends the namespace refresh.
class linuxPipeHandler : public pipeHandler,
                         public ipc::ResponseWriteObserver,
                         public ipc::ResponseWriteFailureObserver {
 public:
  linuxPipeHandler(base::Env& env, linkmgr::Manager& manager,
                   std::function<void(bool, const std::string&)> publish, std::string hostKeyPath,
                   ipc::QuiesceControl quiesce, base::Signal quiesced);

  base::Error StartPairing(const base::Context& ctx, const ipc::StartPairingParams& params,
                           const ipc::EmitFunc& emit) override;
  base::Error Unlink(const base::Context& ctx) override;
  void IPCResponseWritten(const ipc::Response& r) override;
  void IPCResponseWriteFailed(const ipc::Response& r, const base::Error& err) override;

 private:
  // Whether a binding stored now under the host key this process sees
  // would open again after a restart.
  bool hostKeyUsable(const base::Context& ctx);
  // Asks the server to stop accepting and waits until it has.
  void triggerNamespaceRefresh();
  void namespaceRefreshResponseWritten();
  void observe(const ipc::Response& r);

  base::Env& env_;
  const std::string hostKeyPath;
  ipc::QuiesceControl quiesce;
  base::Signal quiesced;
};

// Forwards the control channel's lines to the daemon's journal logger.
class pipeLogger : public base::Logger {
 public:
  explicit pipeLogger(base::Logger& log) : log_(log) {}
  void Error(std::string_view m) override { log_.Error(m); }
  void Info(std::string_view m) override { log_.Info(m); }
  void Warning(std::string_view m) override { log_.Warning(m); }

 private:
  base::Logger& log_;
};

struct linuxLinkService {
  // The transport task reads the manager through bindingSource: stop it first.
  ~linuxLinkService() {
    if (transport) transport->Disconnect();
  }
  std::shared_ptr<linuxTransportController> transport;
  std::shared_ptr<linkmgr::Manager> manager;
  std::unique_ptr<BindingSource> bindingSource;
  std::unique_ptr<linuxPipeHandler> handler;
  ipc::QuiesceControl quiesceControl;
  base::Signal quiesced;  // raised when the daemon must restart once
};

// Builds the service over the agent's loaded binding and the store; `env`
// (the store's) must outlive it.
std::unique_ptr<linuxLinkService> newLinuxLinkService(base::Env& env, agent& a,
                                                      std::shared_ptr<config::LinuxStore> store);

// Retries a revocation still owed to the cloud: at once, then every 6 hours
// (spread, and sooner when the cloud named a time), until `ctx` ends.
void retryPendingRevokeLoop(const base::Context& ctx, linkmgr::Manager& manager);

}  // namespace quillmere::agent
