/*
 * Runs the pairing, bootstrap and revocation steps against the cloud agent API, handing each call
 * to the pairing or cloud client and reshaping its failures. Every adapter picks its HTTP client
 * through clientOf, so a null Client means the default client. Failures pass through
 * mapPairingClientError to become wire-coded errors. Bootstrap and revoke failures are also joined
 * with a sentinel that tells whether the cloud certainly saw nothing or the outcome is unknown.
 */
#include "linkmgr/adapters.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "cloud/agent_api.h"
#include "linkmgr/errors.h"
#include "pairing/bootstrap.h"
#include "pairing/pairing.h"

namespace quillmere::linkmgr {

namespace {

// Hands back the shared client's object when the pointer is set, else cloud::DefaultClient(); the
// caller's pointer keeps the object alive for the call.
const cloud::HttpClient& clientOf(const std::shared_ptr<const cloud::HttpClient>& c) {
  return c ? *c : cloud::DefaultClient();
}

}  // namespace

base::Error mapPairingClientError(const base::Error& err) {
  if (err.ok()) return {};
  // Cancellation is tested first, so a cancelled request that also counts as a network error
  // reports "cancelled".
  if (base::Is(err, base::ErrCanceled)) return CodedError(base::WireCode::kCancelled);
  if (auto refusal = pairing::AsError(err)) {
    std::string code(base::TrimSpace(refusal->Code));
    // A refusal whose code is blank after trimming falls through to the network test and then to
    // the unchanged error, rather than giving an empty code.
    if (!code.empty()) return CodedError(std::move(code));
  }
  if (cloud::IsNetworkError(err)) return CodedError(base::WireCode::kNetworkError);
  return err;
}

bool RequestNeverLeftHost(const base::Error& err) { return cloud::RequestNeverLeftHost(err); }

base::Result<DeviceCode> HTTPPairer::RequestDeviceCode(const base::Context& ctx,
                                                       const DeviceMeta& meta) {
  auto r = pairing::RequestDeviceCode(ctx, clientOf(Client), APIBase, meta.Platform, meta.Version,
                                      meta.DeviceLabel, meta.Locale, meta.NetworkInterfaces);
  if (!r.ok()) return mapPairingClientError(r.error());
  // Fields follow DeviceCode's declared order: the two codes, the two URIs, then expires_in and
  // interval in seconds.
  return DeviceCode{r->device_code, r->user_code, r->verification_uri, r->verification_uri_complete,
                    r->expires_in,  r->interval};
}

base::Result<base::Secret> HTTPPairer::PollForApproval(const base::Context& ctx,
                                                       const std::string& deviceCode,
                                                       std::chrono::seconds interval) {
  // Bounded while still in seconds: the cloud's interval has no upper limit
  // and a nanosecond count of it could overflow.
  interval = std::clamp(interval, std::chrono::seconds(0), pairing::kMaxPollInterval);
  auto r = pairing::PollForApproval(ctx, clientOf(Client), APIBase, deviceCode, interval, Sleep);
  if (!r.ok()) {
    // The caller bounds polling by the device code's lifetime: once it is
    // over, the code has expired just as if the cloud had said so.
    if (base::Is(r.error(), base::ErrDeadlineExceeded) && !base::Is(r.error(), base::ErrCanceled)) {
      return CodedError(base::WireCode::kExpiredToken);
    }
    return mapPairingClientError(r.error());
  }
  const std::string& status = r->Status;
  // The token is moved out of the result. The four listed statuses pass through as their own
  // codes, and any other status string becomes "pairing_failed".
  if (status == "approved") return std::move(r->BootstrapToken);
  if (status == "access_denied" || status == "expired_token" || status == "invalid_grant" ||
      status == "temporarily_unavailable") {
    return CodedError(status);
  }
  return CodedError(base::WireCode::kPairingFailed);
}

base::Result<cloud::BootstrapResult> HTTPBootstrapper::Bootstrap(
    const base::Context& ctx, const base::Secret& bootstrapToken) {
  auto r = pairing::Bootstrap(ctx, clientOf(Client), APIBase, bootstrapToken.view());
  if (r.ok()) return r;
  const base::Error& err = r.error();
  auto refusal = pairing::AsError(err);
  // Example: a refusal with StatusCode 409 counts as not confirmed, while 503, or a failure after
  // the request was sent, counts as outcome unknown.
  bool notConfirmed = base::Is(err, pairing::ErrBootstrapRequestNotSent) ||
                      cloud::RequestNeverLeftHost(err) ||
                      (refusal && refusal->StatusCode >= 400 && refusal->StatusCode <= 499);
  // Joining keeps both the wire code, for errorCode, and the sentinel, for base::Is checks by the
  // caller.
  return base::Join({mapPairingClientError(err),
                     notConfirmed ? ErrBootstrapNotConfirmed : ErrBootstrapOutcomeUnknown});
}

base::Error HTTPRevoker::Revoke(const base::Context& ctx, const config::RevokeRequest& request) {
  // With an empty reason the request is sent as "uninstall", so the 401 rule below applies only to
  // an explicit "relink".
  std::string reason = request.Reason.empty() ? "uninstall" : request.Reason;
  cloud::HttpRequest req = cloud::RevokeRequest(APIBase, request.EndpointID, reason,
                                                request.ThingName, request.UninstallToken.view());
  // Checked after the request is built and before Do, so a context that has already ended reports
  // ErrRevokeNotSent with the context's error instead of a network failure.
  if (ctx.Done()) return base::Join({ctx.Err(), ErrRevokeNotSent});
  auto resp = clientOf(Client).Do(ctx, req);
  if (!resp.ok()) {
    const base::Error& cause = resp.error();
    return base::Join(
        {CodedError(base::WireCode::kNetworkError),
         cloud::RequestNeverLeftHost(cause) ? ErrRevokeNotSent : ErrRevokeOutcomeUnknown, cause});
  }
  if (resp->status >= 200 && resp->status <= 299) return {};
  // A 401 to an "uninstall" revocation is not treated as already revoked; it falls to the generic
  // status code below.
  if (resp->status == 401 && reason == "relink") return ErrCredentialAlreadyRevoked;
  // A cloud that names when to come back gets its way with the next retry.
  std::optional<std::chrono::seconds> after =
      cloud::RetryAfter(*resp, std::chrono::system_clock::now());
  // Example: status 503 gives "cloud_revoke_http_503"; a Retry-After error is joined only when the
  // response names a wait, otherwise an empty error takes its place.
  return base::Join({CodedError(fmt::format("cloud_revoke_http_{}", resp->status)),
                     ErrRevokeOutcomeUnknown,
                     after ? cloud::RetryAfterError(req, *after) : base::Error()});
}

}  // namespace quillmere::linkmgr
