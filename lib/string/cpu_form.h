// The form that routines which pick their code by the processor take: the
// widest the processor runs (AVX-512 with byte and word operations where it
// has them, else AVX2, else SSE2, the x86-64 baseline), asked once. A
// routine without a form of its own for a wide one takes the widest it has
// below it. Tests force a narrower form, down to the portable one of the
// routines that have it: the whole process through the variable
// VELK_TEST_CPU_FORM ("avx512", "avx2", "sse2" or "portable", read once, by
// the first routine that asks or the library's start-up, whichever comes
// first: see cpu_form.cpp), or from then on within a process through
// ForceCpuForm. No form is ever taken that the processor cannot run.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Velk::IMPL {

enum class CPU_FORM : int { portable = 0, sse2 = 1, avx2 = 2, avx512 = 3 };

inline constexpr const char* CpuFormVariable = "VELK_TEST_CPU_FORM";

// The widest form this processor runs.
inline CPU_FORM NativeCpuForm() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  // (The checks include the system's saving of the wider registers.)
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"))
    return CPU_FORM::avx512;
  if (__builtin_cpu_supports("avx2")) return CPU_FORM::avx2;
#endif
#if defined(__SSE2__)
  return CPU_FORM::sse2;
#else
  return CPU_FORM::portable;
#endif
}

inline const char* CpuFormName(CPU_FORM form) noexcept {
  return form == CPU_FORM::avx512 ? "avx512"
         : form == CPU_FORM::avx2 ? "avx2"
         : form == CPU_FORM::sse2 ? "sse2"
                                  : "portable";
}

// The form taken for `asked` (the variable's value, or null) where the
// processor runs up to `native`; `why` says why it is not the one asked
// for, or is null.
struct CPU_FORM_CHOICE {
  CPU_FORM form;
  const char* why;
};

inline CPU_FORM_CHOICE ChooseCpuForm(const char* asked, CPU_FORM native) noexcept {
  if (asked == nullptr || *asked == '\0') return {native, nullptr};
  for (const CPU_FORM form : {CPU_FORM::portable, CPU_FORM::sse2, CPU_FORM::avx2, CPU_FORM::avx512}) {
    if (std::strcmp(asked, CpuFormName(form)) != 0) continue;
    if (form <= native) return {form, nullptr};
    return {native, "the processor does not run it"};
  }
  return {native, "not avx512, avx2, sse2 or portable"};
}

namespace cpu_form_state {
inline std::atomic<int> taken{-1};  // a CPU_FORM, -1 before the first ask

// The first ask: the variable read, and a form taken other than the one it
// names told on standard error (once, by the thread that settles it).
[[gnu::cold, gnu::noinline]] inline int Settle() noexcept {
  const char* asked = std::getenv(CpuFormVariable);
  const CPU_FORM_CHOICE choice = ChooseCpuForm(asked, NativeCpuForm());
  int expected = -1;
  if (!taken.compare_exchange_strong(expected, static_cast<int>(choice.form), std::memory_order_relaxed))
    return expected;
  if (choice.why != nullptr)
    std::fprintf(stderr, "%s=%s: %s; the %s form is taken\n", CpuFormVariable, asked, choice.why,
                 CpuFormName(choice.form));
  return static_cast<int>(choice.form);
}
}  // namespace cpu_form_state

// The form to take; one load once settled.
inline CPU_FORM CpuForm() noexcept {
  int form = cpu_form_state::taken.load(std::memory_order_relaxed);
  if (__builtin_expect(form < 0, 0)) form = cpu_form_state::Settle();
  return static_cast<CPU_FORM>(form);
}

// AVX2 code, for the forms from AVX2 on.
inline bool UseAvx2() noexcept { return CpuForm() >= CPU_FORM::avx2; }
inline bool UseSse2() noexcept { return CpuForm() >= CPU_FORM::sse2; }

// For tests: from now on, `wanted`, or the widest the processor runs below
// it; returns the form taken. What a routine prepared before keeps the form
// it was prepared in (a regex's automata, the tool's scan of a file).
inline CPU_FORM ForceCpuForm(CPU_FORM wanted) noexcept {
  const CPU_FORM native = NativeCpuForm();
  const CPU_FORM form = wanted <= native ? wanted : native;
  cpu_form_state::taken.store(static_cast<int>(form), std::memory_order_relaxed);
  return form;
}

}  // namespace Velk::IMPL
