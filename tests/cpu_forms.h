// Test helper: a processor form (string/cpu_form.h) forced for one scope,
// for tests that run a routine in each of its forms within one process.
// The form the scope had comes back at its end.
#pragma once

#include <initializer_list>

#include "string/cpu_form.h"

class scoped_cpu_form {
 public:
  explicit scoped_cpu_form(Velk::IMPL::CPU_FORM wanted)
      : before_(Velk::IMPL::CpuForm()), taken_(Velk::IMPL::ForceCpuForm(wanted)) {}
  ~scoped_cpu_form() { Velk::IMPL::ForceCpuForm(before_); }
  scoped_cpu_form(const scoped_cpu_form&) = delete;
  scoped_cpu_form& operator=(const scoped_cpu_form&) = delete;

  // Below the one wanted where the processor does not run that one.
  Velk::IMPL::CPU_FORM taken() const { return taken_; }

 private:
  Velk::IMPL::CPU_FORM before_;
  Velk::IMPL::CPU_FORM taken_;
};

// Every form, widest first.
inline constexpr std::initializer_list<Velk::IMPL::CPU_FORM> every_cpu_form = {
    Velk::IMPL::CPU_FORM::avx512, Velk::IMPL::CPU_FORM::avx2, Velk::IMPL::CPU_FORM::sse2,
    Velk::IMPL::CPU_FORM::portable};
