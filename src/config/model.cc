/*
 * Builds the in-memory binding and its pending revocation, and holds the checks a stored binding
 * must pass. Config and RevokeRequest copy by cloning their secrets, and copiesEveryMember stops
 * the build when a member is added or removed without the copies naming it. SetPendingRevoke and
 * ApplyDiagnosticsConsent change a Config in place. The validators check text only and touch no
 * file: an https base URL, a DNS host name, the diagnostics consent triple, and a pending
 * revocation tied to one credential generation.
 */
#include "config/model.h"

#include "base/text.h"

namespace quillmere::config {

// Each sentinel is built once here so callers can recognise it by identity, not by its text.
const base::Error ErrPromotionRecoveryPending =
    base::Error::New("config: recuperacao de promocao pendente");
const base::Error ErrPromotionOutcomeUnknown =
    base::Error::New("config: resultado da promocao desconhecido");
const base::Error ErrRefreshRecoveryPending =
    base::Error::New("config: recuperacao de refresh pendente");
const base::Error ErrUnlinkOutcomePending =
    base::Error::New("config: resultado de unlink pendente");
const base::Error ErrConfirmedUnlinkRecoveryPending =
    base::Error::New("config: recuperacao de unlink confirmado pendente");
const base::Error ErrRelinkRecoveryPending =
    base::Error::New("config: recuperacao de relink pendente");
const base::Error ErrCredentialInvalid = base::Error::New("config: credential invalido");
const base::Error ErrGenerationMismatch =
    base::Error::New("config: state/credential generation mismatch");

// An expiry of zero still counts as having credentials; only the four strings and secrets are
// tested.
bool Config::HasCredentials() const {
  return !IotEndpoint.empty() && !ThingName.empty() && !IotToken.empty() &&
         !CommandSigningKey.empty();
}

RevokeRequest::RevokeRequest(std::string endpointID, std::string thingName,
                             base::Secret uninstallToken, std::string reason,
                             std::string expectedBindingGeneration)
    : EndpointID(std::move(endpointID)),
      ThingName(std::move(thingName)),
      UninstallToken(std::move(uninstallToken)),
      Reason(std::move(reason)),
      ExpectedBindingGeneration(std::move(expectedBindingGeneration)) {}

// Delegates to the value constructor so the token is cloned once, and the other fields are copied
// in the same order as that constructor's parameters.
RevokeRequest::RevokeRequest(const RevokeRequest& o)
    : RevokeRequest(o.EndpointID, o.ThingName, o.UninstallToken.Clone(), o.Reason,
                    o.ExpectedBindingGeneration) {}

RevokeRequest& RevokeRequest::operator=(const RevokeRequest& o) {
  // Copies into a temporary and then move-assigns it, so the clone happens before this object's
  // old secrets are replaced.
  if (this != &o) *this = RevokeRequest(o);
  return *this;
}

// Every member, in declaration order; the secrets are cloned.
Config::Config(const Config& o)
    : ApiBase(o.ApiBase),
      IotEndpoint(o.IotEndpoint),
      ThingName(o.ThingName),
      IotToken(o.IotToken.Clone()),
      CommandSigningKey(o.CommandSigningKey.Clone()),
      IotTokenExpiresAt(o.IotTokenExpiresAt),
      EndpointID(o.EndpointID),
      UninstallToken(o.UninstallToken.Clone()),
      DiagnosticsUploadEnabled(o.DiagnosticsUploadEnabled),
      DiagnosticsConsentSource(o.DiagnosticsConsentSource),
      DiagnosticsConsentAt(o.DiagnosticsConsentAt),
      DiagnosticsLastUploadAt(o.DiagnosticsLastUploadAt),
      PendingRevoke(o.PendingRevoke),
      RefreshGuardArmed(o.RefreshGuardArmed),
      UnlinkIntentArmed(o.UnlinkIntentArmed),
      UnlinkConfirmed(o.UnlinkConfirmed),
      BindingInvalid(o.BindingInvalid) {}

namespace {

// Stops compiling when Config or RevokeRequest gains or loses a member: the
// copies above must name it.
[[maybe_unused]] void copiesEveryMember(const Config& c, const RevokeRequest& r) {
  // A structured binding must name exactly as many members as the type has, so any added or
  // removed member breaks these two lines.
  [[maybe_unused]] const auto& [endpoint, thing, token, reason, generation] = r;
  [[maybe_unused]] const auto& [apiBase, iotEndpoint, thingName, iotToken, signingKey, expiresAt,
                                endpointID, uninstallToken, diagnosticsEnabled, consentSource,
                                consentAt, lastUploadAt, pendingRevoke, guardArmed, intentArmed,
                                unlinkConfirmed, bindingInvalid] = c;
}

}  // namespace

// Same copy-then-move pattern as RevokeRequest: the secrets are cloned into the temporary before
// the move replaces this object's members.
Config& Config::operator=(const Config& o) {
  if (this != &o) *this = Config(o);
  return *this;
}

base::Error SetPendingRevoke(Config* cfg, std::string endpointID, std::string thingName,
                             base::Secret uninstallToken, std::string reason,
                             std::string expectedGeneration) {
  if (cfg == nullptr) return base::Error::New("config: cfg nil");
  // The generation may be empty here, although validatePendingRevoke later requires it to equal
  // the envelope's generation and the reason to be "relink".
  if (endpointID.empty() || thingName.empty() || uninstallToken.empty() || reason.empty()) {
    return base::Error::New("config: revogacao pendente incompleta");
  }
  // Any earlier pending request is replaced, not merged.
  cfg->PendingRevoke =
      RevokeRequest{std::move(endpointID), std::move(thingName), std::move(uninstallToken),
                    std::move(reason), std::move(expectedGeneration)};
  return {};
}

void ApplyDiagnosticsConsent(Config& cfg, bool enabled, std::string source, base::WallTime now) {
  cfg.DiagnosticsUploadEnabled = enabled;
  cfg.DiagnosticsConsentSource = std::move(source);
  cfg.DiagnosticsConsentAt = base::FormatRFC3339(now);
}

bool validHTTPSBase(std::string_view text) {
  // An absolute URL with an authority: scheme "://" authority [path].
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = text.substr(0, colon);
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isAlpha(scheme[0])) return false;
  for (char c : scheme) {
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  if (base::AsciiLower(scheme) != "https") return false;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    // This scans the whole text, so a space or control byte anywhere, including the path, rejects
    // it.
    if (u <= 0x20 || u == 0x7f) return false;  // control characters and spaces
    if (c == '?' || c == '#') return false;    // no query, no fragment
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) return false;  // user information
  std::string_view host = authority;
  // A bracketed host only needs a closing bracket with at least one character inside, optionally
  // followed by ":" and digits; the text inside the brackets is not checked further.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    if (!after.empty()) {
      for (char c : after.substr(1)) {
        if (c < '0' || c > '9') return false;
      }
    }
    return close > 1;
  }
  size_t portColon = host.rfind(':');
  if (portColon != std::string_view::npos) {
    for (char c : host.substr(portColon + 1)) {
      if (c < '0' || c > '9') return false;
    }
    host = host.substr(0, portColon);
  }
  return !host.empty();
}

