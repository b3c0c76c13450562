// Pairing sessions end to end: the real adapters against the HTTPS fake
// cloud agent API, the real store on a temporary directory, and a recording
// transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>

#include "cloud_env.h"
#include "config/systemd_creds_linux.h"
#include "support/ok.h"

namespace quillmere::linkmgr {
namespace {

using namespace std::chrono_literals;
using testenv::CloudSessionTest;
using testenv::EventLog;
using testenv::kBootstrapPath;
using testenv::kDeviceCodePath;
using testenv::kTokenPath;
using testenv::kUninstallPath;
using testing::FakeAnswer;

// Exact uninstall body for the binding the default bootstrap creates, reason unlink, compared
// string for string with UninstallBodies().
constexpr char kRevokeNew[] =
    "{\"endpoint_id\":\"endpoint-new\",\"reason\":\"unlink\",\"thing_name\":\"thing-new\","
    "\"uninstall_token\":\"uninstall-secret-new\"}";

// Adds nothing to the cloud session fixture; the name groups the pairing tests.
class PairingSession : public CloudSessionTest {};

// A pending poll then an approval: the session commits, disk matches memory, no journal or
// state.json.new is left, and the transport only connects. The device-code, token and bootstrap
// requests are checked down to their bodies.
TEST_F(PairingSession, ApprovalCommitsStoresAndConnects) {
  cloud->RouteSequence(kTokenPath, {testenv::Pending(), testenv::Approved()});
  auto m = NewManager(Options());
  EventLog log;
  base::Error err = m->StartPairing(base::Context::Background(), log.Callback());
  ASSERT_OK(err);

  // Copied once so the index checks below read a fixed snapshot.
  auto events = log.events();
  ASSERT_EQ(log.Kinds(), (std::vector<std::string>{"code", "approved", "bootstrapped"}));
  EXPECT_EQ(events[0].UserCode, "ABCD-EFGH");
  EXPECT_EQ(events[0].VerificationURI, "https://portal.example.test/activate?c=ABCD-EFGH");
  EXPECT_EQ(m->State(), base::LinkState::kLinked);
  EXPECT_FALSE(m->Status().PairingActive);

  config::Config cfg = m->Config();
  EXPECT_EQ(cfg.ApiBase, cloud->base_url());
  EXPECT_EQ(cfg.EndpointID, "endpoint-new");
  EXPECT_EQ(cfg.IotToken, "iot-secret-new");
  EXPECT_EQ(cfg.IotTokenExpiresAt, 1900000000);

  // What is current in memory is what a restart finds on disk.
  auto loaded = store.linuxStore->Load();
  // Both a config and no error are required from the load.
  ASSERT_TRUE(loaded.config) << loaded.err.Message();
  EXPECT_OK(loaded.err);
  EXPECT_TRUE(*loaded.config == cfg);
  EXPECT_FALSE(store.Exists("transaction.json"));
  EXPECT_FALSE(store.Exists("state.json.new"));

  // Only connect: nothing was linked before, so there is nothing to stop.
  EXPECT_EQ(transport->calls(), std::vector<std::string>{"connect"});
  EXPECT_TRUE(cloud->RequestsTo(kUninstallPath).empty());

  auto dc = cloud->RequestsTo(kDeviceCodePath);
  ASSERT_EQ(dc.size(), 1u);
  // Byte-exact device-code request: client id, platform, version, label, locale and network
  // interfaces, in this key order, as built from the test environment's options.
  EXPECT_EQ(dc[0].body,
            "{\"client_id\":\"quillmere-agent\",\"agent_platform\":\"linux\","
            "\"agent_version\":\"0.1.1\",\"device_label\":\"estacao\",\"locale\":\"pt-BR\","
            "\"network_interfaces\":[{\"label\":\"eth0\",\"mac\":\"aa:bb:cc:dd:ee:ff\","
            "\"type\":\"ethernet\",\"state\":\"up\"}]}");
  // One poll for each queued answer: pending, then approved.
  EXPECT_EQ(cloud->RequestsTo(kTokenPath).size(), 2u);
  auto boot = cloud->RequestsTo(kBootstrapPath);
  ASSERT_EQ(boot.size(), 1u);
  EXPECT_EQ(boot[0].body, "{\"pairing_bootstrap_token\":\"boot-secret-1\"}");
}

// An access_denied error in a 200 poll answer still ends the session. The result is no bootstrap,
// no revocation, no files, no transport calls, and the manager stays unlinked.
TEST_F(PairingSession, DenialChangesNothing) {
  cloud->Route(kTokenPath, FakeAnswer::Json(200, "{\"error\":\"access_denied\"}"));
  auto m = NewManager(Options());
  EventLog log;
  base::Error err = m->StartPairing(base::Context::Background(), log.Callback());
  EXPECT_EQ(errorCode(err), "access_denied");
  EXPECT_EQ(log.Kinds(), (std::vector<std::string>{"code", "error"}));
  EXPECT_EQ(log.LastErrorCode(), "access_denied");
  EXPECT_EQ(m->State(), base::LinkState::kUnlinked);
  EXPECT_TRUE(cloud->RequestsTo(kBootstrapPath).empty());
  EXPECT_TRUE(cloud->RequestsTo(kUninstallPath).empty());
  EXPECT_TRUE(store.Files().empty());
  EXPECT_TRUE(transport->calls().empty());
}

// A slow_down with interval 12 raises the wait. Three polls give two recorded waits, both after
// the slow_down. Each must lie from 12 s up to 13.2 s, 10% above the interval.
TEST_F(PairingSession, SlowDownLengthensTheWait) {
  cloud->RouteSequence(kTokenPath,
                       {FakeAnswer::Json(200, "{\"error\":\"slow_down\",\"interval\":12}"),
                        testenv::Pending(), testenv::Approved()});
  auto m = NewManager(Options());
  ASSERT_OK(m->StartPairing(base::Context::Background(), nullptr));
  // sleeps is filled by the fixture's sleep hook, read here under its mutex.
  std::lock_guard g(sleepMu);
  ASSERT_EQ(sleeps.size(), 2u);
  for (auto d : sleeps) {
    EXPECT_GE(d, 12s);
    EXPECT_LE(d, 13200ms);
  }
}

// However long an interval the cloud names, the wait stays a bounded, positive
// time: a nanosecond count of it must not wrap round to a short poll.
TEST_F(PairingSession, CloudIntervalsAreBounded) {
  // Intervals far past any sane wait, in the device-code answer or in a slow_down. In nanoseconds,
  // 10000000000 s is 1e19, above the int64 maximum of about 9.22e18, so a plain count would wrap.
  // The last wait must still lie from 1,000,000 s to 1,100,000 s.
  struct Case {
    const char* name;
    std::string deviceCodeInterval;
    std::string slowDownInterval;
  } cases[] = {
      {"device code", "10000000000", ""},
      {"device code at the limit of int64", "9223372036854775807", ""},
      {"slow down", "5", "10000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store per case so each pairing starts unlinked; the cloud is shared, so its routes
    // are replaced each round.
    testenv::StoreFixture fresh;
    cloud->Route(kDeviceCodePath,
                 FakeAnswer::Json(201,
                                  "{\"device_code\":\"dev-1\",\"user_code\":\"ABCD-EFGH\","
                                  "\"verification_uri\":\"https://portal.example.test/a\","
                                  "\"expires_in\":300,\"interval\":" +
                                      c.deviceCodeInterval + "}"));
    // An optional slow_down, then pending and approved, as the token poll's answers in order.
    std::vector<FakeAnswer> polls;
    if (!c.slowDownInterval.empty()) {
      polls.push_back(FakeAnswer::Json(
          200, "{\"error\":\"slow_down\",\"interval\":" + c.slowDownInterval + "}"));
    }
    polls.push_back(testenv::Pending());
    polls.push_back(testenv::Approved());
    cloud->RouteSequence(kTokenPath, polls);
    {
      // Cleared under the lock so sleeps.back() below is this case's last wait.
      std::lock_guard g(sleepMu);
      sleeps.clear();
    }
    ManagerOptions o = Options();
    // The pairing writes into this case's fresh store, not the fixture's.
    o.Store = fresh.hooked;
    ASSERT_OK(NewManager(std::move(o))->StartPairing(base::Context::Background(), nullptr));
    std::lock_guard g(sleepMu);
    ASSERT_FALSE(sleeps.empty());
    // The cap: at least 1,000,000 s and at most 10% above it, whichever path raised the interval.
    EXPECT_GE(sleeps.back(), std::chrono::seconds(1'000'000));
    EXPECT_LE(sleeps.back(), std::chrono::seconds(1'100'000));
  }
}

// Runs a session on a task of its own.
std::future<base::Error> StartAsync(Manager& m, EventLog& log) {
  // Runs StartPairing on its own thread with m and log by reference. The future's destructor waits
  // for the session, so a test must end it, by cancel or answer, before leaving.
  return std::async(std::launch::async,
                    [&] { return m.StartPairing(base::Context::Background(), log.Callback()); });
}

// A hanging poll keeps the token request open. CancelPairing must reach that in-flight request
// within 5 s, end the session as cancelled and leave the manager unlinked. It must also leave
// nothing bootstrapped, revoked or stored. A second cancel finds no session.
TEST_F(PairingSession, CancelWhilePollingRevokesNothing) {
  cloud->Route(kTokenPath, FakeAnswer::Hang());
  auto m = NewManager(Options());
  EventLog log;
  auto session = StartAsync(*m, log);
  // Waits up to 5 s for the first poll, so the state checks run while the session is polling.
  ASSERT_TRUE(cloud->WaitForRequests(kTokenPath, 1, 5s));
  EXPECT_EQ(m->State(), base::LinkState::kPairing);
  EXPECT_TRUE(m->Status().PairingActive);

  EXPECT_OK(m->CancelPairing());
  ASSERT_EQ(session.wait_for(5s), std::future_status::ready) << "cancel must reach the poll";
  EXPECT_EQ(errorCode(session.get()), "cancelled");
  EXPECT_EQ(log.Kinds(), (std::vector<std::string>{"code", "error"}));
  EXPECT_EQ(log.LastErrorCode(), "cancelled");
  EXPECT_EQ(m->State(), base::LinkState::kUnlinked);
  EXPECT_TRUE(base::Is(m->CancelPairing(), ErrNoSessionToCancel));
  EXPECT_TRUE(cloud->RequestsTo(kBootstrapPath).empty());
  EXPECT_TRUE(cloud->RequestsTo(kUninstallPath).empty());
  EXPECT_TRUE(store.Files().empty());
}

// With the device code from DeviceCodeAnswer(1) and a poll that never answers, the session ends on
// its own within 5 s as expired_token, with no bootstrap.
TEST_F(PairingSession, PollDeadlineEndsWithExpiredToken) {
  cloud->Route(kDeviceCodePath, testenv::DeviceCodeAnswer(1));
  cloud->Route(kTokenPath, FakeAnswer::Hang());
  auto m = NewManager(Options());
  EventLog log;
  auto start = std::chrono::steady_clock::now();
  base::Error err = m->StartPairing(base::Context::Background(), log.Callback());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(errorCode(err), "expired_token");
  EXPECT_EQ(log.LastErrorCode(), "expired_token");
  EXPECT_TRUE(cloud->RequestsTo(kBootstrapPath).empty());
  EXPECT_EQ(m->State(), base::LinkState::kUnlinked);
}

// The real bootstrapper, followed by a cancel before the session goes on.
class CancelAfterBootstrap : public Bootstrapper {
 public:
  // The bootstrapper from Options(), which does the real request first.
  std::shared_ptr<Bootstrapper> inner;
  // Non-owning; set after NewManager, since the manager takes the bootstrapper in its options.
  Manager* manager = nullptr;
  // Returns the real result unchanged, so the manager sees a successful bootstrap and then finds
  // its session cancelled.
  base::Result<cloud::BootstrapResult> Bootstrap(const base::Context& ctx,
                                                 const base::Secret& token) override {
    auto r = inner->Bootstrap(ctx, token);
    EXPECT_OK(manager->CancelPairing());
    return r;
  }
};

// The cloud holds a new binding by the time the cancel lands, so the manager revokes it with
// kRevokeNew. It writes no files, never touches the transport and stays unlinked.
TEST_F(PairingSession, CancelAfterBootstrapRevokesTheNewBinding) {
  auto o = Options();
  auto wrapper = std::make_shared<CancelAfterBootstrap>();
  // The wrapper takes the real bootstrapper's place before the manager is built.
  wrapper->inner = o.Bootstrapper;
  o.Bootstrapper = wrapper;
  auto m = NewManager(std::move(o));
  wrapper->manager = m.get();
  EventLog log;
  base::Error err = m->StartPairing(base::Context::Background(), log.Callback());
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  EXPECT_EQ(log.LastErrorCode(), "cancelled");
  EXPECT_EQ(UninstallBodies(), std::vector<std::string>{kRevokeNew});
  EXPECT_EQ(m->State(), base::LinkState::kUnlinked);
  EXPECT_TRUE(store.Files().empty());
  EXPECT_TRUE(transport->calls().empty());
}

// A cancel that lands while the candidate is staged: the staged files are discarded as the store's
// last call, Promote never runs, and the new binding is revoked.
TEST_F(PairingSession, CancelDuringStagingDiscardsAndRevokes) {
  auto m = NewManager(Options());
  // The cancel lands while the candidate is being staged, before promotion.
  store.hooked->before = [&](const std::string& call) {
    // The hook sees each store call by name; returning an empty Error lets the call go ahead.
    if (call == "SaveStaging") {
      EXPECT_OK(m->CancelPairing());
    }
    return base::Error{};
  };
  EventLog log;
  base::Error err = m->StartPairing(base::Context::Background(), log.Callback());
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  EXPECT_EQ(log.LastErrorCode(), "cancelled");
  EXPECT_EQ(UninstallBodies(), std::vector<std::string>{kRevokeNew});
  auto calls = store.hooked->calls();
  EXPECT_EQ(calls.back(), "DiscardStaging");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Promote"), 0);
  EXPECT_TRUE(store.Files().empty()) << "the staged candidate must be gone";
  EXPECT_EQ(m->State(), base::LinkState::kUnlinked);
}

// Once Promote starts, the session can no longer be cancelled: the cancel gets
// ErrNoSessionToCancel and the pairing completes linked with nothing revoked.
TEST_F(PairingSession, CancelDuringPromotionIsRefused) {
  auto m = NewManager(Options());
  base::Error cancelDuringPromote;
  store.hooked->before = [&](const std::string& call) {
    if (call == "Promote") cancelDuringPromote = m->CancelPairing();
    return base::Error{};
  };
  ASSERT_OK(m->StartPairing(base::Context::Background(), nullptr));
  EXPECT_TRUE(base::Is(cancelDuringPromote, ErrNoSessionToCancel));
  EXPECT_EQ(m->State(), base::LinkState::kLinked);
  EXPECT_TRUE(cloud->RequestsTo(kUninstallPath).empty());
}

// A 409 is a definite refusal, while a 503, a time-out or a 200 without endpoint_id leaves the
// outcome unknown. Every case makes one bootstrap request with no retry, revokes nothing, stores
// nothing and ends unlinked. The error code comes from the body, or is internal_error or
// network_error.
TEST_F(PairingSession, BootstrapFailuresAreSortedAndRevokeNothing) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    const base::Error& outcome;
    std::string code;
  } cases[] = {
      {"409 with code", FakeAnswer::Json(409, "{\"error\":\"conflict\"}"), ErrBootstrapNotConfirmed,
       "conflict"},
      {"409 without code", FakeAnswer::Json(409, "{}"), ErrBootstrapNotConfirmed, "internal_error"},
      {"503", FakeAnswer::Json(503, "{\"error\":\"temporarily_unavailable\"}"),
       ErrBootstrapOutcomeUnknown, "temporarily_unavailable"},
      {"time-out", FakeAnswer::Hang(), ErrBootstrapOutcomeUnknown, "network_error"},
      {"answer without endpoint_id",
       FakeAnswer::Json(200,
                        "{\"iot_endpoint\":\"b.example.test\",\"thing_name\":\"t\","
                        "\"iot_token\":\"x\",\"command_signing_key\":\"y\","
                        "\"iot_token_expires_at\":5,\"uninstall_token\":\"z\"}"),
       ErrBootstrapOutcomeUnknown, "internal_error"},
  };
  // A 1 s bootstrap timeout, so the hanging case ends quickly as network_error.
  Wire(/*bootstrapTimeout=*/1s);
  for (const Case& c : cases) {
    // Cleared each round so the request counts below belong to this case alone.
    cloud->ClearRequests();
    cloud->Route(kBootstrapPath, c.answer);
    auto m = NewManager(Options());
    EventLog log;
    base::Error err = m->StartPairing(base::Context::Background(), log.Callback());
    EXPECT_TRUE(base::Is(err, c.outcome)) << c.name << ": " << err.Message();
    EXPECT_EQ(log.LastErrorCode(), c.code) << c.name;
    EXPECT_EQ(errorCode(err), c.code) << c.name;
    EXPECT_EQ(m->State(), base::LinkState::kUnlinked) << c.name;
    EXPECT_EQ(cloud->RequestsTo(kBootstrapPath).size(), 1u) << c.name;
    EXPECT_TRUE(cloud->RequestsTo(kUninstallPath).empty()) << c.name;
    EXPECT_TRUE(store.Files().empty()) << c.name;
  }
  // Across all cases the transport was never touched.
  EXPECT_TRUE(transport->calls().empty());
}

// Fails the promotion's rename of the credentials into place, and with
// `journalToo` also the directory sync that would make its rollback record
// durable.
testing::EnvCalls FailingPromotion(base::Env* defaults, const std::string& dir, bool journalToo) {
  // Starts from the fake crypto hooks. The shared flag, captured by value in both lambdas, records
  // that the credentials rename failed, and the directory sync fails after that when journalToo is
  // set.
  testing::EnvCalls h = testenv::FakeCryptoHooks();
  auto failed = std::make_shared<bool>(false);
  // Only the rename of credentials.cred.new onto credentials.cred in this directory fails; every
  // other rename passes through.
  h.rename = [=](const std::string& from, const std::string& to) -> base::Error {
    if (to == dir + "/credentials.cred" && from == to + ".new") {
      *failed = true;
      return base::Error::New("rename recusado pelo teste");
    }
    return defaults->RenameFile(from, to);
  };
  h.syncDir = [=](const std::string& d) -> base::Error {
    if (journalToo && *failed) return base::Error::New("fsync recusado pelo teste");
    return defaults->SyncDir(d);
  };
  return h;
}

// The rename fails but the rollback syncs, so the credentials are known not to be current. The new
// binding is revoked, no credentials file remains, and the error is internal_error rather than
// local recovery pending.
TEST_F(PairingSession, PromotionRolledBackRevokesTheNewBinding) {
  crypto.reset();
  // The value Replace returns is held in failing until the test ends.
  auto failing =
      store.env.Replace(FailingPromotion(store.env.target(), store.dir.path().string(), false));
  auto m = NewManager(Options());
  EventLog log;
  base::Error err = m->StartPairing(base::Context::Background(), log.Callback());
  ASSERT_TRUE(err);
  EXPECT_FALSE(base::Is(err, ErrLocalRecoveryPending)) << err.Message();
  EXPECT_EQ(log.LastErrorCode(), "internal_error");
  EXPECT_EQ(UninstallBodies(), std::vector<std::string>{kRevokeNew});
  EXPECT_EQ(m->State(), base::LinkState::kUnlinked);
  EXPECT_FALSE(store.Exists("credentials.cred"));
  EXPECT_TRUE(transport->calls().empty());
}

// The rollback's directory sync also fails, so the binding may be current on disk. The manager
// freezes as invalid, keeps transaction.json, revokes nothing and stops the transport. Any further
// session is then refused before a cloud call.
TEST_F(PairingSession, PromotionOutcomeUnknownFreezesWithoutRevoking) {
  crypto.reset();
  auto failing =
      store.env.Replace(FailingPromotion(store.env.target(), store.dir.path().string(), true));
  auto m = NewManager(Options());
  EventLog log;
  base::Error err = m->StartPairing(base::Context::Background(), log.Callback());
  EXPECT_TRUE(base::Is(err, ErrLocalRecoveryPending)) << err.Message();
  EXPECT_TRUE(base::Is(err, config::ErrPromotionOutcomeUnknown)) << err.Message();
  EXPECT_EQ(log.LastErrorCode(), "persistence_failed");
  EXPECT_TRUE(cloud->RequestsTo(kUninstallPath).empty())
      << "the binding may be current on disk; it must stay valid in the cloud";
  EXPECT_EQ(m->State(), base::LinkState::kInvalid);
  EXPECT_TRUE(store.Exists("transaction.json")) << "left for start-up recovery";
  // The disconnect runs on its own task, so the test waits for it before comparing.
  ASSERT_TRUE(transport->WaitForCalls(1));
  EXPECT_EQ(transport->calls(), std::vector<std::string>{"disconnect"});

  // Frozen: the next session is refused before any cloud call.
  cloud->ClearRequests();
  EXPECT_TRUE(
      base::Is(m->StartPairing(base::Context::Background(), nullptr), ErrLocalRecoveryPending));
  EXPECT_TRUE(cloud->Requests().empty());
}

// A second StartPairing while the first polls is refused as ErrSessionActive, with no events and
// no second device-code request. The first session is then cancelled so its future can be
// collected.
TEST_F(PairingSession, TwoSessionsAtOnce) {
  cloud->Route(kTokenPath, FakeAnswer::Hang());
  auto m = NewManager(Options());
  EventLog first, second;
  auto session = StartAsync(*m, first);
  ASSERT_TRUE(cloud->WaitForRequests(kTokenPath, 1, 5s));

  base::Error refused = m->StartPairing(base::Context::Background(), second.Callback());
  EXPECT_TRUE(base::Is(refused, ErrSessionActive)) << refused.Message();
  EXPECT_TRUE(second.events().empty());
  EXPECT_EQ(cloud->RequestsTo(kDeviceCodePath).size(), 1u) << "no cloud call for the second";

  ASSERT_OK(m->CancelPairing());
  ASSERT_EQ(session.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(errorCode(session.get()), "cancelled");
}

// A stored binding on the fake cloud is marked invalid. A pairing over it is allowed and replaces
// it: the manager ends linked on the new endpoint with BindingInvalid cleared, stopping the old
// transport before starting the new.
TEST_F(PairingSession, PairingOverBindingMarkedInvalidReplacesItsSession) {
  config::Config old = testenv::SampleBinding("old");
  old.ApiBase = cloud->base_url();
  ASSERT_OK(store.linuxStore->Save(&old));
  auto m = NewManager(Options(old));
  ASSERT_OK(m->MarkInvalid(old));
  EXPECT_EQ(m->State(), base::LinkState::kInvalid);

  ASSERT_OK(m->StartPairing(base::Context::Background(), nullptr));
  EXPECT_EQ(m->State(), base::LinkState::kLinked);
  EXPECT_EQ(m->Config().EndpointID, "endpoint-new");
  EXPECT_FALSE(m->Config().BindingInvalid);
  EXPECT_EQ(transport->calls(), (std::vector<std::string>{"disconnect", "connect"}));
}

TEST_F(PairingSession, RealHostKeyEncryption) {
  crypto.reset();
  // Encrypts a throwaway string to see whether systemd-creds works on this host; the test is
  // skipped if it does not.
  auto probe = config::EncryptWithSystemdCreds(base::Context::Background(), "probe");
  if (!probe.ok()) GTEST_SKIP() << "systemd-creds unusable here: " << probe.error().Message();

  auto m = NewManager(Options());
  ASSERT_OK(m->StartPairing(base::Context::Background(), nullptr));
  EXPECT_EQ(m->State(), base::LinkState::kLinked);
  std::ifstream in(store.dir.path() / "credentials.cred", std::ios::binary);
  std::string cred((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The token must not appear in the credentials file as plain text, yet Load below decrypts both
  // secrets back.
  EXPECT_EQ(cred.find("iot-secret-new"), std::string::npos);
  auto loaded = store.linuxStore->Load();
  ASSERT_TRUE(loaded.config) << loaded.err.Message();
  EXPECT_EQ(loaded.config->IotToken, "iot-secret-new");
  EXPECT_EQ(loaded.config->UninstallToken, "uninstall-secret-new");
}

}  // namespace
}  // namespace quillmere::linkmgr
