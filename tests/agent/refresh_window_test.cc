// Changes of the binding that land while a credential refresh is in flight:
// the real link manager and store, the real transport controller running the
// refresh, and the HTTPS fake cloud holding the refresh answer back until the
// test lets it out. Whatever lands in that window, the rotated credentials
// are stored, the binding stays usable, and a restart comes back linked.
#include <gtest/gtest.h>

#include <future>

#include "agent/pipehandler.h"
#include "agent/service_linux.h"
#include "agent/transport_controller.h"
#include "linkmgr/cloud_env.h"
#include "support/ok.h"
#include "support/recording_logger.h"

namespace quillmere::agent {
namespace {

using namespace std::chrono_literals;
using linkmgr::testenv::kBootstrapPath;
using linkmgr::testenv::kDeviceCodePath;
using linkmgr::testenv::kTokenPath;
using linkmgr::testenv::kUninstallPath;
using testing::FakeAnswer;
using testing::HeldAnswer;

constexpr char kRefreshPath[] = "/agent/token/refresh";
// Long enough for a caller that does not wait to have come back.
constexpr auto kHeadStart = 300ms;

class RefreshWindow : public linkmgr::testenv::CloudSessionTest {
 protected:
  void SetUp() override {
    CloudSessionTest::SetUp();
    refreshAnswer = Hold(kRefreshPath, FakeAnswer::Json(200, R"({"iot_token":"iot-new",)"
                                                             R"("command_signing_key":"key-new",)"
                                                             R"("expires_at":4102444800})"));
    ctl = std::make_shared<linuxTransportController>(a);
    ctl->retryDelay = 1h;
    ctl->refreshHttp = Client();
    // The MQTT session is not under test: record the token it would use.
    ctl->newClient = [this](
                         transport::Options o,
                         const base::Context&) -> base::Result<std::shared_ptr<transport::Client>> {
      std::lock_guard g(tokensMu);
      tokens.emplace_back(o.Token.view());
      tokensCv.notify_all();
      return base::Error::New("transport: sem broker no teste");
    };
  }

  void TearDown() override {
    for (auto& held : heldAnswers) held->Release();
    for (auto& f : pending) f.wait();
    ctl->Disconnect();
    CloudSessionTest::TearDown();
  }

  std::shared_ptr<HeldAnswer> Hold(const std::string& path, FakeAnswer answer) {
    auto held = std::make_shared<HeldAnswer>(std::move(answer));
    cloud->RouteHandler(path, held->Handler());
    heldAnswers.push_back(held);
    return held;
  }

  // A linked binding whose token is due (unless it expires later), and its
  // manager with the controller as transport.
  void Bind(config::Config cfg = linkmgr::testenv::SampleBinding(),
            std::chrono::hours expiresIn = 24h) {
    cfg.ApiBase = cloud->base_url();
    cfg.IotTokenExpiresAt = base::UnixSeconds(std::chrono::system_clock::now() + expiresIn);
    ASSERT_OK(store.linuxStore->Save(&cfg));
    linkmgr::ManagerOptions o = Options(cfg);
    o.Store = faulty;
    o.Transport = ctl;
    o.Log = &log;
    m = linkmgr::NewManager(std::move(o));
    source = std::make_unique<ManagerBindingSource>(*m);
    ctl->setManager(source.get());
  }

  // Bind, then run the controller until its refresh is held at the cloud.
  void StartRefresh(config::Config cfg = linkmgr::testenv::SampleBinding()) {
    Bind(std::move(cfg));
    ctl->Connect();
    ASSERT_TRUE(refreshAnswer->WaitForArrivals(1, 10s));
  }

  // Runs `fn` on a task of its own; the fixture waits for it at the end.
  std::shared_future<base::Error> Async(std::function<base::Error()> fn) {
    auto f = std::async(std::launch::async, std::move(fn)).share();
    pending.push_back(f);
    return f;
  }

  bool WaitForToken(const std::string& token) {
    std::unique_lock g(tokensMu);
    return tokensCv.wait_for(
        g, 10s, [&] { return std::find(tokens.begin(), tokens.end(), token) != tokens.end(); });
  }

  // The refreshed credentials are what the store holds, nothing is left
  // half done, and a restart over the store comes back linked with them.
  void ExpectRefreshedAndLinked(const std::string& state = "linked") {
    EXPECT_EQ(base::LinkStateName(m->State()), state);
    EXPECT_FALSE(store.Exists("transaction.json"));
    auto stored = Stored();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->IotToken, "iot-new");
    EXPECT_EQ(stored->CommandSigningKey, "key-new");
    EXPECT_EQ(stored->IotTokenExpiresAt, 4102444800);
    config::LinuxStore restarted(&store.env, store.dir.path().string());
    ASSERT_OK(restarted.RecoverPendingTransaction());
    auto loaded = restarted.Load();
    ASSERT_TRUE(loaded.config) << loaded.err.Message();
    EXPECT_EQ(linkmgr::NewManager(Options(loaded.config))->State(), base::LinkState::kLinked);
  }

