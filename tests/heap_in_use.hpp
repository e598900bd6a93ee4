#pragma once
// Bytes the allocator has handed out and not taken back, for tests and benchmarks that bound what
// a result costs. Under jemalloc its own count (blocks by their size class); under glibc's
// allocator the small and the mapped blocks of every arena, headers included.
#include <cstddef>
#include <cstdint>

#if defined(VEXAL_JEMALLOC)
#include <jemalloc/jemalloc.h>
#else
#include <malloc.h>
#endif

namespace vx::test {

// Under AddressSanitizer the heap is the sanitizer's, which keeps its own books: byte counts of
// the heap mean nothing there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerHeap = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizerHeap = true;
#else
inline constexpr bool kSanitizerHeap = false;
#endif
#else
inline constexpr bool kSanitizerHeap = false;
#endif

inline std::size_t heap_in_use() {
#if defined(VEXAL_JEMALLOC)
  // The figures are refreshed only when the epoch moves.
  std::uint64_t epoch = 1;
  std::size_t size = sizeof(epoch);
  mallctl("epoch", &epoch, &size, &epoch, size);
  std::size_t allocated = 0;
  size = sizeof(allocated);
  if (mallctl("stats.allocated", &allocated, &size, nullptr, 0) != 0) return 0;
  return allocated;
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

}  // namespace vx::test
