// The daemon's own platform values: where the binding store lives and which
// host key the link preflight looks for. Only the test-only executable
// replaces them, once, at start-up.
#pragma once

#include <chrono>
#include <string>

namespace quillmere::agent {

struct Platform {
  std::string stateDir = "/var/lib/quillmere";
  std::string hostKeyPath = "/var/lib/systemd/credential.secret";
  std::string settingsPath() const { return stateDir + "/settings.json"; }
  // The testbed's wake confirmation window; zero: the settings'.
  std::chrono::milliseconds wakeWindow{0};
};

const Platform& CurrentPlatform();
void SetPlatform(Platform p);

}  // namespace quillmere::agent
