/*
 * Implements the command-line tool's commands on top of the daemon's control channel. Run settles
 * help and argument mistakes, then dispatches to a command; each runX checks for root, asks the
 * daemon for its status within a short bound, takes the message language from that status, and
 * makes its request under its own timeout. Link and relink stream pairing events to the terminal
 * through a WaitingLine, and an InterruptContext turns Ctrl-C into a cancelled wait followed by a
 * best-effort cancel request. Refusals are matched by their wire code, and outside text goes
 * through Shown before it reaches the terminal.
 */
#include "cli/cli.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string_view>

#include "base/link_state.h"
#include "base/text.h"
#include "base/wire_code.h"
#include "cli/child_process.h"
#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/platform.h"
#include "cli/qr.h"
#include "cli/terminal.h"
#include "cli/usage.h"
#include "i18n/catalog.h"
#include "ipc/client_linux.h"

namespace quillmere::cli {

using base::Context;
using base::Error;
using i18n::T;

namespace {

// Each request to the daemon has its own bound so that a stuck daemon cannot hang the tool; unlink
// and credential setup get the longest, 30 s.
constexpr auto kStatusTimeout = std::chrono::seconds(5);
constexpr auto kUnlinkTimeout = std::chrono::seconds(30);
constexpr auto kConsentTimeout = std::chrono::seconds(5);
constexpr auto kCancelTimeout = std::chrono::seconds(5);
// After a namespace refresh the daemon has 15 s to come back, probed by a status call of at most 1
// s every 200 ms.
constexpr auto kRestartWait = std::chrono::seconds(15);
constexpr auto kRestartProbe = std::chrono::seconds(1);
constexpr auto kRestartRetry = std::chrono::milliseconds(200);
constexpr auto kSetupTimeout = std::chrono::seconds(30);
constexpr auto kWakeTimeout = std::chrono::seconds(10);
// confirm gives up on an answer line longer than this.
constexpr size_t kMaxAnswerBytes = 65536;

// Each helper writes one line, adding the newline itself.
void out(std::string_view line) { Write(stdout, std::string(line) + "\n"); }
void err(std::string_view line) { Write(stderr, std::string(line) + "\n"); }

// The language used before a daemon status is at hand, or when asking for it failed.
std::string envLang() { return i18n::Resolve(""); }

using base::WireCode;

// The code a daemon's refusal carries, as it came (shown to the user).
std::string codeOf(const Error& e) { return base::FindCoded(e).Code(); }
// The same as one of ours; nullopt for none, or one the cloud worded.
std::optional<WireCode> wireCodeOf(const Error& e) { return base::ParseWireCode(codeOf(e)); }
std::string_view word(WireCode code) { return base::WireCodeName(code); }

// A state word this build does not know is read as not unlinked, as before.
bool unlinked(const ipc::StatusPayload& status) {
  return base::ParseLinkState(status.state) == base::LinkState::kUnlinked;
}

// Items are joined by commas with no space, each one escaped for the terminal.
std::string shownList(const std::vector<std::string>& items) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += ',';
    s += Shown(items[i]);
  }
  return s;
}

base::Result<ipc::StatusPayload> statusWithin(const Context& parent,
                                              std::chrono::milliseconds timeout) {
  // cancel runs as soon as the call returns so the timer does not outlive the request.
  auto [ctx, cancel] = base::WithTimeout(parent, timeout);
  auto st = ipc::GetStatus(ctx);
  cancel();
  return st;
}

// A terminal gets the colours that make the code readable on any theme; a
// file or a pipe gets plain text.
void printQrCode(const std::string& lang, const std::string& address, WaitingLine& waiting) {
  // Colour is chosen only when standard output is a terminal, as isatty returning 1 shows.
  auto drawn = DrawQrCode(address, ::isatty(STDOUT_FILENO) == 1);
  if (drawn.ok()) {
    // The waiting line is hidden before the drawn code is written; the caller shows it again
    // afterwards.
    waiting.Hide();
    Write(stdout, *drawn);
  } else {
    waiting.Err(T(lang, "cli.qr_failed", {Shown(drawn.error().Message())}));
  }
}

