// The cloud agent API under every failure it can show. For each of its five
// endpoints (device code, token poll, bootstrap, uninstall, token refresh),
// plus the uninstall's second caller (the retry of a revocation a relink
// left owed) and the refresh of an already expired token, and for each
// fault, one row states:
//   - how far the request got, by the client's own error: it certainly never
//     left the host, it may have reached the cloud, or the cloud answered;
//   - what the endpoint's caller makes of it (polling retried or ended,
//     bootstrap not confirmed or unknown, revocation not sent or unknown,
//     refresh not sent or ambiguous);
//   - the error code the control channel reports (the handler's answer, and
//     the session's "error" event where there is one);
//   - the binding store afterwards, with the real store and systemd-creds on
//     a temporary directory, read back the way the next start reads it.
// A refusal that asks to be called again later (429 or 503 with
// Retry-After, in each of its forms) is the cloud's pacing: the refresh
// keeps its token and the owed revocation's retry waits what was asked;
// both wait their usual period when the time cannot be read or lies beyond
// it. Sessions are link sessions; relink is not
// covered here. The whole binary
// runs in a network namespace of its own with only loopback, so that the
// unresolvable name fails there without a packet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/pipehandler.h"
#include "agent/refresh.h"
#include "agent/runtime.h"
#include "agent/schedule.h"
#include "agent/transport_controller.h"
#include "base/crypto.h"
#include "base/linux_env.h"
#include "base/rand.h"
#include "base/time.h"
#include "config/store_linux.h"
#include "config/systemd_creds_linux.h"
#include "ipc/protocol.h"
#include "linkmgr/adapters.h"
#include "linkmgr/linkmgr.h"
#include "linkmgr/linux_store_adapter.h"
#include "linkmgr/test_env.h"
#include "pairing/bootstrap.h"
#include "pairing/pairing.h"
#include "support/cloud_faults.h"
#include "support/fake_cloud.h"
#include "support/ok.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace quillmere::faults {
namespace {

using namespace std::chrono_literals;
using linkmgr::testenv::RecordingTransport;
using testing::FakeAnswer;

constexpr char kDeviceCodePath[] = "/agent/pairing/device-code";
constexpr char kTokenPath[] = "/agent/pairing/token";
constexpr char kBootstrapPath[] = "/agent/bootstrap";
constexpr char kUninstallPath[] = "/agent/uninstall";
constexpr char kRefreshPath[] = "/agent/token/refresh";
// Where a redirect points: a path that would answer with success.
constexpr char kMovedPrefix[] = "/moved";

enum class Fault {
  kNone,
  kUnresolvable,
  kRefused,
  kUntrusted,
  kTimeout,
  kDropped,
  kCutOff,
  kStall,
  kRedirect,
  k401,
  k403,
  k409,
  k429,
  k429RetryAfter,
  k429RetryAfterAsctime,
  k429RetryAfterYear9999,
  k500,
  k503,
  k503RetryAfter,
  k503RetryAfterRfc850,
  k503RetryAfterUnreadable,
  kMalformed,
  kOversized,
};

struct FaultCase {
  Fault fault;
  const char* name;
};

// Names the row in failure messages.
void PrintTo(const FaultCase& f, std::ostream* os) { *os << f.name; }

const FaultCase kFaults[] = {
    {Fault::kNone, "None"},
    {Fault::kUnresolvable, "UnresolvableName"},
    {Fault::kRefused, "RefusedConnection"},
    {Fault::kUntrusted, "UntrustedCertificate"},
    {Fault::kTimeout, "TimeOutBeforeAnswer"},
    {Fault::kDropped, "DroppedAfterRequest"},
    {Fault::kCutOff, "AnswerCutOff"},
    {Fault::kStall, "StallAfterHeaders"},
    {Fault::kRedirect, "Redirect307"},
    {Fault::k401, "Http401"},
    {Fault::k403, "Http403"},
    {Fault::k409, "Http409"},
    {Fault::k429, "Http429"},
    {Fault::k429RetryAfter, "Http429RetryAfter"},
    {Fault::k429RetryAfterAsctime, "Http429RetryAfterAsctime"},
    {Fault::k429RetryAfterYear9999, "Http429RetryAfterYear9999"},
    {Fault::k500, "Http500"},
    {Fault::k503, "Http503"},
    {Fault::k503RetryAfter, "Http503RetryAfter"},
    {Fault::k503RetryAfterRfc850, "Http503RetryAfterRfc850"},
    {Fault::k503RetryAfterUnreadable, "Http503RetryAfterUnreadable"},
    {Fault::kMalformed, "MalformedJson"},
    {Fault::kOversized, "OversizedAnswer"},
};

// How far a request got, by the error the client returned.
enum class Reach { kNeverLeft, kMayHaveLeft, kAnswered };

std::ostream& operator<<(std::ostream& os, Reach r) {
  return os << (r == Reach::kNeverLeft     ? "never left"
                : r == Reach::kMayHaveLeft ? "may have left"
                                           : "answered");
}

Reach ReachOf(const base::Error& err) {
  if (!cloud::IsNetworkError(err)) return Reach::kAnswered;
  return cloud::RequestNeverLeftHost(err) ? Reach::kNeverLeft : Reach::kMayHaveLeft;
}

// The binding store afterwards.
enum class Effect {
  kUnchanged,       // every file as before
  kLinked,          // the new binding is current
  kRestored,        // an unlink intent was taken back: every file as before
  kCleared,         // the binding is gone
  kIntentArmed,     // the unlink intent stays; only a relink settles it
  kGuardArmed,      // the refresh guard stays over the old binding
  kRefreshed,       // the new token is current
  kMarkedInvalid,   // the binding is kept, durably marked invalid
  kPendingSettled,  // the owed revocation is gone, the binding kept
};

struct Expect {
  Reach reach;
  std::string verdict;  // the endpoint caller's reading of the failure
  std::string code;     // on the control channel; "" for success or no caller
  Effect effect;
  std::string state;  // the link state reported afterwards
};

constexpr Reach N = Reach::kNeverLeft;
constexpr Reach M = Reach::kMayHaveLeft;
constexpr Reach A = Reach::kAnswered;

// ---- The matrix ----

const std::map<Fault, Expect> kDeviceCodeRows = {
    {Fault::kNone, {A, "", "", Effect::kLinked, "linked"}},
    {Fault::kUnresolvable, {N, "", "network_error", Effect::kUnchanged, "unlinked"}},
    {Fault::kRefused, {N, "", "network_error", Effect::kUnchanged, "unlinked"}},
    {Fault::kUntrusted, {N, "", "network_error", Effect::kUnchanged, "unlinked"}},
    {Fault::kTimeout, {M, "", "network_error", Effect::kUnchanged, "unlinked"}},
    {Fault::kDropped, {M, "", "network_error", Effect::kUnchanged, "unlinked"}},
    {Fault::kCutOff, {M, "", "network_error", Effect::kUnchanged, "unlinked"}},
    {Fault::kStall, {M, "", "network_error", Effect::kUnchanged, "unlinked"}},
    {Fault::kRedirect, {A, "", "internal_error", Effect::kUnchanged, "unlinked"}},
    {Fault::k401, {A, "", "unauthorized", Effect::kUnchanged, "unlinked"}},
    {Fault::k403, {A, "", "forbidden", Effect::kUnchanged, "unlinked"}},
    {Fault::k409, {A, "", "conflict", Effect::kUnchanged, "unlinked"}},
    {Fault::k429, {A, "", "rate_limited", Effect::kUnchanged, "unlinked"}},
    {Fault::k429RetryAfter, {A, "", "rate_limited", Effect::kUnchanged, "unlinked"}},
    {Fault::k429RetryAfterAsctime, {A, "", "rate_limited", Effect::kUnchanged, "unlinked"}},
    {Fault::k429RetryAfterYear9999, {A, "", "rate_limited", Effect::kUnchanged, "unlinked"}},
    {Fault::k500, {A, "", "internal_error", Effect::kUnchanged, "unlinked"}},
    {Fault::k503, {A, "", "service_unavailable", Effect::kUnchanged, "unlinked"}},
    {Fault::k503RetryAfter, {A, "", "service_unavailable", Effect::kUnchanged, "unlinked"}},
    {Fault::k503RetryAfterRfc850, {A, "", "service_unavailable", Effect::kUnchanged, "unlinked"}},
    {Fault::k503RetryAfterUnreadable,
     {A, "", "service_unavailable", Effect::kUnchanged, "unlinked"}},
    {Fault::kMalformed, {A, "", "internal_error", Effect::kUnchanged, "unlinked"}},
    {Fault::kOversized, {A, "", "internal_error", Effect::kUnchanged, "unlinked"}},
};

// Polling goes on through failures that a later poll may overcome, until
// the device code's lifetime ends ("expired_token"); any status but 200
// ends it at once.
const std::map<Fault, Expect> kTokenRows = {
    {Fault::kNone, {A, "approved", "", Effect::kLinked, "linked"}},
    {Fault::kUnresolvable, {N, "retried", "expired_token", Effect::kUnchanged, "unlinked"}},
    {Fault::kRefused, {N, "retried", "expired_token", Effect::kUnchanged, "unlinked"}},
    {Fault::kUntrusted, {N, "retried", "expired_token", Effect::kUnchanged, "unlinked"}},
    {Fault::kTimeout, {M, "retried", "expired_token", Effect::kUnchanged, "unlinked"}},
    {Fault::kDropped, {M, "retried", "expired_token", Effect::kUnchanged, "unlinked"}},
    {Fault::kCutOff, {M, "retried", "expired_token", Effect::kUnchanged, "unlinked"}},
    {Fault::kStall, {M, "retried", "expired_token", Effect::kUnchanged, "unlinked"}},
    {Fault::kRedirect, {A, "ended", "internal_error", Effect::kUnchanged, "unlinked"}},
    {Fault::k401, {A, "ended", "unauthorized", Effect::kUnchanged, "unlinked"}},
    {Fault::k403, {A, "ended", "forbidden", Effect::kUnchanged, "unlinked"}},
    {Fault::k409, {A, "ended", "conflict", Effect::kUnchanged, "unlinked"}},
    {Fault::k429, {A, "ended", "rate_limited", Effect::kUnchanged, "unlinked"}},
    {Fault::k429RetryAfter, {A, "ended", "rate_limited", Effect::kUnchanged, "unlinked"}},
    {Fault::k429RetryAfterAsctime, {A, "ended", "rate_limited", Effect::kUnchanged, "unlinked"}},
    {Fault::k429RetryAfterYear9999, {A, "ended", "rate_limited", Effect::kUnchanged, "unlinked"}},
    {Fault::k500, {A, "ended", "internal_error", Effect::kUnchanged, "unlinked"}},
    {Fault::k503, {A, "ended", "service_unavailable", Effect::kUnchanged, "unlinked"}},
    {Fault::k503RetryAfter, {A, "ended", "service_unavailable", Effect::kUnchanged, "unlinked"}},
    {Fault::k503RetryAfterRfc850,
     {A, "ended", "service_unavailable", Effect::kUnchanged, "unlinked"}},
    {Fault::k503RetryAfterUnreadable,
     {A, "ended", "service_unavailable", Effect::kUnchanged, "unlinked"}},
    {Fault::kMalformed, {A, "retried", "expired_token", Effect::kUnchanged, "unlinked"}},
    {Fault::kOversized, {A, "retried", "expired_token", Effect::kUnchanged, "unlinked"}},
};

// A 4xx refusal, like a request that never left, created nothing; every
// other failure may have created a binding.
const std::map<Fault, Expect> kBootstrapRows = {
    {Fault::kNone, {A, "", "", Effect::kLinked, "linked"}},
    {Fault::kUnresolvable, {N, "not_confirmed", "network_error", Effect::kUnchanged, "unlinked"}},
    {Fault::kRefused, {N, "not_confirmed", "network_error", Effect::kUnchanged, "unlinked"}},
    {Fault::kUntrusted, {N, "not_confirmed", "network_error", Effect::kUnchanged, "unlinked"}},
    {Fault::kTimeout, {M, "unknown", "network_error", Effect::kUnchanged, "unlinked"}},
    {Fault::kDropped, {M, "unknown", "network_error", Effect::kUnchanged, "unlinked"}},
    {Fault::kCutOff, {M, "unknown", "network_error", Effect::kUnchanged, "unlinked"}},
    {Fault::kStall, {M, "unknown", "network_error", Effect::kUnchanged, "unlinked"}},
    {Fault::kRedirect, {A, "unknown", "internal_error", Effect::kUnchanged, "unlinked"}},
    {Fault::k401, {A, "not_confirmed", "unauthorized", Effect::kUnchanged, "unlinked"}},
    {Fault::k403, {A, "not_confirmed", "forbidden", Effect::kUnchanged, "unlinked"}},
    {Fault::k409, {A, "not_confirmed", "conflict", Effect::kUnchanged, "unlinked"}},
    {Fault::k429, {A, "not_confirmed", "rate_limited", Effect::kUnchanged, "unlinked"}},
    {Fault::k429RetryAfter, {A, "not_confirmed", "rate_limited", Effect::kUnchanged, "unlinked"}},
    {Fault::k429RetryAfterAsctime,
     {A, "not_confirmed", "rate_limited", Effect::kUnchanged, "unlinked"}},
    {Fault::k429RetryAfterYear9999,
     {A, "not_confirmed", "rate_limited", Effect::kUnchanged, "unlinked"}},
    {Fault::k500, {A, "unknown", "internal_error", Effect::kUnchanged, "unlinked"}},
    {Fault::k503, {A, "unknown", "service_unavailable", Effect::kUnchanged, "unlinked"}},
    {Fault::k503RetryAfter, {A, "unknown", "service_unavailable", Effect::kUnchanged, "unlinked"}},
    {Fault::k503RetryAfterRfc850,
     {A, "unknown", "service_unavailable", Effect::kUnchanged, "unlinked"}},
    {Fault::k503RetryAfterUnreadable,
     {A, "unknown", "service_unavailable", Effect::kUnchanged, "unlinked"}},
    {Fault::kMalformed, {A, "unknown", "internal_error", Effect::kUnchanged, "unlinked"}},
    {Fault::kOversized, {A, "unknown", "internal_error", Effect::kUnchanged, "unlinked"}},
};

// Only the status of an uninstall answer is read: a 2xx status line is the
// confirmation, whatever follows it.
const std::map<Fault, Expect> kUninstallRows = {
    {Fault::kNone, {A, "revoked", "", Effect::kCleared, "unlinked"}},
    {Fault::kUnresolvable, {N, "not_sent", "network_error", Effect::kRestored, "linked"}},
    {Fault::kRefused, {N, "not_sent", "network_error", Effect::kRestored, "linked"}},
    {Fault::kUntrusted, {N, "not_sent", "network_error", Effect::kRestored, "linked"}},
    {Fault::kTimeout, {M, "unknown", "network_error", Effect::kIntentArmed, "invalid"}},
    {Fault::kDropped, {M, "unknown", "network_error", Effect::kIntentArmed, "invalid"}},
    {Fault::kCutOff, {A, "revoked", "", Effect::kCleared, "unlinked"}},
    {Fault::kStall, {A, "revoked", "", Effect::kCleared, "unlinked"}},
    {Fault::kRedirect, {A, "unknown", "cloud_revoke_http_307", Effect::kIntentArmed, "invalid"}},
    {Fault::k401, {A, "unknown", "cloud_revoke_http_401", Effect::kIntentArmed, "invalid"}},
    {Fault::k403, {A, "unknown", "cloud_revoke_http_403", Effect::kIntentArmed, "invalid"}},
    {Fault::k409, {A, "unknown", "cloud_revoke_http_409", Effect::kIntentArmed, "invalid"}},
    {Fault::k429, {A, "unknown", "cloud_revoke_http_429", Effect::kIntentArmed, "invalid"}},
    {Fault::k429RetryAfter,
     {A, "unknown", "cloud_revoke_http_429", Effect::kIntentArmed, "invalid"}},
    {Fault::k429RetryAfterAsctime,
     {A, "unknown", "cloud_revoke_http_429", Effect::kIntentArmed, "invalid"}},
    {Fault::k429RetryAfterYear9999,
     {A, "unknown", "cloud_revoke_http_429", Effect::kIntentArmed, "invalid"}},
    {Fault::k500, {A, "unknown", "cloud_revoke_http_500", Effect::kIntentArmed, "invalid"}},
    {Fault::k503, {A, "unknown", "cloud_revoke_http_503", Effect::kIntentArmed, "invalid"}},
    {Fault::k503RetryAfter,
     {A, "unknown", "cloud_revoke_http_503", Effect::kIntentArmed, "invalid"}},
    {Fault::k503RetryAfterRfc850,
     {A, "unknown", "cloud_revoke_http_503", Effect::kIntentArmed, "invalid"}},
    {Fault::k503RetryAfterUnreadable,
     {A, "unknown", "cloud_revoke_http_503", Effect::kIntentArmed, "invalid"}},
    {Fault::kMalformed, {A, "revoked", "", Effect::kCleared, "unlinked"}},
    {Fault::kOversized, {A, "revoked", "", Effect::kCleared, "unlinked"}},
};

// The refresh has no control-channel caller: its outcome shows in the state
// and the store. Anything but a request that never left is ambiguous.
const std::map<Fault, Expect> kRefreshRows = {
    {Fault::kNone, {A, "success", "", Effect::kRefreshed, "linked"}},
    {Fault::kUnresolvable, {N, "not_sent", "", Effect::kUnchanged, "linked"}},
    {Fault::kRefused, {N, "not_sent", "", Effect::kUnchanged, "linked"}},
    {Fault::kUntrusted, {N, "not_sent", "", Effect::kUnchanged, "linked"}},
    {Fault::kTimeout, {M, "ambiguous", "", Effect::kGuardArmed, "invalid"}},
    {Fault::kDropped, {M, "ambiguous", "", Effect::kGuardArmed, "invalid"}},
    {Fault::kCutOff, {M, "ambiguous", "", Effect::kGuardArmed, "invalid"}},
    {Fault::kStall, {M, "ambiguous", "", Effect::kGuardArmed, "invalid"}},
    {Fault::kRedirect, {A, "ambiguous", "", Effect::kGuardArmed, "invalid"}},
    {Fault::k401, {A, "ambiguous", "", Effect::kGuardArmed, "invalid"}},
    {Fault::k403, {A, "ambiguous", "", Effect::kGuardArmed, "invalid"}},
    {Fault::k409, {A, "ambiguous", "", Effect::kGuardArmed, "invalid"}},
    {Fault::k429, {A, "ambiguous", "", Effect::kGuardArmed, "invalid"}},
    {Fault::k429RetryAfter, {A, "paced", "", Effect::kUnchanged, "linked"}},
    {Fault::k429RetryAfterAsctime, {A, "paced", "", Effect::kUnchanged, "linked"}},
    {Fault::k429RetryAfterYear9999, {A, "paced", "", Effect::kUnchanged, "linked"}},
    {Fault::k500, {A, "ambiguous", "", Effect::kGuardArmed, "invalid"}},
    {Fault::k503, {A, "ambiguous", "", Effect::kGuardArmed, "invalid"}},
    {Fault::k503RetryAfter, {A, "paced", "", Effect::kUnchanged, "linked"}},
    {Fault::k503RetryAfterRfc850, {A, "paced", "", Effect::kUnchanged, "linked"}},
    {Fault::k503RetryAfterUnreadable, {A, "paced", "", Effect::kUnchanged, "linked"}},
    {Fault::kMalformed, {A, "ambiguous", "", Effect::kGuardArmed, "invalid"}},
    {Fault::kOversized, {A, "ambiguous", "", Effect::kGuardArmed, "invalid"}},
};

// An expired token: a renewal that certainly never left cannot keep it.
const std::map<Fault, Expect> kExpiredRefreshRows = {
    {Fault::kNone, {A, "success", "", Effect::kRefreshed, "linked"}},
    {Fault::kUnresolvable, {N, "not_sent", "", Effect::kMarkedInvalid, "invalid"}},
    {Fault::kRefused, {N, "not_sent", "", Effect::kMarkedInvalid, "invalid"}},
    {Fault::kUntrusted, {N, "not_sent", "", Effect::kMarkedInvalid, "invalid"}},
    {Fault::kTimeout, {M, "ambiguous", "", Effect::kGuardArmed, "invalid"}},
    {Fault::k401, {A, "ambiguous", "", Effect::kGuardArmed, "invalid"}},
    {Fault::k429RetryAfter, {A, "paced", "", Effect::kUnchanged, "linked"}},
    {Fault::k503RetryAfter, {A, "paced", "", Effect::kUnchanged, "linked"}},
};

// The retry loop ignores the result; the code is what the manager returns.
const std::map<Fault, Expect> kPendingRetryRows = {
    {Fault::kNone, {A, "revoked", "", Effect::kPendingSettled, "linked"}},
    {Fault::kUnresolvable, {N, "not_sent", "network_error", Effect::kUnchanged, "linked"}},
    {Fault::kRefused, {N, "not_sent", "network_error", Effect::kUnchanged, "linked"}},
    {Fault::kUntrusted, {N, "not_sent", "network_error", Effect::kUnchanged, "linked"}},
    {Fault::kTimeout, {M, "unknown", "network_error", Effect::kUnchanged, "linked"}},
    {Fault::kDropped, {M, "unknown", "network_error", Effect::kUnchanged, "linked"}},
    {Fault::kCutOff, {A, "revoked", "", Effect::kPendingSettled, "linked"}},
    {Fault::kStall, {A, "revoked", "", Effect::kPendingSettled, "linked"}},
    {Fault::kRedirect, {A, "unknown", "cloud_revoke_http_307", Effect::kUnchanged, "linked"}},
    {Fault::k401, {A, "already_revoked", "", Effect::kPendingSettled, "linked"}},
    {Fault::k403, {A, "unknown", "cloud_revoke_http_403", Effect::kUnchanged, "linked"}},
    {Fault::k409, {A, "unknown", "cloud_revoke_http_409", Effect::kUnchanged, "linked"}},
    {Fault::k429, {A, "unknown", "cloud_revoke_http_429", Effect::kUnchanged, "linked"}},
    {Fault::k429RetryAfter, {A, "paced", "cloud_revoke_http_429", Effect::kUnchanged, "linked"}},
    {Fault::k429RetryAfterAsctime,
     {A, "paced", "cloud_revoke_http_429", Effect::kUnchanged, "linked"}},
    {Fault::k429RetryAfterYear9999,
     {A, "paced", "cloud_revoke_http_429", Effect::kUnchanged, "linked"}},
    {Fault::k500, {A, "unknown", "cloud_revoke_http_500", Effect::kUnchanged, "linked"}},
    {Fault::k503, {A, "unknown", "cloud_revoke_http_503", Effect::kUnchanged, "linked"}},
    {Fault::k503RetryAfter, {A, "paced", "cloud_revoke_http_503", Effect::kUnchanged, "linked"}},
    {Fault::k503RetryAfterRfc850,
     {A, "paced", "cloud_revoke_http_503", Effect::kUnchanged, "linked"}},
    // No time to honour: the retry keeps its period.
    {Fault::k503RetryAfterUnreadable,
     {A, "unknown", "cloud_revoke_http_503", Effect::kUnchanged, "linked"}},
    {Fault::kMalformed, {A, "revoked", "", Effect::kPendingSettled, "linked"}},
    {Fault::kOversized, {A, "revoked", "", Effect::kPendingSettled, "linked"}},
};

// ---- Good answers of each endpoint ----

FakeAnswer GoodDeviceCode() {
  // Two seconds of lifetime bound the polling of the token rows.
  return FakeAnswer::Json(201, R"({"device_code":"dev-123","user_code":"ABCD-EFGH",)"
                               R"("verification_uri":"https://portal.example.test/activate",)"
                               R"("expires_in":2,"interval":5})");
}
FakeAnswer GoodToken() {
  return FakeAnswer::Json(200, R"({"bootstrap_token":"boot-secret","token_type":"bootstrap"})");
}
FakeAnswer GoodBootstrap() {
  return FakeAnswer::Json(
      200, R"({"iot_endpoint":"broker-new.iot.example.test","thing_name":"thing-new",)"
           R"("iot_token":"iot-secret-new","command_signing_key":"sign-secret-new",)"
           R"("iot_token_expires_at":1900000000,"uninstall_token":"uninstall-secret-new",)"
           R"("endpoint_id":"endpoint-new"})");
}
FakeAnswer GoodUninstall() { return FakeAnswer::Json(200, R"({"revoked":true})"); }
FakeAnswer GoodRefresh() {
  return FakeAnswer::Json(200, R"({"iot_token":"iot-refreshed",)"
                               R"("command_signing_key":"key-refreshed","expires_at":4102444800})");
}

// How long the paced refusals ask the caller to wait.
constexpr std::chrono::seconds kRetryAfter{120};

// kRetryAfter from now in one of the three HTTP date forms, by its strftime
// format.
std::string HttpDate(const char* format) {
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + kRetryAfter);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// The Retry-After of each paced row: a time in every form HTTP allows, a
// date beyond the clock's range, and one that cannot be read.
std::string RetryAfterOfRow(Fault f) {
  switch (f) {
    case Fault::k503RetryAfter:
      return HttpDate("%a, %d %b %Y %H:%M:%S GMT");
    case Fault::k503RetryAfterRfc850:
      return HttpDate("%A, %d-%b-%y %H:%M:%S GMT");
    case Fault::k429RetryAfterAsctime:
      return HttpDate("%a %b %e %H:%M:%S %Y");
    case Fault::k429RetryAfterYear9999:
      return "Fri, 31 Dec 9999 23:59:59 GMT";
    case Fault::k503RetryAfterUnreadable:
      return "later";
    default:
      return std::to_string(kRetryAfter.count());
  }
}

// What a paced row asks its caller to wait: kRetryAfter when the time can
// be read and lies within the caller's period, else that period.
bool AsksRetryAfter(Fault f) {
  return f != Fault::k429RetryAfterYear9999 && f != Fault::k503RetryAfterUnreadable;
}

// A refusal that asks to be called again later.
FakeAnswer Paced(FakeAnswer refusal, Fault f) {
  refusal.headers.emplace_back("Retry-After", RetryAfterOfRow(f));
  return refusal;
}

FakeAnswer Refusal(int status) {
  switch (status) {
    case 401:
      return FakeAnswer::Json(401, R"({"error":"unauthorized"})");
    case 403:
      return FakeAnswer::Json(403, R"({"error":"forbidden"})");
    case 409:
      return FakeAnswer::Json(409, R"({"error":" conflict "})");
    case 429:
      return FakeAnswer::Json(429, R"({"error":"rate_limited","retry_after":30})");
    case 503:
      return FakeAnswer::Json(503, R"({"error":"service_unavailable"})");
    default: {
      // A proxy's error page: no code to report.
      FakeAnswer a = FakeAnswer::Json(status, "<html>internal failure</html>");
      a.content_type = "text/html";
      return a;
    }
  }
}

config::Config SampleBinding() {
  config::Config c;
  c.ApiBase = "https://api.example.test";
  c.IotEndpoint = "broker-old.iot.example.test";
  c.ThingName = "thing-old";
  c.IotToken = base::Secret("iot-token-secret-old");
  c.CommandSigningKey = base::Secret("signing-key-secret-old");
  c.IotTokenExpiresAt = 1900000000;
  c.EndpointID = "endpoint-old";
  c.UninstallToken = base::Secret("uninstall-token-secret-old");
  return c;
}

// The device code from one client, the polls from another, so that a fault
// reaches only the endpoint under test.
class SplitPairer : public linkmgr::Pairer {
 public:
  std::shared_ptr<linkmgr::HTTPPairer> codes, polls;
  base::Result<linkmgr::DeviceCode> RequestDeviceCode(const base::Context& ctx,
                                                      const linkmgr::DeviceMeta& meta) override {
    return codes->RequestDeviceCode(ctx, meta);
  }
  base::Result<base::Secret> PollForApproval(const base::Context& ctx,
                                             const std::string& deviceCode,
                                             std::chrono::seconds interval) override {
    return polls->PollForApproval(ctx, deviceCode, interval);
  }
};

// The transport task's view of the manager, as the daemon wires it.
class ManagerSource : public agent::BindingSource {
 public:
  explicit ManagerSource(linkmgr::Manager& m) : m_(m) {}
  config::Config Config() override { return m_.Config(); }
  base::Error ArmRefreshGuard(const config::Config& p) override { return m_.ArmRefreshGuard(p); }
  base::Error DisarmRefreshGuard(const config::Config& p) override {
    return m_.DisarmRefreshGuard(p);
  }
  base::Error PersistRuntimeConfig(const config::Config& p, const config::Config& u) override {
    return m_.PersistRuntimeConfig(p, u);
  }
  base::Error MarkInvalid(const config::Config& p) override { return m_.MarkInvalid(p); }

