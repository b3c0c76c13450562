// Bootstrap against the fake cloud, and the outcome classes its failures
// give the link manager: certainly nothing created, or maybe created.
#include "pairing/bootstrap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cloud/test_env.h"
#include "pairing/pairing.h"
#include "support/ok.h"

namespace quillmere::pairing {
namespace {

using cloud::BootstrapResult;
using cloud::CloudTest;
using cloud::ErrNameResolution;
using cloud::ErrTransportTimeout;
using cloud::HttpClient;
using cloud::InPrivateNetwork;
using cloud::RequestNeverLeftHost;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeAnswer;

// Every bootstrap request in this file targets this path on the fake cloud, and the tests read
// back what the cloud recorded there.
constexpr char kPath[] = "/agent/bootstrap";

// A complete answer with every member the client requires; the trailing "extra" member shows that
// unknown members are ignored, since the first test still succeeds with it.
const char kAnswer[] =
    R"({"iot_endpoint":"abc-ats.iot.example","thing_name":"thing-1","iot_token":"iot-secret",)"
    R"("command_signing_key":"sign-secret","iot_token_expires_at":1893456000,)"
    R"("uninstall_token":"uninstall-secret","endpoint_id":"ep-1","extra":true})";

// What the link manager decides from a failure: the cloud certainly created
// nothing (a revocation would be pointless), or it may have.
bool NothingCreated(const base::Error& err) {
  // Not-sent errors and failures that never left the host count as nothing created; otherwise only
  // a pairing refusal with a 4xx status does. For example 409 or 400 give true, while 503, 201,
  // 302, a timeout or an unusable 200 answer give false, because AsError finds no status or the
  // status is outside 400–499.
  if (base::Is(err, ErrBootstrapRequestNotSent) || RequestNeverLeftHost(err)) return true;
  auto e = AsError(err);
  return e && e->StatusCode >= 400 && e->StatusCode <= 499;
}

class BootstrapTest : public CloudTest {
 protected:
  // Each run builds a fresh client with the given timeout, so one test can shorten it to 300 ms
  // without affecting the others.
  base::Result<BootstrapResult> Run(const std::string& base, std::string_view token = "boot-tok",
                                    const base::Context& ctx = base::Context::Background(),
                                    milliseconds timeout = seconds(10)) {
    return Bootstrap(ctx, Client(timeout), base, token);
  }
  // The usual case: the fake cloud's own base URL with the default token, context and timeout.
  base::Result<BootstrapResult> Run() { return Run(cloud_->base_url()); }
};

TEST_F(BootstrapTest, ExchangesTheTokenForTheBinding) {
  cloud_->Route(kPath, FakeAnswer::Json(200, kAnswer));
  auto r = Run();
  ASSERT_OK(r);
  EXPECT_EQ(r->iot_endpoint, "abc-ats.iot.example");
  EXPECT_EQ(r->thing_name, "thing-1");
  EXPECT_EQ(r->iot_token, "iot-secret");
  EXPECT_EQ(r->command_signing_key, "sign-secret");
  EXPECT_EQ(r->iot_token_expires_at, 1893456000);
  EXPECT_EQ(r->uninstall_token, "uninstall-secret");
  EXPECT_EQ(r->endpoint_id, "ep-1");

  // The fake cloud records each request, so the test can check there was exactly one POST and that
  // its JSON body carries only the token.
  auto seen = cloud_->RequestsTo(kPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"pairing_bootstrap_token":"boot-tok"})");
}

TEST_F(BootstrapTest, FailuresBeforeSendingAreJoinedWithNotSent) {
  // A context cancelled before use, for the fourth case; Bootstrap must notice it before sending
  // anything.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  struct Case {
    base::Result<BootstrapResult> result;
    std::string first_line;
  };
  // A whitespace-only token, an empty base, a non-http scheme and a dead context are all refused
  // before any connection is made.
  Case cases[] = {
      {Run(cloud_->base_url(), " \t"), "bootstrap_token vazio"},
      {Run("", "boot-tok"), "api base vazio"},
      {Run("gopher://127.0.0.1", "boot-tok"), "api base deve usar http(s)"},
      {Run(cloud_->base_url(), "boot-tok", ended), "context canceled"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.first_line;
    EXPECT_TRUE(base::Is(c.result.error(), ErrBootstrapRequestNotSent)) << c.first_line;
    // The joined message puts the cause on the first line and the not-sent marker on the next,
    // since base::Join separates its errors with a newline.
    EXPECT_EQ(c.result.error().Message(), c.first_line + "\npairing: bootstrap request not sent");
    EXPECT_TRUE(NothingCreated(c.result.error()));
  }
  // Joining keeps the cancellation identity, so a caller can still tell a cancel apart from a
  // validation failure.
  EXPECT_TRUE(base::Is(cases[3].result.error(), base::ErrCanceled));
  EXPECT_TRUE(cloud_->Requests().empty());
}

TEST_F(BootstrapTest, RefusalsCarryTheirStatus) {
  struct Case {
    FakeAnswer answer;
    std::string message;
    bool nothing_created;
  };
  // Any status other than 200 is a refusal, including a 201 carrying a full answer and a redirect.
  // Only the 4xx ones prove nothing was created; a 5xx, 2xx or 3xx may have been processed on the
  // cloud's side.
  const Case cases[] = {
      {FakeAnswer::Json(409, R"({"error":"token_used"})"), "pairing: token_used (HTTP 409)", true},
      {FakeAnswer::Json(400, "{}"), "pairing: HTTP 400", true},
      {FakeAnswer::Json(503, R"({"error":"unavailable"})"), "pairing: unavailable (HTTP 503)",
       false},
      {FakeAnswer::Json(201, kAnswer), "pairing: HTTP 201", false},
      {FakeAnswer::Redirect(302, cloud_->base_url() + "/moved"), "pairing: HTTP 302", false},
  };
  for (const auto& c : cases) {
    cloud_->Route(kPath, c.answer);
    auto r = Run();
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
    // The request did go out in every case here, so none may carry the not-sent marker.
    EXPECT_FALSE(base::Is(r.error(), ErrBootstrapRequestNotSent));
    EXPECT_EQ(NothingCreated(r.error()), c.nothing_created) << c.message;
  }
  // The 302 was reported as a refusal, not followed to its target.
  EXPECT_TRUE(cloud_->RequestsTo("/moved").empty());
}

TEST_F(BootstrapTest, IncompleteAnswersMayHaveCreatedTheBinding) {
  // Builds kAnswer without one member, while `with` overrides one, so each case breaks exactly one
  // field of an otherwise valid answer.
  auto without = [](const std::string& member) {
    nlohmann::json j = nlohmann::json::parse(kAnswer);
    j.erase(member);
    return j.dump();
  };
  auto with = [](const std::string& member, nlohmann::json v) {
    nlohmann::json j = nlohmann::json::parse(kAnswer);
    j[member] = v;
    return j.dump();
  };
  nlohmann::json bad = nlohmann::json::parse(kAnswer);
  // Two faults in one answer, to pin down which check reports first.
  bad["endpoint_id"] = "";
  bad["iot_token_expires_at"] = 0;
  const std::string both_bad = bad.dump();
  const std::pair<std::string, std::string> cases[] = {
      {without("iot_endpoint"), "resposta de bootstrap sem iot_endpoint"},
      {with("thing_name", "  "), "resposta de bootstrap sem thing_name"},
      {without("iot_token"), "resposta de bootstrap sem iot_token"},
      {without("command_signing_key"), "resposta de bootstrap sem command_signing_key"},
      {without("uninstall_token"), "resposta de bootstrap sem uninstall_token"},
      {without("endpoint_id"), "resposta de bootstrap sem endpoint_id"},
      {without("iot_token_expires_at"), "resposta de bootstrap sem iot_token_expires_at valido"},
      {with("iot_token_expires_at", -5), "resposta de bootstrap sem iot_token_expires_at valido"},
      // Order of the checks: the blank members first, the expiry last.
      {both_bad, "resposta de bootstrap sem endpoint_id"},
  };
  for (const auto& [body, message] : cases) {
    cloud_->Route(kPath, FakeAnswer::Json(200, body));
    auto r = Run();
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().Message(), message) << body;
    // A 200 means the cloud accepted the token, so even an unusable answer counts as possibly
    // created.
    EXPECT_FALSE(NothingCreated(r.error()));
  }

