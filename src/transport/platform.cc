/*
 * Holds the process-wide broker root and port behind a mutex, starting from the embedded defaults.
 * CurrentPlatform returns copies, SetPlatform replaces them, and ScopedPlatform installs values
 * and restores the ones it found.
 */
#include "transport/platform.h"

#include <string_view>
#include <utility>

#include "base/mutex.h"

namespace quillmere::transport {

extern const std::string_view kEmbeddedRootPem;

namespace {

struct PlatformState {
  base::Mutex mu;
  Platform value GUARDED_BY(mu) = DefaultPlatform();
};

PlatformState& State() {
  // Built on the first call, which runs DefaultPlatform then.
  static PlatformState state;
  return state;
}

}  // namespace

Platform DefaultPlatform() {
  Platform p;
  p.root_ca_pem = std::string(kEmbeddedRootPem);
  p.port = 443;
  return p;
}

Platform CurrentPlatform() {
  PlatformState& s = State();
  base::MutexLock lock(s.mu);
  return s.value;
}

void SetPlatform(Platform platform) {
  PlatformState& s = State();
  base::MutexLock lock(s.mu);
  s.value = std::move(platform);
}

// The previous values are copied before being replaced, so the destructor can put them back.
ScopedPlatform::ScopedPlatform(Platform platform) : saved_(CurrentPlatform()) {
  SetPlatform(std::move(platform));
}

ScopedPlatform::~ScopedPlatform() { SetPlatform(std::move(saved_)); }

}  // namespace quillmere::transport
