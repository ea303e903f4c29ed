// Counts the bytes a piece of code asks of the allocator, for tests that a cost does not
// grow with the input. It replaces the global allocation functions, so include it in one
// source file of a test binary only.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace pellux::test {
namespace alloc_detail {
// This thread's requests while counting is on.
inline thread_local bool counting = false;
inline thread_local size_t allocated = 0;
}  // namespace alloc_detail

// The bytes fn asks of the allocator on this thread.
template <class F>
size_t AllocatedBy(F&& fn) {
    alloc_detail::allocated = 0;
    alloc_detail::counting = true;
    fn();
    alloc_detail::counting = false;
    return alloc_detail::allocated;
}
}  // namespace pellux::test

// Kept out of line: once inlined, g++ pairs malloc/free with the replaced operators and
// warns about a mismatch that is not there.
__attribute__((noinline)) void* operator new(size_t n) {
    if (pellux::test::alloc_detail::counting) pellux::test::alloc_detail::allocated += n;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
