// Device code and polling against the fake cloud.
#include "pairing/pairing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cloud/test_env.h"
#include "pairing/platform.h"
#include "support/ok.h"

namespace quillmere::pairing {
namespace {

using cloud::CloudTest;
using cloud::DeviceCodeResponse;
using cloud::IsNetworkError;
using cloud::kMaxAnswerBytes;
using cloud::RequestNeverLeftHost;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::FakeAnswer;

// The two endpoints of the device-code flow: one request starts pairing, the other is polled until
// a decision arrives.
constexpr char kDeviceCodePath[] = "/agent/pairing/device-code";
constexpr char kTokenPath[] = "/agent/pairing/token";

// A full device-code answer whose nested unknown member must be ignored; it is served with 201,
// the status the device-code call succeeds on, while a 200 is refused in DeviceCodeRefusals.
const char kDeviceCodeAnswer[] =
    R"({"device_code":"dev-123","user_code":"ABCD-EFGH",)"
    R"("verification_uri":"https://portal.example/activate",)"
    R"("verification_uri_complete":"https://portal.example/activate?c=ABCD-EFGH",)"
    R"("expires_in":900,"interval":5,"unknown_member":{"x":1}})";

// Every draw of the poll jitter gives `pick(n)` while installed.
Platform JitterPlatform(std::function<int64_t(int64_t)> pick) {
  // Same as FixedJitter in internals_test, but returned as a value so it can initialize a fixture
  // member.
  Platform p = CurrentPlatform();
  p.random_below = std::move(pick);
  return p;
}

class PairingTest : public CloudTest {
 protected:
  // Fixed arguments: platform, version, label, locale and two interfaces, whose JSON names are
  // checked in DeviceCodeRequestAndAnswer.
  base::Result<DeviceCodeResponse> DeviceCode(const std::string& base) {
    return RequestDeviceCode(base::Context::Background(), Client(), base, "linux", "0.1.1", "desk",
                             "pt-BR",
                             {{"eth0", "02:00:00:00:00:01", "ethernet", "up"},
                              {"wlan0", "02:00:00:00:00:02", "wifi", "down"}});
  }
  base::Result<DeviceCodeResponse> DeviceCode() { return DeviceCode(cloud_->base_url()); }

  // Polls with the timer replaced by a recorder of the waits.
  base::Result<PollResult> Poll(nanoseconds interval = seconds(5), std::string code = "dev-123") {
    // Passing a hook instead of a timer makes every wait instant and records its length in waits_,
    // so tests check the schedule without sleeping.
    return PollForApproval(base::Context::Background(), Client(), cloud_->base_url(), code,
                           interval, [this](nanoseconds d) { waits_.push_back(d); });
  }

  // A 200 answer with the non-terminal status that keeps polling going.
  static FakeAnswer Pending() {
    return FakeAnswer::Json(200, R"({"error":"authorization_pending"})");
  }
  static FakeAnswer Approved() {
    // An approval carrying a bootstrap token, its type and a 300 s lifetime.
    return FakeAnswer::Json(
        200, R"({"bootstrap_token":"boot-tok","token_type":"bootstrap","expires_in":300})");
  }

