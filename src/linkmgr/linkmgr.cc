/*
 * Implements the manager's core. The constructor freezes the manager when the stored binding
 * carries an unlink in doubt. A state machine for the running operation and the freeze aborts the
 * process on any transition from a wrong state. One trust derivation feeds State, Status and the
 * connect decision. Store wrappers first finish a confirmed unlink and refuse while frozen before
 * any write, and a store error naming an interrupted transaction freezes the manager and stops the
 * transport on a task of its own. Every call to the cloud clients, the transport or an event
 * callback runs inside an Outside scope, so it is made without `mu`.
 */
#include "linkmgr/linkmgr.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "linkmgr/binding.h"

namespace quillmere::linkmgr {

namespace {

// With no logger given, this returns a function-local static NopLogger, so `log` can be a
// reference that stays valid for the manager's whole lifetime.
base::Logger& loggerOf(base::Logger* log) {
  static base::NopLogger nop;
  return log ? *log : nop;
}

}  // namespace

// Each collaborator is copied into its type-erased owner, and its raw pointer is taken from the
// same options member, so both refer to one object.
Manager::Manager(ManagerOptions options)
    : apiBase(std::move(options.APIBase)),
      agentVersion(std::move(options.AgentVersion)),
      meta(std::move(options.Meta)),
      pairerOwner(options.Pairer),
      bootstrapperOwner(options.Bootstrapper),
      revokerOwner(options.Revoker),
      storeOwner(options.Store),
      transportOwner(options.Transport),
      pairer(options.Pairer.get()),
      bootstrapper(options.Bootstrapper.get()),
      revoker(options.Revoker.get()),
      store(options.Store.get()),
      transport(options.Transport.get()),
      log(loggerOf(options.Log)) {
  // A null store aborts at construction rather than at the first save.
  if (store == nullptr) {
    std::fprintf(stderr, "linkmgr: a manager needs a store\n");
    std::abort();
  }
  // `cfg` and `freeze` are guarded by `mu`, so even the constructor writes them under it.
  base::MutexLock lock(mu);
  // Without a Config, `cfg` stays default-constructed: no credentials, so the state is unlinked.
  if (options.Config) cfg = *options.Config;
  // An unlink whose outcome the last run never learnt: nothing may change
  // the binding until a relink settles it.
  if (cfg.UnlinkIntentArmed || cfg.UnlinkConfirmed) {
    freezeLocked(true);
    linkedInvalid = true;
  }
}

// Swaps the tasks out under `tasksMu` and joins them without it, waiting for each started
// Disconnect to return while the transport's owner is still alive.
Manager::~Manager() {
  std::vector<DisconnectTask> pending;
  {
    base::MutexLock g(tasksMu);
    pending.swap(tasks);
  }
  for (DisconnectTask& t : pending) t.thread.join();
}

std::unique_ptr<Manager> NewManager(ManagerOptions options) {
  return std::make_unique<Manager>(std::move(options));
}

namespace {

// Prints the transition's name and aborts; it never returns on failure, so a transition's caller
// never sees a wrong state.
void requireState(bool ok, const char* transition) {
  if (ok) return;
  std::fprintf(stderr, "linkmgr: %s from a state it cannot leave\n", transition);
  std::abort();
}

}  // namespace

bool Manager::operationRunningLocked() const {
  switch (op) {
    case Operation::kIdle:
      return false;
    case Operation::kSession:
    case Operation::kRelinkHold:
    case Operation::kUnlink:
    case Operation::kUnlinkReconnect:
      return true;
  }
  // Reached only for a value outside the enum, which counts as running.
  return true;
}

bool Manager::sessionRunningLocked() const {
  switch (op) {
    case Operation::kSession:
    case Operation::kRelinkHold:
      return true;
    case Operation::kIdle:
    case Operation::kUnlink:
    case Operation::kUnlinkReconnect:
      return false;
  }
  return false;
}

bool Manager::unlinkRunningLocked() const {
  switch (op) {
    case Operation::kUnlink:
    case Operation::kUnlinkReconnect:
      return true;
    case Operation::kIdle:
    case Operation::kSession:
    case Operation::kRelinkHold:
      return false;
  }
  return false;
}

bool Manager::unlinkHoldsBindingLocked() const {
  switch (op) {
    case Operation::kUnlink:
      return true;
    case Operation::kIdle:
    case Operation::kSession:
    case Operation::kRelinkHold:
    case Operation::kUnlinkReconnect:
      return false;
  }
  return false;
}

bool Manager::relinkHoldsBindingLocked() const {
  switch (op) {
    case Operation::kRelinkHold:
      return true;
    case Operation::kIdle:
    case Operation::kSession:
    case Operation::kUnlink:
    case Operation::kUnlinkReconnect:
      return false;
  }
  return false;
}

bool Manager::frozenLocked() const {
  switch (freeze) {
    case Freeze::kNone:
      return false;
    case Freeze::kInterrupted:
    case Freeze::kUnlinkPending:
      return true;
  }
  return true;
}

bool Manager::unlinkFrozenLocked() const {
  switch (freeze) {
    case Freeze::kUnlinkPending:
      return true;
    case Freeze::kNone:
    case Freeze::kInterrupted:
      return false;
  }
  return false;
}

void Manager::beginSessionLocked() {
  requireState(op == Operation::kIdle, "beginSession");
  op = Operation::kSession;
}

void Manager::holdForRelinkLocked() {
  requireState(op == Operation::kSession, "holdForRelink");
  op = Operation::kRelinkHold;
}

// Also accepts kSession, so calling it when no hold was taken leaves the session as it was.
void Manager::releaseRelinkHoldLocked() {
  requireState(sessionRunningLocked(), "releaseRelinkHold");
  op = Operation::kSession;
}

// Accepts both session states, so a relink may end while it still holds the old binding.
void Manager::endSessionLocked() {
  requireState(sessionRunningLocked(), "endSession");
  op = Operation::kIdle;
}

void Manager::beginUnlinkLocked() {
  requireState(op == Operation::kIdle, "beginUnlink");
  op = Operation::kUnlink;
}

// Only from kUnlink; kUnlinkReconnect is no longer counted by unlinkHoldsBindingLocked.
void Manager::unlinkReconnectingLocked() {
  requireState(op == Operation::kUnlink, "unlinkReconnecting");
  op = Operation::kUnlinkReconnect;
}

// Accepts either unlink state, whether or not the binding was given back.
void Manager::endUnlinkLocked() {
  requireState(unlinkRunningLocked(), "endUnlink");
  op = Operation::kIdle;
}

// A freeze may come on top of another; an unlink's is never downgraded.
void Manager::freezeLocked(bool byUnlink) {
  // Example: kInterrupted then freezeLocked(true) gives kUnlinkPending; kUnlinkPending then
  // freezeLocked(false) stays kUnlinkPending.
  switch (freeze) {
    case Freeze::kNone:
    case Freeze::kInterrupted:
      freeze = byUnlink ? Freeze::kUnlinkPending : Freeze::kInterrupted;
      return;
    case Freeze::kUnlinkPending:
      return;
  }
}

// Clears either kind of freeze; in this file only finishConfirmedUnlinkLocked calls it.
void Manager::thawLocked() { freeze = Freeze::kNone; }

// First match wins: a flag of doubt in the binding counts even without
// credentials.
Manager::Trust Manager::trustLocked() const {
  // Example: a frozen manager reports kDoubted even when no credentials exist.
  if (frozenLocked()) return Trust::kDoubted;
  if (cfg.BindingInvalid || cfg.UnlinkIntentArmed || cfg.UnlinkConfirmed) return Trust::kDoubted;
  // Checked before linkedInvalid, so linkedInvalid without credentials yields kNoBinding, not
  // kDoubted.
  if (!cfg.HasCredentials()) return Trust::kNoBinding;
  if (linkedInvalid) return Trust::kDoubted;
  // A guard of a refresh still in flight is no doubt about the binding yet:
  // it goes on working until the refresh ends.
  if (cfg.RefreshGuardArmed) return refreshInFlight ? Trust::kRefreshing : Trust::kDoubted;
  return Trust::kTrusted;
}

base::LinkState Manager::stateLocked() const {
  // A running session reads as pairing whatever the trust, including a relink over a trusted
  // binding.
  if (sessionRunningLocked()) return base::LinkState::kPairing;
  switch (trustLocked()) {
    case Trust::kNoBinding:
      return base::LinkState::kUnlinked;
    case Trust::kTrusted:
    case Trust::kRefreshing:
      return base::LinkState::kLinked;
    case Trust::kDoubted:
      return base::LinkState::kInvalid;
  }
  return base::LinkState::kInvalid;
}

// Only kTrusted connects; a kRefreshing binding keeps working but nothing new connects with it.
bool Manager::bindingTrustedLocked() const {
  switch (trustLocked()) {
    case Trust::kTrusted:
      return true;
    case Trust::kNoBinding:
    case Trust::kRefreshing:
    case Trust::kDoubted:
      return false;
  }
  return false;
}

base::LinkState Manager::State() const {
  base::MutexLock lock(mu);
  return stateLocked();
}

LinkStatus Manager::Status() const {
  base::MutexLock lock(mu);
  LinkStatus s;
  s.State = stateLocked();
  s.EndpointID = cfg.EndpointID;
  s.AgentVersion = agentVersion;
  s.DiagnosticsEnabled = cfg.DiagnosticsUploadEnabled;
  s.PairingActive = sessionRunningLocked();
  // Also true for an unlink freeze when `cfg` no longer carries either unlink flag.
  s.RevocationPending = cfg.PendingRevoke.has_value() || cfg.UnlinkIntentArmed ||
                        cfg.UnlinkConfirmed || unlinkFrozenLocked();
  return s;
}

config::Config Manager::Config() const {
  base::MutexLock lock(mu);
  return cfg;
}

base::Error Manager::MarkInvalid(const config::Config& believed) {
  base::MutexLock lock(mu);
  // Runs before any refusal, so even a refused or failing call ends the refresh in flight.
  endRefreshLocked();
  if (unlinkHoldsBindingLocked()) return ErrSessionActive;
  if (frozenLocked()) return ErrLocalRecoveryPending;
  // Without credentials there is nothing to mark, and the call succeeds.
  if (!cfg.HasCredentials()) return {};
  if (!sameBinding(cfg, believed)) return ErrBindingChanged;
  // Set before the save, so the binding is doubted for this run even if the save below fails.
  linkedInvalid = true;
  // Already durably invalid: no second save.
  if (cfg.BindingInvalid) return {};
  // The change goes to a copy that replaces `cfg` only after the save succeeds (or is skipped), so
  // a failed save leaves `cfg` unchanged.
  config::Config marked = cfg;
  marked.BindingInvalid = true;
  // With a guard armed the journal already makes the binding untrusted after
  // a restart, and a save would have to settle that journal first.
  if (!cfg.RefreshGuardArmed) {
    if (base::Error err = saveLocked(marked)) return err;
  }
  cfg = marked;
  return {};
}

// ---- store wrappers ----

base::Error Manager::finishConfirmedUnlinkLocked() {
  // Nothing to finish unless the freeze came from an unlink and `cfg` records that unlink as
  // confirmed.
  if (!unlinkFrozenLocked() || !cfg.UnlinkConfirmed) return {};
  base::Error err = store->Clear();
  if (err) {
    // The returned chain always holds ErrConfirmedUnlinkRecoveryPending exactly once, under
    // ErrLocalRecoveryPending.
    if (!base::Is(err, config::ErrConfirmedUnlinkRecoveryPending)) {
      err = base::Join({err, config::ErrConfirmedUnlinkRecoveryPending});
    }
    return base::Join({ErrLocalRecoveryPending, std::move(err)});
  }
  // On success the binding becomes empty, linkedInvalid clears and the freeze lifts, so the state
  // reads unlinked.
  cfg = config::Config{};
  linkedInvalid = false;
  thawLocked();
  return {};
}

base::Error Manager::prepareMutationLocked() {
  if (base::Error err = finishConfirmedUnlinkLocked()) return err;
  // After a successful finish this is false; any other freeze refuses the change.
  if (frozenLocked()) return ErrLocalRecoveryPending;
  // Passing PrepareMutation's error through storeErrorLocked means an interrupted transaction it
  // reports also freezes the manager.
  return storeErrorLocked(store->PrepareMutation());
}

base::Error Manager::saveLocked(config::Config& c) {
  if (base::Error err = prepareMutationLocked()) return err;
  return storeErrorLocked(store->Save(c));
}

base::Error Manager::saveStagingLocked(config::Config& c) {
  if (base::Error err = prepareMutationLocked()) return err;
  return storeErrorLocked(store->SaveStaging(c));
}

// Examples: ErrUnlinkOutcomePending freezes with kUnlinkPending, ErrRefreshRecoveryPending with
// kInterrupted, and any unlisted error is returned unchanged without freezing.
base::Error Manager::storeErrorLockedWithDisconnect(base::Error err, bool disconnect) {
  if (err.ok()) return {};
  bool unlink = base::Is(err, config::ErrUnlinkOutcomePending) ||
                base::Is(err, config::ErrConfirmedUnlinkRecoveryPending);
  bool interrupted = unlink || base::Is(err, config::ErrPromotionRecoveryPending) ||
                     base::Is(err, config::ErrPromotionOutcomeUnknown) ||
                     base::Is(err, config::ErrRefreshRecoveryPending) ||
                     base::Is(err, config::ErrRelinkRecoveryPending);
  if (!interrupted) return err;
  freezeLocked(unlink);
  linkedInvalid = true;
  // `mu` is held here, so the Disconnect runs on its own task rather than inline.
  if (disconnect && transport) disconnectOnOwnTask();
  return base::Join({ErrLocalRecoveryPending, std::move(err)});
}

base::Error Manager::reportFailure(std::string_view operation, base::Error err) {
  // A null `err` logs nothing and is returned as is.
  if (err) log.Error(fmt::format("{}: {}", operation, base::OneLine(err)));
  return err;
}

void Manager::connectTransport() {
  // The Outside scope requires that `mu` is not held and grants access to the transport for this
  // call only.
  Outside unlocked(outside, mu);
  if (transport) transport->Connect();
}

void Manager::disconnectTransport() {
  Outside unlocked(outside, mu);
  if (transport) transport->Disconnect();
}

void Manager::emit(const Events& events, const PairingEvent& e) {
  Outside unlocked(outside, mu);
  events.fn(e);
}

base::Result<DeviceCode> Manager::requestDeviceCode(const base::Context& ctx,
                                                    const DeviceMeta& device) {
  Outside unlocked(outside, mu);
  return pairer->RequestDeviceCode(ctx, device);
}

base::Result<base::Secret> Manager::pollForApproval(const base::Context& ctx,
                                                    const std::string& deviceCode,
                                                    std::chrono::seconds interval) {
  Outside unlocked(outside, mu);
  return pairer->PollForApproval(ctx, deviceCode, interval);
}

base::Result<cloud::BootstrapResult> Manager::bootstrap(const base::Context& ctx,
                                                        const base::Secret& bootstrapToken) {
  Outside unlocked(outside, mu);
  return bootstrapper->Bootstrap(ctx, bootstrapToken);
}

base::Error Manager::revoke(const base::Context& ctx, const config::RevokeRequest& request) {
  Outside unlocked(outside, mu);
  // Without a revoker nothing is sent, and ErrRevokeNotSent reports that.
  return revoker ? revoker->Revoke(ctx, request) : ErrRevokeNotSent;
}

void Manager::disconnectOnOwnTask() {
  base::MutexLock g(tasksMu);
  // A manager that stays frozen starts one of these for every request it
  // refuses; the ones that have ended go now rather than pile up until it
  // is destroyed.
  std::erase_if(tasks, [](DisconnectTask& t) {
    // The acquire load pairs with the task's release store, so a task seen as finished has
    // returned from Disconnect and joins at once.
    if (!t.finished->load(std::memory_order_acquire)) return false;
    t.thread.join();
    return true;
  });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The lambda captures the transport pointer, not `this`; the destructor joins the task before
  // the members, including the transport's owner, are destroyed.
  std::thread thread([t = transport, finished] {
    t->Disconnect();
    finished->store(true, std::memory_order_release);
  });
  tasks.push_back({std::move(thread), std::move(finished)});
}

// Counts every task not yet joined, whether or not it has finished.
size_t Manager::TEST_disconnectTasks() {
  base::MutexLock g(tasksMu);
  return tasks.size();
}

}  // namespace quillmere::linkmgr
