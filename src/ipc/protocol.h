// The control channel's wire format: one JSON object per line between the
// command-line tool and the daemon, the records on it, the error codes and
// the shape rules each side applies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/wire_code.h"

namespace quillmere::ipc {

// Longest JSON text of one message, line feed not counted.
inline constexpr size_t MaxMessageBytes = 65536;
inline constexpr std::string_view SchemaVersion = "1";

// Operations, the request's `op`. The server switches over them with every
// value named and no default, so a new operation does not compile until it
// is served.
enum class Op : std::uint8_t {
  kGetStatus,
  kStartPairing,
  kRelink,
  kCancelPairing,
  kUnlink,
  kSetDiagnosticsConsent,
  // A wake from the command line, and the wait for its confirmation.
  kWake,
  kWaitWake,
};

// "get_status", "start_pairing", "relink", "cancel_pairing", "unlink",
// "set_diagnostics_consent", "wake", "wait_wake".
std::string_view OpName(Op op);
// The operation a request names; nullopt for any other text (the server's
// "unknown_op").
std::optional<Op> ParseOp(std::string_view name);

// Response types (`ResponseType`).
inline constexpr std::string_view ResponseResult = "result";
inline constexpr std::string_view ResponseError = "error";
inline constexpr std::string_view ResponseEvent = "event";

// Event kinds.
inline constexpr std::string_view EventCode = "code";
inline constexpr std::string_view EventApproved = "approved";
inline constexpr std::string_view EventBootstrapped = "bootstrapped";
inline constexpr std::string_view EventError = "error";

// Error codes are base::WireCode (base/wire_code.h). Besides a request's
// own refusals, the server answers "session_active" to a start_pairing or
// relink that finds no room (MaxLongOperations) and "busy" to a "wait_wake"
// that finds none (MaxWakeWaits).
using base::WireCode;

// Where one magic packet went.
struct WakeDestination {
  std::string interface;  // omitted when unknown
  std::string subnet;     // omitted unless the packet went to that subnet's broadcast
  std::string to;         // "a.b.c.d:port"
  bool operator==(const WakeDestination&) const = default;
};

// One wake as the daemon remembers it.
struct WakeRecord {
  int64_t id = 0;
  std::string time;  // RFC 3339, when the packets went out
  std::string mac;
  std::vector<WakeDestination> sent;
  int64_t window_seconds = 0;
  std::string outcome;                  // "pending", "confirmed", "not_confirmed", ...
  std::optional<int64_t> seconds = {};  // confirmed only: from the packets to the answer
  std::string address = {};             // the address that answered; omitted when none
  bool operator==(const WakeRecord&) const = default;
};

struct StatusPayload {
  std::string state;
  std::string endpoint_id;
  std::string friendly_name;
  std::string agent_version;
  bool diagnostics_enabled = false;
  bool pairing_active = false;
  bool revocation_pending = false;
  std::string service_state;
  std::string agent_platform;
  std::vector<std::string> capabilities;
  std::vector<std::string> network_subnets;  // always on the wire, [] when empty
  std::string language;
  // What keeps a linked agent from hearing commands although the broker
  // accepts it ("subscription_refused", "session_contested"); omitted when
  // nothing does.
  std::string connection_warning;
  // Newest first; omitted when empty. Its "= {}", like the other members
  // added to records after their first form, lets older initializers leave
  // it out.
  std::vector<WakeRecord> wakes = {};
  bool operator==(const StatusPayload&) const = default;
};

struct EventPayload {
  std::string kind;
  std::string user_code;
  std::string verification_uri;
  std::string error_code;
  bool operator==(const EventPayload&) const = default;
};

struct ErrorPayload {
  std::string code;
  bool operator==(const ErrorPayload&) const = default;
};

struct StartPairingParams {
  bool host_key_preflight_complete = false;
  int namespace_refresh_attempt = 0;  // only 0 and 1 are accepted
};

struct SetConsentParams {
  bool enabled = false;
  std::string source;
};

struct WakeParams {
  std::string mac;  // required
};

struct WaitWakeParams {
  int64_t id = 0;  // required, at least 1
};

struct Request {
  std::string schema_version;
  std::string id;
  std::string op;
  // The raw JSON text of `params`; absent when the member was missing.
  std::optional<std::string> params;
};

struct Response {
  std::string schema_version;
  std::string id;
  std::string type;
  std::optional<StatusPayload> status;
  std::optional<EventPayload> event;
  std::optional<ErrorPayload> error;
  std::optional<WakeRecord> wake = {};  // in the result of "wake" and "wait_wake"
};

// Compact JSON, members in wire order, empty optional members left out.
std::string EncodeRequest(const Request& r);
std::string EncodeResponse(const Response& r);
// The status record alone, as it appears inside a "result".
std::string EncodeStatusPayload(const StatusPayload& s);
std::string EncodeStartPairingParams(const StartPairingParams& p);
std::string EncodeSetConsentParams(const SetConsentParams& p);
std::string EncodeWakeParams(const WakeParams& p);
std::string EncodeWaitWakeParams(const WaitWakeParams& p);
// A wake record alone, as `wake --json` prints it.
std::string EncodeWakeRecord(const WakeRecord& w);

// Strict decoding of one line (unknown members and trailing data refused).
base::Result<Request> DecodeRequest(std::string_view line);
base::Result<Response> DecodeResponse(std::string_view line);
// `params` of "start_pairing" (any attempt value) and of
// "set_diagnostics_consent" (`enabled` must be present).
base::Result<StartPairingParams> DecodeStartPairingParams(std::string_view params);
base::Result<SetConsentParams> DecodeSetConsentParams(std::string_view params);
base::Result<WakeParams> DecodeWakeParams(std::string_view params);
base::Result<WaitWakeParams> DecodeWaitWakeParams(std::string_view params);

// An error whose message and code are `code`'s word.
base::Error CodedError(WireCode code);
// The same for a code worded elsewhere: a daemon's answer as the client
// reads it, or a cloud refusal passed through.
base::Error CodedError(std::string code);
// The code that reaches the wire for `err`: the first code found in its
// chain (joined members included, depth first), else "internal_error".
std::string CodeOf(const base::Error& err);

// The text, trimmed, must be one JSON object and nothing after it; `decode`
// reads the object's members and its error is returned as it is.
base::Error decodeJSONObject(std::string_view text,
                             const std::function<base::Error(const base::Json&)>& decode);
// Absent, empty or white-space params, or an object without members.
base::Error requireEmptyParams(const std::optional<std::string>& params);
// The client's shape check of every response line; first failure wins.
base::Error validateResponse(const Response& r, std::string_view request_id);

}  // namespace quillmere::ipc