  // Every jitter draw is 0, so recorded waits equal the bare interval; tests that want jitter
  // install a second ScopedPlatform over this one.
  ScopedPlatform no_jitter_{JitterPlatform([](int64_t) { return 0; })};
  std::vector<nanoseconds> waits_;
};

TEST_F(PairingTest, DeviceCodeRequestAndAnswer) {
  cloud_->Route(kDeviceCodePath, FakeAnswer::Json(201, kDeviceCodeAnswer));
  auto r = DeviceCode();
  ASSERT_OK(r);
  EXPECT_EQ(r->device_code, "dev-123");
  EXPECT_EQ(r->user_code, "ABCD-EFGH");
  EXPECT_EQ(r->verification_uri, "https://portal.example/activate");
  EXPECT_EQ(r->verification_uri_complete, "https://portal.example/activate?c=ABCD-EFGH");
  EXPECT_EQ(r->expires_in, 900);
  EXPECT_EQ(r->interval, 5);

  auto seen = cloud_->RequestsTo(kDeviceCodePath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  // Keys appear in a fixed order with client_id first, and each interface is an object of four
  // strings.
  EXPECT_EQ(seen[0].body,
            R"({"client_id":"quillmere-agent","agent_platform":"linux","agent_version":"0.1.1",)"
            R"("device_label":"desk","locale":"pt-BR","network_interfaces":[)"
            R"({"label":"eth0","mac":"02:00:00:00:00:01","type":"ethernet","state":"up"},)"
            R"({"label":"wlan0","mac":"02:00:00:00:00:02","type":"wifi","state":"down"}]})");
}

TEST_F(PairingTest, DeviceCodeLeavesEmptyMembersOut) {
  cloud_->Route(kDeviceCodePath,
                FakeAnswer::Json(201, R"({"device_code":"d","user_code":"u",)"
                                      R"("verification_uri":"v","expires_in":1,"interval":5})"));
  // Empty top-level strings are left out, but an interface's members are sent even when empty; an
  // empty interface list drops network_interfaces altogether.
  auto r = RequestDeviceCode(base::Context::Background(), Client(), cloud_->base_url(), "", "", "",
                             "", {{"", "", "", ""}});
  ASSERT_OK(r);
  // verification_uri_complete is optional and comes back empty when the answer lacks it.
  EXPECT_EQ(r->verification_uri_complete, "");
  EXPECT_EQ(cloud_->Requests().at(0).body, R"({"client_id":"quillmere-agent","network_interfaces":)"
                                           R"([{"label":"","mac":"","type":"","state":""}]})");

  r = RequestDeviceCode(base::Context::Background(), Client(), cloud_->base_url(), "", "", "", "",
                        {});
  ASSERT_OK(r);
  EXPECT_EQ(cloud_->Requests().at(1).body, R"({"client_id":"quillmere-agent"})");
}

TEST_F(PairingTest, DeviceCodeRefusals) {
  struct Case {
    FakeAnswer answer;
    int status;
    std::string code, message;
  };
  // A 200 is refused despite its valid body; the error code is trimmed of surrounding spaces; a
  // non-JSON body yields an empty code; a redirect is reported with its own status.
  const Case cases[] = {
      {FakeAnswer::Json(200, kDeviceCodeAnswer), 200, "", "pairing: HTTP 200"},
      {FakeAnswer::Json(400, R"({"error":"  unsupported_platform "})"), 400, "unsupported_platform",
       "pairing: unsupported_platform (HTTP 400)"},
      {FakeAnswer::Json(503, "<html>busy</html>"), 503, "", "pairing: HTTP 503"},
      {FakeAnswer::Redirect(302, cloud_->base_url() + "/elsewhere"), 302, "", "pairing: HTTP 302"},
  };
  for (const auto& c : cases) {
    cloud_->Route(kDeviceCodePath, c.answer);
    auto r = DeviceCode();
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
    auto e = AsError(r.error());
    ASSERT_TRUE(e) << c.message;
    EXPECT_EQ(e->StatusCode, c.status);
    EXPECT_EQ(e->Code, c.code);
  }
  // The redirect was not followed.
  EXPECT_TRUE(cloud_->RequestsTo("/elsewhere").empty());
}

TEST_F(PairingTest, DeviceCodeIncompleteAnswers) {
  // Whitespace-only strings count as missing. expires_in must be positive and interval at least 5:
  // 4 fails, and an absent interval is read as 0 and fails too, with the value quoted in the
  // message.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"device_code":" ","user_code":"u","verification_uri":"v","expires_in":1,"interval":5})",
       "resposta de pairing sem device_code"},
      {R"({"device_code":"d","verification_uri":"v","expires_in":1,"interval":5})",
       "resposta de pairing sem user_code"},
      {R"({"device_code":"d","user_code":"u","verification_uri":"\t","expires_in":1,"interval":5})",
       "resposta de pairing sem verification_uri"},
      {R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":0,"interval":5})",
       "resposta de pairing com expires_in invalido: 0"},
      {R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":1,"interval":4})",
       "resposta de pairing com interval invalido: 4"},
      {R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":1})",
       "resposta de pairing com interval invalido: 0"},
  };
  for (const auto& [body, message] : cases) {
    cloud_->Route(kDeviceCodePath, FakeAnswer::Json(201, body));
    auto r = DeviceCode();
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().Message(), message);
  }

