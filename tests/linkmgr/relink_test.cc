// Relink against the HTTPS fake cloud and the real store: each way it can
// end, what becomes of the old binding, the new one and the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "cloud_env.h"
#include "config/model.h"
#include "support/ok.h"

namespace quillmere::linkmgr {
namespace {

using testenv::kBootstrapPath;
using testenv::kTokenPath;
using testenv::kUninstallPath;
using testenv::SampleBinding;
using Calls = std::vector<std::string>;

// The cloud's answer for a binding on the old binding's endpoint.
testing::FakeAnswer SameEndpointAnswer() {
  // A 200 bootstrap answer whose endpoint_id is endpoint-a, the endpoint of the binding Linked()
  // starts from, paired with a new thing and new secrets. It drives the same-endpoint paths, where
  // the old binding's refresh guard is superseded rather than disarmed.
  return testing::FakeAnswer::Json(
      200, R"({"iot_endpoint":"broker-b.iot.example.test","thing_name":"thing-b",)"
           R"("iot_token":"iot-secret-b","command_signing_key":"sign-secret-b",)"
           R"("iot_token_expires_at":1900000000,"uninstall_token":"uninstall-secret-b",)"
           R"("endpoint_id":"endpoint-a"})");
}

// Builds the exact JSON body expected at the uninstall path, with its keys in this order and
// reason fixed to relink. UninstallBodies() is compared string for string, so spacing and key
// order must match what the manager sends.
std::string RevocationOf(const std::string& endpoint, const std::string& thing,
                         const std::string& token) {
  return R"({"endpoint_id":")" + endpoint + R"(","reason":"relink","thing_name":")" + thing +
         R"(","uninstall_token":")" + token + R"("})";
}
// The body that revokes the binding Linked() starts from, on endpoint-a; kNewRevoked revokes the
// binding the default bootstrap answer creates.
const std::string kOldRevoked = RevocationOf("endpoint-a", "thing-a", "uninstall-token-secret-a");
const std::string kNewRevoked = RevocationOf("endpoint-new", "thing-new", "uninstall-secret-new");

// Each test here starts from a linked manager and drives StartRelink through Run; Count inspects
// the faulty store's call record.
class Relink : public testenv::CloudSessionTest {
 protected:
  // Every Run in a test reports into the same log, including Runs on a restarted manager, so
  // Kinds() and LastErrorCode() accumulate across them.
  base::Error Run(Manager& m) { return m.StartRelink(base::Context::Background(), log.Callback()); }
  // Counts exact matches of one store call name in the faulty store's record. It is used to check
  // that the refresh guard is armed or disarmed once, or never.
  int Count(const std::string& call) const {
    return std::count(faulty->calls.begin(), faulty->calls.end(), call);
  }

  // Never cleared within a test; LastErrorCode() reflects the most recent error from any Run.
  testenv::EventLog log;
};

// Every outcome of a successful relink, with diagnostics consent granted beforehand. The events
// run code, approved, bootstrapped. The new endpoint is committed and the consent is dropped.
// Memory and disk agree. Only the old binding is revoked. The transport is stopped once and
// started once. No journal or staging file is left beside the credentials and state files.
TEST_F(Relink, CommitsTheNewBindingThenRevokesTheOld) {
  auto m = Linked();
  // Granted before the relink so the commit can be seen to drop it.
  ASSERT_OK(m->SetDiagnosticsConsent(true, "app_settings"));
  ASSERT_OK(Run(*m)) << log.LastErrorCode();
  EXPECT_EQ(log.Kinds(), (Calls{"code", "approved", "bootstrapped"}));
  EXPECT_EQ(m->State(), base::LinkState::kLinked);
  config::Config now = m->Config();
  EXPECT_EQ(now.EndpointID, "endpoint-new");
  EXPECT_FALSE(now.PendingRevoke);
  // A relinked binding starts without consent.
  EXPECT_FALSE(now.DiagnosticsUploadEnabled);
  EXPECT_TRUE(now.DiagnosticsConsentSource.empty());
  // Stored() reads the persisted config back; equality with the in-memory config shows the commit
  // reached disk.
  EXPECT_EQ(*Stored(), now);
  EXPECT_EQ(UninstallBodies(), Calls{kOldRevoked});
  // The stop comes before the bootstrap and the start after the commit; nothing else touches the
  // transport.
  EXPECT_EQ(transport->calls(), (Calls{"disconnect", "connect"}));
  EXPECT_EQ(store.Files(), (Calls{"credentials.cred", "state.json"}));
  // Another endpoint: the guard came off before the commit.
  EXPECT_EQ(Count("ArmRefreshGuard"), 1);
  EXPECT_EQ(Count("DisarmRefreshGuard"), 1);
}

