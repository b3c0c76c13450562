#include "cli/usage.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "i18n/catalog.h"

namespace quillmere::cli {

using i18n::T;

namespace {

struct Option {
  std::string_view short_name;  // may be empty
  std::string_view long_name;
  std::string_view help_key;
  bool Options::*flag;
};

constexpr Option kJson{"", "--json", "cli.option_json", &Options::json};
constexpr Option kQr{"", "--qr", "cli.option_qr", &Options::qr};
constexpr Option kYes{"-y", "--yes", "cli.option_yes", &Options::yes};
constexpr Option kWait{"", "--wait", "cli.option_wait", &Options::wait};
constexpr Option kWakeJson{"", "--json", "cli.option_wake_json", &Options::json};

struct Command {
  std::string_view name;
  std::string_view synopsis;
  std::string_view description_key;  // empty for diagnostics, which lists its words
  std::vector<Option> options;
  std::string_view operand = {};  // the one argument it requires, named for its usage
};

const std::vector<Command>& commands() {
  static const std::vector<Command> kCommands = {
      {"status", "status [--json]", "cli.usage_status", {kJson}},
      {"link", "link [--qr]", "cli.usage_link", {kQr}},
      {"unlink", "unlink [-y|--yes]", "cli.usage_unlink", {kYes}},
      {"relink", "relink [-y|--yes] [--qr]", "cli.usage_relink", {kYes, kQr}},
      {"diagnostics", "diagnostics <enable|disable>", "", {}},
      {"wake", "wake MAC [--wait] [--json]", "cli.usage_wake", {kWait, kWakeJson}, "MAC"},
  };
  return kCommands;
}

const Command* find(std::string_view name) {
  for (const Command& c : commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

bool isHelp(std::string_view arg) { return arg == "-h" || arg == "--help"; }

// The "  --help    Show this message." lines of both usages.
std::string optionLine(std::string_view label, const std::string& text) {
  return fmt::format("  {:<10} {}\n", label, text);
}

}  // namespace

std::string UsageText(const std::string& lang) {
  std::string out = T(lang, "cli.usage_header") + "\n\n";
  static constexpr std::pair<const char*, const char*> kLines[] = {
      {"status", "cli.usage_status"},
      {"link", "cli.usage_link"},
      {"unlink", "cli.usage_unlink"},
      {"relink", "cli.usage_relink"},
      {"diagnostics enable", "cli.usage_diagnostics_enable"},
      {"diagnostics disable", "cli.usage_diagnostics_disable"},
      {"wake MAC [--wait]", "cli.usage_wake"},
  };
  for (auto [cmd, key] : kLines) out += fmt::format("  {:<22} {}\n", cmd, T(lang, key));
  out += '\n';
  out += optionLine("--help", T(lang, "cli.usage_help"));
  out += optionLine("--version", T(lang, "cli.usage_version"));
  return out;
}

void PrintUsage(std::FILE* out) {
  std::string text = UsageText(i18n::Resolve(""));
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

std::string CommandUsageText(const std::string& lang, std::string_view command) {
  const Command* c = find(command);
  if (!c) return "";
  std::string out = T(lang, "cli.command_usage", {c->synopsis}) + "\n\n";
  if (c->description_key.empty()) {
    out += optionLine("enable", T(lang, "cli.usage_diagnostics_enable"));
    out += optionLine("disable", T(lang, "cli.usage_diagnostics_disable"));
  } else {
    out += T(lang, c->description_key) + "\n";
  }
  out += "\n" + T(lang, "cli.options") + "\n";
  for (const Option& o : c->options) {
    std::string label = o.short_name.empty() ? std::string(o.long_name)
                                             : fmt::format("{}, {}", o.short_name, o.long_name);
    out += optionLine(label, T(lang, o.help_key));
  }
  out += optionLine("-h, --help", T(lang, "cli.option_help"));
  return out;
}

ParsedArgs ParseArgs(std::string_view command, const std::vector<std::string>& args) {
  ParsedArgs p;
  if (std::any_of(args.begin(), args.end(), isHelp)) {
    p.verdict = ParsedArgs::kHelp;
    return p;
  }
  const Command* c = find(command);
  if (!c || c->name == "diagnostics") return p;
  for (const std::string& arg : args) {
    auto known = std::find_if(c->options.begin(), c->options.end(), [&](const Option& o) {
      return arg == o.long_name || (!o.short_name.empty() && arg == o.short_name);
    });
    if (known != c->options.end()) {
      p.options.*(known->flag) = true;
      continue;
    }
    if (!c->operand.empty() && p.options.operand.empty() && !arg.starts_with('-')) {
      p.options.operand = arg;
      continue;
    }
    p.verdict = arg.starts_with('-') ? ParsedArgs::kUnknownOption : ParsedArgs::kUnexpectedArgument;
    p.offending = arg;
    return p;
  }
  if (!c->operand.empty() && p.options.operand.empty()) {
    p.verdict = ParsedArgs::kMissingArgument;
    p.offending = c->operand;
  }
  return p;
}

}  // namespace quillmere::cli