// The flow's events as they arrive; the waiting line stands while the
// user has a code to approve.
ipc::EventFunc printEvents(const std::string& lang, bool qr, WaitingLine& waiting) {
  // lang and waiting are captured by reference, so the returned function must not outlive them;
  // each caller uses it only inside its own pairing call. Event kinds not listed here are ignored.
  return [&lang, qr, &waiting](const ipc::EventPayload& e) {
    if (e.kind == ipc::EventCode) {
      waiting.Out(T(lang, "cli.pairing_code", {Shown(e.verification_uri), Shown(e.user_code)}));
      if (qr) printQrCode(lang, e.verification_uri, waiting);
      waiting.Show();
    } else if (e.kind == ipc::EventApproved) {
      waiting.Out(T(lang, "cli.pairing_approved"));
    } else if (e.kind == ipc::EventBootstrapped) {
      waiting.Out(T(lang, "cli.pairing_bootstrapped"));
    } else if (e.kind == ipc::EventError) {
      waiting.Err(T(lang, "cli.pairing_error", {Shown(e.error_code)}));
    }
  };
}

// False (after saying why) when --qr was asked for and cannot be honoured:
// better refused before anything starts than discovered with a code shown.
bool qrReady(const Options& opts) {
  // Without --qr there is nothing to check; otherwise the encoder is loaded now so a failure stops
  // the command before pairing starts.
  if (!opts.qr) return true;
  Error e = LoadQrEncoder();
  if (e.ok()) return true;
  err(T(envLang(), "cli.qr_unavailable", {Shown(e.Message())}));
  return false;
}

// Where the packets went, one destination a line.
void printSent(const std::string& lang, const ipc::WakeRecord& w) {
  out(T(lang, "cli.wake_sent", {Shown(w.mac)}));
  for (const ipc::WakeDestination& d : w.sent) {
    std::string line = "  " + Shown(d.to);
    // Interface and subnet are added only when the daemon filled them in.
    for (const std::string* part : {&d.interface, &d.subnet}) {
      if (!part->empty()) line += "  " + Shown(*part);
    }
    out(line);
  }
}

void printOutcome(const std::string& lang, const ipc::WakeRecord& w) {
  const std::string mac = Shown(w.mac), address = Shown(w.address);
  // An outcome word not listed here gets a generic message; a missing seconds value is shown as 0.
  if (w.outcome == "confirmed") {
    out(T(lang, "cli.wake_confirmed", {mac, address, std::to_string(w.seconds.value_or(0))}));
  } else if (w.outcome == "not_confirmed") {
    err(T(lang, "cli.wake_not_confirmed", {mac, std::to_string(w.window_seconds)}));
  } else if (w.outcome == "no_address") {
    err(T(lang, "cli.wake_no_address", {mac}));
  } else if (w.outcome == "address_taken") {
    err(T(lang, "cli.wake_address_taken", {address, mac}));
  } else {
    err(T(lang, "cli.wake_outcome_unknown", {mac}));
  }
}

}  // namespace

// Returns the process exit status: 0 for help, 1 for an empty command line, an unknown command or
// a usage mistake, and otherwise whatever the command returns.
int Run(const std::vector<std::string>& args) {
  if (args.empty()) {
    PrintUsage(stderr);
    return 1;
  }
  const std::string& cmd = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (const Command* command = FindCommand(cmd)) {
    std::string usage = CommandUsageText(envLang(), cmd);
    // Help and argument mistakes are settled before anything is checked or
    // asked of the daemon.
    ParsedArgs parsed = ParseArgs(cmd, rest);
    switch (parsed.verdict) {
      case ParsedArgs::kHelp:
        Write(stdout, usage);
        return 0;
      case ParsedArgs::kUnknownOption:
      case ParsedArgs::kUnexpectedArgument:
      case ParsedArgs::kMissingArgument:
        // The verdict picks the message key; the offending word is escaped before it is shown.
        err(T(envLang(),
              parsed.verdict == ParsedArgs::kUnknownOption        ? "cli.unknown_option"
              : parsed.verdict == ParsedArgs::kUnexpectedArgument ? "cli.unexpected_argument"
                                                                  : "cli.missing_argument",
              {Shown(parsed.offending)}));
        err("");
        Write(stderr, usage);
        return 1;
      case ParsedArgs::kRun:
        break;
    }
    // The command gets both the parsed options and the raw remaining arguments, which
    // runDiagnostics reads itself.
    return command->run(parsed.options, rest);
  }
  err(T(envLang(), "cli.unknown_command", {cmd}));
  err("");
  PrintUsage(stderr);
  return 1;
}

bool requireRoot(const std::string& command) {
  // Only an effective uid of 0 passes; the command name fills both places in the message.
  if (CurrentPlatform().effective_uid() == 0) return true;
  err(T(envLang(), "cli.requires_root", {command, command}));
  return false;
}

