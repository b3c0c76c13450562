// A control-channel server in the test process: the real socket server
// with a handler whose answers the test scripts and whose calls it records.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "ipc/handler.h"
#include "ipc/server_linux.h"

namespace quillmere::testing {

// A scripted answer that the test may replace while the server's
// connection threads call it. The test and those threads only meet through
// the client process in between, which a race detector cannot see, so the
// hook carries its own lock.
template <typename Sig>
class Hook;
template <typename R, typename... Args>
class Hook<R(Args...)> {
 public:
  using Func = std::function<R(Args...)>;
  Hook() = default;
  Hook(const Hook& other) : fn_(other.Get()) {}
  Hook& operator=(const Hook& other) { return *this = other.Get(); }
  Hook& operator=(Func fn) {
    std::lock_guard g(mu_);
    fn_ = std::move(fn);
    return *this;
  }
  Func Get() const {
    std::lock_guard g(mu_);
    return fn_;
  }
  // Calls the script, or answers `fallback` when there is none.
  R CallOr(R fallback, Args... args) const {
    Func fn = Get();
    return fn ? fn(std::forward<Args>(args)...) : fallback;
  }
  R operator()(Args... args) const { return Get()(std::forward<Args>(args)...); }

 private:
  mutable std::mutex mu_;
  Func fn_;
};

class RecordingHandler : public ipc::Handler,
                         public ipc::ResponseWriteObserver,
                         public ipc::ResponseWriteFailureObserver {
 public:
  using Ctx = base::Context;
  // Scripted behaviour; the defaults succeed at once.
  Hook<base::Error(const Ctx&)> on_cancel_pairing;
  Hook<base::Error(const Ctx&, const ipc::EmitFunc&)> on_relink;
  Hook<base::Error(const Ctx&, bool, const std::string&)> on_set_consent;
  Hook<base::Error(const Ctx&, const ipc::StartPairingParams&, const ipc::EmitFunc&)>
      on_start_pairing;
  Hook<base::Error(const Ctx&)> on_unlink;
  // Default: wake id 1 sent to 10.9.0.255:9 on lan0, pending; its wait
  // answers it confirmed at 10.9.0.7 after 3 s.
  Hook<base::Result<ipc::WakeRecord>(const Ctx&, const std::string&)> on_wake;
  Hook<base::Result<ipc::WakeRecord>(const Ctx&, int64_t)> on_wait_wake;

  void SetStatus(ipc::StatusPayload s);
  ipc::StatusPayload CurrentStatus();

  // One entry per handler call, e.g. "get_status", "start_pairing 1 0",
  // "set_diagnostics_consent true app_settings", "unlink", in call order.
  std::vector<std::string> Calls();
  // Blocks (up to 10 s) until a call starting with `prefix` was recorded.
  bool WaitForCall(const std::string& prefix);
  std::vector<ipc::Response> Written();
  std::vector<std::pair<ipc::Response, std::string>> Failed();

  base::Error CancelPairing(const Ctx& ctx) override;
  base::Error Relink(const Ctx& ctx, const ipc::EmitFunc& emit) override;
  base::Error SetDiagnosticsConsent(const Ctx& ctx, bool enabled,
                                    const std::string& source) override;
  base::Error StartPairing(const Ctx& ctx, const ipc::StartPairingParams& params,
                           const ipc::EmitFunc& emit) override;
  ipc::StatusPayload Status(const Ctx& ctx) override;
  base::Error Unlink(const Ctx& ctx) override;
  base::Result<ipc::WakeRecord> Wake(const Ctx& ctx, const std::string& mac) override;
  base::Result<ipc::WakeRecord> WaitWake(const Ctx& ctx, int64_t id) override;
  void IPCResponseWritten(const ipc::Response& r) override;
  void IPCResponseWriteFailed(const ipc::Response& r, const base::Error& err) override;

 private:
  void record(std::string call);
  std::mutex mu_;
  std::condition_variable cv_;
  ipc::StatusPayload status_;
  std::vector<std::string> calls_;
  std::vector<ipc::Response> written_;
  std::vector<std::pair<ipc::Response, std::string>> failed_;
};

// Runs listenAndServeUnixSocketControlled on its own thread. After a
// quiesce it can come back like a restarted daemon.
class FakeDaemon {
 public:
  FakeDaemon(RecordingHandler& handler, std::string socket_path);
  ~FakeDaemon();

  // Starts serving; returns once the socket accepts connections.
  void Start();
  // Cancels the server and returns what the last listen call returned.
  base::Error Stop();
  // What the handler calls to have the server quiesce: raises the request,
  // waits for the listener to close. With `restart_after` >= 0 the server
  // is started again that many milliseconds after it returned.
  void Quiesce(int restart_after_ms = -1);
  // Results of listen calls that have returned, in order.
  std::vector<base::Error> Results();
  // Blocks until `n` listen calls have returned (up to 10 s).
  bool WaitForResults(size_t n);
  // Lines the server logged, "I " or "W " prefixed.
  std::vector<std::string> Logged();

 private:
  class Log;
  void run(base::Context ctx, ipc::QuiesceControl q);
  RecordingHandler& handler_;
  std::string path_;
  std::unique_ptr<Log> log_;
  std::mutex mu_;
  std::condition_variable cv_;
  int listening_ = 0;  // times the server announced its socket
  base::CancelFunc cancel_;
  ipc::QuiesceControl quiesce_;
  int restart_after_ms_ = -1;
  std::vector<base::Error> results_;
  std::thread thread_;
};

}  // namespace quillmere::testing
