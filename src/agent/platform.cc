/*
 * Holds the single process-wide Platform, default-built on first use; SetPlatform replaces it
 * wholesale.
 */
#include "agent/platform.h"

namespace quillmere::agent {

namespace {
Platform& current() {
  static Platform p;
  return p;
}
}  // namespace

const Platform& CurrentPlatform() { return current(); }
void SetPlatform(Platform p) { current() = std::move(p); }

}  // namespace quillmere::agent
