/*
 * Fills a child's environment with the test's sanitizer option variables, leaving any the caller
 * already set.
 */
#include "support/sanitizer_env.h"

#include <cstdlib>

namespace quillmere::testing {

void AddSanitizerOptions(std::map<std::string, std::string>& env) {
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.try_emplace(name, value);
  }
}

}  // namespace quillmere::testing
