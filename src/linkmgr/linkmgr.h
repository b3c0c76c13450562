// Manager: the daemon's single owner of the current binding. Every change of
// the binding goes through it: it serialises them, persists them through the
// store, starts and stops the cloud session, derives the link state the
// control channel reports, and turns errors into wire codes (errors.h).
//
// Locks: `mu` guards the binding and the flags; `cancelMu` guards only the
// running session's cancellation, so a cancel never waits for the store;
// `tasksMu` guards the disconnect tasks. Order: `mu`, then `cancelMu` or
// `tasksMu`. `mu` is never held during a cloud call, a call to the transport
// or an event callback; a Disconnect needed under `mu` runs on a task of its
// own, because the transport's task calls back into the manager. clang
// checks all of this (scripts/thread-safety).
//
// Operations that run outside `mu` but change what others may do are states
// the manager knows about: an unlink, a credential refresh and a relink in
// flight. A change of the binding that meets a refresh waits for it to end
// (bounded); one that meets an unlink or a relink is refused with
// ErrSessionActive. Neither ever freezes the manager.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/link_state.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "config/model.h"
#include "linkmgr/errors.h"
#include "linkmgr/interfaces.h"

namespace quillmere::linkmgr {

// The answer of Manager::Status.
struct LinkStatus {
  base::LinkState State = base::LinkState::kUnlinked;
  std::string EndpointID;
  std::string AgentVersion;
  bool DiagnosticsEnabled = false;
  bool PairingActive = false;
  bool RevocationPending = false;
};

// Progress of a session. Kinds: "code" (UserCode, VerificationURI),
// "approved", "bootstrapped", "error" (ErrorCode); other members empty.
struct PairingEvent {
  std::string Kind;
  std::string UserCode;
  std::string VerificationURI;
  std::string ErrorCode;
};

// Called on the session's task, with no manager lock held.
using EventCallback = std::function<void(const PairingEvent&)>;

struct ManagerOptions {
  std::optional<config::Config> Config;  // absent: nothing linked
  std::string APIBase;                   // written into every new binding
  std::string AgentVersion;
  std::function<DeviceMeta()> Meta;  // the device description, asked per session
  std::shared_ptr<linkmgr::Pairer> Pairer;
  std::shared_ptr<linkmgr::Bootstrapper> Bootstrapper;
  std::shared_ptr<linkmgr::Revoker> Revoker;      // may be absent
  std::shared_ptr<linkmgr::Store> Store;          // required
  std::shared_ptr<linkmgr::Transport> Transport;  // may be absent
  // Where each failed operation logs its cause; null logs nothing. Must
  // outlive the manager.
  base::Logger* Log = nullptr;
};

class Manager {
 public:
  explicit Manager(ManagerOptions options);
  // Waits for the disconnects it started on tasks of their own.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Derived from the binding and the flags.
  base::LinkState State() const LOCKS_EXCLUDED(mu);
  LinkStatus Status() const LOCKS_EXCLUDED(mu);
  // A copy of the current binding.
  config::Config Config() const LOCKS_EXCLUDED(mu);

  // The cloud refused the credentials of `believed`: marks that binding
  // invalid (durably unless a refresh guard is armed). ErrBindingChanged
  // when the current binding is another one; nothing to do without one.
  base::Error MarkInvalid(const config::Config& believed) LOCKS_EXCLUDED(mu);

  // Runs a pairing session to its end on the caller's task: device code,
  // approval, bootstrap, staged commit, connect. Progress goes to
  // `onEvent`; every failure is also an "error" event. Refused with
  // ErrSessionActive, ErrLocalRecoveryPending, ErrRevokePending or
  // ErrAlreadyLinked (no event then).
  base::Error StartPairing(const base::Context& ctx, EventCallback onEvent) LOCKS_EXCLUDED(mu);

  // Replaces the current binding by one from a new pairing session. The old
  // binding stays current until the new one is committed and is then
  // revoked with the reason "relink" (or later, by the retry of pending
  // revocations). Also the way out of an armed refresh guard or of an
  // unlink whose outcome is unknown. Refused with ErrSessionActive,
  // ErrRevokePending or ErrNoActiveLink (no event then).
  base::Error StartRelink(const base::Context& ctx, EventCallback onEvent) LOCKS_EXCLUDED(mu);

