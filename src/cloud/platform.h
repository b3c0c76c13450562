// Process-wide values of the cloud agent API client that differ between the
// installed agent and the test-only executable. Set once at start-up, before
// any task runs, and only read afterwards; tests swap them with
// ScopedPlatform.
#pragma once

#include <string>

namespace quillmere::cloud {

struct Platform {
  // Used when a binding carries no api_base of its own.
  std::string default_api_base = "https://agent-api.quillmere.com";
  // A PEM file whose certificates are trusted for the cloud agent API in
  // addition to the system roots; empty for none.
  std::string extra_ca_file;
};

// The values in force.
const Platform& CurrentPlatform();

// Replaces the values; call before any other task exists.
void SetPlatform(Platform p);

// Installs `p` for its lifetime and restores the previous values after.
class ScopedPlatform {
 public:
  explicit ScopedPlatform(Platform p);
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  Platform saved_;
};

}  // namespace quillmere::cloud
