#include "base/memory.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace quillmere::base {

namespace {

// The pages of this thread's stack below the current frame that no frame
// uses now. Anything below the stack pointer is dead (no signal handler can
// be running on this thread while this runs); one page is left under it for
// the calls made from here. Not on the main thread: its stack grows on
// demand, and the range the library reports for it is only a limit, not a
// mapping of its own.
void ReleaseUnusedStack() {
  if (gettid() == getpid()) return;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  int got = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  if (got != 0 || low == nullptr) return;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const uintptr_t bottom = (reinterpret_cast<uintptr_t>(low) + page - 1) & ~(page - 1);
  const uintptr_t end = (here & ~(page - 1)) - page;
  const uintptr_t top = reinterpret_cast<uintptr_t>(low) + size;
  if (here < bottom || here >= top || end <= bottom) return;
  (void)madvise(reinterpret_cast<void*>(bottom), end - bottom, MADV_DONTNEED);
}

}  // namespace

void ReleaseFreedMemory() {
  malloc_trim(0);
  ReleaseUnusedStack();
}

}  // namespace quillmere::base
