// Counts every malloc of the process so that a benchmark can report the
// allocations of its timed loop. glibc lets a program replace malloc; this
// one forwards to glibc's own. Include it in one unit of a program only.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" void* __libc_malloc(std::size_t size);

inline std::uint64_t malloc_calls = 0;

extern "C" void* malloc(std::size_t size) {
  ++malloc_calls;
  return __libc_malloc(size);
}
