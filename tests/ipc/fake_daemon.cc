/*
 * Implements the test-side control server. RecordingHandler answers each operation by appending a
 * text record under its mutex, then calling the test's Hook or a built-in default, and it collects
 * the responses the server reports as written or failed. FakeDaemon runs the real Unix-socket
 * server loop on a worker thread, and its Log bumps listening_ on every Info line so that Start
 * can wait for the socket. After each listen call returns, run stores the result and either exits
 * or, if Quiesce set a delay, sleeps that long and serves again with fresh quiesce signals. Stop
 * cancels the context, joins the worker and reports the last result.
 */
#include "fake_daemon.h"

#include <fmt/format.h>

#include <chrono>

namespace quillmere::testing {

using base::Error;

// Appends under the lock and notifies only after releasing it, so a waiter woken in WaitForCall
// can take the lock and see the new entry.
void RecordingHandler::record(std::string call) {
  {
    std::lock_guard g(mu_);
    calls_.push_back(std::move(call));
  }
  cv_.notify_all();
}

void RecordingHandler::SetStatus(ipc::StatusPayload s) {
  std::lock_guard g(mu_);
  status_ = std::move(s);
}

ipc::StatusPayload RecordingHandler::CurrentStatus() {
  std::lock_guard g(mu_);
  return status_;
}

std::vector<std::string> RecordingHandler::Calls() {
  std::lock_guard g(mu_);
  return calls_;
}

// The predicate scans every recorded call on each wakeup, so a call recorded before the wait began
// also counts; e.g. with calls {"get_status", "start_pairing 1 0"}, prefix "start_pairing" returns
// true at once, and false comes only after 10 seconds without a match.
bool RecordingHandler::WaitForCall(const std::string& prefix) {
  std::unique_lock g(mu_);
  return cv_.wait_for(g, std::chrono::seconds(10), [&] {
    for (const auto& c : calls_) {
      if (c.starts_with(prefix)) return true;
    }
    return false;
  });
}

std::vector<ipc::Response> RecordingHandler::Written() {
  std::lock_guard g(mu_);
  return written_;
}

std::vector<std::pair<ipc::Response, std::string>> RecordingHandler::Failed() {
  std::lock_guard g(mu_);
  return failed_;
}

Error RecordingHandler::CancelPairing(const Ctx& ctx) {
  record("cancel_pairing");
  // With no script set, CallOr answers a default-constructed Error, which is the success the
  // defaults give.
  return on_cancel_pairing.CallOr(Error{}, ctx);
}

Error RecordingHandler::Relink(const Ctx& ctx, const ipc::EmitFunc& emit) {
  record("relink");
  return on_relink.CallOr(Error{}, ctx, emit);
}

Error RecordingHandler::SetDiagnosticsConsent(const Ctx& ctx, bool enabled,
                                              const std::string& source) {
  record(fmt::format("set_diagnostics_consent {} {}", enabled, source));
  return on_set_consent.CallOr(Error{}, ctx, enabled, source);
}

Error RecordingHandler::StartPairing(const Ctx& ctx, const ipc::StartPairingParams& params,
                                     const ipc::EmitFunc& emit) {
  // The bool is cast to int so the record reads "start_pairing 1 0" rather than spelling the flag
  // as a word.
  record(fmt::format("start_pairing {} {}", int(params.host_key_preflight_complete),
                     params.namespace_refresh_attempt));
  return on_start_pairing.CallOr(Error{}, ctx, params, emit);
}

// Status has no hook: it always answers what SetStatus last stored, a default-constructed payload
// until then.
ipc::StatusPayload RecordingHandler::Status(const Ctx&) {
  record("get_status");
  return CurrentStatus();
}

Error RecordingHandler::Unlink(const Ctx& ctx) {
  record("unlink");
  return on_unlink.CallOr(Error{}, ctx);
}

namespace {

// Builds the pending record that Wake answers by default and that WaitWake reworks into a
// confirmed one; only mac varies with the input.
ipc::WakeRecord DefaultWake(const std::string& mac) {
  ipc::WakeRecord w;
  w.id = 1;
  w.time = "2026-01-02T03:04:05Z";
  w.mac = mac;
  w.sent = {{"lan0", "10.9.0.0/24", "10.9.0.255:9"}};
  w.window_seconds = 120;
  w.outcome = "pending";
  return w;
}

}  // namespace

base::Result<ipc::WakeRecord> RecordingHandler::Wake(const Ctx& ctx, const std::string& mac) {
  record("wake " + mac);
  // DefaultWake is built on every call, even when a script is set, because CallOr takes its
  // fallback by value.
  return on_wake.CallOr(DefaultWake(mac), ctx, mac);
}

base::Result<ipc::WakeRecord> RecordingHandler::WaitWake(const Ctx& ctx, int64_t id) {
  record(fmt::format("wait_wake {}", id));
  // The fallback ignores id and uses a fixed mac, so a test that checks those must script
  // on_wait_wake.
  ipc::WakeRecord w = DefaultWake("AA:BB:CC:DD:EE:FF");
  w.outcome = "confirmed";
  w.seconds = 3;
  w.address = "10.9.0.7";
  return on_wait_wake.CallOr(w, ctx, id);
}

void RecordingHandler::IPCResponseWritten(const ipc::Response& r) {
  std::lock_guard g(mu_);
  written_.push_back(r);
}

void RecordingHandler::IPCResponseWriteFailed(const ipc::Response& r, const Error& err) {
  {
    std::lock_guard g(mu_);
    // Only the error's message text is kept beside the response.
    failed_.emplace_back(r, err.Message());
  }
  cv_.notify_all();
}

// Captures every log line with a one-letter level prefix. Each Info line also counts as the server
// announcing its socket, which Start waits on.
class FakeDaemon::Log : public base::Logger {
 public:
  explicit Log(FakeDaemon& d) : d_(d) {}
  void Error(std::string_view m) override { add("E ", m); }
  void Info(std::string_view m) override {
    add("I ", m);
    {
      // Takes the daemon's mutex, not this logger's, because listening_ and cv_ belong to
      // FakeDaemon.
      std::lock_guard g(d_.mu_);
      ++d_.listening_;
    }
    d_.cv_.notify_all();
  }
  void Warning(std::string_view m) override { add("W ", m); }
  std::vector<std::string> lines() {
    std::lock_guard g(mu_);
    return lines_;
  }

