// Which sanitizer, if any, this unit is compiled under: g++ and clang++ say
// so in different ways. Code that keeps memory for reuse or sizes its work
// to the build asks here.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VELK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELK_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define VELK_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELK_THREAD_SANITIZER 1
#endif
#endif

#if defined(__has_feature)
#if __has_feature(memory_sanitizer)
#define VELK_MEMORY_SANITIZER 1
#endif
#endif

#if defined(VELK_ADDRESS_SANITIZER) || defined(VELK_THREAD_SANITIZER) || defined(VELK_MEMORY_SANITIZER)
#define VELK_SANITIZED 1
#endif
