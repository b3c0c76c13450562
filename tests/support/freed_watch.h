// Watches what a thread frees for a secret. Include it in exactly one source
// file of an executable of its own: it replaces the global allocation
// functions, and while a FreedSecretWatch lives, every block its thread
// frees is searched for the secret first.
#pragma once

#include <malloc.h>
#include <string.h>

#include <cstdlib>
#include <new>
#include <string_view>

namespace quillmere::testing {

namespace freedwatch {
inline thread_local std::string_view watched;
inline thread_local size_t window = 0;
inline thread_local bool seen = false;

// Out of line, and given the block as a pointer to writable memory: the
// block holds an object whose lifetime has just ended, bytes the optimizer
// counts as dead, and gcc 14 warns that a search inlined into the delete, or
// a call handed them as read-only (const void*), reads them "uninitialized".
// Reading them as memory still holds them is the point of the watch.
[[gnu::noinline]] inline void Inspect(void* p, size_t n) {
  if (watched.empty() || p == nullptr || seen) return;
  for (size_t at = 0; at + window <= watched.size() && !seen; ++at) {
    seen = memmem(p, n, watched.data() + at, window) != nullptr;
  }
}
}  // namespace freedwatch

// Watches the calling thread's frees for `secret` while it lives: for the
// whole of it, or, with a `window`, for any run of that many of its bytes
// (a piece of a secret is a leak too).
class FreedSecretWatch {
 public:
  explicit FreedSecretWatch(std::string_view secret, size_t window = 0) {
    freedwatch::watched = secret;
    freedwatch::window = window == 0 || window > secret.size() ? secret.size() : window;
    freedwatch::seen = false;
  }
  ~FreedSecretWatch() { freedwatch::watched = {}; }
  FreedSecretWatch(const FreedSecretWatch&) = delete;
  FreedSecretWatch& operator=(const FreedSecretWatch&) = delete;
  bool Seen() const { return freedwatch::seen; }
};

// Whether `run` frees, on this thread, a block that holds `secret` (or, with
// a `window`, any run of that many of its bytes).
template <typename Run>
bool FreesSecret(std::string_view secret, size_t window, Run&& run) {
  FreedSecretWatch watch(secret, window);
  run();
  return watch.Seen();
}

}  // namespace quillmere::testing

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p) quillmere::testing::freedwatch::Inspect(p, malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t n) noexcept {
  quillmere::testing::freedwatch::Inspect(p, n);
  std::free(p);
}
