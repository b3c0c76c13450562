// transaction.json as read from disk: the strict decoder, normalisation and
// the invariants of each kind, and a stable encoding of what was accepted.
#include <string_view>

#include "check.h"
#include "config/journal.h"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  config::linuxTransaction tx;
  if (config::decodeTransaction(bytes, tx)) return 0;
  base::Error raw = config::validateTransaction(tx);

  std::string encoded = config::encodeTransaction(tx);
  config::linuxTransaction again;
  FUZZ_CHECK(config::decodeTransaction(encoded, again).ok());
  FUZZ_CHECK(again == tx);
  FUZZ_CHECK(config::encodeTransaction(again) == encoded);

  // Recovery reads the journal normalised; the defaults it fills in must not
  // turn a record the rules accepted into one they refuse.
  config::linuxTransaction normalized = tx;
  config::normalize(normalized);
  FUZZ_CHECK(normalized.Kind == tx.Kind && normalized.Phase == tx.Phase);
  if (raw.ok()) FUZZ_CHECK(config::validateTransaction(normalized).ok());
  config::linuxTransaction reread;
  FUZZ_CHECK(config::decodeTransaction(config::encodeTransaction(normalized), reread).ok());
  FUZZ_CHECK(reread == normalized);
  return 0;
}