  // A number where a string belongs fails decoding before validation can run.
  cloud_->Route(kDeviceCodePath, FakeAnswer::Json(201, R"({"device_code":5})"));
  auto r = DeviceCode();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("decodificar resposta de pairing: "))
      << r.error().Message();
}

TEST_F(PairingTest, DeviceCodeAnswerIsReadUpTo16384Bytes) {
  // The same valid answer padded to exactly the limit, then one byte over.
  std::string answer = kDeviceCodeAnswer;
  // Dropping the closing brace lets a pad member be appended to an otherwise valid answer.
  answer.pop_back();
  answer += R"(,"pad":")";
  // With the answer plus the pad prefix at length A and the limit at L, the run of x is L - A - 2
  // long and the closing quote and brace add 2, giving exactly L bytes.
  std::string exact = answer + std::string(kMaxAnswerBytes - answer.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kMaxAnswerBytes);
  cloud_->Route(kDeviceCodePath, FakeAnswer::Json(201, exact));
  auto r = DeviceCode();
  EXPECT_OK(r);

  // One more x makes L + 1 bytes; with reading stopped at L the final brace is lost and decoding
  // fails.
  std::string over = answer + std::string(kMaxAnswerBytes - answer.size() - 1, 'x') + "\"}";
  cloud_->Route(kDeviceCodePath, FakeAnswer::Json(201, over));
  r = DeviceCode();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("decodificar resposta de pairing: "))
      << r.error().Message();
}

TEST_F(PairingTest, DeviceCodeBaseKeepsItsPathPrefix) {
  cloud_->Route("/v1/agent/pairing/device-code", FakeAnswer::Json(201, kDeviceCodeAnswer));
  // Surrounding spaces and trailing slashes are trimmed from the base, while its /v1 prefix is
  // kept in front of the endpoint path.
  auto r = DeviceCode(" " + cloud_->base_url() + "/v1/// ");
  ASSERT_OK(r);
  EXPECT_EQ(cloud_->Requests().at(0).path, "/v1/agent/pairing/device-code");

  r = DeviceCode("ftp://127.0.0.1/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "api base deve usar http(s)");
}

TEST_F(PairingTest, DeviceCodeTransportFailure) {
  // Drop fails at the transport level; the message quotes the method and full URL after its
  // prefix, and it is a network error with no pairing error inside.
  cloud_->Route(kDeviceCodePath, FakeAnswer::Drop());
  auto r = DeviceCode();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("iniciar pairing: Post \"" + cloud_->base_url() +
                                              kDeviceCodePath + "\": "))
      << r.error().Message();
  EXPECT_TRUE(IsNetworkError(r.error()));
  EXPECT_FALSE(AsError(r.error()));
}

