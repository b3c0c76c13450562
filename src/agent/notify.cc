#include "agent/notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>

namespace quillmere::agent {
namespace {

// A failed send is not worth a log line: the manager only loses a status
// text, and the daemon's own messages still reach the journal.
bool send(const std::string& message) { return sd_notify(0, message.c_str()) > 0; }

}  // namespace

void Notifier::Ready() { send("READY=1"); }

void Notifier::Stopping() { send("STOPPING=1"); }

void Notifier::Status(std::string_view text) {
  std::string clean(text);
  std::replace(clean.begin(), clean.end(), '\n', ' ');
  // The lock spans the send so that two threads reporting at once reach the
  // manager in the order recorded here.
  std::lock_guard lock(mu_);
  if (statusSent_ && clean == lastStatus_) return;
  if (!send("STATUS=" + clean)) return;
  lastStatus_ = std::move(clean);
  statusSent_ = true;
}

Notifier& ProcessNotifier() {
  static Notifier notifier;
  return notifier;
}

}  // namespace quillmere::agent
