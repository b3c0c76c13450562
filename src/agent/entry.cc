/*
 * With no arguments, runs the daemon under a service manager or prints usage; otherwise handles
 * help and version, and hands everything after the program name to the CLI.
 */
#include "agent/entry.h"

#include <cstdio>
#include <cstdlib>

#include "cli/cli.h"
#include "cli/usage.h"

namespace quillmere::agent {

int Main(const std::vector<std::string>& args, base::Env& env) {
  if (args.size() <= 1) {
    // A non-empty INVOCATION_ID, which systemd sets for units it starts, selects daemon mode; a
    // bare run by hand prints usage and returns 1.
    const char* invocation = std::getenv("INVOCATION_ID");
    if (invocation && *invocation) {
      runDaemon(env);
      return 0;
    }
    cli::PrintUsage(stdout);
    return 1;
  }
  const std::string& first = args[1];
  if (first == "-h" || first == "--help") {
    cli::PrintUsage(stdout);
    return 0;
  }
  if (first == "--version") {
    std::printf("%s\n", kVersion);
    return 0;
  }
  return cli::Run(std::vector<std::string>(args.begin() + 1, args.end()));
}

}  // namespace quillmere::agent
