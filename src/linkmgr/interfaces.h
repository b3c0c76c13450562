// What the link manager is built from: the cloud clients, the binding store
// and the cloud session. Each is an interface so that the daemon plugs in
// the real ones (adapters.h, linux_store_adapter.h, the transport
// controller) and tests plug in recording ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/secret.h"
#include "cloud/agent_api.h"
#include "config/model.h"
#include "pairing/bootstrap.h"
#include "pairing/pairing.h"

namespace quillmere::linkmgr {

// The device description sent with a device-code request.
struct DeviceMeta {
  std::string Platform;
  std::string Version;
  std::string DeviceLabel;
  std::string Locale;
  std::vector<cloud::NetworkInterface> NetworkInterfaces;
};

// A validated device code.
struct DeviceCode {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;  // preferred for display when set
  int64_t ExpiresIn = 0;                // seconds
  int64_t Interval = 0;                 // seconds
};

class Pairer {
 public:
  virtual ~Pairer() = default;
  // Polls until the user decides or `ctx` ends. Returns the bootstrap token
  // or an error carrying a wire code for every refusal.
  virtual base::Result<base::Secret> PollForApproval(const base::Context& ctx,
                                                     const std::string& deviceCode,
                                                     std::chrono::seconds interval) = 0;
  virtual base::Result<linkmgr::DeviceCode> RequestDeviceCode(const base::Context& ctx,
                                                              const DeviceMeta& meta) = 0;
};

class Bootstrapper {
 public:
  virtual ~Bootstrapper() = default;
  // The new binding, or an error joined with ErrBootstrapNotConfirmed (the
  // cloud certainly created nothing) or ErrBootstrapOutcomeUnknown.
  virtual base::Result<cloud::BootstrapResult> Bootstrap(const base::Context& ctx,
                                                         const base::Secret& bootstrapToken) = 0;
};

class Revoker {
 public:
  virtual ~Revoker() = default;
  // Revokes the binding the request names. Failures are joined with
  // ErrRevokeNotSent or ErrRevokeOutcomeUnknown, or are
  // ErrCredentialAlreadyRevoked.
  virtual base::Error Revoke(const base::Context& ctx, const config::RevokeRequest& request) = 0;
};

// The cloud session. Connect starts it from the manager's current binding
// and returns at once; Disconnect stops it and returns once it has ended.
// Both may call back into the manager from the session's own task.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void Connect() = 0;
  virtual void Disconnect() = 0;
};

// The binding store, whole: the manager needs every call, and a test store
// implements them all (as a rule, by passing them to the real one). Every
// call comes from the manager with its lock held. The calls that take a
// Config may update it as written (a pending revocation gets the new
// credential generation).
class Store {
 public:
  virtual ~Store() = default;
  // Succeeds only when no interrupted transaction is left pending.
  virtual base::Error PrepareMutation() = 0;
  // Writes `cfg` as the staged candidate; the current binding is untouched.
  virtual base::Error SaveStaging(config::Config& cfg) = 0;
  // Makes the staged candidate current in one journaled transaction.
  virtual base::Error Promote() = 0;
  // SaveStaging then Promote.
  virtual base::Error Save(config::Config& cfg) = 0;
  // Removes the staged candidate.
  virtual base::Error DiscardStaging() = 0;
  // Rewrites only the diagnostics consent.
  virtual base::Error SaveMetadata(const config::Config& cfg) = 0;

  // Unlink intent and clearing.
  virtual base::Error ArmUnlinkIntent(config::Config& intent) = 0;
  virtual base::Error DisarmUnlinkIntent(config::Config& prior) = 0;
  virtual base::Error Clear() = 0;

  // The journaled refresh guard around a credential refresh.
  virtual base::Error ArmRefreshGuard() = 0;
  virtual base::Error DisarmRefreshGuard() = 0;
  virtual base::Error SaveRefreshed(config::Config& cfg) = 0;

  // Replacement of a live binding that can supersede a pending guard.
  // PrepareRelink checks that a relink of `current` may start; its flag
  // (whether the relink will supersede an armed refresh guard) holds even
  // beside an error.
  virtual config::PrepareRelinkResult PrepareRelink(const config::Config& current) = 0;
  virtual base::Error SaveRelinkStaging(const config::Config& current, config::Config& next) = 0;
  virtual base::Error DiscardRelinkStaging(const config::Config& current) = 0;
  virtual base::Error PromoteRelink(const config::Config& current) = 0;
};

}  // namespace quillmere::linkmgr