 private:
  linkmgr::Manager& m_;
};

using Files = std::map<std::string, std::string>;  // name -> SHA-256 of the bytes

class FaultMatrix : public ::testing::TestWithParam<FaultCase> {
 protected:
  // One CA and one cloud for every row a process runs; each row routes the
  // cloud afresh.
  static void SetUpTestSuite() {
    privateNet_ = testing::EnterPrivateLoopbackNetwork(&privateNetWhy_);
    auto probe = config::EncryptWithSystemdCreds(base::Context::Background(), "probe");
    credsWhy_ = probe.ok() ? "" : probe.error().Message();
    ca_ = new testing::TestCA();
    cloud_ = new testing::FakeCloud(*ca_);
  }
  static void TearDownTestSuite() {
    delete cloud_;
    delete ca_;
    cloud_ = nullptr;
    ca_ = nullptr;
  }

  void SetUp() override {
    if (!credsWhy_.empty()) GTEST_SKIP() << "systemd-creds unusable here: " << credsWhy_;
    // Outside a namespace of our own the lookup would reach a real server.
    if (fault() == Fault::kUnresolvable && !privateNet_) {
      GTEST_SKIP() << "no private network: " << privateNetWhy_;
    }
    cloud_->Route(kDeviceCodePath, GoodDeviceCode());
    cloud_->Route(kTokenPath, GoodToken());
    cloud_->Route(kBootstrapPath, GoodBootstrap());
    cloud_->Route(kUninstallPath, GoodUninstall());
    cloud_->Route(kRefreshPath, GoodRefresh());
    cloud_->ClearRequests();
  }
  void TearDown() override {
    for (const auto& r : cloud_->Requests()) {
      EXPECT_NE(r.path.rfind(kMovedPrefix, 0), 0u) << "a redirect was followed to " << r.path;
    }
    if (hanging_) hanging_->Stop();
    if (stalling_) stalling_->Stop();
    if (stranger_) stranger_->Stop();
  }