  // Cancels the running session unless its promotion began
  // (ErrNoSessionToCancel then, and without a session).
  base::Error CancelPairing() LOCKS_EXCLUDED(cancelMu);

  // ---- unlink (unlink.cc) ----

  // Arms an unlink intent, revokes the binding in the cloud and settles the
  // store by what the answer proves: cleared (revoked), intent taken back
  // and the prior binding restored (certainly not sent), or intent kept and
  // the manager frozen (anything else).
  base::Error Unlink(const base::Context& ctx) LOCKS_EXCLUDED(mu);
  // Sends a stored pending revocation again; removes it once the cloud
  // confirmed it (or had already revoked a relinked binding).
  base::Error RetryPendingRevoke(const base::Context& ctx) LOCKS_EXCLUDED(mu);

  // ---- runtime changes (runtime.cc) ----
  // The refresh side names the binding it believes current; each call is
  // refused with ErrBindingChanged when that binding was replaced, with
  // ErrSessionActive during an unlink (unless it reconnects) or a relink,
  // and with ErrLocalRecoveryPending while frozen.
  //
  // A refresh is in flight from a successful ArmRefreshGuard until its
  // DisarmRefreshGuard, PersistRuntimeConfig or MarkInvalid, whatever their
  // result. Meanwhile the binding still reads "linked", and other changes
  // wait for the refresh to end.

  // Stores the refreshed `next` (keeping the current consent and pending
  // revocation) and ends an armed refresh guard with it.
  base::Error PersistRuntimeConfig(const config::Config& previous, const config::Config& next)
      LOCKS_EXCLUDED(mu);
  // Durably records that a refresh of `believed` may commit in the cloud.
  base::Error ArmRefreshGuard(const config::Config& believed) LOCKS_EXCLUDED(mu);
  // Takes that record back: the refresh certainly never left the host.
  base::Error DisarmRefreshGuard(const config::Config& believed) LOCKS_EXCLUDED(mu);
  // Records the diagnostics consent, in any link state. Waits a little for a
  // refresh in flight (ErrRefreshInProgress when it does not end in time);
  // refused with ErrSessionActive while an unlink or a relink runs.
  base::Error SetDiagnosticsConsent(bool enabled, const std::string& source) LOCKS_EXCLUDED(mu);

  // Disconnect tasks not joined yet.
  size_t TEST_disconnectTasks() LOCKS_EXCLUDED(tasksMu);

 private:
  // Connect the cloud session when the current binding is trusted (and, for
  // the snapshot form, still the same binding as `snapshot`). Return
  // whether it was trusted.
  bool reconnectCurrentIfTrusted() LOCKS_EXCLUDED(mu);
  bool reconnectSnapshotIfTrusted(const config::Config& snapshot) LOCKS_EXCLUDED(mu);
  // Common entry of the refresh side's calls.
  base::Error refreshEntryLocked(const config::Config& believed) const EXCLUSIVE_LOCKS_REQUIRED(mu);
  // Arms or disarms the refresh guard over `believed`, the current binding.
  base::Error setGuardLocked(const config::Config& believed, bool armed)
      EXCLUSIVE_LOCKS_REQUIRED(mu);
  // The same for a relink, which holds the guard for its own duration.
  base::Error setRelinkGuard(const config::Config& believed, bool armed) LOCKS_EXCLUDED(mu);
  // The refresh in flight, if any, has ended.
  void endRefreshLocked() EXCLUSIVE_LOCKS_REQUIRED(mu);
  // How long a change of the binding waits for a refresh in flight: the
  // refresh request's own limit is 10 s, and storing its result takes the
  // rest.
  static constexpr std::chrono::seconds kRefreshWait{15};
  // Waits, releasing `mu` meanwhile, until no refresh is in flight: at
  // most `limit` and while `ctx` lasts. ErrRefreshInProgress when it does
  // not end in time.
  base::Error awaitRefreshLocked(const base::Context& ctx,
                                 std::chrono::steady_clock::duration limit)
      EXCLUSIVE_LOCKS_REQUIRED(mu);
  base::Error setDiagnosticsConsent(bool enabled, const std::string& source) LOCKS_EXCLUDED(mu);
  base::Error unlink(const base::Context& ctx) LOCKS_EXCLUDED(mu);
  base::Error retryPendingRevoke(const base::Context& ctx) LOCKS_EXCLUDED(mu);
  void endUnlink() LOCKS_EXCLUDED(mu);
  void reconnectAfterUnlink() LOCKS_EXCLUDED(mu);
  // Logs a failed operation with its whole error chain; returns `err`.
  base::Error reportFailure(std::string_view operation, base::Error err);

