// Exchange of an approved pairing's bootstrap token for the binding.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cloud/agent_api.h"
#include "cloud/http_client.h"

namespace quillmere::pairing {

// Joined to failures that certainly sent nothing: the cloud created nothing.
extern const base::Error ErrBootstrapRequestNotSent;  // "pairing: bootstrap request not sent"

// Only status 200 with every member present succeeds. Failures before
// sending are joined with ErrBootstrapRequestNotSent; a pairing Error
// carries a refusal's status; other failures may have created a binding.
base::Result<cloud::BootstrapResult> Bootstrap(const base::Context& ctx,
                                               const cloud::HttpClient& client,
                                               std::string_view apiBase,
                                               std::string_view bootstrapToken);

}  // namespace quillmere::pairing