  Fault fault() const { return GetParam().fault; }

  // Makes the endpoint at `path` fail with this row's fault; returns the
  // API base that reaches it. `good` is the endpoint's successful answer.
  std::string Arm(const std::string& path, const FakeAnswer& good) {
    switch (fault()) {
      case Fault::kNone:
        break;
      case Fault::kUnresolvable:
        return "https://agent-api.invalid";
      case Fault::kRefused:
        return "https://127.0.0.1:" + std::to_string(closed_.port());
      case Fault::kUntrusted:
        // It would answer well if its certificate were trusted.
        strangerCA_ = std::make_unique<testing::TestCA>("Stranger Test CA");
        stranger_ = std::make_unique<testing::FakeCloud>(*strangerCA_);
        stranger_->Route(path, good);
        return stranger_->base_url();
      case Fault::kTimeout:
        // A cloud of its own: its hanging answers last until it stops.
        hanging_ = std::make_unique<testing::FakeCloud>(*ca_);
        hanging_->Route(path, FakeAnswer::Hang());
        return hanging_->base_url();
      case Fault::kDropped:
        cloud_->Route(path, FakeAnswer::Drop());
        break;
      case Fault::kCutOff:
        cloud_->Route(path, FakeAnswer::CutOff(good.status, good.body));
        break;
      case Fault::kStall:
        stalling_ = std::make_unique<testing::StallingCloud>(*ca_, good.status);
        return stalling_->base_url();
      case Fault::kRedirect:
        cloud_->Route(kMovedPrefix + path, good);
        cloud_->Route(path, FakeAnswer::Redirect(307, cloud_->base_url() + kMovedPrefix + path));
        break;
      case Fault::k401:
        cloud_->Route(path, Refusal(401));
        break;
      case Fault::k403:
        cloud_->Route(path, Refusal(403));
        break;
      case Fault::k409:
        cloud_->Route(path, Refusal(409));
        break;
      case Fault::k429:
        cloud_->Route(path, Refusal(429));
        break;
      case Fault::k429RetryAfter:
      case Fault::k429RetryAfterAsctime:
      case Fault::k429RetryAfterYear9999:
        cloud_->Route(path, Paced(Refusal(429), fault()));
        break;
      case Fault::k503RetryAfter:
      case Fault::k503RetryAfterRfc850:
      case Fault::k503RetryAfterUnreadable:
        cloud_->Route(path, Paced(Refusal(503), fault()));
        break;
      case Fault::k500:
        cloud_->Route(path, Refusal(500));
        break;
      case Fault::k503:
        cloud_->Route(path, Refusal(503));
        break;
      case Fault::kMalformed:
        cloud_->Route(path, testing::Truncated(good));
        break;
      case Fault::kOversized:
        cloud_->Route(path, testing::Padded(good, cloud::kMaxAnswerBytes + 4096));
        break;
    }
    return cloud_->base_url();
  }