TEST_F(PairingTest, AnswerCutOffIsAReadFailure) {
  cloud_->Route(kDeviceCodePath, FakeAnswer::CutOff(201, kDeviceCodeAnswer));
  auto r = DeviceCode();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("ler resposta de pairing: Post "))
      << r.error().Message();
  EXPECT_TRUE(IsNetworkError(r.error()));
  // Unlike a refused connection, this request did reach the cloud before the answer broke off.
  EXPECT_FALSE(RequestNeverLeftHost(r.error()));

  cloud_->Route(kTokenPath, FakeAnswer::CutOff(200, R"({"error":"authorization_pending"})"));
  auto p = PollToken(base::Context::Background(), Client(), cloud_->base_url(), "dev-123");
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().Message().starts_with("ler poll de pairing: Post ")) << p.error().Message();

  // Polling retries it like any transport failure.
  cloud_->RouteSequence(kTokenPath, {FakeAnswer::CutOff(200, "{}"), Approved()});
  auto a = Poll();
  ASSERT_OK(a);
  EXPECT_EQ(waits_, (std::vector<nanoseconds>{seconds(5)}));
}

TEST_F(PairingTest, PollTokenOutcomes) {
  struct Case {
    FakeAnswer answer;
    std::string status, token, type;
    int64_t expires_in, interval;
  };
  // A 200 answer is a result, not an error: Status is its error member, or "approved" whenever a
  // bootstrap_token is present, and an empty object gives an empty status; absent members read as
  // empty or 0.
  const Case cases[] = {
      {Approved(), "approved", "boot-tok", "bootstrap", 300, 0},
      {Pending(), "authorization_pending", "", "", 0, 0},
      {FakeAnswer::Json(200, R"({"error":"slow_down","interval":12})"), "slow_down", "", "", 0, 12},
      {FakeAnswer::Json(200, R"({"error":"access_denied"})"), "access_denied", "", "", 0, 0},
      {FakeAnswer::Json(200, "{}"), "", "", "", 0, 0},
      // A token wins over an error member.
      {FakeAnswer::Json(200, R"({"bootstrap_token":"t","error":"access_denied"})"), "approved", "t",
       "", 0, 0},
  };
  for (const auto& c : cases) {
    cloud_->Route(kTokenPath, c.answer);
    auto r = PollToken(base::Context::Background(), Client(), cloud_->base_url(), "dev-123");
    ASSERT_OK(r) << c.answer.body << ": " << r.error().Message();
    EXPECT_EQ(r->Status, c.status) << c.answer.body;
    EXPECT_EQ(r->BootstrapToken, c.token) << c.answer.body;
    EXPECT_EQ(r->TokenType, c.type) << c.answer.body;
    EXPECT_EQ(r->ExpiresIn, c.expires_in) << c.answer.body;
    EXPECT_EQ(r->Interval, c.interval) << c.answer.body;
  }
  // The poll body pairs the fixed client_id with the device code.
  EXPECT_EQ(cloud_->Requests().at(0).body,
            R"({"client_id":"quillmere-agent","device_code":"dev-123"})");

  // The same pending body with another status is a refusal.
  cloud_->Route(kTokenPath, FakeAnswer::Json(400, R"({"error":"authorization_pending"})"));
  auto r = PollToken(base::Context::Background(), Client(), cloud_->base_url(), "dev-123");
  ASSERT_FALSE(r.ok());
  // The refusal keeps the pending code together with the 400 status.
  EXPECT_EQ(r.error().Message(), "pairing: authorization_pending (HTTP 400)");
}

TEST_F(PairingTest, PollTokenBlankDeviceCodeSendsNothing) {
  // A device code of only whitespace is rejected before any request is sent.
  auto r = PollToken(base::Context::Background(), Client(), cloud_->base_url(), " \n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "device_code vazio");
  EXPECT_TRUE(cloud_->Requests().empty());
}

TEST_F(PairingTest, PollsAtTheIntervalUntilApproved) {
  // The empty-status answer is not terminal, so it keeps polling like a pending one: three
  // requests and two waits.
  cloud_->RouteSequence(kTokenPath, {Pending(), FakeAnswer::Json(200, "{}"), Approved()});
  auto r = Poll(seconds(1));  // raised to 5 s
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, "approved");
  EXPECT_EQ(r->BootstrapToken, "boot-tok");
  EXPECT_EQ(waits_, (std::vector<nanoseconds>{seconds(5), seconds(5)}));
  EXPECT_EQ(cloud_->RequestsTo(kTokenPath).size(), 3u);
}

