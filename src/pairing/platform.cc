/*
 * Keeps one Platform in a function-local static, built first with the built-in random source.
 * CurrentPlatform reads it, and SetPlatform and ScopedPlatform replace it.
 */
#include "pairing/platform.h"

#include "base/rand.h"

namespace quillmere::pairing {

namespace {

int64_t BuiltInRandomBelow(int64_t n) { return base::ProcessRand().UpTo(n - 1); }

Platform& Current() {
  static Platform p = [] {
    Platform built_in;
    built_in.random_below = BuiltInRandomBelow;
    return built_in;
  }();
  return p;
}

}  // namespace

const Platform& CurrentPlatform() { return Current(); }

void SetPlatform(Platform p) {
  if (!p.random_below) p.random_below = BuiltInRandomBelow;
  Current() = std::move(p);
}

// The copy is taken before the replacement, so the destructor can put it back.
ScopedPlatform::ScopedPlatform(Platform p) : saved_(Current()) { SetPlatform(std::move(p)); }

ScopedPlatform::~ScopedPlatform() { Current() = std::move(saved_); }

}  // namespace quillmere::pairing