// With the new binding on the old endpoint, the commit replaces the guard in place, so
// DisarmRefreshGuard is never called. The old binding is still revoked, with thing-a's token.
TEST_F(Relink, SameEndpointSupersedesTheGuard) {
  cloud->Route(kBootstrapPath, SameEndpointAnswer());
  auto m = Linked();
  ASSERT_OK(Run(*m)) << log.LastErrorCode();
  EXPECT_EQ(m->State(), base::LinkState::kLinked);
  EXPECT_EQ(m->Config().ThingName, "thing-b");
  EXPECT_EQ(Stored()->ThingName, "thing-b");
  EXPECT_EQ(Count("DisarmRefreshGuard"), 0);
  EXPECT_EQ(UninstallBodies(), Calls{kOldRevoked});
  EXPECT_EQ(store.Files(), (Calls{"credentials.cred", "state.json"}));
}

// The old binding's revocation: confirmed (or already done) removes the
// stored request; anything else leaves it to the retry, and the relink
// still succeeds.
struct RevocationCase {
  // HTTP status the uninstall path gives the relink's revocation of the old binding; any later
  // attempt gets the 204 queued after it.
  int status;
  // Whether the relink should drop the stored revoke request: true for 204 and 401, false for 500.
  bool settled;
};
class RelinkRevocation : public Relink, public ::testing::WithParamInterface<RevocationCase> {};

// A settled revocation leaves no pending request in memory or on disk. An unsettled one is stored
// with endpoint-a and reason relink, and RetryPendingRevoke clears it by resending the identical
// body.
TEST_P(RelinkRevocation, OfTheOldBinding) {
  const RevocationCase c = GetParam();
  // First answer for the relink's own attempt, the second for the retry below.
  cloud->RouteSequence(kUninstallPath, {testing::FakeAnswer::Json(c.status, "{}"),
                                        testing::FakeAnswer::Json(204, "")});
  auto m = Linked();
  ASSERT_OK(Run(*m)) << log.LastErrorCode();
  EXPECT_EQ(m->State(), base::LinkState::kLinked);
  EXPECT_EQ(m->Status().RevocationPending, !c.settled);
  EXPECT_EQ(Stored()->PendingRevoke.has_value(), !c.settled);
  // Settled cases have no pending request to retry.
  if (c.settled) return;
  EXPECT_EQ(Stored()->PendingRevoke->EndpointID, "endpoint-a");
  EXPECT_EQ(Stored()->PendingRevoke->Reason, "relink");
  ASSERT_OK(m->RetryPendingRevoke(base::Context::Background()));
  EXPECT_FALSE(m->Status().RevocationPending);
  EXPECT_FALSE(Stored()->PendingRevoke);
  EXPECT_EQ(UninstallBodies(), (Calls{kOldRevoked, kOldRevoked}));
}
// 204 is a confirmed revocation, 401 counts as already done, and 500 leaves the request for the
// retry.
INSTANTIATE_TEST_SUITE_P(Answers, RelinkRevocation,
                         ::testing::Values(RevocationCase{204, true}, RevocationCase{401, true},
                                           RevocationCase{500, false}));

// The 409 body and the error code the event log should report; a body without an error field
// reports internal_error.
struct RefusalCase {
  std::string body, code;
};
class RelinkBootstrapRefused : public Relink, public ::testing::WithParamInterface<RefusalCase> {};

// A 409 on the bootstrap means the cloud made no new binding. The relink ends with
// ErrBootstrapNotConfirmed, and the old config comes back unchanged with the transport restarted.
// No journal is left and nothing is revoked.
TEST_P(RelinkBootstrapRefused, RestoresTheOldBinding) {
  cloud->Route(kBootstrapPath, testing::FakeAnswer::Json(409, GetParam().body));
  auto m = Linked();
  base::Error err = Run(*m);
  EXPECT_TRUE(base::Is(err, ErrBootstrapNotConfirmed));
  EXPECT_EQ(log.LastErrorCode(), GetParam().code);
  EXPECT_EQ(m->State(), base::LinkState::kLinked);
  EXPECT_EQ(m->Config(), SampleBinding());
  // The transport was already stopped before the bootstrap, hence a disconnect even on refusal.
  EXPECT_EQ(transport->calls(), (Calls{"disconnect", "connect"}));
  EXPECT_FALSE(store.Exists("transaction.json"));
  EXPECT_TRUE(UninstallBodies().empty());
}
INSTANTIATE_TEST_SUITE_P(Answers, RelinkBootstrapRefused,
                         ::testing::Values(RefusalCase{R"({"error":"device_conflict"})",
                                                       "device_conflict"},
                                           RefusalCase{"{}", "internal_error"}));