TEST_F(PairingTest, SlowDownSetsTheNextInterval) {
  struct Case {
    std::string body;
    nanoseconds want;
  };
  // The slowed interval replaces the current one, floored at 5 s: 2 becomes 5 and 12 stays 12,
  // while a slow_down with no interval keeps the 7 s the poll started with.
  const Case cases[] = {
      {R"({"error":"slow_down","interval":2})", seconds(5)},
      {R"({"error":"slow_down","interval":12})", seconds(12)},
      {R"({"error":"slow_down"})", seconds(7)},
  };
  for (const auto& c : cases) {
    waits_.clear();
    cloud_->RouteSequence(kTokenPath, {FakeAnswer::Json(200, c.body), Pending(), Approved()});
    auto r = Poll(seconds(7));
    ASSERT_OK(r);
    // The slowed interval stays in force for the polls after it.
    EXPECT_EQ(waits_, (std::vector<nanoseconds>{c.want, c.want})) << c.body;
  }
}

TEST_F(PairingTest, JitterAddsUpToATenthToEachWait) {
  // Jitter draws its maximum here: slow_down sets 12 s and its tenth adds 1.2 s, giving 13.2 s.
  ScopedPlatform top(JitterPlatform([](int64_t n) { return n - 1; }));
  cloud_->RouteSequence(
      kTokenPath, {FakeAnswer::Json(200, R"({"error":"slow_down","interval":12})"), Approved()});
  ASSERT_OK(Poll());
  EXPECT_EQ(waits_, (std::vector<nanoseconds>{milliseconds(13200)}));
}

TEST_F(PairingTest, TerminalOutcomesEndPolling) {
  for (const char* status :
       {"access_denied", "expired_token", "invalid_grant", "temporarily_unavailable"}) {
    // fmt needs the doubled braces so the JSON braces survive formatting.
    cloud_->Route(kTokenPath, FakeAnswer::Json(200, fmt::format(R"({{"error":"{}"}})", status)));
    waits_.clear();
    auto r = Poll();
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, status);
    // A terminal error status comes back as a successful result, with no further wait.
    EXPECT_TRUE(waits_.empty());
  }
}

TEST_F(PairingTest, AnyOtherStatusEndsPollingAtOnce) {
  // A 503, a 400 with a pending body and a 307 back to the same path each end polling as a refusal
  // carrying that status.
  for (auto answer : {FakeAnswer::Json(503, R"({"error":"temporarily_unavailable"})"),
                      FakeAnswer::Json(400, R"({"error":"authorization_pending"})"),
                      FakeAnswer::Redirect(307, cloud_->base_url() + kTokenPath)}) {
    cloud_->Route(kTokenPath, answer);
    size_t before = cloud_->RequestsTo(kTokenPath).size();
    auto r = Poll();
    ASSERT_FALSE(r.ok());
    auto e = AsError(r.error());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->StatusCode, answer.status);
    // Exactly one more request, so the 307 was not followed and nothing was retried.
    EXPECT_EQ(cloud_->RequestsTo(kTokenPath).size(), before + 1);
    EXPECT_TRUE(waits_.empty());
  }
}

TEST_F(PairingTest, TransportFailuresBackOff) {
  ScopedPlatform top(JitterPlatform([](int64_t n) { return n - 1; }));
  auto drop = FakeAnswer::Drop();
  cloud_->RouteSequence(kTokenPath, {drop, drop, drop, drop, drop, Approved()});
  // Failures double the wait from the interval and stop at 30 s; with the maximum draw the first 5
  // s becomes 5.5 s and each capped 30 s becomes 33 s.
  auto r = Poll();
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, "approved");
  // 5, 10, 20, 30, 30 s, each plus its tenth.
  EXPECT_EQ(waits_, (std::vector<nanoseconds>{milliseconds(5500), seconds(11), seconds(22),
                                              seconds(33), seconds(33)}));
}

