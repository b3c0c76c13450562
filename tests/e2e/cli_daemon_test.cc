// The command-line tool against the whole daemon and a cloud that answers
// with terminal escape sequences: what the cloud chose reaches the
// administrator's terminal only as printable text.
#include <signal.h>

#include "daemon_fixture.h"

namespace quillmere {
namespace {

// Every character printable, the final line feed aside.
bool allPrintable(std::string_view s) {
  if (s.ends_with('\n')) s.remove_suffix(1);
  return base::EscapeNonPrintable(s) == s;
}

TEST_F(DaemonE2E, CloudTextReachesTheTerminalEscaped) {
  // A refusal whose code would clear the screen.
  cloud_->Route("/agent/pairing/device-code",
                FakeAnswer::Json(400, R"({"error":"slow_down\u001b[2J"})"));
  // A code that hides itself, an address with a disguised hyperlink, an
  // endpoint that turns the terminal red.
  cloud_->Route("/agent/bootstrap",
                FakeAnswer::Json(200, R"({"iot_endpoint":"localhost","thing_name":"thing-e2e",)"
                                      R"("iot_token":"iot-e2e","command_signing_key":"sign-e2e",)"
                                      R"("iot_token_expires_at":4102444800,)"
                                      R"("uninstall_token":"uninstall-e2e",)"
                                      R"("endpoint_id":"ep\u001b[31m-e2e"})"));
  cloud_->Route("/agent/uninstall", FakeAnswer::Json(204, ""));
  auto daemon = StartDaemon();

  auto refused = Cli({"link"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "error during pairing: slow_down\\x1b[2J\n\nlink failed: slow_down\\x1b[2J\n");

  cloud_->Route(
      "/agent/pairing/device-code",
      FakeAnswer::Json(201, R"({"device_code":"dev-1","user_code":"WX\u001b[8mYZ",)"
                            R"("verification_uri":"https://portal.example.test/activate",)"
                            R"("verification_uri_complete":)"
                            R"("https://portal.example.test/a\u001b]8;;https://evil.test\u0007",)"
                            R"("expires_in":300,"interval":5})"));
  auto link = Cli({"link"});
  ASSERT_EQ(link.status, 0) << link.out << link.err << daemon->err();
  EXPECT_EQ(link.out,
            "To finish linking, go to https://portal.example.test/a\\x1b]8;;https://evil.test\\a "
            "and enter the code WX\\x1b[8mYZ\nApproved. Finishing link...\nLink complete.\n"
            "link complete: state=linked endpoint_id=ep\\x1b[31m-e2e\n");
  EXPECT_EQ(link.err, "");

  auto status = Cli({"status"});
  EXPECT_NE(status.out.find("\nendpoint_id: ep\\x1b[31m-e2e\n"), std::string::npos) << status.out;
  auto json = Cli({"status", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_TRUE(allPrintable(json.out)) << json.out;
  EXPECT_NE(json.out.find(R"("endpoint_id":"ep\u001b[31m-e2e")"), std::string::npos) << json.out;

  auto unlink = Cli({"unlink", "--yes"});
  EXPECT_EQ(unlink.out,
            "This will unlink this agent from the Quillmere cloud (endpoint_id=ep\\x1b[31m-e2e).\n"
            "The device stays in the portal; this agent stops responding to remote commands.\n"
            "Unlinked.\n");
  EXPECT_EQ(unlink.status, 0) << unlink.err;
  EXPECT_EQ(cloud_->RequestsTo("/agent/uninstall").size(), 1u);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(20s), 0);
}

}  // namespace
}  // namespace quillmere
