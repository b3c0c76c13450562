// The daemon's side of the control channel: a Unix socket that only root
// peers may use, request lines dispatched to a Handler.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "ipc/handler.h"

namespace quillmere::ipc {

// Lets the daemon stop the server for a restart.
struct QuiesceControl {
  // Raised by the daemon: stop accepting. Absent: no quiesce support.
  std::optional<base::Signal> request;
  // Raised by the server once it accepts no new connection. May be absent.
  std::optional<base::Signal> listener_closed;
};

// Creates the socket at `socket_path` (0600, directory 0700, whatever was
// there removed) and serves until `ctx` ends (returns its error), a quiesce
// request arrives (returns no error) or accepting fails (returns that
// error). Running out of descriptors or memory is not a failure: it is
// logged once and accepting resumes as they come back. The socket file is gone when it returns, and
// every connection has ended: each sees its context cancelled, and an idle one is woken; after a
// second, writes to a client that does not read its answers fail. `logger` may be null.
// `onListening`, when given, runs once the socket accepts connections (the service manager's
// readiness).
base::Error listenAndServeUnixSocketControlled(const base::Context& ctx, Handler& handler,
                                               base::Logger* logger, const std::string& socket_path,
                                               const QuiesceControl& quiesce = {},
                                               const std::function<void()>& onListening = {});

// Serves one accepted connection if its peer is root, then closes it.
void serveConn(const base::Context& ctx, base::UniqueFd fd, Handler& handler, base::Logger* logger);

// The peer's user id (SO_PEERCRED, taken when it connected).
base::Result<uid_t> peerUID(int fd);

// start_pairing and relink requests run beside the connection's reading:
// one at a time per connection, and at most this many in the whole process.
// One that finds no room is answered "session_active" at once.
inline constexpr int MaxLongOperations = 4;
// "wait_wake" requests run beside the reading the same way, counted apart:
// waiting for wakes never keeps a link from starting. Beyond this many the
// answer is "busy".
inline constexpr int MaxWakeWaits = 16;

// Serves the request lines of one stream socket (not closed here) until the
// input ends, a line is too long, a write fails or `ctx` ends; then cancels
// the requests still running and waits for them.
base::Error Serve(const base::Context& ctx, int fd, Handler& handler);

void removeStaleSocket(const std::string& path);

}  // namespace quillmere::ipc