TEST_F(PairingTest, BackoffRestartsFromTheIntervalAfterAnAnswer) {
  auto drop = FakeAnswer::Drop();
  // Drop, drop, pending, drop, approval: the failures wait 5 then 10 s, the pending answer waits 5
  // s, and the next failure waits 5 s again because an answer resets the doubling.
  cloud_->RouteSequence(kTokenPath, {drop, drop, Pending(), drop, Approved()});
  ASSERT_OK(Poll());
  EXPECT_EQ(waits_, (std::vector<nanoseconds>{seconds(5), seconds(10), seconds(5), seconds(5)}));

  // After a slow_down the backoff restarts from the interval the slowed poll
  // was sent at.
  waits_.clear();
  // The first drop waits 5 s, the slow_down waits its 12 s, and the next drop waits 5 s rather
  // than 12 or 24.
  cloud_->RouteSequence(
      kTokenPath,
      {drop, FakeAnswer::Json(200, R"({"error":"slow_down","interval":12})"), drop, Approved()});
  ASSERT_OK(Poll());
  EXPECT_EQ(waits_, (std::vector<nanoseconds>{seconds(5), seconds(12), seconds(5)}));
}

TEST_F(PairingTest, UndecodableAnswerIsRetried) {
  // A 200 body that is not JSON is retried after one interval instead of ending polling.
  cloud_->RouteSequence(kTokenPath, {FakeAnswer::Json(200, "not json"), Approved()});
  auto r = Poll();
  ASSERT_OK(r);
  EXPECT_EQ(waits_, (std::vector<nanoseconds>{seconds(5)}));
}

TEST_F(PairingTest, FailuresNoRetryCanMendEndPolling) {
  // An empty device code or a non-http base cannot succeed on retry, so polling returns at once
  // without a wait.
  auto r = Poll(seconds(5), "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "device_code vazio");

  r = PollForApproval(base::Context::Background(), Client(), "ftp://x", "dev", seconds(5),
                      [this](nanoseconds d) { waits_.push_back(d); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "api base deve usar http(s)");
  EXPECT_TRUE(waits_.empty());
}

TEST_F(PairingTest, CancellationEndsTheWaitBetweenPolls) {
  // No hook is passed, so a real 5 s timer runs between polls.
  cloud_->Route(kTokenPath, Pending());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Cancelling once the first poll is recorded makes the cancel land in the wait that follows
    // it.
    cloud_->WaitForRequests(kTokenPath, 1, seconds(5));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = PollForApproval(ctx, Client(), cloud_->base_url(), "dev-123", seconds(5));
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Message();
  // Finishing well under the 5 s interval shows the wait ended on the cancel, not on the timer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
  EXPECT_EQ(cloud_->RequestsTo(kTokenPath).size(), 1u);
}

TEST_F(PairingTest, CancellationEndsAPollInFlight) {
  // The poll never gets an answer, so the cancel lands while the request is in flight.
  cloud_->Route(kTokenPath, FakeAnswer::Hang());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    cloud_->WaitForRequests(kTokenPath, 1, seconds(5));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = PollForApproval(ctx, Client(), cloud_->base_url(), "dev-123", seconds(5));
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));

  // A context cancelled before the call makes PollForApproval return ErrCanceled without sending
  // anything.
  auto [done, cancel_done] = base::WithCancel(base::Context::Background());
  cancel_done();
  size_t before = cloud_->Requests().size();
  r = PollForApproval(done, Client(), cloud_->base_url(), "dev-123", seconds(5));
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  EXPECT_EQ(cloud_->Requests().size(), before);
}

}  // namespace
}  // namespace quillmere::pairing
