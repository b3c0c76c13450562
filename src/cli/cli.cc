#include "cli/cli.h"

#include <cstdio>

#include "cli/usage.h"
#include "i18n/catalog.h"

namespace quillmere::cli {

namespace {

void Err(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
}

}  // namespace

int Run(const std::vector<std::string>& args) {
  std::string lang = i18n::Resolve("");
  if (args.empty()) {
    PrintUsage(stderr);
    return 1;
  }
  const std::string& cmd = args[0];
  if (cmd == "status" || cmd == "link" || cmd == "unlink" || cmd == "relink" ||
      cmd == "diagnostics") {
    // The commands need the daemon's control channel, which this build
    // does not have yet.
    Err("service_unavailable: " + i18n::T(lang, "cli.service_unavailable"));
    Err(i18n::T(lang, "cli.service_unavailable_hint"));
    return 1;
  }
  Err(i18n::T(lang, "cli.unknown_command", {cmd}));
  Err("");
  std::fflush(stderr);
  PrintUsage(stderr);
  return 1;
}

}  // namespace quillmere::cli