// A 500 on the bootstrap leaves open whether the cloud made a binding. The manager goes invalid,
// keeps the guard and transaction.json, and leaves the transport stopped. The queued second answer
// is a normal bootstrap, used by the restarted manager's relink.
TEST_F(Relink, BootstrapOutcomeUnknownKeepsTheGuardUntilTheNextRelink) {
  cloud->RouteSequence(kBootstrapPath,
                       {testing::FakeAnswer::Json(500, "{}"), testenv::BootstrapAnswer()});
  auto m = Linked();
  EXPECT_TRUE(base::Is(Run(*m), ErrBootstrapOutcomeUnknown));
  EXPECT_EQ(m->State(), base::LinkState::kInvalid);
  EXPECT_TRUE(m->Config().RefreshGuardArmed);
  EXPECT_TRUE(store.Exists("transaction.json"));
  EXPECT_EQ(transport->calls(), Calls{"disconnect"});

  // The guard also survives a restart; the next relink supersedes it.
  auto restarted = NewManager([&] {
    // Options seeded from what is on disk, on the same faulty store, so the restart reads the
    // armed guard and Count sees its calls too.
    ManagerOptions o = Options(Stored());
    o.Store = faulty;
    return o;
  }());
  // Invalid on start because the guard persisted on disk.
  EXPECT_EQ(restarted->State(), base::LinkState::kInvalid);
  ASSERT_OK(Run(*restarted)) << log.LastErrorCode();
  EXPECT_EQ(restarted->State(), base::LinkState::kLinked);
  EXPECT_EQ(restarted->Config().EndpointID, "endpoint-new");
  // Only the old binding's body was sent; the binding the unknown bootstrap may have made is never
  // revoked here.
  EXPECT_EQ(UninstallBodies(), Calls{kOldRevoked});
  EXPECT_EQ(store.Files(), (Calls{"credentials.cred", "state.json"}));
}

// A failure after the cloud made the new binding: the new one is revoked;
// the old one runs again only when the new binding is on another endpoint
// (its credentials were never touched).
struct LateFailureCase {
  // Whether the bootstrap answer lands on the old binding's endpoint, via SameEndpointAnswer.
  bool sameEndpoint;
  // The one uninstall body expected, and the LinkStateName the manager ends in.
  std::string revoked, state;
  // The transport calls expected by the end of the relink.
  Calls transport;
};
class RelinkLateFailure : public Relink, public ::testing::WithParamInterface<LateFailureCase> {};

// SaveRelinkStaging fails after the cloud has made the new binding, so that binding is revoked. On
// another endpoint the old binding is reconnected and stays linked. On the same endpoint the
// manager ends invalid with the journal kept. In both cases disk still holds thing-a and no
// staging file remains.
TEST_P(RelinkLateFailure, RevokesTheNewBinding) {
  const LateFailureCase& c = GetParam();
  if (c.sameEndpoint) cloud->Route(kBootstrapPath, SameEndpointAnswer());
  auto m = Linked();
  // Injected only after Linked() returns, so the error hits the relink's staging save; the text is
  // just an error message.
  faulty->fail["SaveRelinkStaging"] = base::Error::New("config: disco cheio");
  // A base::Error tests true when it holds an error.
  EXPECT_TRUE(Run(*m));
  EXPECT_EQ(log.Kinds().back(), "error");
  EXPECT_EQ(UninstallBodies(), Calls{c.revoked});
  EXPECT_EQ(base::LinkStateName(m->State()), c.state);
  EXPECT_EQ(store.Exists("transaction.json"), c.sameEndpoint);
  EXPECT_EQ(transport->calls(), c.transport);
  EXPECT_EQ(Stored()->ThingName, "thing-a");
  EXPECT_FALSE(store.Exists("state.json.relink.new"));
}
// The same-endpoint case revokes thing-b on endpoint-a with its own token, ends invalid and stays
// disconnected. The other-endpoint case revokes the new binding and reconnects the old.
INSTANTIATE_TEST_SUITE_P(Endpoints, RelinkLateFailure,
                         ::testing::Values(LateFailureCase{true,
                                                           RevocationOf("endpoint-a", "thing-b",
                                                                        "uninstall-secret-b"),
                                                           "invalid", Calls{"disconnect"}},
                                           LateFailureCase{false, kNewRevoked, "linked",
                                                           Calls{"disconnect", "connect"}}));

