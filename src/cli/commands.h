// The administrator's commands, one row each: the name typed, its lines in
// the tool's usage, its own help, the options it takes and what runs it.
// Both usages and the dispatch read this table, so a new command is one row
// here (and its texts in the catalogs).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/usage.h"

namespace quillmere::cli {

struct Option {
  std::string_view short_name;  // may be empty
  std::string_view long_name;
  std::string_view help_key;
  bool Options::*flag;
};

// One line of a usage: what to type, and the catalog key of what it does.
struct UsageLine {
  std::string_view label;
  std::string_view key;
};

struct Command {
  std::string_view name;
  std::string_view synopsis;  // its own help's first line
  // Its line in the tool's usage; with `words`, one line per word after it.
  std::string_view overview;
  // What it does; empty for a command that takes one of `words` instead,
  // whose lines its help lists.
  std::string_view description_key;
  std::vector<UsageLine> words;
  std::vector<Option> options;
  std::string_view operand = {};  // the one argument it requires, named for its usage
  // Runs it once its arguments have passed ParseArgs; `args` are those after
  // its name. Returns the exit status.
  int (*run)(const Options& opts, const std::vector<std::string>& args) = nullptr;
};

// In the order both usages list them.
const std::vector<Command>& Commands();
// Null for a name that is not a command.
const Command* FindCommand(std::string_view name);

}  // namespace quillmere::cli