  // A member of the wrong type fails decoding rather than validation, and gets its own message
  // prefix.
  cloud_->Route(kPath, FakeAnswer::Json(200, R"({"iot_token_expires_at":"soon"})"));
  auto r = Run();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("decodificar resposta de bootstrap: "))
      << r.error().Message();
  EXPECT_FALSE(NothingCreated(r.error()));
}

TEST_F(BootstrapTest, TimeoutMayHaveCreatedTheBinding) {
  // The fake cloud never answers, so the 300 ms client timeout fires only after the request was
  // sent.
  cloud_->Route(kPath, FakeAnswer::Hang());
  auto r = Run(cloud_->base_url(), "boot-tok", base::Context::Background(), milliseconds(300));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("bootstrap: Post ")) << r.error().Message();
  EXPECT_TRUE(base::Is(r.error(), ErrTransportTimeout));
  EXPECT_FALSE(base::Is(r.error(), ErrBootstrapRequestNotSent));
  EXPECT_FALSE(NothingCreated(r.error()));
}

TEST_F(BootstrapTest, AnswerCutOffMayHaveCreatedTheBinding) {
  // The status line and part of the body arrive and then the connection closes, so the failure
  // comes while reading the body.
  cloud_->Route(kPath, FakeAnswer::CutOff(200, kAnswer));
  auto r = Run();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("ler resposta de bootstrap: Post "))
      << r.error().Message();
  EXPECT_FALSE(NothingCreated(r.error()));
}