  // The client of the endpoint under test: a short overall limit where the
  // row expects a silent cloud, so that waiting it out costs well under a
  // second.
  std::shared_ptr<const cloud::HttpClient> FaultClient() const {
    bool silent = fault() == Fault::kTimeout || (fault() == Fault::kStall && row().reach == M);
    return Client(silent ? 300ms : 10s);
  }
  static std::shared_ptr<const cloud::HttpClient> Client(std::chrono::milliseconds timeout) {
    return std::make_shared<cloud::HttpClient>(
        cloud::HttpClient::Options{.timeout = timeout, .extra_ca_file = ca_->ca_file()});
  }

  // ---- the store ----

  Files StoreFiles() const {
    Files out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      std::ifstream in(e.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      out[e.path().filename().string()] = base::Sha256Hex(bytes);
    }
    return out;
  }
  std::shared_ptr<linkmgr::LinuxStoreAdapter> StoreAdapter() const {
    return std::make_shared<linkmgr::LinuxStoreAdapter>(store_);
  }
  // What the daemon's start-up makes of the directory: recovery, then load.
  struct Restart {
    base::Error recovery;
    config::LoadResult load;
    std::string state;  // of a manager built over the loaded binding
  };
  Restart RestartView() const {
    Restart r;
    config::LinuxStore fresh(&env_, dir_.path().string());
    r.recovery = fresh.RecoverPendingTransaction();
    r.load = fresh.Load();
    linkmgr::ManagerOptions o;
    if (r.load.config && !r.load.noLocalState) o.Config = *r.load.config;
    o.Store = std::make_shared<linkmgr::LinuxStoreAdapter>(
        std::make_shared<config::LinuxStore>(&env_, dir_.path().string()));
    r.state = base::LinkStateName(linkmgr::NewManager(std::move(o))->State());
    return r;
  }
  std::optional<config::Config> Loaded() const {
    config::LoadResult r = store_->Load();
    EXPECT_OK(r.err);
    if (r.noLocalState) return std::nullopt;
    return r.config;
  }

