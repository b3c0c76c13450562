// Tests on a binding shared by the link manager's operations.
#pragma once

#include "config/model.h"

namespace quillmere::linkmgr {

// Two configs are the same binding when their identity and every credential
// they hold are equal.
inline bool sameBinding(const config::Config& a, const config::Config& b) {
  return a.EndpointID == b.EndpointID && a.ThingName == b.ThingName && a.IotToken == b.IotToken &&
         a.CommandSigningKey == b.CommandSigningKey && a.UninstallToken == b.UninstallToken;
}

// Two requests are the same revocation whatever generation each was stamped
// with: every save of the binding that owes it stamps a new one.
inline bool sameRevocation(const config::RevokeRequest& a, const config::RevokeRequest& b) {
  return a.EndpointID == b.EndpointID && a.ThingName == b.ThingName &&
         a.UninstallToken == b.UninstallToken && a.Reason == b.Reason;
}

}  // namespace quillmere::linkmgr
