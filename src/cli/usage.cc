/*
 * Builds the tool's usage and each command's help from the command table, and checks arguments
 * against the same rows, so an option in the table is both documented and accepted. UsageText
 * gives one line per command, or one per word for commands that take words.
 */
#include "cli/usage.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/commands.h"
#include "i18n/catalog.h"

namespace quillmere::cli {

using i18n::T;

namespace {

bool isHelp(std::string_view arg) { return arg == "-h" || arg == "--help"; }

// The "  --help    Show this message." lines of both usages.
std::string optionLine(std::string_view label, const std::string& text) {
  // fmt pads the label to 10 columns but never cuts it, so a longer label pushes its text to the
  // right.
  return fmt::format("  {:<10} {}\n", label, text);
}

}  // namespace

std::string UsageText(const std::string& lang) {
  std::string out = T(lang, "cli.usage_header") + "\n\n";
  auto line = [&](std::string_view label, std::string_view key) {
    out += fmt::format("  {:<22} {}\n", label, T(lang, key));
  };
  for (const Command& c : Commands()) {
    if (c.words.empty()) line(c.overview, c.description_key);
    // diagnostics gives "diagnostics enable" and "diagnostics disable", each with its word's key.
    for (const UsageLine& w : c.words) line(fmt::format("{} {}", c.overview, w.label), w.key);
  }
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
  const Command* c = FindCommand(command);
  if (!c) return "";
  std::string out = T(lang, "cli.command_usage", {c->synopsis}) + "\n\n";
  if (!c->description_key.empty()) out += T(lang, c->description_key) + "\n";
  for (const UsageLine& w : c->words) out += optionLine(w.label, T(lang, w.key));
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
  // Help outranks every error: "wake --bogus -h" asks for help.
  if (std::any_of(args.begin(), args.end(), isHelp)) {
    p.verdict = ParsedArgs::kHelp;
    return p;
  }
  const Command* c = FindCommand(command);
  // A command that takes a word checks it itself.
  if (!c || !c->words.empty()) return p;
  for (const std::string& arg : args) {
    auto known = std::find_if(c->options.begin(), c->options.end(), [&](const Option& o) {
      return arg == o.long_name || (!o.short_name.empty() && arg == o.short_name);
    });
    if (known != c->options.end()) {
      p.options.*(known->flag) = true;
      continue;
    }
    // Only the first argument that does not start with '-' becomes the operand; a second one, or
    // any for a command without an operand, is an error.
    if (!c->operand.empty() && p.options.operand.empty() && !arg.starts_with('-')) {
      p.options.operand = arg;
      continue;
    }
    // For example, "wake aa bb" gives kUnexpectedArgument on "bb", and "status --qr" gives
    // kUnknownOption.
    p.verdict = arg.starts_with('-') ? ParsedArgs::kUnknownOption : ParsedArgs::kUnexpectedArgument;
    p.offending = arg;
    return p;
  }
  // Reached only if every argument passed, so an unknown option is reported before a missing MAC;
  // offending then holds the operand's name, "MAC".
  if (!c->operand.empty() && p.options.operand.empty()) {
    p.verdict = ParsedArgs::kMissingArgument;
    p.offending = c->operand;
  }
  return p;
}

}  // namespace quillmere::cli
