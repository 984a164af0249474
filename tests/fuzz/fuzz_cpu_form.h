// Fuzz helper: each input runs in one of the processor forms that the
// vector routines have (string/cpu_form.h), told by its size, so that one
// run of a target tries every form the processor runs.
#pragma once

#include <cstddef>

#include "string/cpu_form.h"

inline Velk::IMPL::CPU_FORM ForceCpuFormOfInput(std::size_t size) noexcept {
  return Velk::IMPL::ForceCpuForm(static_cast<Velk::IMPL::CPU_FORM>(size % 4));
}
