// An allocator that fails on request: the test executable's global
// operator new and delete, which take memory from malloc as the library's
// own do, except that the next allocation of at least a chosen size fails
// (std::bad_alloc, or nullptr from the nothrow forms).
//
// Replacement allocation functions may be defined once in a program and
// never inline: include this header in exactly one file of a test
// executable.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace nb::test {

namespace failing_allocator {
// 0: nothing armed.
inline std::atomic<size_t> failAtLeast{0};
inline std::atomic<size_t> failures{0};
}  // namespace failing_allocator

// The next allocation of `atLeast` bytes or more fails; those smaller go
// through.
inline void failNextAllocation(size_t atLeast) { failing_allocator::failAtLeast = atLeast; }
// Allocations failed so far.
inline size_t allocationsFailed() { return failing_allocator::failures; }

inline void* allocateOrNull(size_t n) {
  size_t armed = failing_allocator::failAtLeast.load();
  if (armed != 0 && n >= armed && failing_allocator::failAtLeast.compare_exchange_strong(armed, 0)) {
    ++failing_allocator::failures;
    return nullptr;
  }
  return std::malloc(n > 0 ? n : 1);
}

}  // namespace nb::test

// Memory from malloc goes back to free: the compiler, which sees both
// here, would take it for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (void* p = nb::test::allocateOrNull(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return nb::test::allocateOrNull(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return nb::test::allocateOrNull(n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
