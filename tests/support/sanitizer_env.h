// Children that a test starts with an environment of its own still get the
// test's sanitizer runtime options, so that a report in an instrumented
// child ends it the same way (and reads the same suppressions).
#pragma once

#include <map>
#include <string>

namespace quillmere::testing {

// Copies ASAN_OPTIONS, LSAN_OPTIONS, UBSAN_OPTIONS and TSAN_OPTIONS from the
// test's environment into `env` unless `env` sets them itself.
void AddSanitizerOptions(std::map<std::string, std::string>& env);

}  // namespace quillmere::testing
