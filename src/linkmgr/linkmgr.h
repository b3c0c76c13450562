// Manager: the daemon's single owner of the current binding. Every change of
// the binding goes through it: it serialises them, persists them through the
// store, starts and stops the cloud session, derives the link state the
// control channel reports, and turns errors into wire codes (errors.h).
//
// Locks: `mu` guards the binding and the flags; `cancelMu` guards only the
// running session's cancellation, so a cancel never waits for the store.
// Order: `mu`, then `cancelMu`. Neither is held during a cloud call or
// Transport::Connect; a Disconnect needed under `mu` runs on a task of its
// own, because the transport's task calls back into the manager.
//
// Operations that run outside `mu` but change what others may do are states
// the manager knows about: an unlink, a credential refresh and a relink in
// flight. A change of the binding that meets a refresh waits for it to end
// (bounded); one that meets an unlink or a relink is refused with
// ErrSessionActive. Neither ever freezes the manager.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "config/model.h"
#include "linkmgr/errors.h"
#include "linkmgr/interfaces.h"

namespace quillmere::linkmgr {

// The answer of Manager::Status.
struct LinkStatus {
  std::string State;  // "unlinked", "pairing", "linked" or "invalid"
  std::string EndpointID;
  std::string FriendlyName;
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
  std::string FriendlyName;
  std::function<DeviceMeta()> Meta;  // the device description, asked per session
  std::shared_ptr<linkmgr::Pairer> Pairer;
  std::shared_ptr<linkmgr::Bootstrapper> Bootstrapper;
  std::shared_ptr<linkmgr::Revoker> Revoker;      // may be absent
  std::shared_ptr<linkmgr::Store> Store;          // its capabilities are found here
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

  // "unlinked", "pairing", "linked" or "invalid", derived from the binding
  // and the flags.
  std::string State() const;
  LinkStatus Status() const;
  // A copy of the current binding.
  config::Config Config() const;

  // The cloud refused the credentials of `believed`: marks that binding
  // invalid (durably unless a refresh guard is armed). ErrBindingChanged
  // when the current binding is another one; nothing to do without one.
  base::Error MarkInvalid(const config::Config& believed);

  // Runs a pairing session to its end on the caller's task: device code,
  // approval, bootstrap, staged commit, connect. Progress goes to
  // `onEvent`; every failure is also an "error" event. Refused with
  // ErrSessionActive, ErrLocalRecoveryPending, ErrRevokePending or
  // ErrAlreadyLinked (no event then).
  base::Error StartPairing(const base::Context& ctx, EventCallback onEvent);

  // Replaces the current binding by one from a new pairing session. The old
  // binding stays current until the new one is committed and is then
  // revoked with the reason "relink" (or later, by the retry of pending
  // revocations). Also the way out of an armed refresh guard or of an
  // unlink whose outcome is unknown. Refused with ErrSessionActive,
  // ErrRevokePending or ErrNoActiveLink (no event then).
  base::Error StartRelink(const base::Context& ctx, EventCallback onEvent);

  // Cancels the running session unless its promotion began
  // (ErrNoSessionToCancel then, and without a session).
  base::Error CancelPairing();

  // ---- unlink (unlink.cc) ----

  // Arms an unlink intent, revokes the binding in the cloud and settles the
  // store by what the answer proves: cleared (revoked), intent taken back
  // and the prior binding restored (certainly not sent), or intent kept and
  // the manager frozen (anything else).
  base::Error Unlink(const base::Context& ctx);
  // Sends a stored pending revocation again; removes it once the cloud
  // confirmed it (or had already revoked a relinked binding).
  base::Error RetryPendingRevoke(const base::Context& ctx);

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
  base::Error PersistRuntimeConfig(const config::Config& previous, const config::Config& next);
  // Durably records that a refresh of `believed` may commit in the cloud.
  base::Error ArmRefreshGuard(const config::Config& believed);
  // Takes that record back: the refresh certainly never left the host.
  base::Error DisarmRefreshGuard(const config::Config& believed);
  // Records the diagnostics consent, in any link state. Waits a little for a
  // refresh in flight (ErrRefreshInProgress when it does not end in time);
  // refused with ErrSessionActive while an unlink or a relink runs.
  base::Error SetDiagnosticsConsent(bool enabled, const std::string& source);

 private:
  // Connect the cloud session when the current binding is trusted (and, for
  // the snapshot form, still the same binding as `snapshot`). Return
  // whether it was trusted.
  bool reconnectCurrentIfTrusted();
  bool reconnectSnapshotIfTrusted(const config::Config& snapshot);
  // Common entry of the refresh side's calls.
  base::Error refreshEntryLocked(const config::Config& believed) const;
  // Arms or disarms the refresh guard over `believed`, the current binding.
  base::Error setGuardLocked(const config::Config& believed, bool armed);
  // The same for a relink, which holds the guard for its own duration.
  base::Error setRelinkGuard(const config::Config& believed, bool armed);
  // The refresh in flight, if any, has ended.
  void endRefreshLocked();
  // How long a change of the binding waits for a refresh in flight: the
  // refresh request's own limit is 10 s, and storing its result takes the
  // rest.
  static constexpr std::chrono::seconds kRefreshWait{15};
  // Waits, releasing `lock` meanwhile, until no refresh is in flight: at
  // most `limit` and while `ctx` lasts. ErrRefreshInProgress when it does
  // not end in time.
  base::Error awaitRefreshLocked(std::unique_lock<std::mutex>& lock, const base::Context& ctx,
                                 std::chrono::steady_clock::duration limit);
  base::Error setDiagnosticsConsent(bool enabled, const std::string& source);
  base::Error unlink(const base::Context& ctx);
  base::Error retryPendingRevoke(const base::Context& ctx);
  void endUnlink();
  void reconnectAfterUnlink();
  // Logs a failed operation with its whole error chain; returns `err`.
  base::Error reportFailure(std::string_view operation, base::Error err);

