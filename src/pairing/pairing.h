// Client of the device-code pairing endpoints of the cloud agent API:
// request a device code, poll the token endpoint until the user decides.
// Stateless; every call may run from several tasks at once over one shared
// cloud::HttpClient. Nothing is logged here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/secret.h"
#include "cloud/agent_api.h"
#include "cloud/http_client.h"

namespace quillmere::pairing {

using PollStatus = std::string;

struct PollResult {
  PollStatus Status;  // "approved", or the token endpoint's error member as received
  base::Secret BootstrapToken;
  std::string TokenType;
  int64_t ExpiresIn = 0;  // seconds
  int64_t Interval = 0;   // seconds; set with "slow_down"
  // "approved", "access_denied", "expired_token", "invalid_grant" or
  // "temporarily_unavailable".
  bool IsTerminal() const;
};

// A cloud answer with a status other than the call's success status. As an
// error value it is base::Error wrapping a node that AsError finds again.
struct Error {
  std::string Code;  // the trimmed "error" member of the answer, maybe empty
  int StatusCode = 0;
  // "pairing: <code> (HTTP <status>)", or "pairing: HTTP <status>" without a code.
  std::string Message() const;
  base::Error ToError() const;
};

// The pairing Error that `err` is or wraps (outermost first), if any.
std::optional<Error> AsError(const base::Error& err);

// Asks for a device code; only status 201 with a complete answer succeeds.
base::Result<cloud::DeviceCodeResponse> RequestDeviceCode(
    const base::Context& ctx, const cloud::HttpClient& client, std::string_view apiBase,
    std::string_view agentPlatform, std::string_view agentVersion, std::string_view deviceLabel,
    std::string_view locale, const std::vector<cloud::NetworkInterface>& interfaces);

// The longest wait between polls that a cloud-given interval can ask for;
// bounding it before it becomes a nanosecond count keeps that count from
// overflowing. The caller's deadline ends polling long before.
inline constexpr std::chrono::seconds kMaxPollInterval{1'000'000};

// One poll of the token endpoint. Every outcome arrives with status 200;
// any other status is an Error.
base::Result<PollResult> PollToken(const base::Context& ctx, const cloud::HttpClient& client,
                                   std::string_view apiBase, std::string_view deviceCode);

// Polls until a terminal result, an HTTP refusal, or the end of `ctx` (its
// error is returned): at the given interval (5 s at least), as slowed down by
// the cloud, with jitter; transport, read and decode failures are retried
// after 5, 10, 20, 30, 30... s (from the interval). `sleep`, when given,
// replaces the timer. No deadline of its own.
base::Result<PollResult> PollForApproval(
    const base::Context& ctx, const cloud::HttpClient& client, std::string_view apiBase,
    std::string_view deviceCode, std::chrono::nanoseconds interval,
    const std::function<void(std::chrono::nanoseconds)>& sleep = nullptr);

}  // namespace quillmere::pairing