// A promotion failure joined with ErrPromotionOutcomeUnknown leaves it open which binding is
// current on disk. Neither binding is revoked, and the manager goes invalid with code
// persistence_failed. Further changes such as consent are refused with ErrLocalRecoveryPending.
TEST_F(Relink, PromotionOutcomeUnknownLeavesBothBindingsToRecovery) {
  auto m = Linked();
  // base::Join lets base::Is match the config sentinel inside the combined error.
  faulty->fail["PromoteRelink"] =
      base::Join({base::Error::New("config: rename"), config::ErrPromotionOutcomeUnknown});
  base::Error err = Run(*m);
  EXPECT_TRUE(base::Is(err, ErrLocalRecoveryPending));
  EXPECT_EQ(log.LastErrorCode(), "persistence_failed");
  EXPECT_TRUE(UninstallBodies().empty());
  EXPECT_EQ(m->State(), base::LinkState::kInvalid);
  EXPECT_TRUE(base::Is(m->SetDiagnosticsConsent(true, "app_settings"), ErrLocalRecoveryPending));
}

// A relink needs an active link with no revocation still owed. Unlinked gives ErrNoActiveLink, and
// an owed revoke gives ErrRevokePending. Both are refused before any event or device-code request.
TEST_F(Relink, RefusedWithoutAnythingToReplace) {
  auto unlinked = NewManager(Options());
  EXPECT_TRUE(base::Is(Run(*unlinked), ErrNoActiveLink));
  config::Config owed = SampleBinding();
  ASSERT_OK(config::SetPendingRevoke(&owed, "endpoint-old", "thing-old",
                                     base::Secret("uninstall-old"), "relink", ""));
  auto m = Linked(owed);
  EXPECT_TRUE(base::Is(Run(*m), ErrRevokePending));
  EXPECT_TRUE(log.Kinds().empty());
  EXPECT_TRUE(cloud->RequestsTo(testenv::kDeviceCodePath).empty());
}

// access_denied on the token poll ends the relink before the transport is stopped or the guard
// armed, so the old binding keeps running and linked.
TEST_F(Relink, DeniedApprovalNeverStopsTheOldBinding) {
  cloud->Route(kTokenPath, testing::FakeAnswer::Json(400, R"({"error":"access_denied"})"));
  auto m = Linked();
  EXPECT_TRUE(Run(*m));
  EXPECT_EQ(log.LastErrorCode(), "access_denied");
  EXPECT_TRUE(transport->calls().empty());
  EXPECT_EQ(m->State(), base::LinkState::kLinked);
  EXPECT_EQ(Count("ArmRefreshGuard"), 0);
}

// A relink is allowed over an unlink whose revocation got a 500 and left the manager invalid. The
// relink resends the old binding's revocation with reason relink, which gets the queued 204, then
// commits the new binding. The first disconnect belongs to the unlink, the second to the relink.
TEST_F(Relink, SettlesAnUnlinkWhoseOutcomeIsUnknown) {
  cloud->RouteSequence(kUninstallPath,
                       {testing::FakeAnswer::Json(500, "{}"), testing::FakeAnswer::Json(204, "")});
  auto m = Linked();
  ASSERT_TRUE(base::Is(m->Unlink(base::Context::Background()), ErrRevokeOutcomeUnknown));
  ASSERT_EQ(m->State(), base::LinkState::kInvalid);
  ASSERT_OK(Run(*m)) << log.LastErrorCode();
  EXPECT_EQ(m->State(), base::LinkState::kLinked);
  EXPECT_FALSE(m->Status().RevocationPending);
  EXPECT_EQ(m->Config().EndpointID, "endpoint-new");
  // No guard of its own: the intent is what the new binding supersedes.
  EXPECT_EQ(Count("ArmRefreshGuard"), 0);
  EXPECT_EQ(transport->calls(), (Calls{"disconnect", "disconnect", "connect"}));
  // Size asserted first so the index below stays in range.
  ASSERT_EQ(UninstallBodies().size(), 2u);
  EXPECT_EQ(UninstallBodies()[1], kOldRevoked);
  EXPECT_EQ(store.Files(), (Calls{"credentials.cred", "state.json"}));
  // No longer frozen.
  EXPECT_OK(m->SetDiagnosticsConsent(true, "app_settings"));
}