  // ---- calls out of the manager (linkmgr.cc) ----
  // `outside` stands for "this thread holds no `mu`": only an Outside takes
  // it, whose constructor excludes `mu`, and `mu` may not be taken while it
  // is held (ACQUIRED_BEFORE below). The cloud clients, the transport and a
  // session's event callback are reachable only holding it, so clang
  // rejects a call to any of them under `mu`. Nothing is locked at run time.
  class CAPABILITY("role") Role {};
  static inline Role outside;
  class SCOPED_CAPABILITY Outside {
   public:
    Outside([[maybe_unused]] Role& role, [[maybe_unused]] const base::Mutex& mu) ACQUIRE(role)
        LOCKS_EXCLUDED(mu) {}
    ~Outside() RELEASE() {}
    Outside(const Outside&) = delete;
    Outside& operator=(const Outside&) = delete;
  };
  // A session's progress callback; see EventCallback.
  struct Events {
    EventCallback fn GUARDED_BY(outside);
  };
  void emit(const Events& events, const PairingEvent& e) LOCKS_EXCLUDED(mu);
  base::Result<linkmgr::DeviceCode> requestDeviceCode(const base::Context& ctx,
                                                      const DeviceMeta& device) LOCKS_EXCLUDED(mu);
  base::Result<base::Secret> pollForApproval(const base::Context& ctx,
                                             const std::string& deviceCode,
                                             std::chrono::seconds interval) LOCKS_EXCLUDED(mu);
  base::Result<cloud::BootstrapResult> bootstrap(const base::Context& ctx,
                                                 const base::Secret& bootstrapToken)
      LOCKS_EXCLUDED(mu);
  // ErrRevokeNotSent without a revoker.
  base::Error revoke(const base::Context& ctx, const config::RevokeRequest& request)
      LOCKS_EXCLUDED(mu);