  // Checks the store against the row's effect. `before` are the files when
  // the operation started and `prior` the binding then current.
  void ExpectEffect(Effect effect, const Files& before, const config::Config& prior) {
    Files now = StoreFiles();
    Restart r = RestartView();
    const std::optional<config::Config>& c = r.load.config;
    ASSERT_TRUE(c) << r.load.err.Message();
    switch (effect) {
      case Effect::kUnchanged:
      case Effect::kRestored:
        EXPECT_EQ(now, before);
        EXPECT_OK(r.recovery);
        EXPECT_OK(r.load.err);
        EXPECT_FALSE(c->BindingInvalid || c->RefreshGuardArmed || c->UnlinkIntentArmed);
        EXPECT_EQ(c->IotToken, prior.IotToken);
        EXPECT_EQ(c->PendingRevoke.has_value(), prior.PendingRevoke.has_value());
        break;
      case Effect::kLinked:
        EXPECT_EQ(now.count("transaction.json"), 0u);
        EXPECT_OK(r.recovery);
        EXPECT_EQ(c->EndpointID, "endpoint-new");
        EXPECT_EQ(c->IotToken, "iot-secret-new");
        EXPECT_EQ(c->UninstallToken, "uninstall-secret-new");
        EXPECT_FALSE(c->BindingInvalid);
        break;
      case Effect::kCleared:
        EXPECT_EQ(now.count("credentials.cred"), 0u);
        EXPECT_EQ(now.count("transaction.json"), 0u);
        EXPECT_OK(r.recovery);
        EXPECT_FALSE(c->HasCredentials());
        EXPECT_TRUE(c->UninstallToken.empty());
        break;
      case Effect::kIntentArmed:
        EXPECT_EQ(now.count("transaction.json"), 1u);
        EXPECT_EQ(now.at("credentials.cred"), before.at("credentials.cred"));
        EXPECT_TRUE(base::Is(r.recovery, config::ErrUnlinkOutcomePending)) << r.recovery.Message();
        EXPECT_TRUE(c->UnlinkIntentArmed);
        EXPECT_TRUE(c->BindingInvalid);
        // What the relink that settles it must revoke.
        EXPECT_EQ(c->EndpointID, prior.EndpointID);
        EXPECT_EQ(c->UninstallToken, prior.UninstallToken);
        break;
      case Effect::kGuardArmed:
        EXPECT_EQ(now.count("transaction.json"), 1u);
        EXPECT_EQ(now.at("state.json"), before.at("state.json"));
        EXPECT_EQ(now.at("credentials.cred"), before.at("credentials.cred"));
        EXPECT_TRUE(base::Is(r.recovery, config::ErrRefreshRecoveryPending))
            << r.recovery.Message();
        EXPECT_TRUE(c->RefreshGuardArmed);
        EXPECT_TRUE(c->BindingInvalid);
        EXPECT_EQ(c->IotToken, prior.IotToken);
        break;
      case Effect::kMarkedInvalid:
        EXPECT_EQ(now.count("transaction.json"), 0u);
        EXPECT_OK(r.recovery);
        EXPECT_TRUE(c->BindingInvalid);
        EXPECT_FALSE(c->RefreshGuardArmed);
        EXPECT_EQ(c->IotToken, prior.IotToken);
        EXPECT_EQ(c->UninstallToken, prior.UninstallToken);
        break;
      case Effect::kPendingSettled:
        EXPECT_EQ(now.count("transaction.json"), 0u);
        EXPECT_OK(r.recovery);
        EXPECT_FALSE(c->PendingRevoke);
        EXPECT_FALSE(c->BindingInvalid);
        EXPECT_EQ(c->IotToken, prior.IotToken);
        EXPECT_EQ(c->UninstallToken, prior.UninstallToken);
        break;
      case Effect::kRefreshed:
        EXPECT_EQ(now.count("transaction.json"), 0u);
        EXPECT_OK(r.recovery);
        EXPECT_EQ(c->IotToken, "iot-refreshed");
        EXPECT_EQ(c->CommandSigningKey, "key-refreshed");
        EXPECT_EQ(c->IotTokenExpiresAt, 4102444800);
        EXPECT_FALSE(c->BindingInvalid || c->RefreshGuardArmed);
        break;
    }
    // The next start reports what this run reports.
    EXPECT_EQ(r.state, row().state) << "after a restart";
  }