std::string langFrom(const ipc::StatusPayload& status) { return i18n::Resolve(status.language); }

// A service_unavailable refusal is printed with its wire word and a hint; any other error with its
// escaped message. It always returns 1, so callers return it directly.
int reportDaemonError(const Error& e) {
  const std::string lang = envLang();
  if (wireCodeOf(e) == WireCode::kServiceUnavailable) {
    err(fmt::format("{}: {}", word(WireCode::kServiceUnavailable),
                    T(lang, "cli.service_unavailable")));
    err(T(lang, "cli.service_unavailable_hint"));
  } else {
    err(T(lang, "cli.error") + " " + Shown(e.Message()));
  }
  return 1;
}

// Reads one line byte by byte and accepts only "y" or "yes" in any ASCII case after trimming. End
// of input before any byte, a read error or an overlong line counts as no.
bool confirm(const std::string& prompt) {
  Write(stdout, prompt);
  std::string line;
  bool got_any = false;
  for (int c; (c = std::fgetc(stdin)) != EOF;) {
    got_any = true;
    if (c == '\n') break;
    // An answer this long is not one of ours; treat it like no answer.
    if (line.size() >= kMaxAnswerBytes) return false;
    line += static_cast<char>(c);
  }
  if (!got_any || std::ferror(stdin)) return false;
  // A trailing carriage return from a CRLF line is dropped before trimming.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::string answer = base::AsciiLower(base::TrimSpace(line));
  return answer == "y" || answer == "yes";
}

void cancelPairingBestEffort() {
  // The result is ignored: this runs after the user has already given up, and only tells the
  // daemon to stop.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), kCancelTimeout);
  (void)ipc::CancelPairing(ctx);
  cancel();
}

// Polls status until the daemon answers; false when the deadline passes, the context ends, or
// Sleep returns true, which is treated as the end of the wait.
bool waitForDaemonRestart(const Context& ctx, std::chrono::milliseconds timeout) {
  const auto deadline = base::Clock::now() + timeout;
  while (base::Clock::now() < deadline && !ctx.Done()) {
    if (statusWithin(ctx, kRestartProbe).ok()) return true;
    if (ctx.Sleep(kRestartRetry)) return false;
  }
  return false;
}

Error runSystemdCredsSetup() {
  // The platform supplies the path of the systemd-creds program, run with the single argument
  // "setup".
  ChildResult r = RunChild({CurrentPlatform().systemd_creds, "setup"}, kSetupTimeout);
  if (r.err.ok()) return {};
  // The message holds both the way the child ended and its trimmed output.
  return base::Errorf("{}: {}", r.err, base::TrimSpace(r.output));
}

int runStatus(const Options& opts) {
  if (!requireRoot("status")) return 1;
  auto st = statusWithin(Context::Background(), kStatusTimeout);
  if (!st.ok()) return reportDaemonError(st.error());
  if (opts.json) {
    // JSON output is the daemon's status payload encoded again, printed as one escaped line.
    out(PrintableJson(ipc::EncodeStatusPayload(*st)));
    return 0;
  }
  out("state: " + Shown(st->state));
  if (!st->endpoint_id.empty()) out("endpoint_id: " + Shown(st->endpoint_id));
  if (!st->friendly_name.empty()) out("name: " + Shown(st->friendly_name));
  out("agent_version: " + Shown(st->agent_version));
  out("platform: " + Shown(st->agent_platform));
  out("capabilities: " + shownList(st->capabilities));
  out("subnets: " + shownList(st->network_subnets));
  out(fmt::format("diagnostics: {}", st->diagnostics_enabled));
  out(fmt::format("pairing_active: {}", st->pairing_active));
  out(fmt::format("revocation_pending: {}", st->revocation_pending));
  // Only the two warnings known here are translated; any other word is shown as it came.
  if (const std::string& w = st->connection_warning; !w.empty()) {
    bool known = w == "subscription_refused" || w == "session_contested";
    out("warning: " + (known ? T(langFrom(*st), "cli.warning_" + w) : Shown(w)));
  }
  // The last wakes, newest first: where the packets went and whether the
  // computer answered.
  for (const ipc::WakeRecord& w : st->wakes) {
    std::string line = fmt::format("wake: {} {} {}", Shown(w.time), Shown(w.mac), Shown(w.outcome));
    if (!w.address.empty()) line += " " + Shown(w.address);
    if (w.seconds) line += fmt::format(" {}s", *w.seconds);
    line += ";";
    for (size_t i = 0; i < w.sent.size(); ++i) {
      const ipc::WakeDestination& d = w.sent[i];
      line += (i ? ", " : " ") + Shown(d.to);
      for (const std::string* part : {&d.interface, &d.subnet}) {
        if (!part->empty()) line += " " + Shown(*part);
      }
    }
    out(line);
  }
  return 0;
}

