// The command-line tool as a process against a real control-channel server
// in this test, checking exact output and exit status.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cli/usage.h"
#include "cli_fixture.h"
#include "support/ok.h"

namespace quillmere {
namespace {

StatusPayload withWakes(StatusPayload s) {
  s.wakes = {{2,
              "2026-01-02T03:05:00Z",
              "AA:BB:CC:DD:EE:01",
              {{"lan0", "10.9.0.0/24", "10.9.0.255:9"}},
              120,
              "pending",
              std::nullopt,
              ""},
             {1,
              "2026-01-02T03:04:05Z",
              "AA:BB:CC:DD:EE:02",
              {{"lan0", "10.9.0.0/24", "10.9.0.255:9"}, {"lan0", "", "10.8.0.7:9"}},
              120,
              "confirmed",
              12,
              "10.8.0.7"}};
  return s;
}

// Each case swaps the status the fake handler serves while the same daemon keeps running. Each run
// is a fresh tool process, so nothing carries over between cases; every run must write the exact
// text to stdout, nothing to stderr, and exit 0.
TEST_F(CliTest, StatusPrintsTheDaemonsAnswer) {
  daemon.Start();
  // With no language set, the refused warning comes out in English. With "pt-BR", the contested
  // one comes out in Portuguese, so the warning's wording follows the daemon's language and not
  // the test's environment.
  StatusPayload refused = linkedStatus(), contested = linkedStatus();
  refused.connection_warning = "subscription_refused";
  contested.connection_warning = "session_contested";
  contested.language = "pt-BR";
  // Identical to the first case's expected text, so the warning cases prove the warning line is
  // appended after all the usual lines rather than replacing any of them.
  const std::string linkedLines =
      "state: linked\nendpoint_id: ep-42\nname: Office PC\nagent_version: 0.1.1\n"
      "platform: linux\ncapabilities: shutdown,wake\nsubnets: 192.168.1.0/24,10.0.0.0/8\n"
      "diagnostics: true\npairing_active: false\nrevocation_pending: false\n";
  struct Case {
    StatusPayload status;
    std::string out;
  } cases[] = {
      {linkedStatus(),
       "state: linked\nendpoint_id: ep-42\nname: Office PC\nagent_version: 0.1.1\n"
       "platform: linux\ncapabilities: shutdown,wake\nsubnets: 192.168.1.0/24,10.0.0.0/8\n"
       "diagnostics: true\npairing_active: false\nrevocation_pending: false\n"},
      // No endpoint or name lines when they are empty.
      {unlinkedStatus(),
       "state: unlinked\nagent_version: 0.1.1\nplatform: linux\ncapabilities: shutdown,wake\n"
       "subnets: \ndiagnostics: false\npairing_active: false\nrevocation_pending: false\n"},
      // A connection warning, in the daemon's language.
      {refused, linkedLines +
                    "warning: the broker refused the command subscription, so no command can "
                    "arrive; the agent keeps trying on its back-off. Check the broker's policy "
                    "for this computer.\n"},
      {contested, linkedLines +
                      "warning: outro computador pode estar usando este vínculo (um disco "
                      "clonado ou um backup restaurado): o broker passa a sessão de um para o "
                      "outro. Refaça ou desfaça o vínculo de um deles (quillmere-agent relink).\n"},
      // One line per wake the daemon remembers, newest first.
      {withWakes(unlinkedStatus()),
       "state: unlinked\nagent_version: 0.1.1\nplatform: linux\ncapabilities: shutdown,wake\n"
       "subnets: \ndiagnostics: false\npairing_active: false\nrevocation_pending: false\n"
       "wake: 2026-01-02T03:05:00Z AA:BB:CC:DD:EE:01 pending; 10.9.0.255:9 lan0 10.9.0.0/24\n"
       "wake: 2026-01-02T03:04:05Z AA:BB:CC:DD:EE:02 confirmed 10.8.0.7 12s; 10.9.0.255:9 lan0 "
       "10.9.0.0/24, 10.8.0.7:9 lan0\n"},
  };
  // Status is set before each run because the tool asks the daemon afresh every time; a case left
  // with the previous status would compare against the wrong record.
  for (const auto& c : cases) {
    handler.SetStatus(c.status);
    auto r = run({"status"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// Unlike the text form, the JSON keeps machine values. The warning stays the code
// "session_contested" even though the language is "es", and "service_state" appears although the
// text output never shows it.
TEST_F(CliTest, StatusJsonIsTheRecordTheDaemonSent) {
  daemon.Start();
  // Language and warning are both set so the expected record shows the two members at the end,
  // after the subnets.
  StatusPayload es = linkedStatus();
  es.language = "es";
  es.connection_warning = "session_contested";
  struct Case {
    StatusPayload status;
    std::string out;
  } cases[] = {
      {es,
       R"({"state":"linked","endpoint_id":"ep-42","friendly_name":"Office PC",)"
       R"("agent_version":"0.1.1","diagnostics_enabled":true,"pairing_active":false,)"
       R"("revocation_pending":false,"service_state":"running","agent_platform":"linux",)"
       R"("capabilities":["shutdown","wake"],"network_subnets":["192.168.1.0/24","10.0.0.0/8"],)"
       R"("language":"es","connection_warning":"session_contested"})"
       "\n"},
      // Empty members stay out, except the subnets, which are always a list.
      {unlinkedStatus(),
       R"({"state":"unlinked","agent_version":"0.1.1","diagnostics_enabled":false,)"
       R"("pairing_active":false,"revocation_pending":false,"agent_platform":"linux",)"
       R"("capabilities":["shutdown","wake"],"network_subnets":[]})"
       "\n"},
  };
  // Same loop shape as the text test: one served status, one process, exact stdout, empty stderr,
  // exit 0.
  for (const auto& c : cases) {
    handler.SetStatus(c.status);
    auto r = run({"status", "--json"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// No arguments prints the full usage alone; an unknown command gets a line naming it before the
// usage. "Status" shows command names are matched case-sensitively. A wrong word, a missing word
// or an extra word after diagnostics gets only the one-line diagnostics usage. Every case exits 1.
TEST_F(CliTest, UsageErrors) {
  daemon.Start();
  const std::string usage = cli::UsageText("en");
  // Stops the test early if the English usage does not open with kUsageLead, since every expected
  // error below embeds this text.
  ASSERT_TRUE(usage.starts_with(kUsageLead));
  const std::string diag = "usage: quillmere-agent diagnostics <enable|disable>\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, usage},
      {{"frobnicate"}, "Unknown command: frobnicate\n\n" + usage},
      {{"Status"}, "Unknown command: Status\n\n" + usage},
      {{"diagnostics"}, diag},
      {{"diagnostics", "on"}, diag},
      {{"diagnostics", "enable", "disable"}, diag},
  };
  // The failure label is the last argument, or empty for the no-argument case where back() would
  // be invalid.
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.err, c.err) << (c.args.empty() ? "" : c.args.back());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
  // The daemon runs but sees no call at all, so argument errors are caught before the tool
  // connects.
  EXPECT_TRUE(handler.Calls().empty());
}

// The tool's usage lists each command once, in the order of the commands'
// own help.
TEST(Usage, ListsEveryCommand) {
  // The whole English text is compared, so any change to a command's wording, order or column
  // alignment must be made here too.
  EXPECT_EQ(
      cli::UsageText("en"),
      "Usage: quillmere-agent <status|link|unlink|relink|diagnostics> [--help|--version]\n\n"
      "  status                 Show the agent's current state (link, version, capabilities).\n"
      "  link                   Start linking with the Quillmere cloud (requires root).\n"
      "  unlink                 Unlink this agent from the cloud, with confirmation (requires "
      "root).\n"
      "  relink                 Replace the current link with a new pairing, with confirmation "
      "(requires root).\n"
      "  diagnostics enable     Enable diagnostics upload (requires root).\n"
      "  diagnostics disable    Disable diagnostics upload (requires root).\n"
      "  wake MAC [--wait]      Send magic packets to wake the computer with this MAC; --wait "
      "tells whether it woke (requires root).\n"
      "\n"
      "  --help     Show this message.\n"
      "  --version  Show the installed version.\n");
}

// Help is for anyone and needs no daemon: none runs here, and the tool runs
// as nobody.
TEST_F(CliTest, CommandHelpOnStandardOutput) {
  // Built by hand so that the library's text for one command is pinned before the processes are
  // compared against the library below.
  const std::string link_help =
      "Usage: quillmere-agent link [--qr]\n\n"
      "Start linking with the Quillmere cloud (requires root).\n\n"
      "Options:\n"
      "  --qr       Also show the activation address as a QR code, to approve from a phone.\n"
      "  -h, --help Show this help.\n";
  // ASSERT stops here if the library text drifts, instead of letting the loop compare the
  // processes against a wrong reference.
  ASSERT_EQ(cli::CommandUsageText("en", "link"), link_help);
  const std::string diagnostics_help =
      "Usage: quillmere-agent diagnostics <enable|disable>\n\n"
      "  enable     Enable diagnostics upload (requires root).\n"
      "  disable    Disable diagnostics upload (requires root).\n\n"
      "Options:\n"
      "  -h, --help Show this help.\n";
  ASSERT_EQ(cli::CommandUsageText("en", "diagnostics"), diagnostics_help);
  // In each case a help flag wins wherever it stands: after a valid option, after an unknown
  // option, after an extra argument, or after a complete wake command.
  std::vector<std::string> cases[] = {
      {"link", "--help"},
      {"link", "--qr", "-h"},
      {"status", "-h"},
      {"status", "--json", "--help"},
      {"unlink", "--bogus", "--help"},
      {"relink", "extra", "-h"},
      {"diagnostics", "--help"},
      {"diagnostics", "enable", "-h"},
      {"wake", "-h"},
      {"wake", "AA:BB:CC:DD:EE:FF", "--wait", "--help"},
  };
  // Uid 65534 is the same uid the root test labels nobody. Because help succeeds there while
  // commands are refused, the help check must come before the root check.
  CliOptions o = options();
  o.uid = 65534;
  std::string tool = toolForEveryone();
  // The command name is taken before the tool path is inserted. After insertion args[2] is the
  // first word after the command, and it serves as the failure label.
  for (auto args : cases) {
    const std::string cmd = args[0];
    args.insert(args.begin(), tool);
    auto r = CliProcess(args, o).Wait();
    EXPECT_EQ(r.out, cli::CommandUsageText("en", cmd)) << args[2];
    EXPECT_EQ(r.err, "") << cmd;
    EXPECT_EQ(r.status, 0) << cmd;
  }
}

// Single-dash "-" and "-yes" count as unknown options, and the empty string counts as an
// unexpected argument. "--wait" alone still leaves wake missing its MAC.
TEST_F(CliTest, ArgumentMistakesAreUsageErrorsAndDoNothing) {
  handler.SetStatus(linkedStatus());
  daemon.Start();
  auto usage = [](const std::string& cmd) { return cli::CommandUsageText("en", cmd); };
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"status", "--bogus"}, "Unknown option: --bogus\n\n" + usage("status")},
      {{"status", "now"}, "Unexpected argument: now\n\n" + usage("status")},
      {{"status", "--json", "-"}, "Unknown option: -\n\n" + usage("status")},
      {{"link", "--json"}, "Unknown option: --json\n\n" + usage("link")},
      {{"link", "--qr", ""}, "Unexpected argument: \n\n" + usage("link")},
      {{"unlink", "-yes"}, "Unknown option: -yes\n\n" + usage("unlink")},
      {{"unlink", "--qr"}, "Unknown option: --qr\n\n" + usage("unlink")},
      {{"relink", "-y", "now"}, "Unexpected argument: now\n\n" + usage("relink")},
      {{"wake"}, "Missing argument: MAC\n\n" + usage("wake")},
      {{"wake", "--wait"}, "Missing argument: MAC\n\n" + usage("wake")},
      {{"wake", "AA:BB:CC:DD:EE:FF", "x"}, "Unexpected argument: x\n\n" + usage("wake")},
      {{"wake", "AA:BB:CC:DD:EE:FF", "--yes"}, "Unknown option: --yes\n\n" + usage("wake")},
  };
  for (const auto& c : cases) {
    // "y\n" on stdin would answer any confirmation, so a failure here cannot come from a prompt;
    // the parser refuses first.
    auto r = run(c.args, "y\n");
    EXPECT_EQ(r.err, c.err) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_EQ(r.status, 1) << c.args.back();
  }
  // Not one call reached the running daemon for any of the mistakes above.
  EXPECT_TRUE(handler.Calls().empty());
}

// Runs every command as nobody with the daemon up; each must name itself in the refusal and
// suggest sudo. No call may reach the daemon.
TEST_F(CliTest, EveryCommandRequiresRoot) {
  daemon.Start();
  std::string tool = toolForEveryone();
  for (std::string cmd : {"status", "link", "unlink", "relink", "diagnostics", "wake"}) {
    CliOptions o = options();
    o.uid = 65534;  // nobody
    std::vector<std::string> args{tool, cmd};
    // The MAC makes the wake arguments otherwise complete, so the only thing left to refuse is the
    // uid.
    if (cmd == "wake") args.push_back("AA:BB:CC:DD:EE:FF");
    auto r = CliProcess(args, o).Wait();
    EXPECT_EQ(r.err, cmd + " must run as root (sudo quillmere-agent " + cmd + ").\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_TRUE(handler.Calls().empty());
}

// No daemon is started, so every tool waits out its connection window and then prints kUnavailable
// with exit 1.
TEST_F(CliTest, DaemonDownReportsServiceUnavailableWithTheHint) {
  // No daemon: both commands wait out the connection window side by side.
  auto start = base::Clock::now();
  // The three processes start before any is waited on, so their windows overlap.
  CliProcess status({CLI_TESTBED, "status"}, options());
  CliProcess json({CLI_TESTBED, "status", "--json"}, options());
  CliProcess link({CLI_TESTBED, "link"}, options());
  for (CliResult r : {status.Wait(), json.Wait(), link.Wait()}) {
    EXPECT_EQ(r.err, kUnavailable);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
  auto elapsed = base::Clock::now() - start;
  // At least 3 s shows each tool really waited for the daemon. Under 5 s shows the waits ran side
  // by side; three waits of 3 s one after another would take 9 s or more.
  EXPECT_GE(elapsed, std::chrono::milliseconds(3000));
  EXPECT_LT(elapsed, std::chrono::milliseconds(5000));
}

TEST_F(CliTest, LinkShowsTheCodeAndCompletes) {
  handler.SetStatus(unlinkedStatus());
  pairsSuccessfully();
  daemon.Start();
  auto r = run({"link"});
  EXPECT_EQ(r.out, kCodeLine +
                       "Approved. Finishing link...\nLink complete.\n"
                       "link complete: state=linked endpoint_id=ep-42\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // In the op string, the last number is the namespace refresh attempt, 0 for a first try.
  EXPECT_EQ(ops(handler), std::vector<std::string>{"start_pairing 1 0"});
  // The real setup step left the host key in place.
  struct stat st;
  // The tool ran the real credential setup before pairing, and that setup leaves this file behind.
  EXPECT_EQ(::stat("/var/lib/systemd/credential.secret", &st), 0);
}

// Each case installs its own pairing flow. The null flow for "already linked" is never reached,
// because the tool refuses from the status it reads before asking the daemon to pair.
TEST_F(CliTest, LinkRefusals) {
  struct Case {
    std::string name;
    StatusPayload status;
    // Same signature as handler.on_start_pairing, so each case can be assigned to it directly.
    std::function<Error(const base::Context&, const StartPairingParams&, const EmitFunc&)> flow;
    std::string out, err;
  } cases[] = {
      {"already linked", linkedStatus(), nullptr, "",
       "link can only start from the unlinked state (current state: linked).\n"},
      {"denied", unlinkedStatus(),
       [](const base::Context&, const StartPairingParams&, const EmitFunc& emit) {
         // The code is emitted before the error, so stdout gets kCodeLine. Stderr gets the pairing
         // error line, then a blank line, then the final failure line.
         emit({"code", "WXYZ-1234", "https://example.test/activate", ""});
         emit({"error", "", "", "access_denied"});
         return CodedError("access_denied");
       },
       kCodeLine, "error during pairing: access_denied\n\nlink failed: access_denied\n"},
      {"session running", unlinkedStatus(),
       [](const base::Context&, const StartPairingParams&, const EmitFunc&) {
         // No event is emitted, so stdout stays empty and stderr holds only the blank line and the
         // failure line.
         return CodedError("session_active");
       },
       "", "\nlink failed: session_active\n"},
      {"second refresh answer", unlinkedStatus(),
       // The daemon here never restarts, so the retry gets the same answer.
       [](const base::Context&, const StartPairingParams&, const EmitFunc&) {
         // This is the answer the tool retries once with attempt 1. Because the flow answers the
         // same again, the retry also fails.
         return CodedError("host_credential_namespace_refresh");
       },
       "", "\nlink failed: host_credential_namespace_refresh\n"},
  };
  daemon.Start();
  // Tracing the calls: "already linked" makes none, "denied" and "session running" one each with
  // attempt 0, and the refresh case two, with attempts 0 and 1. That gives the four entries
  // checked below.
  for (const auto& c : cases) {
    handler.SetStatus(c.status);
    handler.on_start_pairing = c.flow;
    auto r = run({"link"});
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
  }
  // The refresh answer was retried exactly once, with attempt 1.
  EXPECT_EQ(ops(handler), (std::vector<std::string>{"start_pairing 1 0", "start_pairing 1 0",
                                                    "start_pairing 1 0", "start_pairing 1 1"}));
}

TEST_F(CliTest, LinkRetriesOnceAfterTheDaemonRestarts) {
  handler.SetStatus(unlinkedStatus());
  pairsSuccessfully();
  // Captured by value because the slot is overwritten on the next line; capturing the slot itself
  // would make the new lambda call itself.
  auto pair = handler.on_start_pairing.Get();
  handler.on_start_pairing = [&, pair](const base::Context& ctx, const StartPairingParams& p,
                                       const EmitFunc& emit) {
    // Only the retry, which carries attempt 1, runs the real pairing flow.
    if (p.namespace_refresh_attempt == 1) return pair(ctx, p, emit);
    // The first attempt makes the daemon stop accepting for 300 ms before answering. The tool must
    // reconnect after the pause instead of giving up.
    daemon.Quiesce(300);  // stop accepting, come back 300 ms later
    return CodedError("host_credential_namespace_refresh");
  };
  daemon.Start();
  auto r = run({"link"});
  EXPECT_EQ(r.out, kCodeLine +
                       "Approved. Finishing link...\nLink complete.\n"
                       "link complete: state=linked endpoint_id=ep-42\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ops(handler), (std::vector<std::string>{"start_pairing 1 0", "start_pairing 1 1"}));
  // The daemon reports a single result, and it is a success.
  auto results = daemon.Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_OK(results[0]);
}

TEST_F(CliTest, LinkStopsWhenTheRestartedDaemonIsNoLongerUnlinked) {
  handler.SetStatus(unlinkedStatus());
  // Status turns linked before the pause, so the tool sees a linked daemon once it reconnects.
  handler.on_start_pairing = [&](const base::Context&, const StartPairingParams&, const EmitFunc&) {
    handler.SetStatus(linkedStatus());
    daemon.Quiesce(100);
    return CodedError("host_credential_namespace_refresh");
  };
  daemon.Start();
  auto r = run({"link"});
  EXPECT_EQ(r.out, "");
  // The tool checks the state again after the restart and stops without a second pairing call.
  EXPECT_EQ(r.err,
            "host_credential_namespace_refresh: unexpected state after the daemon restarted.\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ops(handler), std::vector<std::string>{"start_pairing 1 0"});
}

TEST_F(CliTest, LinkReportsAFailedHostKeySetup) {
  handler.SetStatus(unlinkedStatus());
  daemon.Start();
  // Stands in for the setup tool; shows its arguments and that it gets no
  // environment.
  std::string fake = dir / "fake-creds";
  // The script writes its arguments and LANG to stderr and exits 3. The expected "setup
  // LANG=unset" proves the tool passes "setup" and clears LANG before running it.
  std::ofstream(fake) << "#!/bin/sh\necho \"no key store: $* LANG=${LANG:-unset}\" >&2\nexit 3\n";
  ::chmod(fake.c_str(), 0755);
  CliOptions o = options();
  o.env["QUILLMERE_TEST_SYSTEMD_CREDS"] = fake;
  auto r = CliProcess({CLI_TESTBED, "link"}, o).Wait();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "host_credential_setup_failed: could not prepare the local key (systemd-creds setup).\n"
            "detail: exit status 3: no key store: setup LANG=unset\n");
  EXPECT_EQ(r.status, 1);
  // The setup runs before any pairing call, so its failure reaches the daemon with nothing.
  EXPECT_TRUE(ops(handler).empty());
}

// ThreadSanitizer holds a signal back while the thread it landed on is
// blocked in a read that the kernel restarts, until that read returns; here
// the read waits for the very session the interrupt should end.
#ifdef __SANITIZE_THREAD__
constexpr bool kSignalsHeldBack = true;
#else
// Set only under ThreadSanitizer, as the comment above explains; the three interrupt tests skip
// when it is true.
constexpr bool kSignalsHeldBack = false;
#endif

// SIGINT is sent only once "enter the code" appears, so the pairing session is running. The tool
// must then ask the daemon to cancel; the fixture's session_cancelled signal has to fire within 10
// s and the calls end with cancel_pairing.
TEST_F(CliTest, InterruptDuringLinkCancelsTheSession) {
  if (kSignalsHeldBack) GTEST_SKIP() << "the race detector delays the interrupt indefinitely";
  handler.SetStatus(unlinkedStatus());
  pairsUntilCancelled();
  daemon.Start();
  CliProcess p({CLI_TESTBED, "link"}, options());
  ASSERT_TRUE(p.WaitForOut("enter the code"));
  p.Kill(SIGINT);
  auto r = p.Wait();
  EXPECT_EQ(r.out, kCodeLine);
  EXPECT_EQ(r.err, "\nlink cancelled.\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(firedWithin10s(session_cancelled));
  EXPECT_EQ(ops(handler), (std::vector<std::string>{"start_pairing 1 0", "cancel_pairing"}));
}

// wake says where the packets went; --wait waits for the outcome and
// succeeds only when the computer answered; --json prints the record.
TEST_F(CliTest, WakeAndItsOutcome) {
  handler.SetStatus(unlinkedStatus());
  daemon.Start();
  const std::string mac = "AA:BB:CC:DD:EE:FF";
  const std::string sent =
      "Magic packets for " + mac + " sent to:\n  10.9.0.255:9  lan0  10.9.0.0/24\n";
  const std::string waiting =
      "Waiting up to 120 s for " + mac + " to answer (Ctrl-C stops waiting, not the wake)...\n";
  // The common prefix of the JSON record; each JSON case appends the outcome and, once confirmed,
  // seconds and address.
  const std::string record =
      R"({"id":1,"time":"2026-01-02T03:04:05Z","mac":"AA:BB:CC:DD:EE:FF","sent":[)"
      R"({"interface":"lan0","subnet":"10.9.0.0/24","to":"10.9.0.255:9"}],"window_seconds":120,)";
  // An empty outcome marks a case without --wait, where the wait handler is never called.
  struct Case {
    std::vector<std::string> args;
    std::string outcome;  // what the wait answers
    std::string out, err;
    int status;
  } cases[] = {
      {{"wake", mac}, "", sent, "", 0},
      {{"wake", mac, "--wait"},
       "confirmed",
       sent + waiting + mac + " is awake: it answered at 10.9.0.7 3 s after the packets.\n",
       "",
       0},
      {{"wake", "--wait", mac},
       "not_confirmed",
       sent + waiting,
       mac + " did not answer within 120 s.\n",
       1},
      {{"wake", mac, "--wait"},
       "no_address",
       sent + waiting,
       "No address is known for " + mac +
           ": give its \"address\" under \"wake_targets\" in settings.json.\n",
       1},
      {{"wake", mac, "--wait"},
       "address_taken",
       sent + waiting,
       "Another device answers at 10.9.0.7: " + mac + " is not there.\n",
       1},
      {{"wake", mac, "--json"},
       "",
       record + R"("outcome":"pending"})"
                "\n",
       "",
       0},
      {{"wake", mac, "--json", "--wait"},
       "confirmed",
       record + R"("outcome":"confirmed","seconds":3,"address":"10.9.0.7"})"
                "\n",
       "",
       0},
  };
  // Exit 0 comes only with no wait or a confirmed answer; "not_confirmed", "no_address" and
  // "address_taken" exit 1 with their reason on stderr. The "--wait" before the MAC in one case
  // shows options may come first.
  for (const auto& c : cases) {
    std::string what = c.args.back() + " " + c.outcome;
    // Captures the current case by reference. It is replaced on each pass, and each run ends
    // before the next assignment.
    handler.on_wait_wake = [&c](const base::Context&, int64_t id) -> base::Result<ipc::WakeRecord> {
      ipc::WakeRecord w{id,
                        "2026-01-02T03:04:05Z",
                        "AA:BB:CC:DD:EE:FF",
                        {{"lan0", "10.9.0.0/24", "10.9.0.255:9"}},
                        120,
                        c.outcome};
      // Only a confirmed wake carries seconds, and both confirmed and address_taken carry the
      // address the messages name.
      if (c.outcome == "confirmed") w.seconds = 3;
      if (c.outcome == "confirmed" || c.outcome == "address_taken") w.address = "10.9.0.7";
      return w;
    };
    // The call list accumulates across runs, so the count is taken first and compared as a
    // difference.
    auto calls = ops(handler).size();
    auto r = run(c.args);
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(r.status, c.status) << what;
    // Without --wait only the wake call is made; with it, wake and then wait_wake.
    EXPECT_EQ(ops(handler).size() - calls, c.outcome.empty() ? 1u : 2u) << what;
  }
  // When the wake itself fails, --wait never starts a wait: stdout stays empty and the daemon's
  // code is reported.
  handler.on_wake = [](const base::Context&, const std::string&) -> base::Result<ipc::WakeRecord> {
    return CodedError("invalid_target_mac");
  };
  auto r = run({"wake", "bogus", "--wait"});
  EXPECT_EQ(r.err, "wake failed: invalid_target_mac\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

// Ctrl-C ends the wait and not the wake: the daemon's wait sees its
// connection go, nothing else is asked of it.
TEST_F(CliTest, InterruptStopsWaitingNotTheWake) {
  if (kSignalsHeldBack) GTEST_SKIP() << "the race detector delays the interrupt indefinitely";
  handler.SetStatus(unlinkedStatus());
  // The wait blocks until its connection context ends, which happens only when the tool goes away.
  // It then fires session_cancelled, so the signal proves the daemon saw the connection close.
  handler.on_wait_wake = [this](const base::Context& ctx,
                                int64_t) -> base::Result<ipc::WakeRecord> {
    ctx.Wait();
    session_cancelled.Fire();
    return CodedError("cancelled");
  };
  daemon.Start();
  CliProcess p({CLI_TESTBED, "wake", "AA:BB:CC:DD:EE:FF", "--wait"}, options());
  ASSERT_TRUE(p.WaitForOut("Waiting up to"));
  // Makes sure the wait call is in progress before the interrupt; a SIGINT that landed earlier
  // would leave no wait to end.
  ASSERT_TRUE(handler.WaitForCall("wait_wake"));
  p.Kill(SIGINT);
  auto r = p.Wait();
  EXPECT_EQ(r.err,
            "\nStopped waiting; the agent goes on watching for AA:BB:CC:DD:EE:FF (see status).\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(firedWithin10s(session_cancelled));
  // No cancel call follows. The 1 is the wake's id, handed back to wait on.
  EXPECT_EQ(ops(handler), (std::vector<std::string>{"wake AA:BB:CC:DD:EE:FF", "wait_wake 1"}));
}

// Accepted answers include " YES " and "Yes" without a newline, so answers are trimmed, compared
// without case, and end-of-input ends an answer. "ye", an empty line, empty input and "no" all
// cancel with exit 1.
TEST_F(CliTest, UnlinkAsksForConfirmation) {
  handler.SetStatus(linkedStatus());
  daemon.Start();
  const std::string warning =
      "This will unlink this agent from the Quillmere cloud (endpoint_id=ep-42).\n"
      "The device stays in the portal; this agent stops responding to remote commands.\n"
      "Confirm unlink? [y/N] ";
  struct Case {
    std::string input;
    bool yes;
  } cases[] = {{"y\n", true}, {" YES \n", true}, {"Yes", true},  {"ye\n", false},
               {"\n", false}, {"", false},       {"no\n", false}};
  int unlinks = 0;
  for (const auto& c : cases) {
    auto r = run({"unlink"}, c.input);
    // The prompt has no newline, so the result word follows it on the same line.
    EXPECT_EQ(r.out, warning + (c.yes ? "Unlinked.\n" : "Cancelled.\n")) << c.input;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.yes ? 0 : 1) << c.input;
    unlinks += c.yes;
    // The call count grows only on the confirmed runs; a cancelled run reaches the daemon with
    // nothing.
    EXPECT_EQ(ops(handler).size(), size_t(unlinks)) << c.input;
  }
}

// --yes answers the question; every check and message stays.
TEST_F(CliTest, YesSkipsOnlyTheQuestion) {
  handler.SetStatus(linkedStatus());
  pairsSuccessfully("ep-43");
  daemon.Start();
  const std::string unlink_warning =
      "This will unlink this agent from the Quillmere cloud (endpoint_id=ep-42).\n"
      "The device stays in the portal; this agent stops responding to remote commands.\n";
  for (std::string yes : {"--yes", "-y"}) {
    // Reset before each run so that both spellings start from the linked state and print the same
    // warning.
    handler.SetStatus(linkedStatus());
    auto u = run({"unlink", yes});
    EXPECT_EQ(u.out, unlink_warning + "Unlinked.\n") << yes;
    EXPECT_EQ(u.err, "");
    EXPECT_EQ(u.status, 0);
  }
  // The relink warning prints without its prompt, then pairing runs to the new endpoint ep-43.
  auto r = run({"relink", "-y"});
  EXPECT_EQ(r.out,
            "This will replace this agent's current link (endpoint_id=ep-42) with a new "
            "pairing.\n" +
                kCodeLine +
                "Approved. Finishing link...\nLink complete.\n"
                "relink complete: state=linked endpoint_id=ep-43\n");
  EXPECT_EQ(r.status, 0);

  handler.SetStatus(unlinkedStatus());
  auto refused = run({"unlink", "--yes"});
  EXPECT_EQ(refused.err, "unlink requires an existing link (current state: unlinked).\n");
  EXPECT_EQ(refused.status, 1);
  // Two unlinks and one relink; the refused unlink with --yes never reached the daemon.
  EXPECT_EQ(ops(handler), (std::vector<std::string>{"unlink", "unlink", "relink"}));
}

TEST_F(CliTest, UnlinkRefusals) {
  daemon.Start();
  handler.SetStatus(unlinkedStatus());
  // The state check comes before the warning and the question, so stdout stays empty even though
  // "y" was supplied.
  auto r = run({"unlink"}, "y\n");
  EXPECT_EQ(r.err, "unlink requires an existing link (current state: unlinked).\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);

  handler.SetStatus(linkedStatus());
  // A refusal from the daemon itself is printed as "error:" followed by its code.
  handler.on_unlink = [](const base::Context&) { return CodedError("revocation_pending"); };
  r = run({"unlink"}, "y\n");
  EXPECT_EQ(r.err, "error: revocation_pending\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(CliTest, RelinkAsksThenPairsAnew) {
  handler.SetStatus(linkedStatus());
  pairsSuccessfully("ep-43");
  daemon.Start();
  const std::string warning =
      "This will replace this agent's current link (endpoint_id=ep-42) with a new pairing.\n"
      "Confirm relink? [y/N] ";
  // "ye" is not a yes, so the relink is cancelled with exit 1 before any call.
  auto no = run({"relink"}, "ye\n");
  EXPECT_EQ(no.out, warning + "Cancelled.\n");
  EXPECT_EQ(no.status, 1);
  EXPECT_TRUE(ops(handler).empty());

  auto yes = run({"relink"}, "y\n");
  EXPECT_EQ(yes.out, warning + kCodeLine +
                         "Approved. Finishing link...\nLink complete.\n"
                         "relink complete: state=linked endpoint_id=ep-43\n");
  EXPECT_EQ(yes.err, "");
  EXPECT_EQ(yes.status, 0);

  // Any call after this fails with session_active, which the tool reports as a plain error.
  handler.on_relink = [](const base::Context&, const EmitFunc&) {
    return CodedError("session_active");
  };
  auto busy = run({"relink"}, "y\n");
  EXPECT_EQ(busy.err, "error: session_active\n");
  EXPECT_EQ(busy.status, 1);

  handler.SetStatus(unlinkedStatus());
  // An unlinked agent is refused before the question and pointed to link; the call list holds only
  // the yes run and the busy run.
  auto unlinked = run({"relink"}, "y\n");
  EXPECT_EQ(unlinked.err,
            "relink requires an existing link (current state: unlinked). Use 'link' for the "
            "first link.\n");
  EXPECT_EQ(unlinked.status, 1);
  EXPECT_EQ(ops(handler), (std::vector<std::string>{"relink", "relink"}));
}

TEST_F(CliTest, InterruptDuringRelinkCancelsTheSession) {
  if (kSignalsHeldBack) GTEST_SKIP() << "the race detector delays the interrupt indefinitely";
  handler.SetStatus(linkedStatus());
  pairsUntilCancelled();
  daemon.Start();
  // "y\n" answers the confirmation so that pairing starts. The output therefore ends, rather than
  // starts, with the code line, after the warning and prompt.
  CliProcess p({CLI_TESTBED, "relink"}, options("y\n"));
  ASSERT_TRUE(p.WaitForOut("enter the code"));
  p.Kill(SIGINT);
  auto r = p.Wait();
  EXPECT_TRUE(r.out.ends_with(kCodeLine)) << r.out;
  EXPECT_EQ(r.err, "\nrelink cancelled.\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(firedWithin10s(session_cancelled));
  // Relink starts through its own call, yet an interrupt still cancels it with cancel_pairing.
  EXPECT_EQ(ops(handler), (std::vector<std::string>{"relink", "cancel_pairing"}));
}

TEST_F(CliTest, DiagnosticsSwitchesConsentInTheDaemonsLanguage) {
  handler.SetStatus(linkedStatus());
  daemon.Start();
  // No language in the status, so the reply is English.
  auto on = run({"diagnostics", "enable"});
  EXPECT_EQ(on.out, "Diagnostics enabled.\n");
  EXPECT_EQ(on.status, 0);
  // The daemon's configured language wins over the environment's.
  StatusPayload es = linkedStatus();
  es.language = "es";
  handler.SetStatus(es);
  auto off = run({"diagnostics", "disable"});
  EXPECT_EQ(off.out, "Diagnósticos deshabilitados.\n");
  EXPECT_EQ(off.status, 0);
  // Each switch reaches the daemon as a consent call with the source "app_settings".
  EXPECT_EQ(ops(handler), (std::vector<std::string>{"set_diagnostics_consent true app_settings",
                                                    "set_diagnostics_consent false app_settings"}));
  // A failed save is reported as "error:" with the daemon's code and exit 1.
  handler.on_set_consent = [](const base::Context&, bool, const std::string&) {
    return CodedError("persistence_failed");
  };
  auto failed = run({"diagnostics", "enable"});
  EXPECT_EQ(failed.err, "error: persistence_failed\n");
  EXPECT_EQ(failed.status, 1);
}

TEST_F(CliTest, BrazilianPortuguese) {
  handler.SetStatus(unlinkedStatus());
  pairsSuccessfully();
  daemon.Start();
  // The third argument sets the locale; with no language in the status, the environment's language
  // is used.
  auto r = run({"link"}, std::nullopt, "pt_BR.UTF-8");
  EXPECT_EQ(r.out,
            "Para concluir o vínculo, acesse https://example.test/activate e informe o código "
            "WXYZ-1234\nAprovado. Finalizando vínculo...\nVínculo concluído.\n"
            "vínculo concluído: estado=linked endpoint_id=ep-42\n");
  EXPECT_EQ(r.status, 0);
  // Empty input is end-of-input, which cancels. The prompt keeps "unlink" and "[y/N]" in English
  // while the rest is Portuguese.
  auto u = run({"unlink"}, "", "pt_BR.UTF-8");
  EXPECT_EQ(u.out,
            "Isso vai desvincular este agente da nuvem Quillmere (endpoint_id=ep-42).\n"
            "O dispositivo permanece no portal; este agente para de responder a comandos "
            "remotos.\nConfirmar unlink? [y/N] Cancelado.\n");
  EXPECT_EQ(u.status, 1);
  // Usage errors are translated too; only the "uso:" lead changes and the command syntax stays as
  // is.
  auto bad = run({"diagnostics", "on"}, std::nullopt, "pt_BR.UTF-8");
  EXPECT_EQ(bad.err, "uso: quillmere-agent diagnostics <enable|disable>\n");
}

}  // namespace
}  // namespace quillmere
