// The control channel's request handler over the link manager, and the
// translation of link errors into the channel's error codes.
#pragma once

#include <functional>
#include <string>

#include "agent/runtime.h"
#include "base/error.h"
#include "base/logger.h"
#include "ipc/handler.h"
#include "linkmgr/linkmgr.h"

namespace quillmere::agent {

// The control channel's error for a link manager error (none for none).
base::Error mapLinkError(const base::Error& err);

// A wake of the history as the control channel writes it.
ipc::WakeRecord wakeRecord(const wakeconfirm::Wake& w);

// The platform-neutral handler: every operation goes to the manager.
class pipeHandler : public ipc::Handler {
 public:
  pipeHandler(linkmgr::Manager& manager, std::function<void(bool, const std::string&)> publish)
      : manager(manager), publishDiagnosticsConsent(std::move(publish)) {}

  base::Error CancelPairing(const base::Context& ctx) override;
  base::Error Relink(const base::Context& ctx, const ipc::EmitFunc& emit) override;
  base::Error SetDiagnosticsConsent(const base::Context& ctx, bool enabled,
                                    const std::string& source) override;
  base::Error StartPairing(const base::Context& ctx, const ipc::StartPairingParams& params,
                           const ipc::EmitFunc& emit) override;
  ipc::StatusPayload Status(const base::Context& ctx) override;
  base::Error Unlink(const base::Context& ctx) override;
  base::Result<ipc::WakeRecord> Wake(const base::Context& ctx, const std::string& mac) override;
  base::Result<ipc::WakeRecord> WaitWake(const base::Context& ctx, int64_t id) override;

  // Where a settings file that cannot be read is reported; may be null.
  base::Logger* log = nullptr;
  // The transport's connection warning for the status; may be empty.
  std::function<std::string()> connectionWarning;
  // Who sends local wakes and keeps their history; null: none.
  agent* wakes = nullptr;

 protected:
  base::Error runSession(const base::Context& ctx, const ipc::EmitFunc& emit, bool relink);

  linkmgr::Manager& manager;
  std::function<void(bool, const std::string&)> publishDiagnosticsConsent;
};

}  // namespace quillmere::agent