  // ---- states (linkmgr.cc) ----
  enum class Operation {
    kIdle,
    kSession,  // a pairing or relink session runs
    // A relink session holds the old binding stopped and guarded: from its
    // preparation until it gives that binding back or installs the new one.
    kRelinkHold,
    kUnlink,  // an unlink runs; the refresh side is refused
    // The unlink gave the binding back and reconnects; its session may
    // refresh at once.
    kUnlinkReconnect,
  };
  // Frozen: an interrupted transaction; every change is refused with
  // ErrLocalRecoveryPending until a relink (or a restart) settles it.
  enum class Freeze {
    kNone,
    kInterrupted,
    kUnlinkPending,  // an unlink's: status reports a revocation pending
  };
  // Each transition of `op` checks the state it leaves and aborts on a wrong
  // one: a manager whose state no longer means anything must not run on.
  // The check is always compiled in. Tests drive wrong transitions through
  // TransitionProbe. The freeze transitions are legal from every freeze.
  // Every predicate below switches over the whole enum with no default, so
  // a new value does not compile until each one has decided about it.
  friend struct TransitionProbe;
  void beginSessionLocked() EXCLUSIVE_LOCKS_REQUIRED(mu);
  void holdForRelinkLocked() EXCLUSIVE_LOCKS_REQUIRED(mu);
  // Ends a relink's hold, if any; the session goes on.
  void releaseRelinkHoldLocked() EXCLUSIVE_LOCKS_REQUIRED(mu);
  void endSessionLocked() EXCLUSIVE_LOCKS_REQUIRED(mu);
  void beginUnlinkLocked() EXCLUSIVE_LOCKS_REQUIRED(mu);
  void unlinkReconnectingLocked() EXCLUSIVE_LOCKS_REQUIRED(mu);
  void endUnlinkLocked() EXCLUSIVE_LOCKS_REQUIRED(mu);
  // Freezes the manager; an unlink's freeze is never downgraded.
  void freezeLocked(bool byUnlink) EXCLUSIVE_LOCKS_REQUIRED(mu);
  // Clears any freeze.
  void thawLocked() EXCLUSIVE_LOCKS_REQUIRED(mu);
  // Some operation holds the binding.
  bool operationRunningLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu);
  bool sessionRunningLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu);
  bool unlinkRunningLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu);
  // An unlink that has not given the binding back: the refresh side is
  // refused.
  bool unlinkHoldsBindingLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu);
  bool relinkHoldsBindingLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu);
  bool frozenLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu);
  // Frozen by an unlink: status reports a revocation pending.
  bool unlinkFrozenLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu);

  // ---- core ----
  // How far the current binding may be used: the one place that reads the
  // freeze, `linkedInvalid`, the refresh in flight and the binding's flags
  // of doubt together. The state and the trust decisions switch over it.
  enum class Trust {
    kNoBinding,   // no credentials and no doubt: nothing to use
    kTrusted,     // may connect
    kRefreshing,  // a guard armed by a refresh still in flight: it goes on
                  // working, but nothing new connects with it
    kDoubted,     // frozen, marked invalid, or a guard or unlink left in doubt
  };
  Trust trustLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu);
  base::LinkState stateLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu);
  // May the cloud session connect with the current binding?
  bool bindingTrustedLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu);

  // The gate before every change of the binding; it first finishes a
  // confirmed unlink whose clearing failed.
  base::Error prepareMutationLocked() EXCLUSIVE_LOCKS_REQUIRED(mu);
  // The cloud revoked the binding, only clearing it here failed: clearing
  // is tried again, and on success the manager is unlinked and thawed.
  base::Error finishConfirmedUnlinkLocked() EXCLUSIVE_LOCKS_REQUIRED(mu);
  base::Error saveLocked(config::Config& c) EXCLUSIVE_LOCKS_REQUIRED(mu);
  base::Error saveStagingLocked(config::Config& c) EXCLUSIVE_LOCKS_REQUIRED(mu);
  // An interrupted transaction reported by the store freezes the manager
  // (and stops the cloud session when `disconnect`); other errors pass.
  base::Error storeErrorLockedWithDisconnect(base::Error err, bool disconnect)
      EXCLUSIVE_LOCKS_REQUIRED(mu);
  base::Error storeErrorLocked(base::Error err) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return storeErrorLockedWithDisconnect(std::move(err), true);
  }
  base::Error storeErrorAfterDisconnectLocked(base::Error err) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return storeErrorLockedWithDisconnect(std::move(err), false);
  }
  // Called under `mu`: the transport's task calls back into the manager, so
  // waiting for it here could deadlock.
  void disconnectOnOwnTask() EXCLUSIVE_LOCKS_REQUIRED(mu) LOCKS_EXCLUDED(tasksMu);
  // The transport, if any. Disconnect waits for the transport's task, which
  // calls back into the manager, and Connect may wait for a task that is
  // stopping: neither is called under `mu`.
  void connectTransport() LOCKS_EXCLUDED(mu);
  void disconnectTransport() LOCKS_EXCLUDED(mu);

  // ---- sessions ----
  base::Error runSession(const base::Context& ctx, EventCallback onEvent, bool relink)
      LOCKS_EXCLUDED(mu, cancelMu);
  base::Error doSession(const base::Context& ctx, const Events& events, bool relink,
                        const config::Config& snapshot) LOCKS_EXCLUDED(mu);
  base::Error commitPairing(const base::Context& ctx, config::Config& next,
                            const config::Config& snapshot) LOCKS_EXCLUDED(mu);
  base::Error prepareSessionLocked(bool relink) EXCLUSIVE_LOCKS_REQUIRED(mu);
  // Reports a failed session to its caller as an "error" event; returns
  // `err`. Never under `mu`: the callback writes to a client that may not
  // be reading.
  base::Error failSession(const Events& events, base::Error err) LOCKS_EXCLUDED(mu);
  // Makes the staged `next` current. On failure, `mayBeCurrent` tells
  // whether it may be current on disk all the same.
  base::Error installPairingLocked(const base::Context& ctx, config::Config& next,
                                   bool& mayBeCurrent) EXCLUSIVE_LOCKS_REQUIRED(mu);

  // ---- relink (relink.cc) ----
  // What a relink session learnt while stopping the old binding.
  struct RelinkFacts {
    bool disconnected = false;            // this session stopped the transport
    bool trusted = false;                 // the old binding was trusted then
    bool guardArmedHere = false;          // this session armed the refresh guard
    bool disarmedForNewEndpoint = false;  // the guard came off early
  };
  base::Error prepareRelinkLocked() EXCLUSIVE_LOCKS_REQUIRED(mu);
  // Stops the old binding and arms the refresh guard; `current` becomes the
  // binding as it then is.
  base::Error prepareRelinkSession(const base::Context& ctx, RelinkFacts& facts,
                                   config::Config& current) LOCKS_EXCLUDED(mu);
  base::Error commitRelink(const base::Context& ctx, config::Config& next, bool disconnected,
                           const config::Config& current) LOCKS_EXCLUDED(mu);
  // As installPairingLocked; `stored` is the old binding's revocation as
  // the store kept it.
  base::Error installRelinkLocked(const base::Context& ctx, config::Config& next,
                                  const config::Config& current, bool& mayBeCurrent,
                                  config::RevokeRequest& stored) EXCLUSIVE_LOCKS_REQUIRED(mu);
  base::Error discardRelinkUnpromoted(base::Error err, const config::Config& current)
      EXCLUSIVE_LOCKS_REQUIRED(mu);
  // From here on CancelPairing refuses; ctx's error when it came first.
  base::Error beginPromotion(const base::Context& ctx) EXCLUSIVE_LOCKS_REQUIRED(mu)
      LOCKS_EXCLUDED(cancelMu);
  base::Error discardUnpromoted(base::Error err) EXCLUSIVE_LOCKS_REQUIRED(mu);
  // A cloud call: never under `mu`.
  void compensateOrphanedBinding(const config::Config& next, const std::string& reason)
      LOCKS_EXCLUDED(mu);

  // Taken before cancelMu and tasksMu. Held across the store's calls (file
  // writes, fsyncs, systemd-creds), which it serialises; never across a call
  // to the cloud, the transport or an event callback (see `outside`).
  mutable base::Mutex mu ACQUIRED_BEFORE(cancelMu, tasksMu, outside);
  const std::string apiBase;
  const std::string agentVersion;
  const std::function<DeviceMeta()> meta;
  // The collaborators are owned through these, type-erased so that nothing
  // calls through them: clang does not follow PT_GUARDED_BY through a smart
  // pointer, so each is reached through the plain pointer below it.
  const std::shared_ptr<void> pairerOwner, bootstrapperOwner, revokerOwner, storeOwner,
      transportOwner;
  linkmgr::Pairer* const pairer PT_GUARDED_BY(outside);
  linkmgr::Bootstrapper* const bootstrapper PT_GUARDED_BY(outside);
  linkmgr::Revoker* const revoker PT_GUARDED_BY(outside);
  // The store has no lock of its own: `mu` serialises its calls.
  linkmgr::Store* const store PT_GUARDED_BY(mu);
  linkmgr::Transport* const transport PT_GUARDED_BY(outside);
  base::Logger& log;
  config::Config cfg GUARDED_BY(mu);
  // The binding must not be used in this run.
  bool linkedInvalid GUARDED_BY(mu) = false;
  // A credential refresh is in flight (see ArmRefreshGuard).
  bool refreshInFlight GUARDED_BY(mu) = false;
  // The operation that runs outside `mu` and holds the binding; one at a
  // time. Changed only by the transitions below.
  Operation op GUARDED_BY(mu) = Operation::kIdle;
  // Changed only by freezeLocked and thawLocked, the constructor included.
  Freeze freeze GUARDED_BY(mu) = Freeze::kNone;
  // Notified when refreshInFlight clears.
  base::CondVar refreshEnded;

  mutable base::Mutex cancelMu;
  std::optional<base::CancelFunc> cancel GUARDED_BY(cancelMu);
  bool promotionStarted GUARDED_BY(cancelMu) = false;

  // Disconnects started under `mu`. One that has finished is joined when
  // the next one starts; the destructor joins the rest.
  struct DisconnectTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  base::Mutex tasksMu;
  std::vector<DisconnectTask> tasks GUARDED_BY(tasksMu);
};

// Builds the manager. A missing Config means an empty binding.
std::unique_ptr<Manager> NewManager(ManagerOptions options);

}  // namespace quillmere::linkmgr