  // ---- core ----
  std::string stateLocked() const;
  // Not frozen, not marked invalid, credentials present and no flag of
  // doubt in the binding.
  bool bindingTrustedLocked() const;

  base::Error prepareMutationLocked();
  base::Error saveLocked(config::Config& c);
  base::Error saveStagingLocked(config::Config& c);
  base::Error promoteLocked();
  base::Error discardStagingLocked();
  // An interrupted transaction reported by the store freezes the manager
  // (and stops the cloud session when `disconnect`); other errors pass.
  base::Error storeErrorLockedWithDisconnect(base::Error err, bool disconnect);
  base::Error storeErrorLocked(base::Error err) {
    return storeErrorLockedWithDisconnect(std::move(err), true);
  }
  base::Error storeErrorAfterDisconnectLocked(base::Error err) {
    return storeErrorLockedWithDisconnect(std::move(err), false);
  }
  void disconnectOnOwnTask();

  // ---- sessions ----
  base::Error runSession(const base::Context& ctx, EventCallback onEvent, bool relink);
  base::Error doSession(const base::Context& ctx, const EventCallback& onEvent, bool relink,
                        const config::Config& snapshot);
  base::Error commitPairing(const base::Context& ctx, config::Config& next,
                            const config::Config& snapshot);
  base::Error prepareSessionLocked(bool relink);

  // ---- relink (relink.cc) ----
  // What a relink session learnt while stopping the old binding.
  struct RelinkFacts {
    bool disconnected = false;            // this session stopped the transport
    bool trusted = false;                 // the old binding was trusted then
    bool guardArmedHere = false;          // this session armed the refresh guard
    bool disarmedForNewEndpoint = false;  // the guard came off early
  };
  base::Error prepareRelinkLocked();
  // Stops the old binding and arms the refresh guard; `current` becomes the
  // binding as it then is.
  base::Error prepareRelinkSession(const base::Context& ctx, RelinkFacts& facts,
                                   config::Config& current);
  base::Error commitRelink(const base::Context& ctx, config::Config& next, bool disconnected,
                           const config::Config& current);
  base::Error saveRelinkStagingLocked(const config::Config& current, config::Config& next);
  base::Error discardRelinkStagingLocked(const config::Config& current);
  base::Error promoteRelinkLocked(const config::Config& current);
  base::Error discardRelinkUnpromoted(base::Error err, const config::Config& current);
  base::Error beginPromotion(const base::Context& ctx);
  base::Error discardUnpromoted(base::Error err);
  void compensateOrphanedBinding(const config::Config& next, const std::string& reason);

  mutable std::mutex mu;
  const std::string apiBase;
  const std::string agentVersion;
  const std::string friendlyName;
  const std::function<DeviceMeta()> meta;
  const std::shared_ptr<linkmgr::Pairer> pairer;
  const std::shared_ptr<linkmgr::Bootstrapper> bootstrapper;
  const std::shared_ptr<linkmgr::Revoker> revoker;
  const std::shared_ptr<linkmgr::Store> store;
  const std::shared_ptr<linkmgr::Transport> transport;
  base::Logger& log;
  // The store's optional capabilities; null where it lacks one.
  UnlinkStore* const unlinkStore;
  RelinkStore* const relinkStore;
  RefreshJournalStore* const refreshJournalStore;
  MetadataSaver* const metadataSaver;
  config::Config cfg;
  bool linkedInvalid = false;
  bool sessionActive = false;
  bool unlinkActive = false;
  bool unlinkReconnect = false;
  bool recoveryPending = false;
  bool unlinkRecoveryPending = false;
  // A credential refresh is in flight (see ArmRefreshGuard).
  bool refreshInFlight = false;
  // A relink holds the old binding stopped and guarded: from its
  // preparation until it gives that binding back, installs the new one, or
  // its session ends.
  bool relinkInFlight = false;
  // Notified, under `mu`, when refreshInFlight clears.
  std::condition_variable refreshEnded;

  mutable std::mutex cancelMu;
  std::optional<base::CancelFunc> cancel;
  bool promotionStarted = false;

  // Disconnects started under `mu`; joined by the destructor.
  std::mutex tasksMu;
  std::vector<std::thread> tasks;
};

// Builds the manager. A missing Config means an empty binding.
std::unique_ptr<Manager> NewManager(ManagerOptions options);

}  // namespace quillmere::linkmgr
