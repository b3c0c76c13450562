// What the daemon supplies to the control-channel server.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "ipc/protocol.h"

namespace quillmere::ipc {

// Writes one "event" line for the running request. A failed write is not
// reported here: it cancels the request's context instead.
using EmitFunc = std::function<void(const EventPayload&)>;

// The daemon's operations, one for each ipc::Op (the server's switch calls
// them), every one pure, so that a new operation fails to compile in each
// handler until it is served. They may run concurrently (one task per
// connection and per streaming request) and must end when their context
// ends. Errors reach the wire through CodeOf.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual base::Error CancelPairing(const base::Context& ctx) = 0;
  virtual base::Error Relink(const base::Context& ctx, const EmitFunc& emit) = 0;
  virtual base::Error SetDiagnosticsConsent(const base::Context& ctx, bool enabled,
                                            const std::string& source) = 0;
  virtual base::Error StartPairing(const base::Context& ctx, const StartPairingParams& params,
                                   const EmitFunc& emit) = 0;
  virtual StatusPayload Status(const base::Context& ctx) = 0;
  virtual base::Error Unlink(const base::Context& ctx) = 0;
  // A wake from the command line, sent as a cloud wake is.
  virtual base::Result<WakeRecord> Wake(const base::Context& ctx, const std::string& mac) = 0;
  // Waits for the outcome of wake `id` ("unknown_wake" when there is none),
  // until `ctx` ends.
  virtual base::Result<WakeRecord> WaitWake(const base::Context& ctx, int64_t id) = 0;
};

// Optional extras a Handler may also derive from. Both are called with the
// connection's write lock held, with the response actually attempted (the
// size fallback when that replaced the original).
class ResponseWriteObserver {
 public:
  virtual ~ResponseWriteObserver() = default;
  virtual void IPCResponseWritten(const Response& r) = 0;
};

class ResponseWriteFailureObserver {
 public:
  virtual ~ResponseWriteFailureObserver() = default;
  virtual void IPCResponseWriteFailed(const Response& r, const base::Error& err) = 0;
};

}  // namespace quillmere::ipc
