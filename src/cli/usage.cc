#include "cli/usage.h"

#include <fmt/format.h>

#include "i18n/catalog.h"

namespace quillmere::cli {

std::string UsageText(const std::string& lang) {
  using i18n::T;
  std::string out = T(lang, "cli.usage_header") + "\n\n";
  static constexpr std::pair<const char*, const char*> kCommands[] = {
      {"status", "cli.usage_status"},
      {"link", "cli.usage_link"},
      {"unlink", "cli.usage_unlink"},
      {"relink", "cli.usage_relink"},
      {"diagnostics enable", "cli.usage_diagnostics_enable"},
      {"diagnostics disable", "cli.usage_diagnostics_disable"},
  };
  for (auto [cmd, key] : kCommands) out += fmt::format("  {:<22} {}\n", cmd, T(lang, key));
  out += '\n';
  out += fmt::format("  {:<10} {}\n", "--help", T(lang, "cli.usage_help"));
  out += fmt::format("  {:<10} {}\n", "--version", T(lang, "cli.usage_version"));
  return out;
}

void PrintUsage(std::FILE* out) {
  std::string text = UsageText(i18n::Resolve(""));
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace quillmere::cli
