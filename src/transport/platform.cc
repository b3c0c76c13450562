#include "transport/platform.h"

#include <mutex>
#include <string_view>
#include <utility>

namespace quillmere::transport {

extern const std::string_view kEmbeddedRootPem;

namespace {

std::mutex& PlatformMutex() {
  static std::mutex mu;
  return mu;
}

Platform& PlatformValue() {
  static Platform value = DefaultPlatform();
  return value;
}

}  // namespace

Platform DefaultPlatform() {
  Platform p;
  p.root_ca_pem = std::string(kEmbeddedRootPem);
  p.port = 443;
  return p;
}

Platform CurrentPlatform() {
  std::lock_guard lock(PlatformMutex());
  return PlatformValue();
}

void SetPlatform(Platform platform) {
  std::lock_guard lock(PlatformMutex());
  PlatformValue() = std::move(platform);
}

ScopedPlatform::ScopedPlatform(Platform platform) : saved_(CurrentPlatform()) {
  SetPlatform(std::move(platform));
}

ScopedPlatform::~ScopedPlatform() { SetPlatform(std::move(saved_)); }

}  // namespace quillmere::transport