// The administrator changes the consent while the relink waits for its
// bootstrap: refused as a session in progress, never as a broken store; the
// refused bootstrap then gives the old binding back whole.
TEST_F(Relink, ConsentDuringTheBootstrapThenRefused) {
  // Holds the 409 reply until Release(), so the test can act while the relink waits on its
  // bootstrap.
  auto boot = std::make_shared<testing::HeldAnswer>(
      testing::FakeAnswer::Json(409, R"({"error":"device_conflict"})"));
  cloud->RouteHandler(kBootstrapPath, boot->Handler());
  auto m = Linked();
  // Runs the relink on its own thread; m and the fixture are captured by reference and outlive the
  // future.
  auto relink = std::async(std::launch::async, [&] { return Run(*m); });
  // Releases the held answer when the scope unwinds, including after a failed ASSERT. Declared
  // after the future, it is destroyed first, so the future's destructor does not wait on a blocked
  // bootstrap.
  struct ReleaseFirst {
    testing::HeldAnswer& held;
    ~ReleaseFirst() { held.Release(); }
  } releaseFirst{*boot};
  // Waits up to 10 s for the bootstrap request to arrive, so the consent below lands mid-session.
  ASSERT_TRUE(boot->WaitForArrivals(1, std::chrono::seconds(10)));
  base::Error consent = m->SetDiagnosticsConsent(true, "app_settings");
  boot->Release();
  base::Error err = relink.get();
  // Refused as an active session, not as a store recovery error.
  EXPECT_TRUE(base::Is(consent, ErrSessionActive)) << consent.Message();
  EXPECT_TRUE(base::Is(err, ErrBootstrapNotConfirmed)) << err.Message();
  EXPECT_EQ(m->State(), base::LinkState::kLinked);
  EXPECT_EQ(m->Config(), SampleBinding());
  EXPECT_EQ(*Stored(), SampleBinding());
  EXPECT_FALSE(store.Exists("transaction.json"));
  EXPECT_EQ(transport->calls(), (Calls{"disconnect", "connect"}));
  // The session is over: the consent goes through.
  EXPECT_OK(m->SetDiagnosticsConsent(true, "app_settings"));
}

// Each relink a frozen manager refuses stops the transport on a task of
// its own; the tasks that have ended are joined, not kept until the manager
// goes.
TEST_F(Relink, RefusedOnAFrozenManagerLeavesNoThreadsBehind) {
  auto m = Linked();
  // PrepareRelink fails with ErrPromotionRecoveryPending, so every relink is refused as local
  // recovery pending, yet each one still stops the transport.
  faulty->fail["PrepareRelink"] = base::Join(
      {base::Error::New("config: journal ilegivel"), config::ErrPromotionRecoveryPending});
  constexpr size_t kRefusals = 8;
  // Waits for the i-th disconnect before the next refusal, so the tasks are started one after
  // another.
  for (size_t i = 1; i <= kRefusals; ++i) {
    EXPECT_TRUE(base::Is(Run(*m), ErrLocalRecoveryPending));
    ASSERT_TRUE(transport->WaitForCalls(i));
  }
  // One disconnect per refusal, eight in all, and no connect.
  EXPECT_EQ(transport->calls(), Calls(kRefusals, "disconnect"));
  // The last one, and the one before if it had not quite ended.
  EXPECT_LE(m->TEST_disconnectTasks(), 2u);
}

// The unlink is confirmed by the cloud, but clearing the store fails, which freezes the manager. A
// relink over it is refused with an error matching both ErrConfirmedUnlinkRecoveryPending and
// ErrLocalRecoveryPending, and the state stays invalid.
TEST_F(Relink, OverAConfirmedUnlinkFreezes) {
  auto m = Linked();
  faulty->fail["Clear"] = base::Error::New("config: disco cheio");
  ASSERT_TRUE(base::Is(m->Unlink(base::Context::Background()), ErrLocalRecoveryPending));
  base::Error err = Run(*m);
  EXPECT_TRUE(base::Is(err, config::ErrConfirmedUnlinkRecoveryPending));
  EXPECT_TRUE(base::Is(err, ErrLocalRecoveryPending));
  EXPECT_EQ(m->State(), base::LinkState::kInvalid);
}

}  // namespace
}  // namespace quillmere::linkmgr
