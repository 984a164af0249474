// Whether the processor runs AVX2 code, asked once: vector paths with a
// 32-byte form take it only there, and their 16-byte SSE2 form elsewhere.
#pragma once

namespace Velk::IMPL {

inline bool HasAvx2() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
#else
  return false;
#endif
}

}  // namespace Velk::IMPL
