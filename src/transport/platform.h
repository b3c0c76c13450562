// Process-wide values of the broker connection that only the test-only
// executable and the tests replace: the trusted root and the port. Set once
// at start-up, before the first connection; read by every New.
#pragma once

#include <string>

namespace quillmere::transport {

struct Platform {
  // PEM text of the roots trusted for the broker (one or more certificates).
  std::string root_ca_pem;
  int port = 443;
};

// The built-in values: the embedded broker root and port 443.
Platform DefaultPlatform();

// A copy of the values in force.
Platform CurrentPlatform();

// Replaces the values in force. Meant for start-up, before any connection.
void SetPlatform(Platform platform);

// Installs `platform` for its lifetime and puts the previous values back
// afterwards (tests).
class ScopedPlatform {
 public:
  explicit ScopedPlatform(Platform platform);
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  Platform saved_;
};

}  // namespace quillmere::transport
