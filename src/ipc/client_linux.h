// The command-line tool's side of the control channel: one connection per
// call to the socket of CurrentPlatform(), one request, its events, its
// final answer. A daemon refusal comes back as a CodedError with the
// daemon's code; an unreachable daemon as CodedError "service_unavailable".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "ipc/framing.h"
#include "ipc/protocol.h"

namespace quillmere::ipc {

// Receives each event before the call returns, on the caller's thread. May
// be empty: events are then read and dropped.
using EventFunc = std::function<void(const EventPayload&)>;

base::Result<StatusPayload> GetStatus(const base::Context& ctx);
base::Result<StatusPayload> StartPairingWithParams(const base::Context& ctx,
                                                   bool host_key_preflight_complete,
                                                   int namespace_refresh_attempt,
                                                   const EventFunc& on_event);
base::Result<StatusPayload> Relink(const base::Context& ctx, const EventFunc& on_event);
base::Error CancelPairing(const base::Context& ctx);
base::Error Unlink(const base::Context& ctx);
base::Error SetDiagnosticsConsent(const base::Context& ctx, bool enabled, std::string_view source);
// The wake as the daemon sent it, and then its confirmation's outcome.
base::Result<WakeRecord> Wake(const base::Context& ctx, std::string_view mac);
base::Result<WakeRecord> WaitWake(const base::Context& ctx, int64_t id);

// Connects within a 3-second window, retrying every 20 ms while the socket
// is missing or refuses.
base::Result<base::UniqueFd> dialUnixSocket(const base::Context& ctx,
                                            const std::string& socket_path);

// Sends `req` (schema "1", id "1" when empty) and reads to its final answer.
// Ending `ctx` aborts the exchange and returns the context's error.
base::Result<Response> roundTripUnixSocket(const base::Context& ctx, const EventFunc& on_event,
                                           const std::string& socket_path, Request req);

// Reads response lines until a "result" or "error", passing events on.
base::Result<Response> readResponseStream(const base::Context& ctx, LineReader& reader,
                                          std::string_view request_id, const EventFunc& on_event);

}  // namespace quillmere::ipc
