// The decrypted credential envelope: the strict decoder, the rules against
// a fixed linked state.json (with and without a pending revocation), and a
// stable encoding of what was accepted.
#include <string_view>

#include "check.h"
#include "config/records.h"

using namespace quillmere;

namespace {

// A fixed linked state whose generation is the one an accepted envelope must repeat; only the
// revocation flag varies between calls.
config::linuxStateFile LinkedState(bool revocationPending) {
  config::linuxStateFile s;
  s.SchemaVersion = "1";
  s.CredentialGeneration = "0123456789abcdef0123456789abcdef";
  s.BindingState = base::LinkState::kLinked;
  s.EndpointID = "ep-1";
  s.ThingName = "thing-1";
  s.IotEndpoint = "broker.example.com";
  s.RevocationPending = revocationPending;
  s.UpdatedAt = "2026-01-02T03:04:05Z";
  return s;
}

}  // namespace

// Each input is first decoded; the envelope is then judged against two states differing only in
// the pending revocation, and whatever decoded is checked to encode stably.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  config::linuxCredentialEnvelope env;
  // A decode error converts to true, so only envelopes the strict decoder accepts go further.
  if (config::decodeEnvelope(bytes, env)) return 0;
  for (bool pending : {false, true}) {
    config::linuxStateFile state = LinkedState(pending);
    // Guards the fixture itself, so that a refusal below comes from the envelope and not from a
    // broken state.
    FUZZ_CHECK(config::validateState(state).ok());
    base::Error err = config::validateEnvelope(env, state);
    if (err.ok()) {
      // An accepted envelope carries a pending revoke exactly when the state has a revocation
      // pending, so at most one of the two states accepts any given envelope.
      FUZZ_CHECK(env.PendingRevoke.has_value() == pending);
      FUZZ_CHECK(env.CredentialGeneration == state.CredentialGeneration);
      FUZZ_CHECK(!env.IotToken.empty() && !env.CommandSigningKey.empty() &&
                 !env.UninstallToken.empty());
    }
  }

  // This round trip runs for every decoded envelope, whether or not either state accepted it.
  base::Secret encoded = config::encodeEnvelope(env);
  config::linuxCredentialEnvelope again;
  FUZZ_CHECK(config::decodeEnvelope(encoded.view(), again).ok());
  FUZZ_CHECK(again.SchemaVersion == env.SchemaVersion &&
             again.CredentialGeneration == env.CredentialGeneration &&
             again.IotToken == env.IotToken && again.CommandSigningKey == env.CommandSigningKey &&
             again.UninstallToken == env.UninstallToken &&
             again.IotTokenExpiresAt == env.IotTokenExpiresAt &&
             again.PendingRevoke == env.PendingRevoke);
  // Encoding the re-decoded envelope must give the same bytes, so a stored envelope never changes
  // on rewrite.
  FUZZ_CHECK(config::encodeEnvelope(again) == encoded);
  return 0;
}
