// Tests on a binding shared by the link manager's operations.
#pragma once

#include "config/model.h"

namespace quillmere::linkmgr {

// Two configs are the same binding when their identity and every credential
// they hold are equal.
inline bool sameBinding(const config::Config& a, const config::Config& b) {
  return a.EndpointID == b.EndpointID && a.ThingName == b.ThingName && a.IotToken == b.IotToken &&
         a.IotTokenEnc == b.IotTokenEnc && a.CommandSigningKey == b.CommandSigningKey &&
         a.CommandSigningKeyEnc == b.CommandSigningKeyEnc && a.UninstallToken == b.UninstallToken;
}

}  // namespace quillmere::linkmgr
