// The user-facing texts in English, Spanish and Brazilian Portuguese, built
// into the executable, and the choice of language.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

namespace quillmere::i18n {

// One argument for a catalog text: text for %s, a number for %d.
class Arg {
 public:
  Arg(std::string_view s) : v_(std::string(s)) {}  // NOLINT: implicit by design
  Arg(const std::string& s) : v_(s) {}             // NOLINT
  Arg(const char* s) : v_(std::string(s)) {}       // NOLINT
  Arg(int64_t n) : v_(n) {}                        // NOLINT
  Arg(int n) : v_(int64_t{n}) {}                   // NOLINT
  const std::variant<std::string, int64_t>& value() const { return v_; }

 private:
  std::variant<std::string, int64_t> v_;
};

// Fills %s and %d in order ("%%" is a percent sign). Catalog texts are data,
// so a placeholder without an argument, an argument left over or a number
// where text was expected is written out visibly (as Go's fmt does) instead
// of being trusted.
std::string Format(std::string_view format, std::span<const Arg> args);

// The supported tags in order of preference listing; "pt-BR" is the fallback.
inline constexpr std::string_view kSupported[] = {"pt-BR", "en", "es"};
inline constexpr std::string_view kFallback = "pt-BR";

// A supported tag for `preferred`, else for the environment, else pt-BR.
std::string Resolve(std::string_view preferred);
// The text of `key` in `lang`, else in pt-BR, else the key itself.
std::string T(std::string_view lang, std::string_view key);
// The same text used as a format for `args`.
std::string T(std::string_view lang, std::string_view key, std::initializer_list<Arg> args);

// A supported tag for a language tag or locale name, or empty.
std::string normalize(std::string_view tag);
// The first non-empty of LANGUAGE, LC_ALL, LC_MESSAGES, LANG.
std::string osUILanguage();

// Language tag to (key to text).
using Table = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

struct EmbeddedFile {
  std::string_view name;  // "en.json"; a trailing "/" marks a directory
  std::string_view data;
};
// Builds the table from the files of the locales directory. Fails with the
// messages the process dies with when its built-in catalogs are damaged.
base::Result<Table> LoadCatalogs(std::span<const EmbeddedFile> files);

// The built-in files, and the table loaded from them once per process (a
// damaged catalog ends the process).
std::span<const EmbeddedFile> EmbeddedLocales();
const Table& Catalogs();

}  // namespace quillmere::i18n
