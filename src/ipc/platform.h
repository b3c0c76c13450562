// Platform values of the control channel, set once at start-up (the
// test-only executable replaces them) and only read afterwards.
#pragma once

#include <string>

namespace quillmere::ipc {

inline constexpr const char* DefaultSocketPath = "/run/quillmere/agent.sock";

struct Platform {
  // Where the daemon listens and the command-line tool connects.
  std::string socket_path = DefaultSocketPath;
};

const Platform& CurrentPlatform();
void SetPlatform(Platform p);

// Swaps the platform values for a scope (tests).
class ScopedPlatform {
 public:
  explicit ScopedPlatform(Platform p);
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  Platform saved_;
};

}  // namespace quillmere::ipc
