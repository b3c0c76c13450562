/*
 * Keeps one process-wide Platform, which defaults to the real effective uid; ScopedPlatform swaps
 * in its own and restores the saved one when destroyed.
 */
#include "cli/platform.h"

#include <unistd.h>

#include <utility>

namespace quillmere::cli {

namespace {
Platform& current() {
  static Platform p{[] { return ::geteuid(); }};
  return p;
}
}  // namespace

const Platform& CurrentPlatform() { return current(); }
void SetPlatform(Platform p) { current() = std::move(p); }

ScopedPlatform::ScopedPlatform(Platform p) : saved_(std::exchange(current(), std::move(p))) {}
ScopedPlatform::~ScopedPlatform() { current() = std::move(saved_); }

}  // namespace quillmere::cli