  void ExpectNoErrorLogged() {
    for (const auto& l : log.lines()) EXPECT_NE(l.rfind("ERROR: ", 0), 0u) << l;
  }

  testing::RecordingLogger log;
  agent a{log};
  std::shared_ptr<linuxTransportController> ctl;
  std::unique_ptr<linkmgr::Manager> m;
  std::unique_ptr<ManagerBindingSource> source;
  std::shared_ptr<HeldAnswer> refreshAnswer;
  std::vector<std::shared_ptr<HeldAnswer>> heldAnswers;
  std::vector<std::shared_future<base::Error>> pending;
  std::mutex tokensMu;
  std::condition_variable tokensCv;
  std::vector<std::string> tokens;
};

// The binding is not in doubt while its own refresh runs.
TEST_F(RefreshWindow, StatusStaysLinked) {
  StartRefresh();
  EXPECT_EQ(m->State(), base::LinkState::kLinked);
  refreshAnswer->Release();
  ASSERT_TRUE(WaitForToken("iot-new"));
  ExpectRefreshedAndLinked();
  ExpectNoErrorLogged();
}

TEST_F(RefreshWindow, ConsentWaitsForTheRefresh) {
  StartRefresh();
  auto consent = Async([&] { return m->SetDiagnosticsConsent(true, "app_settings"); });
  EXPECT_EQ(consent.wait_for(kHeadStart), std::future_status::timeout);
  refreshAnswer->Release();
  EXPECT_OK(consent.get());
  ASSERT_TRUE(WaitForToken("iot-new"));
  ExpectRefreshedAndLinked();
  EXPECT_TRUE(Stored()->DiagnosticsUploadEnabled);
  ExpectNoErrorLogged();
}

// A refresh that outlasts the consent's patience: the consent is refused
// with a code of its own, and nothing else changes.
TEST_F(RefreshWindow, ConsentGivesUpOnALongRefresh) {
  StartRefresh();
  auto start = std::chrono::steady_clock::now();
  base::Error err = m->SetDiagnosticsConsent(true, "app_settings");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4500ms);
  EXPECT_TRUE(base::Is(err, linkmgr::ErrRefreshInProgress));
  EXPECT_EQ(linkmgr::errorCode(err), "refresh_in_progress");
  EXPECT_EQ(base::FindCoded(mapLinkError(err)).Code(), "refresh_in_progress");
  EXPECT_EQ(m->State(), base::LinkState::kLinked);
  refreshAnswer->Release();
  ASSERT_TRUE(WaitForToken("iot-new"));
  ExpectRefreshedAndLinked();
  EXPECT_OK(m->SetDiagnosticsConsent(true, "app_settings"));
}

// The unlink revokes the binding that the refresh left, and clears it.
TEST_F(RefreshWindow, UnlinkWaitsForTheRefresh) {
  StartRefresh();
  auto unlink = Async([&] { return m->Unlink(base::Context::Background()); });
  EXPECT_EQ(unlink.wait_for(kHeadStart), std::future_status::timeout);
  refreshAnswer->Release();
  base::Error err = unlink.get();
  EXPECT_OK(err);
  EXPECT_EQ(m->State(), base::LinkState::kUnlinked);
  EXPECT_EQ(UninstallBodies().size(), 1u);
  EXPECT_FALSE(store.Exists("transaction.json"));
  EXPECT_FALSE(store.Exists("credentials.cred"));
  ExpectNoErrorLogged();
}