TEST_F(BootstrapTest, RefusedConnectionCreatedNothing) {
  // A TCP port bound on loopback but never listened on: it stays reserved, yet a connect to it is
  // refused, so the request never leaves the host.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto r = Run("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  // Closed only after Run, so no other socket can take the port during the attempt.
  close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("bootstrap: Post ")) << r.error().Message();
  EXPECT_FALSE(base::Is(r.error(), ErrBootstrapRequestNotSent));
  EXPECT_TRUE(NothingCreated(r.error()));
}

TEST_F(BootstrapTest, UnresolvableNameCreatedNothing) {
  std::string why;
  HttpClient client = Client();
  // InPrivateNetwork gives no value, with the reason in `why`, when it cannot run the lambda; the
  // test then skips instead of failing.
  auto err = InPrivateNetwork<base::Error>(
      [&] {
        // The .invalid top-level name never resolves, so the failure is certain to come from name
        // resolution.
        auto r =
            Bootstrap(base::Context::Background(), client, "https://agent-api.invalid", "boot-tok");
        // On success the lambda returns an empty error, which the ASSERT_TRUE below rejects.
        return r.ok() ? base::Error() : r.error();
      },
      &why);
  if (!err) GTEST_SKIP() << why;
  ASSERT_TRUE(*err);
  EXPECT_TRUE(base::Is(*err, ErrNameResolution)) << err->Message();
  EXPECT_TRUE(NothingCreated(*err));
}

TEST_F(BootstrapTest, CancellationInFlightMayHaveCreatedTheBinding) {
  cloud_->Route(kPath, FakeAnswer::Hang());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelling only after the fake cloud has recorded the request makes the cancel hit a request
  // in flight, unlike the pre-cancelled context in FailuresBeforeSendingAreJoinedWithNotSent.
  std::thread canceller([&, cancel = cancel] {
    cloud_->WaitForRequests(kPath, 1, seconds(5));
    cancel();
  });
  auto r = Run(cloud_->base_url(), "boot-tok", ctx);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  EXPECT_FALSE(base::Is(r.error(), ErrBootstrapRequestNotSent));
  EXPECT_FALSE(NothingCreated(r.error()));
}

}  // namespace
}  // namespace quillmere::pairing
