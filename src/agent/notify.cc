#include "agent/notify.h"

#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/unique_fd.h"

namespace quillmere::agent {
namespace {

// The service manager's protocol is one datagram to the AF_UNIX socket that
// $NOTIFY_SOCKET names, by path or, after an '@', in the abstract namespace;
// the kernel vouches for the sender. Spoken here directly: it is all the
// daemon would otherwise need libsystemd for while it runs.
//
// A failed send is not worth a log line: the manager only loses a status
// text, and the daemon's own messages still reach the journal.
bool send(const std::string& message) {
  const char* where = std::getenv("NOTIFY_SOCKET");
  if (where == nullptr || (where[0] != '/' && where[0] != '@')) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t len = std::strlen(where);
  if (len < 2 || len >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, where, len);
  if (where[0] == '@') addr.sun_path[0] = '\0';
  // An abstract name is exactly its bytes; a path ends at its NUL.
  auto addrLen =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + (where[0] == '/' ? 1 : 0));
  base::UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  ssize_t n = sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&addr), addrLen);
  return n == static_cast<ssize_t>(message.size());
}

}  // namespace

void Notifier::Ready() { send("READY=1"); }

void Notifier::Stopping() { send("STOPPING=1"); }

void Notifier::Status(std::string_view text) {
  std::string clean(text);
  std::replace(clean.begin(), clean.end(), '\n', ' ');
  // The lock spans the send so that two threads reporting at once reach the
  // manager in the order recorded here.
  base::MutexLock lock(mu_);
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
