// What reaches the administrator's terminal: text from outside escaped, the
// QR code of the activation address, the line that shows the wait.
#include <fstream>

#include "base/text.h"
#include "cli_fixture.h"
#include "support/ok.h"
#include "support/process.h"
#include "terminal_screen.h"

namespace quillmere {
namespace {

using testing::Render;

// Every character printable, the final line feed aside.
bool allPrintable(std::string_view s) {
  if (s.ends_with('\n')) s.remove_suffix(1);
  return base::EscapeNonPrintable(s) == s;
}

TEST_F(CliTest, OutsideTextReachesTheTerminalEscaped) {
  StatusPayload hostile = linkedStatus("ep\x1b[2J");
  hostile.friendly_name = "PC\r\nstate: forged";
  hostile.agent_version = "0.1.1\a";
  hostile.capabilities = {"wake\x1b]0;title\a"};
  hostile.network_subnets = {"10.0.0.0/8\u009b", "\u202e8/0.0.0.01"};
  handler.SetStatus(hostile);
  pairsWith([](const base::Context&, const EmitFunc& emit) {
    emit({"code", "AB\x1b[8mCD", "https://example.test/a\u2028\x07", ""});
    emit({"error", "", "", "denied\x1b[2J"});
    return CodedError("denied\x1b[2J");
  });
  handler.on_unlink = [](const base::Context&) { return CodedError("busy\r\x1b[K"); };
  daemon.Start();

  auto st = run({"status"});
  EXPECT_EQ(st.out,
            "state: linked\nendpoint_id: ep\\x1b[2J\nname: PC\\r\\nstate: forged\n"
            "agent_version: 0.1.1\\a\nplatform: linux\ncapabilities: wake\\x1b]0;title\\a\n"
            "subnets: 10.0.0.0/8\\u009b,\\u202e8/0.0.0.01\n"
            "diagnostics: true\npairing_active: false\nrevocation_pending: false\n");
  EXPECT_EQ(st.status, 0);

  // The same values, only written so that no character reaches the
  // terminal raw.
  auto json = run({"status", "--json"});
  EXPECT_TRUE(allPrintable(json.out)) << json.out;
  EXPECT_NE(json.out.find(R"("network_subnets":["10.0.0.0/8\u009b","\u202e8/0.0.0.01"])"),
            std::string::npos)
      << json.out;
  auto decoded =
      ipc::DecodeResponse(R"({"schema_version":"1","type":"result","status":)" + json.out + "}");
  ASSERT_OK(decoded);
  EXPECT_EQ(*decoded->status, hostile);

  handler.SetStatus(unlinkedStatus());
  auto link = run({"link"});
  EXPECT_EQ(link.out,
            "To finish linking, go to https://example.test/a\\u2028\\a and enter the code "
            "AB\\x1b[8mCD\n");
  EXPECT_EQ(link.err, "error during pairing: denied\\x1b[2J\n\nlink failed: denied\\x1b[2J\n");

  handler.SetStatus(hostile);
  auto unlink = run({"unlink", "-y"});
  EXPECT_TRUE(unlink.out.starts_with(
      "This will unlink this agent from the Quillmere cloud (endpoint_id=ep\\x1b[2J).\n"))
      << unlink.out;
  EXPECT_EQ(unlink.err, "error: busy\\r\\x1b[K\n");
}

// zbar's reading of a PGM image: one line per QR code found.
std::string decodeQr(const std::string& pgm, const std::string& path) {
  std::ofstream(path, std::ios::binary) << pgm;
  auto r = testing::RunProcess({"/usr/bin/python3", QR_DECODE, path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST_F(CliTest, QrCodeReadsAsTheAddress) {
  const std::string address = "https://portal.example.test/activate?user_code=WXYZ-1234";
  pairsSuccessfully("ep-42", address);
  daemon.Start();
  const std::string code_line =
      "To finish linking, go to " + address + " and enter the code WXYZ-1234\n";
  const std::string after =
      "Approved. Finishing link...\nLink complete.\n"
      "link complete: state=linked endpoint_id=ep-42\n";
  // Into a pipe the code is plain ink for a light page; on a terminal it
  // brings its own black on white, whatever the terminal's theme.
  struct Case {
    bool terminal;
    std::vector<bool> themes;  // dark?
  } cases[] = {{false, {false}}, {true, {false, true}}};
  for (const auto& c : cases) {
    handler.SetStatus(unlinkedStatus());
    CliOptions o = options();
    o.terminal_out = c.terminal;
    auto r = runWith({"link", "--qr"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.out.starts_with(code_line)) << r.out;
    ASSERT_TRUE(r.out.ends_with(after)) << r.out;
    EXPECT_EQ(r.out.find('\x1b') != std::string::npos, c.terminal);
    auto screen = Render(r.out);
    const size_t qr_rows = screen.rows.size() - 4;
    ASSERT_GE(qr_rows, 15u);  // the smallest code and its quiet zone
    for (bool dark : c.themes) {
      auto image = testing::HalfBlockImage(screen, 1, 1 + qr_rows, dark);
      EXPECT_EQ(decodeQr(image, dir / "qr.pgm"), address + "\n")
          << "terminal " << c.terminal << " dark " << dark << "\n"
          << r.out;
    }
  }
  // Without --qr, nothing of it.
  handler.SetStatus(unlinkedStatus());
  auto plain = run({"link"});
  EXPECT_EQ(plain.out, code_line + after);
}

TEST_F(CliTest, QrWithoutItsLibraryIsRefusedBeforeAnythingStarts) {
  handler.SetStatus(linkedStatus());
  daemon.Start();
  CliOptions o = options("y\n");
  o.env["QUILLMERE_TEST_QRENCODE"] = "/nonexistent/libqrencode.so.4";
  for (std::string cmd : {"link", "relink"}) {
    auto r = runWith({cmd, "--qr"}, o);
    EXPECT_TRUE(r.err.starts_with("--qr needs libqrencode: /nonexistent/libqrencode.so.4: "))
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_TRUE(handler.Calls().empty());
}

// On a terminal a line tells that the tool waits and how to cancel; it
// ticks in place and leaves nothing behind.
TEST_F(CliTest, WaitingLineOnlyOnATerminal) {
  base::Signal seen_tick;
  handler.SetStatus(unlinkedStatus());
  pairsWith([&](const base::Context& ctx, const EmitFunc& emit) {
    emit({"code", "WXYZ-1234", "https://example.test/activate", ""});
    auto [wait, cancel] = base::WithTimeout(seen_tick.context(), std::chrono::seconds(10));
    wait.Wait();
    cancel();
    if (ctx.Done()) return CodedError("cancelled");
    emit({"approved", "", "", ""});
    emit({"bootstrapped", "", "", ""});
    handler.SetStatus(linkedStatus());
    return Error{};
  });
  daemon.Start();
  CliOptions o = options();
  o.terminal_err = true;
  CliProcess p({CLI_TESTBED, "link"}, o);
  EXPECT_TRUE(p.WaitForErr("\rWaiting for approval... 0:00 (Ctrl-C to cancel)\x1b[K"));
  EXPECT_TRUE(p.WaitForErr("\rWaiting for approval... 0:01 (Ctrl-C to cancel)\x1b[K"));
  seen_tick.Fire();
  auto r = p.Wait();
  EXPECT_EQ(r.out, kCodeLine +
                       "Approved. Finishing link...\nLink complete.\n"
                       "link complete: state=linked endpoint_id=ep-42\n");
  EXPECT_TRUE(r.err.ends_with("\r\x1b[K")) << base::Quote(r.err);
  EXPECT_EQ(Render(r.err).Text(), "");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace quillmere
