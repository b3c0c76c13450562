// Starting a fixture's cpp-httplib server (the fake cloud and its variants).
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace quillmere::testing {

// Binds `server` to a free loopback port and serves it on `thread`. Returns
// the port; throws std::runtime_error naming `what` when it cannot bind.
// Returns only once the accept loop runs: httplib's stop() does nothing
// before that and offers no way to wait for it, so a stop right after start
// would hang.
int ServeOnLoopback(httplib::Server& server, std::thread& thread, const std::string& what);

}  // namespace quillmere::testing
