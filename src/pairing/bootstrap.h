// Exchange of an approved pairing's bootstrap token for the binding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cloud/http_client.h"

namespace quillmere::pairing {

// Joined to failures that certainly sent nothing: the cloud created nothing.
extern const base::Error ErrBootstrapRequestNotSent;  // "pairing: bootstrap request not sent"

// The new binding. Holds secrets (iot_token, command_signing_key,
// uninstall_token): Wipe() when done with it.
struct BootstrapResult {
  std::string iot_endpoint;
  std::string thing_name;
  std::string iot_token;
  std::string command_signing_key;
  int64_t iot_token_expires_at = 0;  // Unix seconds
  std::string uninstall_token;
  std::string endpoint_id;

  void Wipe();
};

// Only status 200 with every member present succeeds. Failures before
// sending are joined with ErrBootstrapRequestNotSent; a pairing Error
// carries a refusal's status; other failures may have created a binding.
base::Result<BootstrapResult> Bootstrap(const base::Context& ctx, const cloud::HttpClient& client,
                                        std::string_view apiBase, std::string_view bootstrapToken);

}  // namespace quillmere::pairing
