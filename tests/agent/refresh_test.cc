// Credential refresh against the HTTPS fake cloud: when it is due, how each
// answer is classified, and what the transport task's refresh check does
// with the manager and the session for each class.
#include "agent/refresh.h"

#include <gtest/gtest.h>

#include <mutex>

#include "agent/transport_controller.h"
#include "base/rand.h"
#include "base/time.h"
#include "cloud/platform.h"
#include "linkmgr/errors.h"
#include "support/fake_cloud.h"
#include "support/recording_logger.h"
#include "support/test_ca.h"

namespace quillmere::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;

constexpr char kRefreshPath[] = "/agent/token/refresh";

int64_t FromNow(std::chrono::seconds d) {
  return base::UnixSeconds(std::chrono::system_clock::now() + d);
}

TEST(NeedsCredentialRefresh, FourteenDayWindow) {
  base::WallTime now = base::FromUnixSeconds(1'800'000'000);
  config::Config c;
  c.ApiBase = "https://api.example.test";
  struct Case {
    int64_t expiresAt;
    bool due;
  } cases[] = {
      {1'800'000'000 + 15 * 86400, false},
      {1'800'000'000 + 14 * 86400, true},
      {1'800'000'000 + 14 * 86400 + 1, false},
      {1'800'000'000 - 5, true},
      {0, false},
      // A cloud's "never expires" and other far futures are never due; far
      // pasts, garbage included, are due at once.
      {253'402'300'799, false},
      {INT64_MAX, false},
      {-1, true},
      {-253'402'300'799, true},
      {INT64_MIN, true},
  };
  for (const auto& k : cases) {
    c.IotTokenExpiresAt = k.expiresAt;
    EXPECT_EQ(needsCredentialRefresh(c, now), k.due) << k.expiresAt;
  }
  c.IotTokenExpiresAt = 1'800'000'000;
  c.ApiBase.clear();
  EXPECT_FALSE(needsCredentialRefresh(c, now));
}

// Records the manager calls; each may be given an error.
class RecordingSource : public BindingSource {
 public:
  config::Config cfg;
  base::Error armErr, disarmErr, persistErr, markErr;
  config::Config persisted;

  config::Config Config() override { return cfg; }
  base::Error ArmRefreshGuard(const config::Config&) override { return Add("arm", armErr); }
  base::Error DisarmRefreshGuard(const config::Config&) override {
    return Add("disarm", disarmErr);
  }
  base::Error PersistRuntimeConfig(const config::Config&, const config::Config& u) override {
    persisted = u;
    return Add("persist", persistErr);
  }
  base::Error MarkInvalid(const config::Config&) override { return Add("invalid", markErr); }
  std::vector<std::string> calls() {
    std::lock_guard g(mu);
    return calls_;
  }

 private:
  base::Error Add(const std::string& c, const base::Error& err) {
    std::lock_guard g(mu);
    calls_.push_back(c);
    return err;
  }
  std::mutex mu;
  std::vector<std::string> calls_;
};

class RefreshTest : public ::testing::Test {
 protected:
  RefreshTest() : cloud(ca), platform(cloud::Platform{"", ca.ca_file()}), a(log), ctl(a) {
    src.cfg.ApiBase = cloud.base_url();
    src.cfg.IotEndpoint = "127.0.0.1";
    src.cfg.ThingName = "thing-r";
    src.cfg.EndpointID = "ep-r";
    src.cfg.IotToken = base::Secret("iot-old");
    src.cfg.CommandSigningKey = base::Secret("key-old");
    src.cfg.UninstallToken = base::Secret("uninstall-r");
    src.cfg.IotTokenExpiresAt = FromNow(24h);
    ctl.setManager(&src);
    ctl.retryDelay = 1h;
    // The session itself is not under test: record the token it would use.
    ctl.newClient = [this](
                        transport::Options o,
                        const base::Context&) -> base::Result<std::shared_ptr<transport::Client>> {
      std::lock_guard g(mu);
      tokens.emplace_back(o.Token.view());
      cv.notify_all();
      return base::Error::New("transport: sem broker no teste");
    };
  }
  ~RefreshTest() override {
    ctl.Disconnect();
    cloud.Stop();
  }

  // Runs the transport task until it tried to connect.
  void RunUntilConnect() {
    ctl.Connect();
    std::unique_lock g(mu);
    cv.wait_for(g, 12s, [&] { return !tokens.empty(); });
  }
  // Runs a task whose refresh check ends it: the check at start runs to its
  // end whatever the stop request, and Disconnect waits for the task.
  void RunUntilEnd() {
    ctl.Connect();
    ctl.Disconnect();
  }
  bool Logged(const std::string& line) {
    for (const auto& l : log.lines()) {
      if (l == line) return true;
    }
    return false;
  }
  std::vector<std::string> Tokens() {
    std::lock_guard g(mu);
    return tokens;
  }

  testing::TestCA ca;
  testing::FakeCloud cloud;
  cloud::ScopedPlatform platform;
  testing::RecordingLogger log;
  agent a;
  RecordingSource src;
  linuxTransportController ctl;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> tokens;
};

TEST_F(RefreshTest, NotDueTouchesNothing) {
  src.cfg.IotTokenExpiresAt = FromNow(15 * 24h);
  RunUntilConnect();
  EXPECT_EQ(Tokens(), std::vector<std::string>{"iot-old"});
  EXPECT_TRUE(src.calls().empty());
  EXPECT_TRUE(cloud.Requests().empty());
}

TEST_F(RefreshTest, GuardThatCannotBeTakenBackAfterAClockStepIsLoggedAndStops) {
  // Due when checked, no longer due once the guard is armed: the clock was
  // stepped back meanwhile. The guard must come off like that of a request
  // that never left, and a failure to take it off is said.
  base::WallTime now = std::chrono::system_clock::now();
  a.now = [&] { return src.calls().empty() ? now : now - 30 * 24h; };
  src.disarmErr = base::Error::New("disco cheio");
  RunUntilEnd();
  EXPECT_EQ(src.calls(), (std::vector<std::string>{"arm", "disarm"}));
  EXPECT_TRUE(
      Logged("ERROR: Falha ao desarmar o guard apos um refresh que deixou de ser devido: "
             "disco cheio"));
  EXPECT_TRUE(Tokens().empty());
}

TEST_F(RefreshTest, SuccessPersistsAndReconnectsWithTheNewToken) {
  cloud.Route(kRefreshPath,
              FakeAnswer::Json(200, R"({"iot_token":"iot-new","command_signing_key":"key-new",)"
                                    R"("expires_at":4102444800,"other":1})"));
  RunUntilConnect();
  EXPECT_EQ(Tokens(), std::vector<std::string>{"iot-new"});
  EXPECT_EQ(src.calls(), (std::vector<std::string>{"arm", "persist"}));
  EXPECT_EQ(src.persisted.IotToken, "iot-new");
  EXPECT_EQ(src.persisted.CommandSigningKey, "key-new");
  EXPECT_EQ(src.persisted.IotTokenExpiresAt, 4102444800);
  EXPECT_TRUE(Logged("Credenciais renovadas; reconectando com o novo token"));
  auto reqs = cloud.RequestsTo(kRefreshPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"endpoint_id":"ep-r","iot_token":"iot-old","thing_name":"thing-r",)"
                          R"("uninstall_token":"uninstall-r"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
}

TEST_F(RefreshTest, NotSentKeepsAValidToken) {
  src.cfg.ApiBase = "https://127.0.0.1:1";
  RunUntilConnect();
  EXPECT_EQ(Tokens(), std::vector<std::string>{"iot-old"});
  EXPECT_EQ(src.calls(), (std::vector<std::string>{"arm", "disarm"}));
  bool warned = false;
  for (const auto& l : log.lines()) {
    warned |= l.rfind("WARNING: Refresh de credenciais nao saiu do host; mantendo o token atual: ",
                      0) == 0;
  }
  EXPECT_TRUE(warned);
}

TEST_F(RefreshTest, NotSentWithAnExpiredTokenInvalidates) {
  src.cfg.ApiBase = "https://127.0.0.1:1";
  src.cfg.IotTokenExpiresAt = FromNow(-10s);
  RunUntilEnd();
  EXPECT_TRUE(Tokens().empty());
  EXPECT_EQ(src.calls(), (std::vector<std::string>{"arm", "disarm", "invalid"}));
  EXPECT_TRUE(Logged(
      "ERROR: Token IoT expirado e refresh nao saiu do host; marcando vinculo como invalido"));
}

TEST_F(RefreshTest, AmbiguousAnswersInvalidateAndKeepTheGuard) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::string detail;
  } cases[] = {
      {"401", FakeAnswer::Json(401, "{}"), "HTTP 401"},
      {"302", FakeAnswer::Redirect(302, "https://127.0.0.1:1/"), "HTTP 302"},
      {"no key", FakeAnswer::Json(200, R"({"iot_token":"n","expires_at":5})"),
       "resposta de refresh incompleta"},
      // A token that never counts as expired yet is always due.
      {"no expiry",
       FakeAnswer::Json(200, R"({"iot_token":"n","command_signing_key":"k","expires_at":0})"),
       "resposta de refresh incompleta"},
      {"expiry before 1970",
       FakeAnswer::Json(200, R"({"iot_token":"n","command_signing_key":"k","expires_at":-1})"),
       "resposta de refresh incompleta"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.Route(kRefreshPath, c.answer);
    RunUntilEnd();
    EXPECT_TRUE(Tokens().empty());
    EXPECT_EQ(src.calls().back(), "invalid");
    EXPECT_TRUE(Logged(
        "ERROR: Refresh de credenciais com resultado ambiguo; vinculo marcado invalido e MQTT nao "
        "sera usado: " +
        c.detail));
    log.clear();
  }
  for (const auto& c : src.calls()) EXPECT_NE(c, "disarm");
}

// The request's own 10-second limit ends an unanswered refresh; it may have
// landed, so it is ambiguous like a refusal.
TEST_F(RefreshTest, TimeOutAfterSendingIsAmbiguous) {
  cloud.Route(kRefreshPath, FakeAnswer::Hang());
  auto start = std::chrono::steady_clock::now();
  RunUntilEnd();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 20s);
  EXPECT_EQ(src.calls(), (std::vector<std::string>{"arm", "invalid"}));
  EXPECT_TRUE(Tokens().empty());
}

// A failure with several causes is still one journal line, all of them in it.
TEST_F(RefreshTest, FailureIsOneLineWithItsWholeCause) {
  cloud.Route(kRefreshPath,
              FakeAnswer::Json(200, R"({"iot_token":"iot-new","command_signing_key":"key-new",)"
                                    R"("expires_at":4102444800})"));
  src.persistErr = base::Join(
      {linkmgr::ErrLocalRecoveryPending, base::Error::New("config: fsync de credentials.cred")});
  RunUntilEnd();
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "ERROR: Falha ao salvar credenciais protegidas: linkmgr: recuperacao "
                             "local pendente; config: fsync de credentials.cred"});
}

TEST_F(RefreshTest, BindingChangedDiscardsTheResult) {
  cloud.Route(kRefreshPath,
              FakeAnswer::Json(200, R"({"iot_token":"iot-new","command_signing_key":"key-new",)"
                                    R"("expires_at":4102444800})"));
  src.persistErr = linkmgr::ErrBindingChanged;
  RunUntilEnd();
  EXPECT_TRUE(Tokens().empty());
  EXPECT_TRUE(Logged("Refresh local descartado porque o vinculo mudou durante a operacao"));

  log.clear();
  src.armErr = linkmgr::ErrBindingChanged;
  cloud.ClearRequests();
  RunUntilEnd();
  EXPECT_TRUE(Logged("Refresh cancelado antes de sair do host porque o vinculo mudou"));
  EXPECT_TRUE(cloud.Requests().empty());
}

// Always the longest wait a window allows.
class LongestWait : public base::Rand {
 public:
  LongestWait() : Rand(0) {}
  int64_t UpTo(int64_t n) override { return n; }
};

FakeAnswer Renewed() {
  return FakeAnswer::Json(200, R"({"iot_token":"iot-new","command_signing_key":"key-new",)"
                               R"("expires_at":4102444800})");
}

// Computers started together spread their renewals over the first window,
// connecting at once with the token that still works (no broker here, so
// the check comes before the next retry); an expired token cannot connect,
// so it is renewed at once, and a task started by a link or relink (one
// computer, one administrator) does not wait either.
TEST_F(RefreshTest, FirstCheckAfterStartWaitsWithinTheWindow) {
  LongestWait longest;
  base::ScopedProcessRand scoped(longest);
  ctl.firstRefreshWindow = 3s;
  cloud.Route(kRefreshPath, Renewed());
  struct Case {
    const char* what;
    std::chrono::seconds expiresIn;
    bool atStartup;
    bool waits;
  } cases[] = {
      {"due", 24h, true, true},
      {"expired", -10s, true, false},
      {"due, after a link", 24h, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    src.cfg.IotTokenExpiresAt = FromNow(c.expiresIn);
    cloud.ClearRequests();
    {
      std::lock_guard g(mu);
      tokens.clear();
    }
    auto start = std::chrono::steady_clock::now();
    if (c.atStartup) {
      ctl.ConnectAtStartup();
    } else {
      ctl.Connect();
    }
    ASSERT_TRUE(cloud.WaitForRequests(kRefreshPath, 1, 10s));
    auto took = std::chrono::steady_clock::now() - start;
    if (c.waits) {
      EXPECT_GE(took, 3s);
      std::unique_lock g(mu);
      cv.wait_for(g, 10s, [&] { return tokens.size() >= 2; });
      EXPECT_EQ(tokens, (std::vector<std::string>{"iot-old", "iot-new"}));
    } else {
      EXPECT_LT(took, 2500ms);
    }
    ctl.Disconnect();
  }
}

FakeAnswer Paced(int status, std::string retryAfter) {
  FakeAnswer a = FakeAnswer::Json(status, R"({"error":"slow_down"})");
  a.headers = {{"Retry-After", std::move(retryAfter)}};
  return a;
}

// 429 or 503 with a Retry-After: the cloud turned the request away before
// acting on it. Nothing rotated, so the guard comes off and the token stays,
// even an expired one, which is asked for again once the wait is over
// (capped at the check period).
TEST_F(RefreshTest, PacedAnswerKeepsTheTokenAndAsksAgainAfterTheWait) {
  ctl.refreshPeriod = 1s;
  src.cfg.IotTokenExpiresAt = FromNow(-10s);
  cloud.RouteSequence(kRefreshPath, {Paced(429, "120"), Renewed()});
  RunUntilConnect();
  EXPECT_EQ(Tokens(), std::vector<std::string>{"iot-new"});
  EXPECT_EQ(src.calls(), (std::vector<std::string>{"arm", "disarm", "arm", "persist"}));
  EXPECT_TRUE(Logged(
      "WARNING: Refresh de credenciais adiado pela nuvem; mantendo o token atual e tentando de "
      "novo em 1s: HTTP 429"));
  auto reqs = cloud.RequestsTo(kRefreshPath);
  ASSERT_EQ(reqs.size(), 2u);
}

TEST_F(RefreshTest, PacedAnswerToAWorkingTokenConnectsWithIt) {
  cloud.Route(kRefreshPath, Paced(503, "Fri, 31 Dec 2100 23:59:59 GMT"));
  RunUntilConnect();
  EXPECT_EQ(Tokens(), std::vector<std::string>{"iot-old"});
  EXPECT_EQ(src.calls(), (std::vector<std::string>{"arm", "disarm"}));
  // A date decades away is capped at the 12-hour period plus up to a tenth.
  const std::string prefix =
      "WARNING: Refresh de credenciais adiado pela nuvem; mantendo o token atual e tentando de "
      "novo em ";
  std::string wait;
  for (const auto& l : log.lines()) {
    if (l.rfind(prefix, 0) == 0 && l.ends_with(": HTTP 503")) {
      wait = l.substr(prefix.size(), l.size() - prefix.size() - 10);
    }
  }
  EXPECT_TRUE(wait.starts_with("12h") || wait.starts_with("13h")) << "waits " << wait;
}

}  // namespace
}  // namespace quillmere::agent