 private:
  void add(std::string_view prefix, std::string_view m) {
    std::lock_guard g(mu_);
    lines_.push_back(std::string(prefix) + std::string(m));
  }
  FakeDaemon& d_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// log_ holds a reference back to this daemon; the destructor's Stop joins the worker before
// members are destroyed, so the logger outlives every server call that uses it.
FakeDaemon::FakeDaemon(RecordingHandler& handler, std::string socket_path)
    : handler_(handler), path_(std::move(socket_path)), log_(std::make_unique<Log>(*this)) {}

FakeDaemon::~FakeDaemon() { Stop(); }

void FakeDaemon::Start() {
  // Each Start makes a fresh cancellable context and quiesce pair, published under mu_ so that
  // Stop and Quiesce can reach them.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ipc::QuiesceControl q{base::Signal(), base::Signal()};
  std::unique_lock g(mu_);
  cancel_ = cancel;
  quiesce_ = q;
  // The count is taken before the thread starts, so an Info logged before wait_for runs still
  // satisfies the predicate, while announcements from an earlier run do not.
  int before = listening_;
  thread_ = std::thread([this, ctx = ctx, q] { run(ctx, q); });
  cv_.wait_for(g, std::chrono::seconds(10), [&] { return listening_ > before; });
}

void FakeDaemon::run(base::Context ctx, ipc::QuiesceControl q) {
  for (;;) {
    // Blocks until the server is cancelled or quiesced.
    Error err = ipc::listenAndServeUnixSocketControlled(ctx, handler_, log_.get(), path_, q);
    int restart;
    {
      std::lock_guard g(mu_);
      results_.push_back(err);
      // exchange resets the delay to -1, so each Quiesce call asks for at most one restart.
      restart = std::exchange(restart_after_ms_, -1);
    }
    cv_.notify_all();
    // Leaves the loop when no restart was requested, or when ctx.Sleep returns true, before any
    // new listen call is made.
    if (restart < 0 || ctx.Sleep(std::chrono::milliseconds(restart))) return;
    std::lock_guard g(mu_);
    // A fresh pair replaces the fired one and is stored in quiesce_, so a later Quiesce fires the
    // signals this run watches.
    q = ipc::QuiesceControl{base::Signal(), base::Signal()};
    quiesce_ = q;
  }
}

Error FakeDaemon::Stop() {
  // Cancelling first lets the blocked listen call return, so join can finish.
  cancel_();
  if (thread_.joinable()) thread_.join();
  std::lock_guard g(mu_);
  return results_.empty() ? Error{} : results_.back();
}

// The signals are copied out under the lock and fired without holding mu_, so run can take the
// lock to record its result when the listen call returns.
void FakeDaemon::Quiesce(int restart_after_ms) {
  ipc::QuiesceControl q;
  {
    std::lock_guard g(mu_);
    // Set before firing, so run reads this delay when the quiesced listen call returns.
    restart_after_ms_ = restart_after_ms;
    q = quiesce_;
  }
  q.request->Fire();
  q.listener_closed->context().Wait();
}

std::vector<Error> FakeDaemon::Results() {
  std::lock_guard g(mu_);
  return results_;
}

// Counts every result since construction; e.g. after one quiesce with a restart, waiting for 2
// also needs the restarted server to return.
bool FakeDaemon::WaitForResults(size_t n) {
  std::unique_lock g(mu_);
  return cv_.wait_for(g, std::chrono::seconds(10), [&] { return results_.size() >= n; });
}

std::vector<std::string> FakeDaemon::Logged() { return log_->lines(); }

}  // namespace quillmere::testing
