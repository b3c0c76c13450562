/*
 * Builds and serves the Linux link service. newLinuxLinkService gives the pairer, bootstrapper and
 * revoker one shared HTTP client and API base, hands them, the store adapter and the transport
 * controller to the link manager, then connects the transport to the manager through
 * ManagerBindingSource and the control channel through linuxPipeHandler. The handler allows
 * pairing only after a host-key round trip; on the first failure it quiesces the IPC server, and
 * once the response carrying kHostCredentialNamespaceRefresh is written, or fails to write, it
 * fires quiesced so the daemon restarts once. retryPendingRevokeLoop runs against the same
 * manager.
 */
#include "agent/service_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "agent/entry.h"
#include "agent/netreport.h"
#include "agent/notify.h"
#include "agent/platform.h"
#include "agent/schedule.h"
#include "base/link_state.h"
#include "cloud/platform.h"
#include "linkmgr/adapters.h"
#include "linkmgr/linux_store_adapter.h"

namespace quillmere::agent {

namespace {

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and one byte is held back, so the name stays terminated even if
  // gethostname truncates it; a failure gives an empty label.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

// Each method forwards to the manager unchanged.
config::Config ManagerBindingSource::Config() { return m_.Config(); }
base::Error ManagerBindingSource::ArmRefreshGuard(const config::Config& previous) {
  return m_.ArmRefreshGuard(previous);
}
base::Error ManagerBindingSource::DisarmRefreshGuard(const config::Config& previous) {
  return m_.DisarmRefreshGuard(previous);
}
base::Error ManagerBindingSource::PersistRuntimeConfig(const config::Config& previous,
                                                       const config::Config& updated) {
  return m_.PersistRuntimeConfig(previous, updated);
}
base::Error ManagerBindingSource::MarkInvalid(const config::Config& previous) {
  return m_.MarkInvalid(previous);
}

linuxPipeHandler::linuxPipeHandler(base::Env& env, linkmgr::Manager& manager,
                                   std::function<void(bool, const std::string&)> publish,
                                   std::string hostKeyPath, ipc::QuiesceControl quiesce,
                                   base::Signal quiesced)
    : pipeHandler(manager, std::move(publish)),
      env_(env),
      hostKeyPath(std::move(hostKeyPath)),
      quiesce(std::move(quiesce)),
      quiesced(std::move(quiesced)) {}

base::Error linuxPipeHandler::StartPairing(const base::Context& ctx,
                                           const ipc::StartPairingParams& params,
                                           const ipc::EmitFunc& emit) {
  // A request without the preflight flag is refused before the host key is touched.
  if (!params.host_key_preflight_complete) return ipc::CodedError(base::WireCode::kBadRequest);
  if (!hostKeyUsable(ctx)) {
    // Only the first attempt (0) triggers the restart and asks the client to retry; a later
    // attempt that still fails is reported as a setup failure, so the client does not loop.
    if (params.namespace_refresh_attempt < 1) {
      triggerNamespaceRefresh();
      return ipc::CodedError(base::WireCode::kHostCredentialNamespaceRefresh);
    }
    return ipc::CodedError(base::WireCode::kHostCredentialSetupFailed);
  }
  return pipeHandler::StartPairing(ctx, params, emit);
}

base::Error linuxPipeHandler::Unlink(const base::Context& ctx) {
  // The base unlink runs first; the status then follows the state the manager reached, even when
  // err is set.
  base::Error err = pipeHandler::Unlink(ctx);
  // The transport task reports its end while the binding is still being
  // cleared; the service manager's status must show where the unlink
  // left the agent.
  switch (manager.State()) {
    case base::LinkState::kUnlinked:
      NotifyStatus(kStatusDormant);
      break;
    case base::LinkState::kInvalid:
      NotifyStatus(kStatusInvalid);
      break;
    case base::LinkState::kPairing:
    case base::LinkState::kLinked:
      break;
  }
  return err;
}

bool linuxPipeHandler::hostKeyUsable(const base::Context& ctx) {
  struct stat st;
  if (::stat(hostKeyPath.c_str(), &st) != 0) return false;
  // The sandbox binds the key file as it was when the daemon started;
  // "systemd-creds setup" replacing it since (a key made under another
  // machine id, or an administrator's new key) leaves this view on the old,
  // now unlinked file. A binding stored under that key would not open
  // after the next start.
  if (st.st_nlink == 0) return false;
  // Whatever else keeps the key from working shows before the cloud
  // creates a binding that could not be stored.
  static constexpr std::string_view kProbe = "host key probe";
  // The probe must encrypt and decrypt back to the same bytes; any error or mismatch counts as
  // unusable.
  auto sealed = env_.Encrypt(ctx, base::Secret(kProbe));
  if (!sealed.ok()) return false;
  auto opened = env_.Decrypt(ctx, *sealed);
  return opened.ok() && *opened == kProbe;
}

void linuxPipeHandler::triggerNamespaceRefresh() {
  quiesce.request->Fire();  // a second call finds it raised already
  // Blocks until the server has stopped accepting, so no new request arrives before the restart.
  quiesce.listener_closed->context().Wait();
}

void linuxPipeHandler::namespaceRefreshResponseWritten() { quiesced.Fire(); }

// Only the namespace-refresh error fires quiesced; a failed write counts too, so a client that
// hung up does not hold off the restart.
void linuxPipeHandler::observe(const ipc::Response& r) {
  if (r.error &&
      base::ParseWireCode(r.error->code) == base::WireCode::kHostCredentialNamespaceRefresh) {
    namespaceRefreshResponseWritten();
  }
}

void linuxPipeHandler::IPCResponseWritten(const ipc::Response& r) { observe(r); }
void linuxPipeHandler::IPCResponseWriteFailed(const ipc::Response& r, const base::Error&) {
  observe(r);
}

std::unique_ptr<linuxLinkService> newLinuxLinkService(base::Env& env, agent& a,
                                                      std::shared_ptr<config::LinuxStore> store) {
  auto svc = std::make_unique<linuxLinkService>();
  svc->quiesceControl.request.emplace();
  svc->quiesceControl.listener_closed.emplace();

  std::optional<config::Config> loaded = a.bindingSnapshot().cfg;
  // The loaded binding's ApiBase wins; the platform default is used only with no binding or an
  // empty base.
  std::string apiBase = loaded && !loaded->ApiBase.empty()
                            ? loaded->ApiBase
                            : cloud::CurrentPlatform().default_api_base;
  auto client = std::make_shared<const cloud::HttpClient>();
  auto pairer = std::make_shared<linkmgr::HTTPPairer>();
  pairer->Client = client;
  pairer->APIBase = apiBase;
  auto bootstrapper = std::make_shared<linkmgr::HTTPBootstrapper>();
  bootstrapper->Client = client;
  bootstrapper->APIBase = apiBase;
  auto revoker = std::make_shared<linkmgr::HTTPRevoker>();
  revoker->Client = client;
  revoker->APIBase = apiBase;

  svc->transport = std::make_shared<linuxTransportController>(a);
  const std::string label = HostName();
  linkmgr::ManagerOptions opts;
  opts.Config = loaded;
  opts.APIBase = apiBase;
  opts.AgentVersion = kVersion;
  // The label is captured once at build time; network interfaces are collected anew on each call.
  opts.Meta = [label] {
    return linkmgr::DeviceMeta{kPlatform, kVersion, label, "pt-BR",
                               collectNetworkInterfaces(nullptr)};
  };
  opts.Pairer = pairer;
  opts.Bootstrapper = bootstrapper;
  opts.Revoker = revoker;
  opts.Store = std::make_shared<linkmgr::LinuxStoreAdapter>(std::move(store));
  opts.Transport = svc->transport;
  opts.Log = &a.log;
  svc->manager = linkmgr::NewManager(std::move(opts));
  svc->bindingSource = std::make_unique<ManagerBindingSource>(*svc->manager);
  // bindingSource is owned by svc, whose destructor disconnects the transport first.
  svc->transport->setManager(svc->bindingSource.get());
  svc->transport->linkState = [m = svc->manager.get()] { return m->State(); };
  svc->handler = std::make_unique<linuxPipeHandler>(
      env, *svc->manager,
      [&a](bool enabled, const std::string& source) {
        a.publishDiagnosticsConsentEvent(enabled, source);
      },
      CurrentPlatform().hostKeyPath, svc->quiesceControl, svc->quiesced);
  svc->handler->log = &a.log;
  svc->handler->connectionWarning = [t = svc->transport.get()] { return t->connectionWarning(); };
  svc->handler->wakes = &a;
  return svc;
}

// The first attempt comes at once; each is limited to 30 s, and the loop ends when Sleep fails
// because ctx has ended.
void retryPendingRevokeLoop(const base::Context& ctx, linkmgr::Manager& manager) {
  std::chrono::nanoseconds wait;
  do {
    auto [attempt, release] = base::WithTimeout(ctx, std::chrono::seconds(30));
    // A failure leaves the request pending; the next round tries again.
    base::Error err = manager.RetryPendingRevoke(attempt);
    // The attempt's timeout is released before sleeping, not held across the wait.
    release();
    wait = revokeRetryDelay(err, base::ProcessRand());
  } while (ctx.Sleep(wait).ok());
}

}  // namespace quillmere::agent