int runLink(const Options& opts) {
  // Root and the QR encoder are checked before the daemon is asked anything.
  if (!requireRoot("link") || !qrReady(opts)) return 1;
  auto st = statusWithin(Context::Background(), kStatusTimeout);
  if (!st.ok()) return reportDaemonError(st.error());
  const std::string lang = langFrom(*st);
  if (!unlinked(*st)) {
    err(T(lang, "cli.link_requires_unlinked", {Shown(st->state)}));
    return 1;
  }
  // Host credentials must be set up before pairing; a failure prints the wire word, a translated
  // line and the detail.
  if (Error e = runSystemdCredsSetup()) {
    err(fmt::format("{}: {}", word(WireCode::kHostCredentialSetupFailed),
                    T(lang, "cli.host_credential_setup_failed")));
    err(T(lang, "cli.detail") + " " + e.Message());
    return 1;
  }
  return startPairingWithNamespaceRetry(lang, opts.qr);
}

// Pairs with at most two attempts. If the first is refused with host_credential_namespace_refresh,
// it waits for the daemon to restart, checks that it is still unlinked, and tries once more with
// attempt 1; the same refusal on that attempt ends as a failed link. After each blocking step an
// interrupt turns into the cancelled path.
int startPairingWithNamespaceRetry(const std::string& lang, bool qr) {
  InterruptContext interrupt;
  const Context& ctx = interrupt.ctx();
  WaitingLine waiting(lang);
  // The cancelled path hides the waiting line, asks the daemon to cancel pairing and returns exit
  // status 1.
  auto cancelled = [&] {
    waiting.Hide();
    cancelPairingBestEffort();
    err("");
    err(T(lang, "cli.link_cancelled"));
    return 1;
  };
  int attempt = 0;
  for (;;) {
    auto st = ipc::StartPairingWithParams(ctx, true, attempt, printEvents(lang, qr, waiting));
    waiting.Hide();
    if (st.ok()) {
      out(T(lang, "cli.link_complete", {Shown(st->state), Shown(st->endpoint_id)}));
      return 0;
    }
    if (interrupt.Interrupted()) return cancelled();
    const std::string code = codeOf(st.error());
    if (base::ParseWireCode(code) == WireCode::kHostCredentialNamespaceRefresh && attempt == 0) {
      // The daemon restarts once so that its sandbox sees the new host key.
      bool back = waitForDaemonRestart(ctx, kRestartWait);
      if (interrupt.Interrupted()) return cancelled();
      if (!back) {
        err(fmt::format("{}: {}", code, T(lang, "cli.namespace_refresh_timeout")));
        return 1;
      }
      auto again = statusWithin(ctx, kStatusTimeout);
      if (interrupt.Interrupted()) return cancelled();
      if (!again.ok() || !unlinked(*again)) {
        err(fmt::format("{}: {}", code, T(lang, "cli.namespace_refresh_unexpected_state")));
        return 1;
      }
      attempt = 1;
      continue;
    }
    err("");
    // When the refusal carries no code, its message is shown instead.
    err(T(lang, "cli.link_failed", {Shown(code.empty() ? st.error().Message() : code)}));
    return 1;
  }
}

int runUnlink(const Options& opts) {
  if (!requireRoot("unlink")) return 1;
  auto st = statusWithin(Context::Background(), kStatusTimeout);
  if (!st.ok()) return reportDaemonError(st.error());
  const std::string lang = langFrom(*st);
  if (unlinked(*st)) {
    err(T(lang, "cli.unlink_requires_link"));
    return 1;
  }
  out(T(lang, "cli.unlink_warning", {Shown(st->endpoint_id)}));
  out(T(lang, "cli.unlink_warning_detail"));
  // --yes skips the question; declining prints the cancelled message and returns 1.
  if (!opts.yes && !confirm(T(lang, "cli.unlink_confirm_prompt"))) {
    out(T(lang, "cli.cancelled"));
    return 1;
  }
  // Unlink has its own longer timeout, begun only after the user has confirmed.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), kUnlinkTimeout);
  Error e = ipc::Unlink(ctx);
  cancel();
  if (e) return reportDaemonError(e);
  out(T(lang, "cli.unlink_done"));
  return 0;
}

