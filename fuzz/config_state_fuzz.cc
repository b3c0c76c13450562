// state.json as read from disk: the strict decoder, the validation rules,
// and a stable encoding of whatever was accepted.
#include <string_view>

#include "check.h"
#include "config/records.h"

using namespace quillmere;

namespace {

bool SameState(const config::linuxStateFile& a, const config::linuxStateFile& b) {
  return a.SchemaVersion == b.SchemaVersion && a.CredentialGeneration == b.CredentialGeneration &&
         a.BindingState == b.BindingState && a.UnknownBindingState == b.UnknownBindingState &&
         a.ApiBase == b.ApiBase && a.EndpointID == b.EndpointID && a.ThingName == b.ThingName &&
         a.IotEndpoint == b.IotEndpoint && a.FriendlyName == b.FriendlyName &&
         a.Diagnostics.Enabled == b.Diagnostics.Enabled &&
         a.Diagnostics.Source == b.Diagnostics.Source &&
         a.Diagnostics.UpdatedAt == b.Diagnostics.UpdatedAt &&
         a.RevocationPending == b.RevocationPending && a.RefreshGuardArmed == b.RefreshGuardArmed &&
         a.UpdatedAt == b.UpdatedAt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  config::linuxStateFile state;
  if (config::decodeStateFile(bytes, state)) return 0;
  base::Error invalid = config::validateState(state);

  // What the store writes back must read back the same and be judged the same.
  std::string encoded = config::encodeStateFile(state);
  config::linuxStateFile again;
  FUZZ_CHECK(config::decodeStateFile(encoded, again).ok());
  FUZZ_CHECK(SameState(state, again));
  FUZZ_CHECK(config::encodeStateFile(again) == encoded);
  FUZZ_CHECK(static_cast<bool>(config::validateState(again)) == static_cast<bool>(invalid));
  return 0;
}