  // A linked binding, stored; its API base is `apiBase`.
  config::Config StoreLinked(const std::string& apiBase, int64_t expiresAt) {
    config::Config c = SampleBinding();
    c.ApiBase = apiBase;
    c.IotTokenExpiresAt = expiresAt;
    config::Config stored = c;
    base::Error err = store_->Save(&stored);
    EXPECT_OK(err);
    return c;
  }

  // ---- a link session through the control channel's handler ----

  struct SessionRun {
    std::string code;       // the handler's answer
    std::string eventCode;  // the session's last "error" event
    std::vector<std::string> kinds;
    std::vector<std::string> transport;
  };
  SessionRun RunLink(std::shared_ptr<linkmgr::Pairer> pairer,
                     std::shared_ptr<linkmgr::Bootstrapper> bootstrapper) {
    auto transport = std::make_shared<RecordingTransport>();
    auto revoker = std::make_shared<linkmgr::HTTPRevoker>();
    revoker->Client = Client(10s);
    revoker->APIBase = cloud_->base_url();
    linkmgr::ManagerOptions o;
    o.Config = Loaded();
    o.APIBase = cloud_->base_url();
    o.AgentVersion = "0.1.1";
    o.Meta = [] { return linkmgr::DeviceMeta{"linux", "0.1.1", "estacao", "pt-BR", {}}; };
    o.Pairer = std::move(pairer);
    o.Bootstrapper = std::move(bootstrapper);
    o.Revoker = revoker;
    o.Store = StoreAdapter();
    o.Transport = transport;
    auto m = linkmgr::NewManager(std::move(o));
    agent::pipeHandler handler(*m, nullptr);
    SessionRun run;
    std::vector<ipc::EventPayload> events;
    base::Error err =
        handler.StartPairing(base::Context::Background(), {true, 0},
                             [&](const ipc::EventPayload& e) { events.push_back(e); });
    run.code = err ? ipc::CodeOf(err) : "";
    for (const auto& e : events) {
      run.kinds.push_back(e.kind);
      if (e.kind == "error") run.eventCode = e.error_code;
    }
    EXPECT_EQ(base::LinkStateName(m->State()), row().state);
    run.transport = transport->calls();
    return run;
  }

  void ExpectSession(const SessionRun& run) {
    EXPECT_EQ(run.code, row().code);
    EXPECT_EQ(run.eventCode, row().code);
    if (row().code.empty()) {
      EXPECT_EQ(run.kinds.back(), "bootstrapped");
      EXPECT_EQ(run.transport, std::vector<std::string>{"connect"});
    } else {
      EXPECT_EQ(run.kinds.back(), "error");
      EXPECT_TRUE(run.transport.empty());
    }
    // Nothing the cloud may hold was left behind unknown to this host: a
    // failed session had no binding to revoke.
    EXPECT_TRUE(cloud_->RequestsTo(kUninstallPath).empty());
  }

  const Expect& row() const { return rows_->at(fault()); }

  void CheckRefresh(int64_t expiresAt);

  std::shared_ptr<linkmgr::HTTPPairer> Pairer(std::string base,
                                              std::shared_ptr<const cloud::HttpClient> client) {
    auto p = std::make_shared<linkmgr::HTTPPairer>();
    p->Client = std::move(client);
    p->APIBase = std::move(base);
    // A real wait, shortened: failures are retried a few times within the
    // device code's two seconds.
    p->Sleep = [this](std::chrono::nanoseconds d) {
      ++pollWaits_;
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(d, 200ms));
    };
    return p;
  }

  inline static testing::TestCA* ca_ = nullptr;
  inline static bool privateNet_ = false;
  inline static std::string privateNetWhy_;
  inline static std::string credsWhy_;

  inline static testing::FakeCloud* cloud_ = nullptr;

  const std::map<Fault, Expect>* rows_ = nullptr;
  std::unique_ptr<testing::FakeCloud> hanging_;
  std::unique_ptr<testing::StallingCloud> stalling_;
  std::unique_ptr<testing::TestCA> strangerCA_;
  std::unique_ptr<testing::FakeCloud> stranger_;
  testing::ClosedPort closed_;
  // The daemon's Env: the stores below run the real systemd-creds.
  base::LinuxEnv linuxEnv_;
  mutable config::SystemdCredsEnv env_{&linuxEnv_};
  testing::TempDir dir_;
  std::shared_ptr<config::LinuxStore> store_ =
      std::make_shared<config::LinuxStore>(&env_, dir_.path().string());
  std::atomic<int> pollWaits_{0};
};

TEST_P(FaultMatrix, DeviceCode) {
  rows_ = &kDeviceCodeRows;
  std::string base = Arm(kDeviceCodePath, GoodDeviceCode());
  auto client = FaultClient();

  auto bare = pairing::RequestDeviceCode(base::Context::Background(), *client, base, "linux",
                                         "0.1.1", "estacao", "pt-BR", {});
  EXPECT_EQ(bare.ok() ? Reach::kAnswered : ReachOf(bare.error()), row().reach)
      << (bare.ok() ? "" : bare.error().Message());
  cloud_->ClearRequests();

  Files before = StoreFiles();
  auto pairer = std::make_shared<SplitPairer>();
  pairer->codes = Pairer(base, client);
  pairer->polls = Pairer(cloud_->base_url(), Client(10s));
  auto bootstrapper = std::make_shared<linkmgr::HTTPBootstrapper>();
  bootstrapper->Client = Client(10s);
  bootstrapper->APIBase = cloud_->base_url();
  SessionRun run = RunLink(pairer, bootstrapper);
  ExpectSession(run);
  if (!row().code.empty()) {
    EXPECT_TRUE(cloud_->RequestsTo(kTokenPath).empty());
  }
  ExpectEffect(row().effect, before, {});
}

