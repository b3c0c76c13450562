// Unlink, the retry of a pending revocation, the refresh guard operations and
// the diagnostics consent, against the HTTPS fake cloud and the real store.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "cloud_env.h"
#include "config/model.h"
#include "support/ok.h"

namespace quillmere::linkmgr {
namespace {

using namespace std::chrono_literals;
using testenv::kUninstallPath;
using testenv::SampleBinding;

class Lifecycle : public testenv::CloudSessionTest {
 protected:
  // A loopback port nothing listens on: the connection is refused before
  // any byte leaves.
  void CloudUnreachable() { revoker->APIBase = "https://127.0.0.1:1"; }

  // Routes the uninstall call to answer, unlinks, and checks that the manager froze and reported
  // code.
  void ExpectUnknownOutcome(testing::FakeAnswer answer, const std::string& code);
  // Seeds a pending relink revocation, answers its retry with answer, and checks whether the retry
  // settled it.
  void ExpectRetry(testing::FakeAnswer answer, bool settled);
};

// In a clean unlink the manager disconnects once and posts one uninstall body with the binding's
// ids and reason unlink. It leaves neither a credentials file nor a transaction journal.
TEST_F(Lifecycle, UnlinkRevokedClearsTheBindingAndStaysStopped) {
  auto m = Linked();
  ASSERT_OK(m->Unlink(base::Context::Background()));
  EXPECT_EQ(m->State(), base::LinkState::kUnlinked);
  EXPECT_FALSE(m->Status().RevocationPending);
  EXPECT_FALSE(store.Exists("credentials.cred"));
  EXPECT_FALSE(store.Exists("transaction.json"));
  // The stored config still exists after an unlink; only its credentials are gone.
  auto stored = Stored();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->HasCredentials());
  EXPECT_EQ(transport->calls(), std::vector<std::string>{"disconnect"});
  ASSERT_EQ(UninstallBodies().size(), 1u);
  EXPECT_EQ(UninstallBodies()[0],
            "{\"endpoint_id\":\"endpoint-a\",\"reason\":\"unlink\",\"thing_name\":\"thing-a\","
            "\"uninstall_token\":\"uninstall-token-secret-a\"}");
  // The intent is armed on disk before the revoke is sent, and the binding is cleared only after
  // the revoke, in exactly this order.
  EXPECT_EQ(faulty->calls, (std::vector<std::string>{"ArmUnlinkIntent", "Clear"}));
}

// If the request never reaches the cloud, the unlink is undone. The error is ErrRevokeNotSent with
// code network_error, and memory and disk both hold the sample binding again. No journal remains,
// and a connect follows the disconnect.
TEST_F(Lifecycle, UnlinkNeverSentRestoresAndReconnects) {
  auto m = Linked();
  CloudUnreachable();
  base::Error err = m->Unlink(base::Context::Background());
  EXPECT_TRUE(base::Is(err, ErrRevokeNotSent));
  EXPECT_EQ(errorCode(err), "network_error");
  EXPECT_EQ(m->State(), base::LinkState::kLinked);
  EXPECT_EQ(m->Config(), SampleBinding());
  EXPECT_FALSE(store.Exists("transaction.json"));
  EXPECT_EQ(*Stored(), SampleBinding());
  EXPECT_EQ(transport->calls(), (std::vector<std::string>{"disconnect", "connect"}));
  // Nothing was left half done: a second unlink can run.
  revoker->APIBase = cloud->base_url();
  EXPECT_OK(m->Unlink(base::Context::Background()));
}

// The session that the reconnect starts may refresh at once, while the
// unlink has not ended yet.
class HookTransport : public Transport {
 public:
  // Runs from inside Connect, so a test can act at the moment the unlink reconnects.
  std::function<void()> onConnect;
  void Connect() override {
    if (onConnect) onConnect();
  }
  void Disconnect() override {}
};

// The guard is armed from the reconnect hook, before Unlink returns, and it must succeed and stay
// armed. This contrasts with the ErrSessionActive refusals while the revoke itself is in flight.
TEST_F(Lifecycle, RefreshIsAllowedWhileAnUnlinkReconnects) {
  config::Config cfg = SampleBinding();
  // The binding is saved straight through linuxStore so the manager loads it at start. The
  // manager's own writes then go through faulty.
  ASSERT_OK(store.linuxStore->Save(&cfg));
  auto hook = std::make_shared<HookTransport>();
  ManagerOptions o = Options(cfg);
  o.Store = faulty;
  o.Transport = hook;
  auto m = NewManager(std::move(o));
  // Starts as an error, so EXPECT_OK fails if the hook never ran.
  base::Error duringReconnect = base::Error::New("not called");
  hook->onConnect = [&] { duringReconnect = m->ArmRefreshGuard(SampleBinding()); };
  CloudUnreachable();
  EXPECT_TRUE(base::Is(m->Unlink(base::Context::Background()), ErrRevokeNotSent));
  EXPECT_OK(duringReconnect);
  EXPECT_TRUE(m->Config().RefreshGuardArmed);
}

// A revoke that was not sent restores the invalid state, and no connect follows the disconnect.
TEST_F(Lifecycle, UnlinkOfAnInvalidBindingRestoresWithoutReconnecting) {
  config::Config invalid = SampleBinding();
  auto m = Linked(invalid);
  ASSERT_OK(m->MarkInvalid(invalid));
  CloudUnreachable();
  EXPECT_TRUE(base::Is(m->Unlink(base::Context::Background()), ErrRevokeNotSent));
  EXPECT_EQ(m->State(), base::LinkState::kInvalid);
  EXPECT_EQ(transport->calls(), std::vector<std::string>{"disconnect"});
}

// The store and the transport are fresh per test, so each answer is a test
// of its own.
void Lifecycle::ExpectUnknownOutcome(testing::FakeAnswer answer, const std::string& code) {
  // Each answer here comes after the request may have reached the cloud, so the outcome is
  // unknown. The manager freezes as invalid with a pending revocation, keeps the armed intent and
  // its journal, and does not reconnect.
  cloud->Route(kUninstallPath, std::move(answer));
  auto m = Linked();
  base::Error err = m->Unlink(base::Context::Background());
  EXPECT_TRUE(base::Is(err, ErrRevokeOutcomeUnknown));
  EXPECT_EQ(errorCode(err), code);
  EXPECT_EQ(m->State(), base::LinkState::kInvalid);
  EXPECT_TRUE(m->Status().RevocationPending);
  EXPECT_TRUE(m->Config().UnlinkIntentArmed);
  EXPECT_TRUE(store.Exists("transaction.json"));
  EXPECT_EQ(transport->calls(), std::vector<std::string>{"disconnect"});
  // While frozen, setting consent, a new unlink and arming the refresh guard are all refused with
  // ErrLocalRecoveryPending.
  EXPECT_TRUE(base::Is(m->SetDiagnosticsConsent(true, "app_settings"), ErrLocalRecoveryPending));
  EXPECT_TRUE(base::Is(m->Unlink(base::Context::Background()), ErrLocalRecoveryPending));
  EXPECT_TRUE(base::Is(m->ArmRefreshGuard(SampleBinding()), ErrLocalRecoveryPending));
  // The next start finds the intent and starts frozen as well.
  auto restarted = NewManager(Options(Stored()));
  EXPECT_EQ(restarted->State(), base::LinkState::kInvalid);
}

// A non-success status is reported as cloud_revoke_http_ followed by its number, so 401 gives
// cloud_revoke_http_401.
TEST_F(Lifecycle, UnlinkRefused401Freezes) {
  ExpectUnknownOutcome(testing::FakeAnswer::Json(401, "{}"), "cloud_revoke_http_401");
}
TEST_F(Lifecycle, UnlinkRefused403Freezes) {
  ExpectUnknownOutcome(testing::FakeAnswer::Json(403, "{}"), "cloud_revoke_http_403");
}
// A redirect freezes the manager the same way, with code cloud_revoke_http_302.
TEST_F(Lifecycle, UnlinkRedirectFreezes) {
  ExpectUnknownOutcome(testing::FakeAnswer::Redirect(302, "https://127.0.0.1:1/x"),
                       "cloud_revoke_http_302");
}
// A connection dropped after sending gives network_error like CloudUnreachable does. Unlike that
// case, it still freezes, because the request may have arrived.
TEST_F(Lifecycle, UnlinkDroppedAfterSendingFreezes) {
  ExpectUnknownOutcome(testing::FakeAnswer::Drop(), "network_error");
}

// The fake never answers, so the 300 ms deadline ends the call after the request went out. That
// counts as an unknown outcome, and retrying the pending revoke is then refused while the manager
// is frozen.
TEST_F(Lifecycle, UnlinkTimeOutAfterSendingFreezes) {
  cloud->Route(kUninstallPath, testing::FakeAnswer::Hang());
  auto m = Linked();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  base::Error err = m->Unlink(ctx);
  cancel();
  EXPECT_TRUE(base::Is(err, ErrRevokeOutcomeUnknown));
  EXPECT_EQ(m->State(), base::LinkState::kInvalid);
  EXPECT_TRUE(
      base::Is(m->RetryPendingRevoke(base::Context::Background()), ErrLocalRecoveryPending));
}

// The cloud accepted the revoke but the store's Clear failed. The error carries
// ErrLocalRecoveryPending and the store's ErrConfirmedUnlinkRecoveryPending and maps to
// persistence_failed. The manager stays invalid with UnlinkConfirmed set.
TEST_F(Lifecycle, UnlinkClearingFailedFreezesUntilRecovery) {
  auto m = Linked();
  faulty->fail["Clear"] = base::Error::New("config: disco cheio");
  base::Error err = m->Unlink(base::Context::Background());
  EXPECT_TRUE(base::Is(err, ErrLocalRecoveryPending));
  EXPECT_TRUE(base::Is(err, config::ErrConfirmedUnlinkRecoveryPending));
  EXPECT_EQ(m->State(), base::LinkState::kInvalid);
  EXPECT_TRUE(m->Config().UnlinkConfirmed);
  EXPECT_EQ(errorCode(err), "persistence_failed");
  // The intent on disk survives; a later start finishes it.
  EXPECT_TRUE(store.Exists("transaction.json"));
}

TEST_F(Lifecycle, ConfirmedUnlinkIsFinishedByTheNextChange) {
  // The cloud revoked the binding but clearing it here failed: the next
  // change of the binding clears it first, without waiting for a restart.
  struct Case {
    const char* name;
    // Any call that changes the binding; want is an empty Error when the call should succeed.
    std::function<base::Error(Manager&)> change;
    base::Error want;
  } cases[] = {
      {"consent", [](Manager& m) { return m.SetDiagnosticsConsent(true, "app_settings"); }, {}},
      {"unlink again", [](Manager& m) { return m.Unlink(base::Context::Background()); },
       ErrNoActiveLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Linked();
    faulty->fail["Clear"] = base::Error::New("config: disco cheio");
    ASSERT_TRUE(base::Is(m->Unlink(base::Context::Background()), ErrLocalRecoveryPending));
    // Lets Clear succeed again before the follow-up change runs.
    faulty->fail.erase("Clear");
    base::Error err = c.change(*m);
    // A base::Error tests true only when it holds an error, so an empty want selects the success
    // branch.
    if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << base::OneLine(err);
    } else {
      EXPECT_OK(err);
    }
    EXPECT_EQ(m->State(), base::LinkState::kUnlinked);
    EXPECT_FALSE(m->Status().RevocationPending);
    EXPECT_FALSE(store.Exists("transaction.json"));
    EXPECT_FALSE(store.Exists("credentials.cred"));
  }
}

// The revoke was not sent, but disarming the intent failed, so the intent may still be on disk.
// The error joins ErrRevokeNotSent, ErrLocalRecoveryPending and the store's
// ErrUnlinkOutcomePending. The manager freezes, reports a pending revocation and does not
// reconnect.
TEST_F(Lifecycle, UnlinkTakingBackFailedFreezes) {
  auto m = Linked();
  CloudUnreachable();
  faulty->fail["DisarmUnlinkIntent"] = base::Error::New("config: disco cheio");
  base::Error err = m->Unlink(base::Context::Background());
  EXPECT_TRUE(base::Is(err, ErrRevokeNotSent));
  EXPECT_TRUE(base::Is(err, ErrLocalRecoveryPending));
  EXPECT_TRUE(base::Is(err, config::ErrUnlinkOutcomePending));
  EXPECT_EQ(m->State(), base::LinkState::kInvalid);
  EXPECT_TRUE(m->Status().RevocationPending);
  EXPECT_EQ(transport->calls(), std::vector<std::string>{"disconnect"});
}

// A plain store failure while arming stops the unlink before any request. The manager stays
// linked, reconnects and is not frozen.
TEST_F(Lifecycle, UnlinkArmingFailed) {
  {
    auto m = Linked();
    faulty->fail["ArmUnlinkIntent"] = base::Error::New("config: disco cheio");
    base::Error err = m->Unlink(base::Context::Background());
    EXPECT_FALSE(base::Is(err, ErrLocalRecoveryPending));
    EXPECT_EQ(m->State(), base::LinkState::kLinked);
    EXPECT_EQ(transport->calls(), (std::vector<std::string>{"disconnect", "connect"}));
    EXPECT_TRUE(UninstallBodies().empty());
  }
}

// An arming failure joined with ErrUnlinkOutcomePending means the intent may already be on disk.
// The manager freezes with UnlinkIntentArmed set, stays disconnected and sends nothing.
TEST_F(Lifecycle, UnlinkArmingInterrupted) {
  {
    auto m = Linked();
    faulty->fail["ArmUnlinkIntent"] =
        base::Join({base::Error::New("config: fsync"), config::ErrUnlinkOutcomePending});
    base::Error err = m->Unlink(base::Context::Background());
    EXPECT_TRUE(base::Is(err, ErrLocalRecoveryPending));
    EXPECT_EQ(m->State(), base::LinkState::kInvalid);
    EXPECT_TRUE(m->Config().UnlinkIntentArmed);
    EXPECT_EQ(transport->calls(), std::vector<std::string>{"disconnect"});
    EXPECT_TRUE(UninstallBodies().empty());
  }
}

// Without a binding, Unlink fails with ErrNoActiveLink. With a relink revocation still owed, it
// fails with ErrRevokePending and posts no uninstall body.
TEST_F(Lifecycle, UnlinkRefusals) {
  auto unlinked = NewManager(Options());
  EXPECT_TRUE(base::Is(unlinked->Unlink(base::Context::Background()), ErrNoActiveLink));
  config::Config owed = SampleBinding();
  ASSERT_OK(config::SetPendingRevoke(&owed, "endpoint-old", "thing-old",
                                     base::Secret("uninstall-old"), "relink", ""));
  auto m = Linked(owed);
  EXPECT_TRUE(base::Is(m->Unlink(base::Context::Background()), ErrRevokePending));
  EXPECT_TRUE(UninstallBodies().empty());
}

// The fake's handler blocks inside the uninstall request until release is set, which keeps the
// unlink in flight. Every other operation, including a second unlink, a retry and pairing, must
// then be refused with ErrSessionActive.
TEST_F(Lifecycle, ChangesDuringAnUnlinkAreRefused) {
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, release = false;
  cloud->RouteHandler(kUninstallPath, [&](const testing::RecordedRequest&) {
    std::unique_lock g(mu);
    arrived = true;
    cv.notify_all();
    // Blocks the server thread until the main thread sets release; the predicate guards against
    // spurious wakeups.
    cv.wait(g, [&] { return release; });
    return testing::FakeAnswer::Json(204, "");
  });
  auto m = Linked();
  std::thread unlink([&] { EXPECT_OK(m->Unlink(base::Context::Background())); });
  {
    std::unique_lock g(mu);
    // Waits at most 5 s for the request to arrive, so a stuck unlink fails the test instead of
    // hanging it.
    ASSERT_TRUE(cv.wait_for(g, 5s, [&] { return arrived; }));
  }
  config::Config current = m->Config();
  EXPECT_TRUE(base::Is(m->SetDiagnosticsConsent(true, "app_settings"), ErrSessionActive));
  EXPECT_TRUE(base::Is(m->ArmRefreshGuard(current), ErrSessionActive));
  EXPECT_TRUE(base::Is(m->MarkInvalid(current), ErrSessionActive));
  EXPECT_TRUE(base::Is(m->Unlink(base::Context::Background()), ErrSessionActive));
  EXPECT_TRUE(base::Is(m->RetryPendingRevoke(base::Context::Background()), ErrSessionActive));
  EXPECT_TRUE(base::Is(m->StartPairing(base::Context::Background(), nullptr), ErrSessionActive));
  {
    std::lock_guard g(mu);
    // release is set under the mutex before notifying, so the handler's wait cannot miss it.
    release = true;
  }
  cv.notify_all();
  // Joined before reading State, so the unlink has fully ended.
  unlink.join();
  EXPECT_EQ(m->State(), base::LinkState::kUnlinked);
}

// The owed revocation has reason relink, and the single uninstall body must carry it. settled says
// whether the retry must succeed and drop PendingRevoke from both memory and disk. In either case
// the current binding stays linked.
void Lifecycle::ExpectRetry(testing::FakeAnswer answer, bool settled) {
  config::Config owed = SampleBinding();
  ASSERT_OK(config::SetPendingRevoke(&owed, "endpoint-old", "thing-old",
                                     base::Secret("uninstall-old"), "relink", ""));
  cloud->Route(kUninstallPath, std::move(answer));
  auto m = Linked(owed);
  base::Error err = m->RetryPendingRevoke(base::Context::Background());
  EXPECT_EQ(err.ok(), settled);
  ASSERT_EQ(UninstallBodies().size(), 1u);
  EXPECT_NE(UninstallBodies()[0].find("\"reason\":\"relink\""), std::string::npos);
  EXPECT_EQ(m->Config().PendingRevoke.has_value(), !settled);
  EXPECT_EQ(Stored()->PendingRevoke.has_value(), !settled);
  EXPECT_EQ(m->State(), base::LinkState::kLinked);
}

TEST_F(Lifecycle, RetryRevokedRemovesTheRequest) {
  ExpectRetry(testing::FakeAnswer::Json(200, "{}"), true);
}
// On a relink revocation a 401 counts as already revoked and settles it.
TEST_F(Lifecycle, RetryAlreadyRevokedRelinkRemovesTheRequest) {
  ExpectRetry(testing::FakeAnswer::Json(401, "{}"), true);
}
// A 500 keeps the request for a later retry.
TEST_F(Lifecycle, RetryRefusedKeepsTheRequest) {
  ExpectRetry(testing::FakeAnswer::Json(500, "{}"), false);
}
TEST_F(Lifecycle, RetryWithNothingOwedSendsNothing) {
  auto m = Linked();
  EXPECT_OK(m->RetryPendingRevoke(base::Context::Background()));
  EXPECT_TRUE(UninstallBodies().empty());
}

// Walks a refresh through its guard. Arming writes the journal, arming again writes nothing, and
// disarming removes the journal. Consent set between two guards survives the refreshed save, and
// afterwards the old binding is refused.
TEST_F(Lifecycle, RefreshGuardAndPersistence) {
  config::Config current = SampleBinding();
  current.DiagnosticsUploadEnabled = false;
  auto m = Linked(current);
  ASSERT_OK(m->ArmRefreshGuard(current));
  EXPECT_TRUE(store.Exists("transaction.json"));
  // A refresh in flight leaves the binding usable; the guard alone, as a
  // restart finds it, does not.
  EXPECT_EQ(m->State(), base::LinkState::kLinked);
  EXPECT_EQ(NewManager(Options(Stored()))->State(), base::LinkState::kInvalid);
  // Armed already: nothing written.
  faulty->calls.clear();
  EXPECT_OK(m->ArmRefreshGuard(current));
  EXPECT_TRUE(faulty->calls.empty());

  // Consent chosen while the refresh is in flight is kept.
  ASSERT_OK(m->DisarmRefreshGuard(current));
  EXPECT_FALSE(store.Exists("transaction.json"));
  // Consent is set while no guard is armed. The later save must keep it, although current still
  // has DiagnosticsUploadEnabled false.
  ASSERT_OK(m->SetDiagnosticsConsent(true, "app_settings"));
  ASSERT_OK(m->ArmRefreshGuard(current));

  config::Config refreshed = current;
  refreshed.IotToken = base::Secret("iot-token-refreshed");
  refreshed.CommandSigningKey = base::Secret("signing-key-refreshed");
  refreshed.IotTokenExpiresAt = 2000000000;
  // Takes the binding the refresh began from and the refreshed one. The save must be the store's
  // last call, SaveRefreshed, and it also removes the journal.
  ASSERT_OK(m->PersistRuntimeConfig(current, refreshed));
  EXPECT_EQ(faulty->calls.back(), "SaveRefreshed");
  EXPECT_EQ(m->State(), base::LinkState::kLinked);
  auto stored = Stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->IotToken, "iot-token-refreshed");
  EXPECT_EQ(stored->CommandSigningKey, "signing-key-refreshed");
  EXPECT_TRUE(stored->DiagnosticsUploadEnabled);
  EXPECT_EQ(stored->DiagnosticsConsentSource, "app_settings");
  EXPECT_FALSE(store.Exists("transaction.json"));

