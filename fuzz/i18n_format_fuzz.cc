// Catalog texts used as formats: any text with any arguments must come out
// as text, and language tags from the environment must resolve to a
// supported one or nothing.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.h"
#include "i18n/catalog.h"
#include "input.h"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Line 1: a language tag; line 2: the argument count (a digit); then one
  // line per argument ("#" and a number for %d, else text); the rest is the
  // format.
  fuzz::Input in(data, size);
  std::string tag = in.Line();
  std::string count = in.Line();
  size_t n = count.empty() ? 0 : static_cast<uint8_t>(count[0]) % 8;
  std::vector<i18n::Arg> args;
  for (size_t i = 0; i < n; ++i) {
    std::string a = in.Line();
    if (a.starts_with("#")) {
      args.emplace_back(static_cast<int64_t>(std::strtoll(a.c_str() + 1, nullptr, 10)));
    } else {
      args.emplace_back(a);
    }
  }
  std::string format = in.Rest();

  std::string out = i18n::Format(format, args);
  if (format.find('%') == std::string::npos && args.empty()) FUZZ_CHECK(out == format);

  std::string norm = i18n::normalize(tag);
  FUZZ_CHECK(norm.empty() || std::find(std::begin(i18n::kSupported), std::end(i18n::kSupported),
                                       norm) != std::end(i18n::kSupported));
  std::string lang = i18n::Resolve(tag);
  FUZZ_CHECK(std::find(std::begin(i18n::kSupported), std::end(i18n::kSupported), lang) !=
             std::end(i18n::kSupported));
  (void)i18n::T(lang, format, {i18n::Arg(tag), i18n::Arg(int64_t{7})});
  return 0;
}
