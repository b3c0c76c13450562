// The binding in memory (Config), a revocation still owed to the cloud
// (RevokeRequest), the store's sentinel errors and the rules that make a
// stored binding acceptable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "base/time.h"

namespace quillmere::config {

// Sentinels, compared by identity through any wrapping or joining.
extern const base::Error ErrPromotionRecoveryPending;        // a binding_replace journal blocks
extern const base::Error ErrPromotionOutcomeUnknown;         // rollback could not be recorded
extern const base::Error ErrRefreshRecoveryPending;          // a refresh guard blocks
extern const base::Error ErrUnlinkOutcomePending;            // an unlink intent is in doubt
extern const base::Error ErrConfirmedUnlinkRecoveryPending;  // a confirmed unlink to clear
extern const base::Error ErrRelinkRecoveryPending;           // a supersession to finish
extern const base::Error ErrCredentialInvalid;               // stored binding unusable
extern const base::Error ErrGenerationMismatch;              // files/journal do not belong together

// `err` joined with `sentinel`, unless `err` already is that sentinel.
inline base::Error joinSentinel(const base::Error& err, const base::Error& sentinel) {
  return err.SameAs(sentinel) ? err : base::Join({err, sentinel});
}

struct RevokeRequest {
  std::string EndpointID;
  std::string ThingName;
  base::Secret UninstallToken;
  std::string Reason;
  std::string ExpectedBindingGeneration;

  RevokeRequest() = default;
  RevokeRequest(std::string endpointID, std::string thingName, base::Secret uninstallToken,
                std::string reason, std::string expectedBindingGeneration);
  // A copy clones the token.
  RevokeRequest(const RevokeRequest& other);
  RevokeRequest& operator=(const RevokeRequest& other);
  RevokeRequest(RevokeRequest&&) = default;
  RevokeRequest& operator=(RevokeRequest&&) = default;

  bool operator==(const RevokeRequest&) const = default;
};

struct Config {
  std::string ApiBase;
  std::string IotEndpoint;
  std::string ThingName;
  base::Secret IotToken;
  base::Secret CommandSigningKey;
  int64_t IotTokenExpiresAt = 0;  // Unix seconds; 0 = unknown
  std::string EndpointID;
  base::Secret UninstallToken;
  bool DiagnosticsUploadEnabled = false;
  std::string DiagnosticsConsentSource;  // "" or "app_settings"
  std::string DiagnosticsConsentAt;      // RFC 3339
  std::string DiagnosticsLastUploadAt;   // in memory only
  std::optional<RevokeRequest> PendingRevoke;
  bool RefreshGuardArmed = false;
  bool UnlinkIntentArmed = false;
  bool UnlinkConfirmed = false;
  bool BindingInvalid = false;

  // A binding is a value: a copy clones its secrets, each copy wiping its
  // own when it goes.
  Config() = default;
  Config(const Config& other);
  Config& operator=(const Config& other);
  Config(Config&&) = default;
  Config& operator=(Config&&) = default;

  // Endpoint and thing name set, and a token and a signing key present.
  bool HasCredentials() const;

  bool operator==(const Config&) const = default;
};

// What PrepareRelink found: whether the relink will supersede an armed
// refresh guard (the link manager then treats its binding as guarded and
// invalid), and its error. The flag is meaningful even with an error.
struct PrepareRelinkResult {
  bool supersedesRefreshGuard = false;
  base::Error err;
};

// Sets cfg->PendingRevoke to a new request with these values. "config: cfg
// nil" without a config; "config: revogacao pendente incompleta" when a value
// other than the generation is empty.
base::Error SetPendingRevoke(Config* cfg, std::string endpointID, std::string thingName,
                             base::Secret uninstallToken, std::string reason,
                             std::string expectedGeneration);

// Records the consent; the time is `now` in UTC with whole seconds.
void ApplyDiagnosticsConsent(Config& cfg, bool enabled, std::string source, base::WallTime now);

// Rules shared by loading and every transaction.
bool validHTTPSBase(std::string_view text);
bool validDNSHostname(std::string_view text);
base::Error validateDiagnostics(bool enabled, std::string_view source, std::string_view time);
base::Error validatePendingRevoke(const RevokeRequest* request, std::string_view generation);

}  // namespace quillmere::config
