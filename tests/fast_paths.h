// Test helper: the fast routes an operation takes (string/fast_path.h), in
// each processor form, for the tests that check every route serves where
// it should, so that an edit that turns one off fails them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cpu_forms.h"
#include "string/fast_path.h"

namespace fast_paths {

using Velk::IMPL::CPU_FORM;
using Velk::IMPL::FAST_PATH;

// The names of the routes marked since the marks were cleared.
inline std::string Taken() {
  std::string names;
  for (unsigned i = 0; i < Velk::IMPL::fast_path_count; ++i) {
    const auto route = static_cast<FAST_PATH>(i);
    if (Velk::IMPL::FastPathTaken(route))
      names.append(names.empty() ? "" : " ").append(Velk::IMPL::FastPathName(route));
  }
  return names.empty() ? "none" : names;
}

// Runs `run` with the marks cleared first and checks that it takes `route`
// exactly where the form it runs in lies from `lowest` to `highest`.
template <class Run>
void ExpectRoute(FAST_PATH route, CPU_FORM lowest, CPU_FORM highest, Run&& run) {
  Velk::IMPL::ClearFastPaths();
  run();
  const CPU_FORM form = Velk::IMPL::CpuForm();
  const bool has = form >= lowest && form <= highest;
  EXPECT_EQ(Velk::IMPL::FastPathTaken(route), has)
      << Velk::IMPL::FastPathName(route) << (has ? " not taken" : " taken") << " in the "
      << Velk::IMPL::CpuFormName(form) << " form (taken: " << Taken() << ")";
}

// The same, for a route every form has.
template <class Run>
void ExpectRoute(FAST_PATH route, Run&& run) {
  ExpectRoute(route, CPU_FORM::portable, CPU_FORM::avx512, run);
}

// Runs `run` with the marks cleared first and checks that it takes `route`
// in no form: where the route cannot serve, its mark must not stand.
template <class Run>
void ExpectNoRoute(FAST_PATH route, Run&& run) {
  Velk::IMPL::ClearFastPaths();
  run();
  EXPECT_FALSE(Velk::IMPL::FastPathTaken(route))
      << Velk::IMPL::FastPathName(route) << " taken in the " << Velk::IMPL::CpuFormName(Velk::IMPL::CpuForm())
      << " form (taken: " << Taken() << ")";
}

// Runs `body` once in each processor form, widest first, a form the
// processor lacks left out with a word on standard output.
template <class Body>
void InEveryForm(Body&& body) {
  for (const CPU_FORM form : every_cpu_form) {
    const scoped_cpu_form scope(form);
    if (scope.taken() != form) {
      std::printf("the %s form is left out: the processor does not run it\n", Velk::IMPL::CpuFormName(form));
      continue;
    }
    SCOPED_TRACE(std::string("form ") + Velk::IMPL::CpuFormName(form));
    body();
  }
}

}  // namespace fast_paths
