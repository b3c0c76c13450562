/*
 * Keeps one Platform in a function-local static that starts with the struct's defaults; every
 * function here reads or replaces that single object.
 */
#include "cloud/platform.h"

#include <utility>

namespace quillmere::cloud {

namespace {

Platform& Current() {
  static Platform p;
  return p;
}

}  // namespace

const Platform& CurrentPlatform() { return Current(); }

void SetPlatform(Platform p) { Current() = std::move(p); }

ScopedPlatform::ScopedPlatform(Platform p) : saved_(Current()) { SetPlatform(std::move(p)); }

ScopedPlatform::~ScopedPlatform() { Current() = std::move(saved_); }

}  // namespace quillmere::cloud
