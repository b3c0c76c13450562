// Readiness and status reports to the service manager (the sd_notify
// protocol). Started outside a Type=notify unit (no NOTIFY_SOCKET), every
// call does nothing, so the daemon behaves the same under a shell, a test or
// another supervisor.
// None of these calls touches the daemon's own output or exit status.
#pragma once

#include <string>
#include <string_view>

#include "base/mutex.h"

namespace quillmere::agent {

// Holds the last status text sent, so that a condition re-reported by a
// retry loop does not flood the manager. Safe to call from any thread.
class Notifier {
 public:
  // "READY=1": the control socket is listening.
  void Ready();
  // "STATUS=<text>", only when `text` differs from the last status that
  // reached the manager. Line breaks in `text` become spaces: one status
  // must not smuggle further assignments into the message.
  void Status(std::string_view text) LOCKS_EXCLUDED(mu_);
  // "STOPPING=1": the daemon has begun to stop.
  void Stopping();

 private:
  base::Mutex mu_;
  std::string lastStatus_ GUARDED_BY(mu_);
  bool statusSent_ GUARDED_BY(mu_) = false;
};

// The process-wide notifier behind the calls below.
Notifier& ProcessNotifier();

inline void NotifyReady() { ProcessNotifier().Ready(); }
inline void NotifyStatus(std::string_view text) { ProcessNotifier().Status(text); }
inline void NotifyStopping() { ProcessNotifier().Stopping(); }

// Status texts for the daemon's running conditions.
inline constexpr std::string_view kStatusDormant =
    "Dormant: waiting for a link (quillmere-agent link)";
inline constexpr std::string_view kStatusPairing = "Linking: waiting for approval in the portal";
inline constexpr std::string_view kStatusConnecting = "Linked, connecting to the cloud";
inline constexpr std::string_view kStatusConnected = "Linked and connected";
inline constexpr std::string_view kStatusSubscriptionRefused =
    "Linked, but the broker refused the command subscription; retrying";
inline constexpr std::string_view kStatusSessionContested =
    "Linked, but another computer may be using this binding (cloned disk or restored backup); "
    "relink one of them";
inline constexpr std::string_view kStatusInvalid =
    "Invalid binding: MQTT blocked; see quillmere-agent status";
inline constexpr std::string_view kStatusStopping = "Stopping";
inline constexpr std::string_view kStatusRestarting = "Restarting once to see the new host key";

}  // namespace quillmere::agent