  // The old binding is gone now: every call about it is refused.
  faulty->calls.clear();
  EXPECT_TRUE(base::Is(m->ArmRefreshGuard(current), ErrBindingChanged));
  EXPECT_TRUE(base::Is(m->DisarmRefreshGuard(current), ErrBindingChanged));
  EXPECT_TRUE(base::Is(m->PersistRuntimeConfig(current, refreshed), ErrBindingChanged));
  EXPECT_TRUE(faulty->calls.empty());
}

// A refreshed config without PendingRevoke must not drop the one already owed; the stored request
// keeps endpoint-old.
TEST_F(Lifecycle, PersistKeepsAPendingRevocation) {
  config::Config owed = SampleBinding();
  ASSERT_OK(config::SetPendingRevoke(&owed, "endpoint-old", "thing-old",
                                     base::Secret("uninstall-old"), "relink", ""));
  auto m = Linked(owed);
  config::Config current = m->Config();
  config::Config refreshed = current;
  refreshed.PendingRevoke.reset();
  refreshed.IotToken = base::Secret("iot-token-refreshed");
  ASSERT_OK(m->PersistRuntimeConfig(current, refreshed));
  ASSERT_TRUE(Stored()->PendingRevoke);
  EXPECT_EQ(Stored()->PendingRevoke->EndpointID, "endpoint-old");
}

