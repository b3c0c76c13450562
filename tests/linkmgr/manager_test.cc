// The manager's derived state, status, invalidation and the store-error
// filter, over the real store on a temporary directory.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/journal.h"
#include "linkmgr/linkmgr.h"
#include "support/ok.h"
#include "test_env.h"

namespace quillmere::linkmgr {
namespace {

using namespace std::chrono_literals;
using testenv::RecordingTransport;
using testenv::SampleBinding;
using testenv::StoreFixture;

// Builds managers over the real store through its hooked wrapper and a recording transport. Fake
// crypto hooks stay installed for the fixture's lifetime.
class ManagerTest : public ::testing::Test {
 protected:
  // cfg is only what the manager starts with; Make writes nothing, so tests that need a stored
  // copy call Persist first.
  std::unique_ptr<Manager> Make(std::optional<config::Config> cfg) {
    ManagerOptions o;
    o.Config = std::move(cfg);
    o.AgentVersion = "0.1.1";
    o.Store = store.hooked;
    o.Transport = transport;
    return NewManager(std::move(o));
  }
  // Stores `cfg` as the current binding, as a daemon would find it at start.
  void Persist(config::Config cfg) { ASSERT_OK(store.linuxStore->Save(&cfg)) << "seed"; }

  StoreFixture store;
  // Declared after store, so it is constructed after store and destroyed before it.
  testing::HookedEnv::Replacement crypto{store.env, testenv::FakeCryptoHooks()};
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
};

// State depends on flags as well as credentials. A missing or empty binding is unlinked, and
// credentials alone are linked. BindingInvalid, an armed refresh guard, an armed unlink intent or
// a confirmed unlink each make the state invalid, the first and last even without credentials.
TEST_F(ManagerTest, StateIsDerivedFromBindingAndFlags) {
  // Starts from the sample binding or an empty config, then applies one flag.
  auto withFlag = [](bool creds, auto set) {
    config::Config c = creds ? SampleBinding() : config::Config{};
    set(c);
    return c;
  };
  struct Case {
    const char* name;
    std::optional<config::Config> cfg;
    base::LinkState want;
  } cases[] = {
      {"absent", std::nullopt, base::LinkState::kUnlinked},
      {"empty", config::Config{}, base::LinkState::kUnlinked},
      {"linked", SampleBinding(), base::LinkState::kLinked},
      {"invalid with credentials",
       withFlag(true, [](config::Config& c) { c.BindingInvalid = true; }),
       base::LinkState::kInvalid},
      {"invalid without credentials",
       withFlag(false, [](config::Config& c) { c.BindingInvalid = true; }),
       base::LinkState::kInvalid},
      {"guard armed", withFlag(true, [](config::Config& c) { c.RefreshGuardArmed = true; }),
       base::LinkState::kInvalid},
      {"unlink intent", withFlag(true, [](config::Config& c) { c.UnlinkIntentArmed = true; }),
       base::LinkState::kInvalid},
      {"confirmed unlink without credentials",
       withFlag(false, [](config::Config& c) { c.UnlinkConfirmed = true; }),
       base::LinkState::kInvalid},
  };
  for (const Case& c : cases) EXPECT_EQ(Make(c.cfg)->State(), c.want) << c.name;
}

// Status reports the binding, the agent version from the options, consent and any pending revoke.
// A stored unlink intent also counts as a pending revocation and freezes the manager, so pairing
// is refused.
TEST_F(ManagerTest, StatusReportsBindingAndPendingRevocation) {
  config::Config c = SampleBinding();
  c.DiagnosticsUploadEnabled = true;
  LinkStatus s = Make(c)->Status();
  EXPECT_EQ(s.State, base::LinkState::kLinked);
  EXPECT_EQ(s.EndpointID, "endpoint-a");
  EXPECT_EQ(s.AgentVersion, "0.1.1");
  EXPECT_TRUE(s.DiagnosticsEnabled);
  EXPECT_FALSE(s.PairingActive);
  EXPECT_FALSE(s.RevocationPending);

  c.PendingRevoke = config::RevokeRequest{"old", "thing-old", base::Secret("tok"), "relink", ""};
  EXPECT_TRUE(Make(c)->Status().RevocationPending);

  // An unlink left in doubt by the last run freezes the manager at start.
  config::Config intent = SampleBinding();
  intent.UnlinkIntentArmed = true;
  auto frozen = Make(intent);
  EXPECT_TRUE(frozen->Status().RevocationPending);
  EXPECT_TRUE(base::Is(frozen->StartPairing(base::Context::Background(), nullptr),
                       ErrLocalRecoveryPending));
}

// Bindings are compared as a whole, so a differing uninstall token alone makes MarkInvalid fail
// with ErrBindingChanged and write nothing. A matching mark is persisted, repeating it writes
// nothing, and the transport is never used.
TEST_F(ManagerTest, MarkInvalidPersistsOnceAndOnlyForTheSameBinding) {
  config::Config current = SampleBinding();
  Persist(current);
  auto m = Make(current);

  // Only the uninstall token differs: another binding.
  config::Config other = current;
  other.UninstallToken = base::Secret("outro");
  EXPECT_TRUE(base::Is(m->MarkInvalid(other), ErrBindingChanged));
  EXPECT_EQ(m->State(), base::LinkState::kLinked);
  EXPECT_TRUE(store.hooked->calls().empty());

  EXPECT_OK(m->MarkInvalid(current));
  EXPECT_EQ(m->State(), base::LinkState::kInvalid);
  EXPECT_TRUE(m->Config().BindingInvalid);
  auto loaded = store.linuxStore->Load();
  ASSERT_TRUE(loaded.config);
  EXPECT_TRUE(loaded.config->BindingInvalid) << "the mark must survive a restart";
  // Remembers the write count so the second mark can be shown to add none.
  size_t writes = store.hooked->calls().size();

  EXPECT_OK(m->MarkInvalid(current));
  EXPECT_EQ(store.hooked->calls().size(), writes) << "second mark must write nothing";
  EXPECT_TRUE(transport->calls().empty());
}

TEST_F(ManagerTest, MarkInvalidWithoutBindingDoesNothing) {
  auto m = Make(std::nullopt);
  EXPECT_OK(m->MarkInvalid(SampleBinding()));
  EXPECT_EQ(m->State(), base::LinkState::kUnlinked);
  EXPECT_TRUE(store.hooked->calls().empty());
}

// A refresh-guard journal left in phase kCloudRequestMayHaveCommitted is found at start. The first
// call fails with the store's ErrRefreshRecoveryPending and the manager disconnects. Later calls
// get only ErrLocalRecoveryPending.
TEST_F(ManagerTest, InterruptedTransactionFreezesAndStopsTheSession) {
  config::Config current = SampleBinding();
  Persist(current);
  // A refresh whose request may have reached the cloud, left by a crash.
  config::linuxTransaction tx;
  tx.TransactionID = "0123456789abcdef0123456789abcdef";
  tx.Kind = config::JournalKind::kRefreshGuard;
  tx.Phase = config::JournalPhase::kCloudRequestMayHaveCommitted;
  config::normalize(tx);
  store.WriteFile("transaction.json", config::encodeTransaction(tx));

  auto m = Make(current);
  base::Error err = m->MarkInvalid(current);
  EXPECT_TRUE(base::Is(err, ErrLocalRecoveryPending)) << err.Message();
  EXPECT_TRUE(base::Is(err, config::ErrRefreshRecoveryPending)) << err.Message();
  EXPECT_EQ(m->State(), base::LinkState::kInvalid);
  ASSERT_TRUE(transport->WaitForCalls(1));
  EXPECT_EQ(transport->calls(), std::vector<std::string>{"disconnect"});

  base::Error again = m->StartPairing(base::Context::Background(), nullptr);
  EXPECT_TRUE(base::Is(again, ErrLocalRecoveryPending));
  EXPECT_FALSE(base::Is(again, config::ErrRefreshRecoveryPending))
      << "only the first refusal carries the store's error";
  EXPECT_EQ(errorCode(err), "persistence_failed");
}

// A pairer that answers a device code and then records the context it was
// asked to poll with.
class DeadlinePairer : public Pairer {
 public:
  linkmgr::DeviceCode code;
  std::optional<base::Clock::duration> pollBudget;
  base::Result<linkmgr::DeviceCode> RequestDeviceCode(const base::Context&,
                                                      const DeviceMeta&) override {
    return code;
  }
  base::Result<base::Secret> PollForApproval(const base::Context& ctx, const std::string&,
                                             std::chrono::seconds) override {
    // Records the time left before the context's deadline when polling starts; without a deadline
    // pollBudget stays empty, which the test rejects.
    if (auto d = ctx.Deadline()) pollBudget = *d - base::Clock::now();
    // Ends the session with a refusal, so no bootstrap follows.
    return CodedError("access_denied");
  }
};

class NoBootstrap : public Bootstrapper {
 public:
  base::Result<cloud::BootstrapResult> Bootstrap(const base::Context&,
                                                 const base::Secret&) override {
    ADD_FAILURE() << "a denied session must not bootstrap";
    return base::Error::New("unexpected");
  }
};

// The poll deadline is the code's lifetime capped at 600 s, so 900 gives 600, 300 gives 300 and 1
// gives 1. The measured budget must not exceed the expected value and must lie within 2 s below
// it, which allows for time spent before polling.
TEST_F(ManagerTest, PollDeadlineFollowsTheCodeLifetimeUpToTenMinutes) {
  struct Case {
    int64_t expiresIn;
    std::chrono::seconds want;
  } cases[] = {{900, 600s}, {300, 300s}, {599, 599s}, {600, 600s}, {1, 1s}};
  for (const Case& c : cases) {
    auto pairer = std::make_shared<DeadlinePairer>();
    pairer->code = {"dev", "USER-CODE", "https://x.test/activate", "", c.expiresIn, 5};
    ManagerOptions o;
    o.Pairer = pairer;
    o.Bootstrapper = std::make_shared<NoBootstrap>();
    o.Store = store.hooked;
    auto m = NewManager(std::move(o));
    std::vector<PairingEvent> events;
    base::Error err = m->StartPairing(base::Context::Background(),
                                      [&](const PairingEvent& e) { events.push_back(e); });
    EXPECT_EQ(errorCode(err), "access_denied");
    ASSERT_TRUE(pairer->pollBudget) << c.expiresIn;
    EXPECT_LE(*pairer->pollBudget, c.want) << c.expiresIn;
    EXPECT_GT(*pairer->pollBudget, c.want - 2s) << c.expiresIn;
    ASSERT_EQ(events.size(), 2u);
    // Without a complete address the plain one is shown.
    EXPECT_EQ(events[0].Kind, "code");
    EXPECT_EQ(events[0].VerificationURI, "https://x.test/activate");
    EXPECT_EQ(events[1].Kind, "error");
    EXPECT_EQ(events[1].ErrorCode, "access_denied");
    EXPECT_EQ(m->State(), base::LinkState::kUnlinked);
  }
}

// Approves at once with a bootstrap token.
class ApprovingPairer : public Pairer {
 public:
  base::Result<linkmgr::DeviceCode> RequestDeviceCode(const base::Context&,
                                                      const DeviceMeta&) override {
    return linkmgr::DeviceCode{"dev", "USER-CODE", "https://x.test/activate", "", 300, 5};
  }
  base::Result<base::Secret> PollForApproval(const base::Context&, const std::string&,
                                             std::chrono::seconds) override {
    return base::Secret("bootstrap-token");
  }
};

TEST_F(ManagerTest, ErrorEventIsSentWithoutTheManagerLock) {
  // The store refuses once the user has approved: the session ends with an
  // error event. A client that stops reading holds that callback; meanwhile
  // the manager must go on answering others.
  int prepares = 0;
  store.hooked->before = [&](const std::string& call) -> base::Error {
    // Only the second PrepareMutation fails; the expected events show this happens after approval.
    if (call == "PrepareMutation" && ++prepares == 2) return base::Error::New("disk on fire");
    return {};
  };
  ManagerOptions o;
  o.Pairer = std::make_shared<ApprovingPairer>();
  o.Bootstrapper = std::make_shared<NoBootstrap>();
  o.Store = store.hooked;
  auto m = NewManager(std::move(o));
  std::vector<std::string> kinds;
  bool answered = false;
  std::promise<base::LinkState> state;
  std::thread asker;
  base::Error err = m->StartPairing(base::Context::Background(), [&](const PairingEvent& e) {
    kinds.push_back(e.Kind);
    if (e.Kind != "error") return;
    // Asks for State from another thread while the error callback is still running. If the manager
    // held its lock around the callback, this call would block and the 2 s wait would time out.
    asker = std::thread([&] { state.set_value(m->State()); });
    answered = state.get_future().wait_for(2s) == std::future_status::ready;
  });
  asker.join();
  EXPECT_TRUE(err);
  EXPECT_EQ(kinds, (std::vector<std::string>{"code", "approved", "error"}));
  EXPECT_TRUE(answered) << "the error event was sent under the manager's lock";
  EXPECT_EQ(m->State(), base::LinkState::kUnlinked);
}

TEST_F(ManagerTest, CancelWithoutSessionIsRefused) {
  EXPECT_TRUE(base::Is(Make(std::nullopt)->CancelPairing(), ErrNoSessionToCancel));
}

// A live binding, or one whose invalid mark was only loaded from disk, makes pairing fail with
// ErrAlreadyLinked. A revoke still owed without credentials makes it fail with ErrRevokePending.
TEST_F(ManagerTest, PairingAdmission) {
  // A live binding is replaced only by a relink.
  EXPECT_TRUE(base::Is(Make(SampleBinding())->StartPairing(base::Context::Background(), nullptr),
                       ErrAlreadyLinked));
  // The stored mark alone, after a restart, does not allow pairing over it.
  config::Config marked = SampleBinding();
  marked.BindingInvalid = true;
  EXPECT_TRUE(
      base::Is(Make(marked)->StartPairing(base::Context::Background(), nullptr), ErrAlreadyLinked));
  config::Config owed;
  owed.PendingRevoke = config::RevokeRequest{"old", "thing-old", base::Secret("tok"), "relink", ""};
  EXPECT_TRUE(
      base::Is(Make(owed)->StartPairing(base::Context::Background(), nullptr), ErrRevokePending));
}

}  // namespace

// Runs the manager's operation transitions in order, under its lock.
struct TransitionProbe {
  using Transition = void (Manager::*)();
  // Pointers to the manager's argument-free transition members, applied through the probe while mu
  // is held.
  static constexpr Transition kBeginSession = &Manager::beginSessionLocked;
  static constexpr Transition kHoldForRelink = &Manager::holdForRelinkLocked;
  static constexpr Transition kReleaseRelinkHold = &Manager::releaseRelinkHoldLocked;
  static constexpr Transition kEndSession = &Manager::endSessionLocked;
  static constexpr Transition kBeginUnlink = &Manager::beginUnlinkLocked;
  static constexpr Transition kUnlinkReconnecting = &Manager::unlinkReconnectingLocked;
  static constexpr Transition kEndUnlink = &Manager::endUnlinkLocked;

