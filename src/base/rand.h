// Pseudo-random draws that spread retries and periodic work over time, so
// that agents started together, or cut off from a server together, do not
// all call it at the same instant. Not for anything secret (RandomBytes is).
#pragma once

#include <chrono>
#include <cstdint>

#include "base/mutex.h"

namespace quillmere::base {

class Rand {
 public:
  // The same seed gives the same sequence.
  explicit Rand(uint64_t seed);
  virtual ~Rand() = default;
  Rand(const Rand&) = delete;
  Rand& operator=(const Rand&) = delete;

  // A uniform draw from [0, n]; 0 when n is not positive. Safe from several
  // threads at once.
  virtual int64_t UpTo(int64_t n) LOCKS_EXCLUDED(mu_);

 private:
  uint64_t Next() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  Mutex mu_;
  uint64_t s_[4] GUARDED_BY(mu_);
};

// The process's source: seeded from getrandom on first use and shared by
// every task.
Rand& ProcessRand();

// Installs `r` as the process's source for its lifetime (tests). Install it
// before starting anything that draws.
class ScopedProcessRand {
 public:
  explicit ScopedProcessRand(Rand& r);
  ~ScopedProcessRand();
  ScopedProcessRand(const ScopedProcessRand&) = delete;
  ScopedProcessRand& operator=(const ScopedProcessRand&) = delete;

 private:
  Rand* saved_;
};

// `d` plus a uniform draw from [0, d/10]: a nominal period that is never
// shortened and grows by at most a tenth. A `d` that is not positive, or too
// short to have a tenth, comes back unchanged.
std::chrono::nanoseconds WithSpread(std::chrono::nanoseconds d, Rand& r);

// A uniform draw from [0, d] (0 for a `d` that is not positive).
std::chrono::nanoseconds UniformUpTo(std::chrono::nanoseconds d, Rand& r);

}  // namespace quillmere::base
