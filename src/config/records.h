// The two files of a stored binding: state.json (clear) and the credential
// envelope (encrypted as credentials.cred), with their exact encodings and
// their validation rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/link_state.h"
#include "config/model.h"

namespace quillmere::config {

struct linuxDiagnostics {
  bool Enabled = false;
  std::string Source;
  std::string UpdatedAt;
};

struct linuxStateFile {
  std::string SchemaVersion;
  std::string CredentialGeneration;
  // kLinked, kInvalid or kUnlinked in a valid file (validateState refuses
  // the others); nullopt when the file's "binding_state" names no state, its
  // text then kept in UnknownBindingState to be quoted in the error and
  // written back as it was read.
  std::optional<base::LinkState> BindingState;
  std::string UnknownBindingState;
  std::string ApiBase;
  std::string EndpointID;
  std::string ThingName;
  std::string IotEndpoint;
  std::string FriendlyName;  // kept as read, never set here
  linuxDiagnostics Diagnostics;
  bool RevocationPending = false;
  bool RefreshGuardArmed = false;
  std::string UpdatedAt;

  // "binding_state" as the file spells it.
  std::string bindingStateText() const;
};

struct linuxCredentialEnvelope {
  std::string SchemaVersion;
  std::string CredentialGeneration;
  base::Secret IotToken;
  base::Secret CommandSigningKey;
  base::Secret UninstallToken;
  int64_t IotTokenExpiresAt = 0;
  std::optional<RevokeRequest> PendingRevoke;
};

// Two-space indented JSON, keys in file order.
std::string encodeStateFile(const linuxStateFile& state);
// Strict: unknown members, wrong types and trailing data are refused.
base::Error decodeStateFile(std::string_view bytes, linuxStateFile& out);

// Compact JSON: the plaintext that is encrypted.
base::Secret encodeEnvelope(const linuxCredentialEnvelope& env);
base::Error decodeEnvelope(std::string_view bytes, linuxCredentialEnvelope& out);

base::Error validateState(const linuxStateFile& state);
base::Error validateEnvelope(const linuxCredentialEnvelope& env, const linuxStateFile& state);

}  // namespace quillmere::config