  static void Run(Manager& m, const std::vector<Transition>& steps) {
    // Takes m.mu once and applies every step in order under it.
    base::MutexLock lock(m.mu);
    for (Transition t : steps) (m.*t)();
  }
};

namespace {

using Probe = TransitionProbe;

// Each row takes the manager through valid steps and then applies one transition that is not
// allowed from there. The process must die with a message naming that transition.
TEST(ManagerTransitionDeathTest, WrongTransitionStopsTheProcess) {
  // The threadsafe style re-runs the test binary for the child, so the parent's manager is left
  // untouched by the child's death.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::vector<Probe::Transition> before;  // valid steps to the state under test
    Probe::Transition wrong;
    const char* reported;
  } cases[] = {
      {"second session", {Probe::kBeginSession}, Probe::kBeginSession, "beginSession"},
      {"session during an unlink", {Probe::kBeginUnlink}, Probe::kBeginSession, "beginSession"},
      {"hold without a session", {}, Probe::kHoldForRelink, "holdForRelink"},
      {"hold twice",
       {Probe::kBeginSession, Probe::kHoldForRelink},
       Probe::kHoldForRelink,
       "holdForRelink"},
      {"release without a session", {}, Probe::kReleaseRelinkHold, "releaseRelinkHold"},
      {"release during an unlink",
       {Probe::kBeginUnlink},
       Probe::kReleaseRelinkHold,
       "releaseRelinkHold"},
      {"end a session never begun", {}, Probe::kEndSession, "endSession"},
      {"end a session twice",
       {Probe::kBeginSession, Probe::kEndSession},
       Probe::kEndSession,
       "endSession"},
      {"end a session during an unlink",
       {Probe::kBeginUnlink, Probe::kUnlinkReconnecting},
       Probe::kEndSession,
       "endSession"},
      {"unlink during a relink hold",
       {Probe::kBeginSession, Probe::kHoldForRelink},
       Probe::kBeginUnlink,
       "beginUnlink"},
      {"second unlink", {Probe::kBeginUnlink}, Probe::kBeginUnlink, "beginUnlink"},
      {"reconnect without an unlink",
       {Probe::kBeginSession},
       Probe::kUnlinkReconnecting,
       "unlinkReconnecting"},
      {"reconnect twice",
       {Probe::kBeginUnlink, Probe::kUnlinkReconnecting},
       Probe::kUnlinkReconnecting,
       "unlinkReconnecting"},
      {"end an unlink never begun", {}, Probe::kEndUnlink, "endUnlink"},
      {"end an unlink during a session", {Probe::kBeginSession}, Probe::kEndUnlink, "endUnlink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Probe::Transition> steps = c.before;
    steps.push_back(c.wrong);
    StoreFixture store;
    ManagerOptions o;
    o.Store = store.hooked;
    // A fresh manager per row, so each row starts with no session and no unlink.
    Manager m{std::move(o)};
    EXPECT_DEATH(Probe::Run(m, steps),
                 std::string("linkmgr: ") + c.reported + " from a state it cannot leave");
    // The steps before the wrong one are valid: in this process they run
    // without stopping it.
    Probe::Run(m, c.before);
  }
}

}  // namespace
}  // namespace quillmere::linkmgr
