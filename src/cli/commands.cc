/*
 * Holds the command table that the usages and the dispatch both read, and finds a row by name.
 * Each row's non-capturing lambda converts to the row's plain function pointer and forwards to a
 * run function declared in cli.h.
 */
#include "cli/commands.h"

#include "cli/cli.h"

namespace quillmere::cli {

namespace {

// An option that is present sets the Options member it points to; --json has two rows with
// different help keys for the same flag.
constexpr Option kJson{"", "--json", "cli.option_json", &Options::json};
constexpr Option kQr{"", "--qr", "cli.option_qr", &Options::qr};
constexpr Option kYes{"-y", "--yes", "cli.option_yes", &Options::yes};
constexpr Option kWait{"", "--wait", "cli.option_wait", &Options::wait};
constexpr Option kWakeJson{"", "--json", "cli.option_wake_json", &Options::json};

using Args = std::vector<std::string>;

}  // namespace

const std::vector<Command>& Commands() {
  // Built once on first call and kept for the life of the process, so the pointers FindCommand
  // returns stay valid.
  static const std::vector<Command> kCommands = {
      {"status",
       "status [--json]",
       "status",
       "cli.usage_status",
       {},
       {kJson},
       {},
       [](const Options& o, const Args&) { return runStatus(o); }},
      {"link",
       "link [--qr]",
       "link",
       "cli.usage_link",
       {},
       {kQr},
       {},
       [](const Options& o, const Args&) { return runLink(o); }},
      {"unlink",
       "unlink [-y|--yes]",
       "unlink",
       "cli.usage_unlink",
       {},
       {kYes},
       {},
       [](const Options& o, const Args&) { return runUnlink(o); }},
      {"relink",
       "relink [-y|--yes] [--qr]",
       "relink",
       "cli.usage_relink",
       {},
       {kYes, kQr},
       {},
       [](const Options& o, const Args&) { return runRelink(o); }},
      {"diagnostics",
       "diagnostics <enable|disable>",
       "diagnostics",
       "",
       {{"enable", "cli.usage_diagnostics_enable"}, {"disable", "cli.usage_diagnostics_disable"}},
       {},
       {},
       [](const Options&, const Args& args) { return runDiagnostics(args); }},
      {"wake",
       "wake MAC [--wait] [--json]",
       "wake MAC [--wait]",
       "cli.usage_wake",
       {},
       {kWait, kWakeJson},
       "MAC",
       [](const Options& o, const Args&) { return runWake(o); }},
  };
  return kCommands;
}

// A linear, exact and case-sensitive scan, in which the first matching row wins.
const Command* FindCommand(std::string_view name) {
  for (const Command& c : Commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace quillmere::cli