int runRelink(const Options& opts) {
  if (!requireRoot("relink") || !qrReady(opts)) return 1;
  auto st = statusWithin(Context::Background(), kStatusTimeout);
  if (!st.ok()) return reportDaemonError(st.error());
  const std::string lang = langFrom(*st);
  if (unlinked(*st)) {
    err(T(lang, "cli.relink_requires_link"));
    return 1;
  }
  out(T(lang, "cli.relink_warning", {Shown(st->endpoint_id)}));
  if (!opts.yes && !confirm(T(lang, "cli.relink_confirm_prompt"))) {
    out(T(lang, "cli.cancelled"));
    return 1;
  }
  InterruptContext interrupt;
  WaitingLine waiting(lang);
  // Relink runs under the interrupt context only, with no timeout of its own.
  auto done = ipc::Relink(interrupt.ctx(), printEvents(lang, opts.qr, waiting));
  waiting.Hide();
  if (done.ok()) {
    out(T(lang, "cli.relink_complete", {Shown(done->state), Shown(done->endpoint_id)}));
    return 0;
  }
  // Only an interrupt sends a cancel request; any other failure is reported as the daemon's error.
  if (interrupt.Interrupted()) {
    cancelPairingBestEffort();
    err("");
    err(T(lang, "cli.relink_cancelled"));
    return 1;
  }
  return reportDaemonError(done.error());
}

int runWake(const Options& opts) {
  if (!requireRoot("wake")) return 1;
  auto st = statusWithin(Context::Background(), kStatusTimeout);
  if (!st.ok()) return reportDaemonError(st.error());
  const std::string lang = langFrom(*st);
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), kWakeTimeout);
  auto w = ipc::Wake(ctx, opts.operand);
  cancel();
  if (!w.ok()) {
    const std::optional<WireCode> code = wireCodeOf(w.error());
    // These three wake refusals get their own message naming the wire word; any other error goes
    // to reportDaemonError.
    if (code == WireCode::kInvalidTargetMac || code == WireCode::kNoBroadcastTarget ||
        code == WireCode::kSendError) {
      err(T(lang, "cli.wake_failed", {std::string(word(*code))}));
      return 1;
    }
    return reportDaemonError(w.error());
  }
  // JSON is printed once only: the send record when not waiting, the final record after the wait.
  if (!opts.json) printSent(lang, *w);
  if (!opts.wait) {
    if (opts.json) out(PrintableJson(ipc::EncodeWakeRecord(*w)));
    return 0;
  }
  // Ctrl-C ends the wait, not the wake: the daemon goes on watching.
  InterruptContext interrupt;
  if (!opts.json) {
    out(T(lang, "cli.wake_waiting", {std::to_string(w->window_seconds), Shown(w->mac)}));
  }
  // The wait is tied to the wake's id from the first answer and ends only with the outcome or an
  // interrupt.
  auto done = ipc::WaitWake(interrupt.ctx(), w->id);
  if (interrupt.Interrupted()) {
    err("");
    err(T(lang, "cli.wake_stopped_waiting", {Shown(w->mac)}));
    return 1;
  }
  if (!done.ok()) return reportDaemonError(done.error());
  if (opts.json) {
    out(PrintableJson(ipc::EncodeWakeRecord(*done)));
  } else {
    printOutcome(lang, *done);
  }
  // The exit status is 0 only for a confirmed wake; any other outcome gives 1.
  return done->outcome == "confirmed" ? 0 : 1;
}

int runDiagnostics(const std::vector<std::string>& args) {
  if (!requireRoot("diagnostics")) return 1;
  // Exactly one operand, "enable" or "disable", is accepted.
  if (args.size() != 1 || (args[0] != "enable" && args[0] != "disable")) {
    err(T(envLang(), "cli.diagnostics_usage"));
    return 1;
  }
  const bool enabled = args[0] == "enable";
  std::string lang = envLang();
  // A failed status call does not stop the command: messages stay in the environment's language.
  if (auto st = statusWithin(Context::Background(), kStatusTimeout); st.ok()) lang = langFrom(*st);
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), kConsentTimeout);
  // The consent change is sent with the source word "app_settings".
  Error e = ipc::SetDiagnosticsConsent(ctx, enabled, "app_settings");
  cancel();
  if (e) return reportDaemonError(e);
  out(T(lang, enabled ? "cli.diagnostics_enabled" : "cli.diagnostics_disabled"));
  return 0;
}

}  // namespace quillmere::cli