// A caller that gives up while waiting is answered at once, and the refresh
// goes on undisturbed.
TEST_F(RefreshWindow, AWaitEndsWithItsCaller) {
  StartRefresh();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Context caller = ctx;
  auto unlink = Async([&, caller] { return m->Unlink(caller); });
  EXPECT_EQ(unlink.wait_for(kHeadStart), std::future_status::timeout);
  cancel();
  ASSERT_EQ(unlink.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(base::Is(unlink.get(), base::ErrCanceled));
  refreshAnswer->Release();
  ASSERT_TRUE(WaitForToken("iot-new"));
  ExpectRefreshedAndLinked();
  EXPECT_TRUE(UninstallBodies().empty());
}

TEST_F(RefreshWindow, PendingRevocationRetryWaitsForTheRefresh) {
  config::Config owed = linkmgr::testenv::SampleBinding();
  ASSERT_OK(config::SetPendingRevoke(&owed, "endpoint-old", "thing-old",
                                     base::Secret("uninstall-old"), "relink", ""));
  StartRefresh(owed);
  auto retry = Async([&] { return m->RetryPendingRevoke(base::Context::Background()); });
  EXPECT_EQ(retry.wait_for(kHeadStart), std::future_status::timeout);
  refreshAnswer->Release();
  EXPECT_OK(retry.get());
  ASSERT_TRUE(WaitForToken("iot-new"));
  ExpectRefreshedAndLinked();
  EXPECT_FALSE(Stored()->PendingRevoke);
  EXPECT_EQ(UninstallBodies().size(), 1u);
}

// A relink started during the refresh starts after it; when the user then
// denies it, the refreshed binding goes on as if nothing had happened.
TEST_F(RefreshWindow, RelinkStartedDuringTheRefreshThenDenied) {
  cloud->Route(kTokenPath, FakeAnswer::Json(200, R"({"error":"access_denied"})"));
  StartRefresh();
  auto relink = Async([&] { return m->StartRelink(base::Context::Background(), nullptr); });
  EXPECT_EQ(relink.wait_for(kHeadStart), std::future_status::timeout);
  EXPECT_TRUE(cloud->RequestsTo(kDeviceCodePath).empty());
  refreshAnswer->Release();
  EXPECT_EQ(linkmgr::errorCode(relink.get()), "access_denied");
  ASSERT_TRUE(WaitForToken("iot-new"));
  ExpectRefreshedAndLinked();
}

// The user approves while the refresh is in flight and the cloud then
// refuses the bootstrap: the relink gives back the binding as the refresh
// left it, running.
TEST_F(RefreshWindow, RelinkApprovedDuringTheRefreshThenRefused) {
  auto approval = Hold(kTokenPath, linkmgr::testenv::Approved());
  cloud->Route(kBootstrapPath, FakeAnswer::Json(409, R"({"error":"conflict"})"));
  Bind();

  auto relink = Async([&] { return m->StartRelink(base::Context::Background(), nullptr); });
  ASSERT_TRUE(approval->WaitForArrivals(1, 10s));
  ctl->Connect();
  ASSERT_TRUE(refreshAnswer->WaitForArrivals(1, 10s));
  approval->Release();
  // The session has its approval and meets the refresh.
  EXPECT_EQ(relink.wait_for(kHeadStart), std::future_status::timeout);
  refreshAnswer->Release();
  EXPECT_EQ(linkmgr::errorCode(relink.get()), "conflict");
  ASSERT_TRUE(WaitForToken("iot-new"));
  ExpectRefreshedAndLinked();
}

// A revocation and a refresh at the same time: the revocation, confirmed, is
// removed from the store once the refresh has stored its credentials, and
// neither freezes the other. The revocation is a relink's own (its new
// binding due for refresh as soon as it connects) or the retry of one owed
// since an earlier relink, at the cloud when the refresh begins.
class RevocationDuringARefresh : public RefreshWindow,
                                 public ::testing::WithParamInterface<bool> {};

TEST_P(RevocationDuringARefresh, IsRemovedOnceTheRefreshIsStored) {
  const bool relink = GetParam();
  auto revocation = Hold(kUninstallPath, FakeAnswer::Json(204, ""));
  std::shared_future<base::Error> done;
  if (relink) {
    auto dueAt = base::UnixSeconds(std::chrono::system_clock::now() + 1h);
    cloud->Route(kBootstrapPath,
                 FakeAnswer::Json(200, R"({"iot_endpoint":"broker-new.iot.example.test",)"
                                       R"("thing_name":"thing-new","iot_token":"iot-due",)"
                                       R"("command_signing_key":"sign-due",)"
                                       R"("iot_token_expires_at":)" +
                                           std::to_string(dueAt) +
                                           R"(,"uninstall_token":"uninstall-new",)"
                                           R"("endpoint_id":"endpoint-new"})"));
    Bind(linkmgr::testenv::SampleBinding(), 24h * 60);
    done = Async([&] { return m->StartRelink(base::Context::Background(), nullptr); });
  } else {
    config::Config owed = linkmgr::testenv::SampleBinding();
    ASSERT_OK(config::SetPendingRevoke(&owed, "endpoint-old", "thing-old",
                                       base::Secret("uninstall-old"), "relink", ""));
    Bind(owed);
    done = Async([&] { return m->RetryPendingRevoke(base::Context::Background()); });
    ASSERT_TRUE(revocation->WaitForArrivals(1, 10s));
    ctl->Connect();
  }
  // The relink's revocation leaves before or after its new binding's
  // refresh begins, whichever task runs first; either way it waits.
  ASSERT_TRUE(refreshAnswer->WaitForArrivals(1, 10s));
  revocation->Release();
  EXPECT_EQ(done.wait_for(kHeadStart), std::future_status::timeout);
  refreshAnswer->Release();
  base::Error err = done.get();
  EXPECT_OK(err);
  ASSERT_TRUE(WaitForToken("iot-new"));
  ExpectRefreshedAndLinked();
  EXPECT_FALSE(m->Status().RevocationPending);
  EXPECT_FALSE(Stored()->PendingRevoke);
  EXPECT_EQ(UninstallBodies().size(), 1u);
  ExpectNoErrorLogged();
}

INSTANTIATE_TEST_SUITE_P(Revocations, RevocationDuringARefresh, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Relink" : "Retry"; });

}  // namespace
}  // namespace quillmere::agent
