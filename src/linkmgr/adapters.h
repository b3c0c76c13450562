// The cloud agent API behind the manager's Pairer, Bootstrapper and Revoker.
// They turn the pairing client's errors into wire codes (CodedError) and sort
// failures into those that certainly changed nothing in the cloud and those
// whose outcome is unknown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "cloud/http_client.h"
#include "linkmgr/interfaces.h"

namespace quillmere::linkmgr {

// The pairing client's failure as a wire code: cancellation "cancelled", a
// cloud refusal with a code that code (trimmed), a transport failure
// "network_error"; anything else unchanged.
base::Error mapPairingClientError(const base::Error& err);

// Whether a failed request certainly never reached the server.
bool RequestNeverLeftHost(const base::Error& err);

class HTTPPairer : public Pairer {
 public:
  // Null: the platform's default client.
  std::shared_ptr<const cloud::HttpClient> Client;
  std::string APIBase;
  // Replaces the wait between polls; tests only, null in the daemon.
  std::function<void(std::chrono::nanoseconds)> Sleep;

  base::Result<linkmgr::DeviceCode> RequestDeviceCode(const base::Context& ctx,
                                                      const DeviceMeta& meta) override;
  // A refusal of the user or the cloud is a CodedError: "access_denied",
  // "expired_token", "invalid_grant", "temporarily_unavailable", or
  // "pairing_failed". The end of `ctx`'s deadline (the device code's
  // lifetime) is "expired_token" too.
  base::Result<base::Secret> PollForApproval(const base::Context& ctx,
                                             const std::string& deviceCode,
                                             std::chrono::seconds interval) override;
};

class HTTPBootstrapper : public Bootstrapper {
 public:
  std::shared_ptr<const cloud::HttpClient> Client;
  std::string APIBase;

  // A failure is joined with ErrBootstrapNotConfirmed when nothing was sent,
  // the request never left the host, or the cloud refused it with a 4xx
  // status; with ErrBootstrapOutcomeUnknown otherwise.
  base::Result<cloud::BootstrapResult> Bootstrap(const base::Context& ctx,
                                                 const base::Secret& bootstrapToken) override;
};

class HTTPRevoker : public Revoker {
 public:
  std::shared_ptr<const cloud::HttpClient> Client;
  std::string APIBase;

  // POST {APIBase}/agent/uninstall. 2xx: revoked. 401 to a "relink"
  // revocation: ErrCredentialAlreadyRevoked. Another status: CodedError
  // "cloud_revoke_http_<status>" with ErrRevokeOutcomeUnknown. A transport
  // failure: "network_error" with ErrRevokeNotSent or ErrRevokeOutcomeUnknown.
  base::Error Revoke(const base::Context& ctx, const config::RevokeRequest& request) override;
};

}  // namespace quillmere::linkmgr
