/*
 * Picks the language and produces user-facing texts. Resolve chooses a tag from a preference or
 * from locale environment variables. T looks up a key in that language's catalog, falling back to
 * pt-BR and then to the key itself. Format fills %s and %d placeholders in the text. Catalogs
 * parses the embedded JSON files once, on first use; a damaged catalog prints its error to
 * standard error and exits with status 1.
 */
#include "i18n/catalog.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

#include "base/json.h"
#include "base/logger.h"
#include "base/text.h"

namespace quillmere::i18n {

namespace {

// Renders an argument for visible mismatches, for example "string=abc" or "int=5".
std::string Describe(const Arg& a) {
  if (const auto* s = std::get_if<std::string>(&a.value())) return "string=" + *s;
  return fmt::format("int={}", std::get<int64_t>(a.value()));
}

}  // namespace

// Worked examples: Format("%s has %d", {"a"}) gives "a has %!d(MISSING)", and Format("%d", {"x"})
// gives "%!d(string=x)". Format("ok", {3}) gives "ok%!(EXTRA int=3)", and a lone trailing "%"
// gives "%!(NOVERB)". Any other verb, such as %x, still consumes an argument.
std::string Format(std::string_view format, std::span<const Arg> args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c == '%' ? "%!(NOVERB)" : std::string(1, c);
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    const Arg& a = args[next++];
    const auto* s = std::get_if<std::string>(&a.value());
    if (verb == 's' && s) {
      out += *s;
    } else if (verb == 'd' && !s) {
      out += fmt::format("{}", std::get<int64_t>(a.value()));
    } else {
      out += fmt::format("%!{}({})", verb, Describe(a));
    }
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += Describe(args[k]);
    }
    out += ')';
  }
  return out;
}

// Exact supported tags match first and are case-sensitive. Otherwise the tag is lowercased and cut
// at the first "-" or "_". For example, "pt_PT.UTF-8" becomes "pt" and maps to "pt-BR", "EN-us"
// becomes "en", and "C.UTF-8" stays seven characters long and is rejected.
std::string normalize(std::string_view tag) {
  std::string_view t = base::TrimSpace(tag);
  if (t.empty()) return {};
  for (auto s : kSupported) {
    if (t == s) return std::string(s);
  }
  std::string lower = base::AsciiLower(t);
  if (auto cut = lower.find_first_of("-_"); cut != std::string::npos) lower.resize(cut);
  if (lower.size() != 2 || !std::isalpha(static_cast<unsigned char>(lower[0])) ||
      !std::isalpha(static_cast<unsigned char>(lower[1]))) {
    return {};
  }
  if (lower == "en" || lower == "es") return lower;
  if (lower == "pt") return "pt-BR";
  return {};
}

// Only the first non-empty variable is returned, even if normalize later rejects it. For example,
// LANGUAGE="fr" with LANG="en_US" resolves to pt-BR.
std::string osUILanguage() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

std::string Resolve(std::string_view preferred) {
  if (auto n = normalize(preferred); !n.empty()) return n;
  if (auto n = normalize(osUILanguage()); !n.empty()) return n;
  return std::string(kFallback);
}

namespace {

// An empty text counts as missing, so T falls back to pt-BR or the key.
const std::string* Lookup(std::string_view lang, std::string_view key) {
  const Table& table = Catalogs();
  auto cat = table.find(lang);
  if (cat == table.end()) return nullptr;
  auto it = cat->second.find(key);
  if (it == cat->second.end() || it->second.empty()) return nullptr;
  return &it->second;
}

}  // namespace

std::string T(std::string_view lang, std::string_view key) {
  if (const auto* s = Lookup(lang, key)) return *s;
  if (const auto* s = Lookup(kFallback, key)) return *s;
  return std::string(key);
}

std::string T(std::string_view lang, std::string_view key, std::initializer_list<Arg> args) {
  std::string text = T(lang, key);
  if (args.size() == 0) return text;
  return Format(text, std::span<const Arg>(args.begin(), args.size()));
}

// Entries ending in "/" or not in ".json" are skipped. The language key is the name without
// ".json", so "en.json" becomes "en". Two files with the same stem merge, and later keys overwrite
// earlier ones.
base::Result<Table> LoadCatalogs(std::span<const EmbeddedFile> files) {
  Table table;
  for (const auto& f : files) {
    std::string_view name = f.name;
    if (name.ends_with('/') || !name.ends_with(".json")) continue;
    auto doc = base::ParseJson(f.data);
    if (!doc.ok()) {
      return base::Error::New(fmt::format("i18n: invalid catalog {}: {}", name, doc.error()));
    }
    if (!doc->is_object()) {
      return base::Error::New(
          fmt::format("i18n: invalid catalog {}: not an object of strings", name));
    }
    auto& cat = table[std::string(name.substr(0, name.size() - 5))];
    for (const auto& [k, v] : doc->items()) {
      if (!v.is_string()) {
        return base::Error::New(fmt::format("i18n: invalid catalog {}: value of {} is not a string",
                                            name, base::Quote(k)));
      }
      cat[std::string(k)] = std::string(v.get_ref<const base::WipingString&>());
    }
  }
  return table;
}

// The function-local static is initialized once even under concurrent first calls. _Exit skips
// destructors and atexit handlers.
const Table& Catalogs() {
  static const Table table = [] {
    auto loaded = LoadCatalogs(EmbeddedLocales());
    if (!loaded.ok()) {
      base::WriteAll(2, loaded.error().Message() + "\n");
      std::_Exit(1);
    }
    return std::move(loaded).value();
  }();
  return table;
}

}  // namespace quillmere::i18n
