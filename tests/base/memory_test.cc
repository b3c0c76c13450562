#include "base/memory.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace quillmere::base {
namespace {

constexpr size_t kDeep = 512 * 1024;

// Resident pages of this thread's stack below `above`.
size_t ResidentStackPagesBelow(uintptr_t above) {
  pthread_attr_t attr;
  EXPECT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  void* low = nullptr;
  size_t size = 0;
  EXPECT_EQ(pthread_attr_getstack(&attr, &low, &size), 0);
  pthread_attr_destroy(&attr);
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = (reinterpret_cast<uintptr_t>(low) + page - 1) & ~(page - 1);
  const uintptr_t end = above & ~(page - 1);
  std::vector<unsigned char> vec((end - start) / page);
  EXPECT_EQ(mincore(reinterpret_cast<void*>(start), end - start, vec.data()), 0);
  size_t n = 0;
  for (unsigned char v : vec) n += v & 1;
  return n;
}

// Goes half a megabyte deep into the stack and comes back.
__attribute__((noinline)) void GoDeep() {
  volatile char buf[kDeep];
  std::memset(const_cast<char*>(buf), 0x5a, sizeof(buf));
  asm volatile("" : : "r"(buf) : "memory");
}

// A thread that once went deep keeps those pages until it gives them back;
// what its live frames hold stays as it was.
TEST(ReleaseFreedMemory, GivesBackTheStackBelowTheCallerAndKeepsItsFrames) {
  std::thread([] {
    volatile char mine[2048];
    std::memset(const_cast<char*>(mine), 0x33, sizeof(mine));
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    GoDeep();
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Well below this frame: the pages only the deep call used.
    const uintptr_t below = here - 64 * 1024;
    ASSERT_GE(ResidentStackPagesBelow(below), (kDeep - 64 * 1024) / page / 2);
    ReleaseFreedMemory();
    EXPECT_EQ(ResidentStackPagesBelow(below), 0u);
    for (size_t i = 0; i < sizeof(mine); ++i) ASSERT_EQ(mine[i], 0x33) << i;
    GoDeep();  // the stack still works below
  }).join();
}

}  // namespace
}  // namespace quillmere::base