TEST_P(FaultMatrix, TokenPoll) {
  rows_ = &kTokenRows;
  std::string base = Arm(kTokenPath, GoodToken());
  auto client = FaultClient();

  auto bare = pairing::PollToken(base::Context::Background(), *client, base, "dev-123");
  EXPECT_EQ(bare.ok() ? Reach::kAnswered : ReachOf(bare.error()), row().reach)
      << (bare.ok() ? "" : bare.error().Message());
  cloud_->ClearRequests();

  Files before = StoreFiles();
  auto pairer = std::make_shared<SplitPairer>();
  pairer->codes = Pairer(cloud_->base_url(), Client(10s));
  pairer->polls = Pairer(base, client);
  auto bootstrapper = std::make_shared<linkmgr::HTTPBootstrapper>();
  bootstrapper->Client = Client(10s);
  bootstrapper->APIBase = cloud_->base_url();
  SessionRun run = RunLink(pairer, bootstrapper);
  ExpectSession(run);
  std::string verdict = run.code.empty() ? "approved" : pollWaits_ > 0 ? "retried" : "ended";
  EXPECT_EQ(verdict, row().verdict) << pollWaits_ << " waits between polls";
  if (!row().code.empty()) {
    EXPECT_TRUE(cloud_->RequestsTo(kBootstrapPath).empty());
  }
  ExpectEffect(row().effect, before, {});
}

TEST_P(FaultMatrix, Bootstrap) {
  rows_ = &kBootstrapRows;
  std::string base = Arm(kBootstrapPath, GoodBootstrap());
  auto client = FaultClient();

  auto bare = pairing::Bootstrap(base::Context::Background(), *client, base, "boot-secret");
  EXPECT_EQ(bare.ok() ? Reach::kAnswered : ReachOf(bare.error()), row().reach)
      << (bare.ok() ? "" : bare.error().Message());

  // The adapter's class decides, in a relink, whether its guard may be
  // taken back; in a link, whether the cloud may hold a binding.
  auto bootstrapper = std::make_shared<linkmgr::HTTPBootstrapper>();
  bootstrapper->Client = client;
  bootstrapper->APIBase = base;
  auto adapted = bootstrapper->Bootstrap(base::Context::Background(), base::Secret("boot-secret"));
  if (adapted.ok()) {
    EXPECT_EQ(row().verdict, "");
  } else {
    bool notConfirmed = base::Is(adapted.error(), linkmgr::ErrBootstrapNotConfirmed);
    bool unknown = base::Is(adapted.error(), linkmgr::ErrBootstrapOutcomeUnknown);
    EXPECT_NE(notConfirmed, unknown) << adapted.error().Message();
    EXPECT_EQ(notConfirmed ? "not_confirmed" : "unknown", row().verdict)
        << adapted.error().Message();
    EXPECT_EQ(linkmgr::errorCode(adapted.error()), row().code);
  }
  cloud_->ClearRequests();

  Files before = StoreFiles();
  auto pairer = std::make_shared<SplitPairer>();
  pairer->codes = Pairer(cloud_->base_url(), Client(10s));
  pairer->polls = pairer->codes;
  SessionRun run = RunLink(pairer, bootstrapper);
  ExpectSession(run);
  ExpectEffect(row().effect, before, {});
}

TEST_P(FaultMatrix, Uninstall) {
  rows_ = &kUninstallRows;
  std::string base = Arm(kUninstallPath, GoodUninstall());
  config::Config prior = StoreLinked("https://api.example.test", 1900000000);
  auto revoker = std::make_shared<linkmgr::HTTPRevoker>();
  revoker->Client = FaultClient();
  revoker->APIBase = base;

  base::Error bare = revoker->Revoke(
      base::Context::Background(),
      {prior.EndpointID, prior.ThingName, prior.UninstallToken.Clone(), "unlink", ""});
  EXPECT_EQ(bare ? ReachOf(bare) : Reach::kAnswered, row().reach) << bare.Message();
  std::string verdict = bare.ok()                                          ? "revoked"
                        : base::Is(bare, linkmgr::ErrRevokeNotSent)        ? "not_sent"
                        : base::Is(bare, linkmgr::ErrRevokeOutcomeUnknown) ? "unknown"
                                                                           : bare.Message();
  EXPECT_EQ(verdict, row().verdict);

  Files before = StoreFiles();
  auto transport = std::make_shared<RecordingTransport>();
  linkmgr::ManagerOptions o;
  o.Config = Loaded();
  o.APIBase = base;
  o.Revoker = revoker;
  o.Store = StoreAdapter();
  o.Transport = transport;
  auto m = linkmgr::NewManager(std::move(o));
  ASSERT_EQ(m->State(), base::LinkState::kLinked);
  agent::pipeHandler handler(*m, nullptr);
  base::Error err = handler.Unlink(base::Context::Background());
  EXPECT_EQ(err ? ipc::CodeOf(err) : "", row().code) << err.Message();

  linkmgr::LinkStatus status = m->Status();
  EXPECT_EQ(base::LinkStateName(status.State), row().state);
  EXPECT_EQ(status.RevocationPending, row().effect == Effect::kIntentArmed);
  std::vector<std::string> expectCalls{"disconnect"};
  if (row().effect == Effect::kRestored) expectCalls.push_back("connect");
  EXPECT_EQ(transport->calls(), expectCalls);
  if (row().effect == Effect::kIntentArmed) {
    // Frozen: nothing but a relink may change the binding now.
    EXPECT_EQ(ipc::CodeOf(handler.Unlink(base::Context::Background())), "persistence_failed");
    EXPECT_EQ(ipc::CodeOf(handler.StartPairing(base::Context::Background(), {true, 0}, nullptr)),
              "persistence_failed");
  }
  ExpectEffect(row().effect, before, prior);
}