// A plain store failure while arming the guard only fails the call. A failure joined with
// ErrRefreshRecoveryPending means the guard may be on disk, so the manager freezes as invalid and
// disconnects.
TEST_F(Lifecycle, GuardFailuresFreezeOnlyWhenInterrupted) {
  auto m = Linked();
  faulty->fail["ArmRefreshGuard"] = base::Error::New("config: disco cheio");
  EXPECT_FALSE(base::Is(m->ArmRefreshGuard(SampleBinding()), ErrLocalRecoveryPending));
  EXPECT_EQ(m->State(), base::LinkState::kLinked);
  faulty->fail["ArmRefreshGuard"] =
      base::Join({base::Error::New("config: fsync"), config::ErrRefreshRecoveryPending});
  EXPECT_TRUE(base::Is(m->ArmRefreshGuard(SampleBinding()), ErrLocalRecoveryPending));
  EXPECT_EQ(m->State(), base::LinkState::kInvalid);
  ASSERT_TRUE(transport->WaitForCalls(1));
  EXPECT_EQ(transport->calls(), std::vector<std::string>{"disconnect"});
}

// Every failed operation leaves one error line in the journal with its whole
// cause, and no secret of the binding.
TEST_F(Lifecycle, FailuresAreLoggedOnceWithTheirWholeCause) {
  // The same store failure is injected in every case; each expected line is an operation-specific
  // prefix followed by the whole cause.
  const base::Error full = base::Error::New("config: disco cheio");
  struct Case {
    const char* name;
    std::function<base::Error()> run;
    std::string line;
  } cases[] = {
      {"link",
       [&] {
         // For the first link, the staging save is failed through the hooked store rather than
         // through faulty.
         store.hooked->before = [&](const std::string& call) {
           return call == "SaveStaging" ? full : base::Error{};
         };
         return NewManager(Options())->StartPairing(base::Context::Background(), nullptr);
       },
       "ERROR: Falha ao vincular: config: disco cheio"},
      {"relink",
       [&] {
         faulty->fail["SaveRelinkStaging"] = full;
         return Linked()->StartRelink(base::Context::Background(), nullptr);
       },
       "ERROR: Falha no relink: config: disco cheio"},
      {"unlink",
       [&] {
         faulty->fail["ArmUnlinkIntent"] = full;
         return Linked()->Unlink(base::Context::Background());
       },
       "ERROR: Falha ao desvincular: config: disco cheio"},
      {"pending revocation",
       [&] {
         // For the retry, a 500 from the cloud is the failure. The logged cause joins the HTTP
         // code with the ambiguous-outcome error.
         cloud->Route(kUninstallPath, testing::FakeAnswer::Json(500, "{}"));
         config::Config owed = SampleBinding();
         EXPECT_OK(config::SetPendingRevoke(&owed, "endpoint-old", "thing-old",
                                            base::Secret("uninstall-old"), "relink", ""));
         return Linked(owed)->RetryPendingRevoke(base::Context::Background());
       },
       "ERROR: Falha ao reenviar a revogacao pendente: cloud_revoke_http_500; linkmgr: "
       "resultado da revogação ambíguo"},
      {"consent",
       [&] {
         faulty->fail["SaveMetadata"] = full;
         return Linked()->SetDiagnosticsConsent(true, "app_settings");
       },
       "ERROR: Falha ao gravar o consentimento de diagnostico: config: disco cheio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets whatever the previous case set: the journal, injected failures, the store hook, and
    // the uninstall route, which answers 204 again.
    journal.clear();
    faulty->fail.clear();
    store.hooked->before = nullptr;
    cloud->Route(kUninstallPath, testing::FakeAnswer::Json(204, ""));
    // Every case must fail.
    EXPECT_TRUE(c.run());
    EXPECT_EQ(journal.lines(), std::vector<std::string>{c.line});
    // No journal line may contain the substring secret, which appears in the sample binding's
    // uninstall token.
    for (const auto& l : journal.lines()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
  }
}

// Consent is stored even with no binding, together with its source and a non-empty timestamp. When
// a later change fails to save, the call reports the error and the in-memory consent stays true.
TEST_F(Lifecycle, ConsentIsSavedInEveryState) {
  auto m = NewManager([&] {
    ManagerOptions o = Options();
    o.Store = faulty;
    return o;
  }());
  ASSERT_OK(m->SetDiagnosticsConsent(true, "app_settings"));
  EXPECT_TRUE(m->Status().DiagnosticsEnabled);
  EXPECT_EQ(m->State(), base::LinkState::kUnlinked);
  auto stored = Stored();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->DiagnosticsUploadEnabled);
  EXPECT_EQ(stored->DiagnosticsConsentSource, "app_settings");
  EXPECT_FALSE(stored->DiagnosticsConsentAt.empty());

  faulty->fail["SaveMetadata"] = base::Error::New("config: disco cheio");
  EXPECT_TRUE(m->SetDiagnosticsConsent(false, "app_settings"));
  EXPECT_TRUE(m->Status().DiagnosticsEnabled);
}

}  // namespace
}  // namespace quillmere::linkmgr
