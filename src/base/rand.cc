#include "base/rand.h"

#include <algorithm>
#include <atomic>
#include <span>

#include "base/crypto.h"

namespace quillmere::base {

namespace {

// SplitMix64: turns one 64-bit seed into well-mixed state words.
uint64_t SplitMix(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

uint64_t SystemSeed() {
  uint64_t seed = 0;
  if (RandomBytes(std::span(reinterpret_cast<uint8_t*>(&seed), sizeof seed))) {
    // Without the kernel's source a spread is still better than none: agents
    // differ at least in when they started.
    seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  }
  return seed;
}

Rand& SystemRand() {
  static Rand r(SystemSeed());
  return r;
}

std::atomic<Rand*>& Current() {
  static std::atomic<Rand*> current{&SystemRand()};
  return current;
}

}  // namespace

Rand::Rand(uint64_t seed) {
  for (uint64_t& w : s_) w = SplitMix(seed);
}

// xoshiro256**: small state, fast, and good enough for spreading timers.
uint64_t Rand::Next() {
  uint64_t result = Rotl(s_[1] * 5, 7) * 9;
  uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = Rotl(s_[3], 45);
  return result;
}

int64_t Rand::UpTo(int64_t n) {
  if (n <= 0) return 0;
  uint64_t range = static_cast<uint64_t>(n) + 1;  // at most 2^63
  // Draws below `reject` would favour the low residues.
  uint64_t reject = (0 - range) % range;
  MutexLock lock(mu_);
  for (;;) {
    uint64_t x = Next();
    if (x >= reject) return static_cast<int64_t>(x % range);
  }
}

Rand& ProcessRand() { return *Current().load(std::memory_order_acquire); }

ScopedProcessRand::ScopedProcessRand(Rand& r)
    : saved_(Current().exchange(&r, std::memory_order_acq_rel)) {}

ScopedProcessRand::~ScopedProcessRand() { Current().store(saved_, std::memory_order_release); }

std::chrono::nanoseconds WithSpread(std::chrono::nanoseconds d, Rand& r) {
  std::chrono::nanoseconds tenth = d / 10;
  if (d <= std::chrono::nanoseconds::zero() || tenth == std::chrono::nanoseconds::zero()) return d;
  tenth = std::min(tenth, std::chrono::nanoseconds::max() - d);
  return d + std::chrono::nanoseconds(r.UpTo(tenth.count()));
}

std::chrono::nanoseconds UniformUpTo(std::chrono::nanoseconds d, Rand& r) {
  return std::chrono::nanoseconds(r.UpTo(d.count()));
}

}  // namespace quillmere::base
