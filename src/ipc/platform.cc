/*
 * Keeps one process-wide Platform in a function-local static; ScopedPlatform swaps a new one in
 * and restores the saved value on destruction.
 */
#include "ipc/platform.h"

#include <utility>

namespace quillmere::ipc {

namespace {
Platform& current() {
  static Platform p;
  return p;
}
}  // namespace

const Platform& CurrentPlatform() { return current(); }
void SetPlatform(Platform p) { current() = std::move(p); }

ScopedPlatform::ScopedPlatform(Platform p) : saved_(std::exchange(current(), std::move(p))) {}
ScopedPlatform::~ScopedPlatform() { current() = std::move(saved_); }

}  // namespace quillmere::ipc
