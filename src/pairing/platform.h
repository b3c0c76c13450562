// Process-wide values of the pairing client that tests replace. Set once at
// start-up, before any task runs, and only read afterwards; tests swap them
// with ScopedPlatform. The cloud agent API's base and trusted roots are
// cloud::Platform's.
#pragma once

#include <cstdint>
#include <functional>

namespace quillmere::pairing {

struct Platform {
  // A uniformly drawn integer in [0, n) for n > 0; the source of the poll
  // jitter. The built-in one draws from the process's base::ProcessRand().
  std::function<int64_t(int64_t n)> random_below;
};

// The values in force.
const Platform& CurrentPlatform();

// Replaces the values; call before any other task exists. A Platform whose
// random_below is empty keeps the built-in source.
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

}  // namespace quillmere::pairing
