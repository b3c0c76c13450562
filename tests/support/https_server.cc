/*
 * Binds a cpp-httplib server to a kernel-chosen loopback port and runs its accept loop on the
 * caller's thread object.
 */
#include "support/https_server.h"

#include <chrono>
#include <stdexcept>

namespace quillmere::testing {

int ServeOnLoopback(httplib::Server& server, std::thread& thread, const std::string& what) {
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error(what + ": cannot bind");
  thread = std::thread([&server] { server.listen_after_bind(); });
  // The loop starts within microseconds.
  for (int i = 0; i < 5000 && !server.is_running(); ++i) {
    // Gives up after 5000 one-millisecond sleeps and returns the port either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port;
}

}  // namespace quillmere::testing