bool validDNSHostname(std::string_view text) {
  // A trailing dot is refused, so the fully qualified form "a.b." fails, as does any name longer
  // than 253 characters.
  if (text.empty() || text.size() > 253 || text.back() == '.') return false;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view label =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label rejects a leading dot or two dots in a row, such as "a..b". Labels must be 1
    // to 63 characters and may not start or end with a hyphen.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

base::Error validateDiagnostics(bool enabled, std::string_view source, std::string_view time) {
  // With no source, only the untouched default passes: disabled and no time. Enabled, or a time
  // without a source, is an error.
  if (source.empty()) {
    if (time.empty() && !enabled) return {};
    return base::Error::New("config: diagnostics sem origem explicita");
  }
  if (source == "app_settings") {
    // The consent time must parse as RFC 3339 whether upload is enabled or disabled.
    if (!base::ParseRFC3339(time).ok()) {
      return base::Error::New("config: diagnostics.updated_at invalido");
    }
    return {};
  }
  return base::Error::New("config: diagnostics.source invalido");
}

base::Error validatePendingRevoke(const RevokeRequest* request, std::string_view generation) {
  // Only a relink revocation is accepted here, and a null request counts as invalid rather than
  // absent.
  if (request == nullptr || request->EndpointID.empty() || request->ThingName.empty() ||
      request->UninstallToken.empty() || request->Reason != "relink") {
    return base::Error::New("config: pending_revoke invalido");
  }
  // Plain string equality, so the request passes only when it was recorded against the same
  // generation that is checked here.
  if (request->ExpectedBindingGeneration != generation) {
    return base::Error::New("config: pending_revoke pertence a outra geracao");
  }
  return {};
}

}  // namespace quillmere::config
