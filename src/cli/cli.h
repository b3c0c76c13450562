// The administrator's commands (the table in commands.h names them). Each
// talks to the running daemon over the control channel; texts come from the
// catalogs.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/usage.h"
#include "ipc/protocol.h"

namespace quillmere::cli {

// Runs the command named by args[0] (the arguments after the program name)
// and returns the process exit status: 0 on success, 1 otherwise.
int Run(const std::vector<std::string>& args);

int runStatus(const Options& opts);
int runLink(const Options& opts);
int runUnlink(const Options& opts);
int runRelink(const Options& opts);
int runDiagnostics(const std::vector<std::string>& args);
// Sends the magic packets for opts.operand through the daemon; with --wait,
// waits for the confirmation and succeeds only when the computer answered.
int runWake(const Options& opts);

// False (after saying why on standard error) unless running as root.
bool requireRoot(const std::string& command);
// Asks on standard output; yes only for a line that reads y or yes.
bool confirm(const std::string& prompt);
std::string langFrom(const ipc::StatusPayload& status);
base::Error runSystemdCredsSetup();
int startPairingWithNamespaceRetry(const std::string& lang, bool qr);
void cancelPairingBestEffort();
// True once the daemon answers a status request within `timeout`; ends
// early (false) when `ctx` ends.
bool waitForDaemonRestart(const base::Context& ctx, std::chrono::milliseconds timeout);
// Prints the failure on standard error; returns 1.
int reportDaemonError(const base::Error& err);

}  // namespace quillmere::cli
