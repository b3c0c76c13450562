// The usage texts of the command-line tool and the check of each command's
// arguments.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::cli {

// The usage text in `lang` (a supported tag).
std::string UsageText(const std::string& lang);
// Writes the usage text in the environment's language.
void PrintUsage(std::FILE* out);

// One command's usage: synopsis, what it does, its options. Empty for a
// name that is not a command.
std::string CommandUsageText(const std::string& lang, std::string_view command);

// The options a command accepts, as given.
struct Options {
  bool json = false;    // status/wake --json
  bool qr = false;      // link/relink --qr
  bool yes = false;     // unlink/relink --yes, -y
  bool wait = false;    // wake --wait
  std::string operand;  // wake's MAC
};

struct ParsedArgs {
  enum Verdict {
    kRun,
    kHelp,
    kUnknownOption,
    kUnexpectedArgument,
    kMissingArgument
  } verdict = kRun;
  Options options;
  std::string offending;  // the argument a usage error is about, or the one missing
};

// Checks the arguments after the command's name. -h or --help anywhere asks
// for help; otherwise the first argument the command does not take is the
// error. "diagnostics" takes its word itself and is only checked for help.
ParsedArgs ParseArgs(std::string_view command, const std::vector<std::string>& args);

}  // namespace quillmere::cli