// The refresh of a binding whose token expires at `expiresAt`: the client
// alone, then the transport task's refresh check at its start against the
// real manager (the MQTT session itself is only recorded).
void FaultMatrix::CheckRefresh(int64_t expiresAt) {
  std::string base = Arm(kRefreshPath, GoodRefresh());
  auto client = FaultClient();
  config::Config prior = StoreLinked(base, expiresAt);

  config::Config scratch = prior;
  agent::RefreshAttempt bare = agent::maybeRefreshCredentials(
      *client, scratch, prior.IotToken, prior.CommandSigningKey, std::chrono::system_clock::now());
  Reach reach = bare.result == agent::RefreshClass::kSuccess ? Reach::kAnswered : ReachOf(bare.err);
  EXPECT_EQ(reach, row().reach) << bare.err.Message();
  const char* verdict = bare.result == agent::RefreshClass::kSuccess     ? "success"
                        : bare.result == agent::RefreshClass::kNotSent   ? "not_sent"
                        : bare.result == agent::RefreshClass::kAmbiguous ? "ambiguous"
                        : bare.result == agent::RefreshClass::kPaced     ? "paced"
                                                                         : "not_due";
  EXPECT_EQ(verdict, row().verdict) << bare.err.Message();

  Files before = StoreFiles();
  testing::RecordingLogger log;
  agent::agent a(log);
  auto ctl = std::make_shared<agent::linuxTransportController>(a);
  linkmgr::ManagerOptions o;
  o.Config = Loaded();
  o.APIBase = base;
  o.Store = StoreAdapter();
  o.Transport = ctl;
  auto m = linkmgr::NewManager(std::move(o));
  ManagerSource source(*m);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> connectedWith;
  bool ended = false;
  ctl->setManager(&source);
  ctl->refreshHttp = client;
  ctl->retryDelay = 1h;
  ctl->newClient = [&](transport::Options opts,
                       const base::Context&) -> base::Result<std::shared_ptr<transport::Client>> {
    std::lock_guard g(mu);
    connectedWith.emplace_back(opts.Token.view());
    cv.notify_all();
    return base::Error::New("transport: sem broker no teste");
  };
  ctl->linkState = [&] {
    std::lock_guard g(mu);
    ended = true;
    cv.notify_all();
    return base::LinkState::kUnlinked;
  };
  // A paced refresh of an expired token neither connects nor ends: it waits
  // for the time the cloud named.
  const bool paced = row().verdict == "paced";
  const bool expired = expiresAt <= base::UnixSeconds(std::chrono::system_clock::now());
  // The next check comes after what the cloud asked (2m0s to 2m12s with
  // the spread), or after the period (12h to 13h12m) when it asked for no
  // time that can be read or for more than the period.
  const std::string pacedLine =
      std::string(
          "WARNING: Refresh de credenciais adiado pela nuvem; mantendo o token atual e tentando "
          "de novo em ") +
      (AsksRetryAfter(fault()) ? "2m" : "1");
  auto isPacedLine = [&](const std::string& l) {
    if (l.rfind(pacedLine, 0) != 0) return false;
    if (AsksRetryAfter(fault())) return true;
    return l.compare(pacedLine.size() - 1, 3, "12h") == 0 ||
           l.compare(pacedLine.size() - 1, 3, "13h") == 0;
  };
  auto pacedLogged = [&] {
    for (const auto& l : log.lines()) {
      if (isPacedLine(l)) return true;
    }
    return false;
  };
  ctl->Connect();
  {
    std::unique_lock g(mu);
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!ended && connectedWith.empty() && !(paced && expired && pacedLogged()) &&
           std::chrono::steady_clock::now() < until) {
      cv.wait_for(g, 50ms);
    }
    EXPECT_TRUE(ended || !connectedWith.empty() || pacedLogged());
  }
  ctl->Disconnect();

  std::string expectLine;
  std::vector<std::string> expectTokens;
  switch (row().effect) {
    case Effect::kRefreshed:
      expectLine = "Credenciais renovadas; reconectando com o novo token";
      expectTokens = {"iot-refreshed"};
      break;
    case Effect::kUnchanged:
      expectLine =
          paced ? pacedLine
                : "WARNING: Refresh de credenciais nao saiu do host; mantendo o token atual: ";
      if (!(paced && expired)) expectTokens = {std::string(prior.IotToken.view())};
      break;
    case Effect::kMarkedInvalid:
      expectLine =
          "ERROR: Token IoT expirado e refresh nao saiu do host; marcando vinculo como invalido";
      break;
    default:
      expectLine =
          "ERROR: Refresh de credenciais com resultado ambiguo; vinculo marcado invalido e MQTT "
          "nao sera usado: ";
      break;
  }
  bool logged = false;
  for (const auto& l : log.lines()) {
    logged |= paced ? isPacedLine(l) : l.rfind(expectLine, 0) == 0;
    EXPECT_EQ(l.rfind("ERROR: Falha", 0), std::string::npos) << l;
  }
  EXPECT_TRUE(logged) << expectLine;
  {
    std::lock_guard g(mu);
    EXPECT_EQ(connectedWith, expectTokens);
  }
  EXPECT_EQ(base::LinkStateName(m->State()), row().state);
  ExpectEffect(row().effect, before, prior);
}

TEST_P(FaultMatrix, TokenRefresh) {
  rows_ = &kRefreshRows;
  CheckRefresh(base::UnixSeconds(std::chrono::system_clock::now() + 24h));
}

// The same with a token that has already expired: one that cannot be
// renewed makes the binding invalid for good, durably. Only the faults
// whose handling differs from the row above, and one of each other class.
class ExpiredRefresh : public FaultMatrix {};

TEST_P(ExpiredRefresh, TokenRefresh) {
  rows_ = &kExpiredRefreshRows;
  CheckRefresh(base::UnixSeconds(std::chrono::system_clock::now() - 1h));
}

// The other caller of the uninstall endpoint: the retry of a revocation a
// relink left owed. It is settled by a 2xx answer, or by 401 (the cloud had
// revoked that binding already); anything else leaves it owed.
TEST_P(FaultMatrix, PendingRevocationRetry) {
  rows_ = &kPendingRetryRows;
  std::string base = Arm(kUninstallPath, GoodUninstall());
  config::Config prior = SampleBinding();
  ASSERT_OK(config::SetPendingRevoke(&prior, "endpoint-gone", "thing-gone",
                                     base::Secret("uninstall-token-secret-gone"), "relink", ""));
  config::Config stored = prior;
  ASSERT_OK(store_->Save(&stored));
  std::optional<config::Config> loaded = Loaded();
  ASSERT_TRUE(loaded && loaded->PendingRevoke);
  auto revoker = std::make_shared<linkmgr::HTTPRevoker>();
  revoker->Client = FaultClient();
  revoker->APIBase = base;

  base::Error bare = revoker->Revoke(base::Context::Background(), *loaded->PendingRevoke);
  EXPECT_EQ(bare ? ReachOf(bare) : Reach::kAnswered, row().reach) << bare.Message();
  std::string verdict = bare.ok()                                              ? "revoked"
                        : base::Is(bare, linkmgr::ErrCredentialAlreadyRevoked) ? "already_revoked"
                        : base::Is(bare, linkmgr::ErrRevokeNotSent)            ? "not_sent"
                        : cloud::RetryAfterOf(bare)                            ? "paced"
                        : base::Is(bare, linkmgr::ErrRevokeOutcomeUnknown)     ? "unknown"
                                                                               : bare.Message();
  EXPECT_EQ(verdict, row().verdict);
  auto sent = cloud_->RequestsTo(kUninstallPath);
  if (!sent.empty()) {
    EXPECT_NE(sent[0].body.find(R"("reason":"relink")"), std::string::npos) << sent[0].body;
  }

  Files before = StoreFiles();
  auto transport = std::make_shared<RecordingTransport>();
  linkmgr::ManagerOptions o;
  o.Config = loaded;
  o.APIBase = base;
  o.Revoker = revoker;
  o.Store = StoreAdapter();
  o.Transport = transport;
  auto m = linkmgr::NewManager(std::move(o));
  base::Error err = m->RetryPendingRevoke(base::Context::Background());
  EXPECT_EQ(linkmgr::errorCode(err), row().code) << err.Message();
  // The retry loop's next wait: what the cloud asked for, else the period;
  // each with its spread of up to a tenth.
  base::Rand rand(7);
  std::chrono::nanoseconds wait = agent::revokeRetryDelay(err, rand);
  if (row().verdict == "paced" && AsksRetryAfter(fault())) {
    EXPECT_GE(wait, kRetryAfter - 2s);  // a date is whole seconds
    EXPECT_LE(wait, kRetryAfter + kRetryAfter / 10);
  } else {
    const std::chrono::nanoseconds period = agent::kRevokeRetryPeriod;
    EXPECT_GE(wait, period);
    EXPECT_LE(wait, period + period / 10);
  }
  linkmgr::LinkStatus status = m->Status();
  EXPECT_EQ(base::LinkStateName(status.State), row().state);
  EXPECT_EQ(status.RevocationPending, row().effect == Effect::kUnchanged);
  EXPECT_TRUE(transport->calls().empty());
  ExpectEffect(row().effect, before, prior);
}

std::string RowName(const ::testing::TestParamInfo<FaultCase>& i) { return i.param.name; }

std::vector<FaultCase> RowsOf(const std::map<Fault, Expect>& table) {
  std::vector<FaultCase> out;
  for (const FaultCase& f : kFaults) {
    if (table.count(f.fault)) out.push_back(f);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(kFaults), RowName);
INSTANTIATE_TEST_SUITE_P(Faults, ExpiredRefresh, ::testing::ValuesIn(RowsOf(kExpiredRefreshRows)),
                         RowName);

}  // namespace
}  // namespace quillmere::faults
