// The processor form that the vector routines take (string/cpu_form.h):
// what the test variable asks for, never wider than the processor runs,
// and said on standard error when it is not what was asked for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cpu_forms.h"
#include "death_test_style.h"

using namespace Velk::IMPL;

namespace {

TEST(CpuForm, ChoiceOfTheVariable) {
  struct {
    const char* asked;
    CPU_FORM native;
    CPU_FORM taken;
    const char* why;
  } const cases[] = {
      {nullptr, CPU_FORM::avx512, CPU_FORM::avx512, nullptr},
      {nullptr, CPU_FORM::avx2, CPU_FORM::avx2, nullptr},
      {"", CPU_FORM::sse2, CPU_FORM::sse2, nullptr},
      {"avx512", CPU_FORM::avx512, CPU_FORM::avx512, nullptr},
      {"avx2", CPU_FORM::avx512, CPU_FORM::avx2, nullptr},
      {"avx2", CPU_FORM::avx2, CPU_FORM::avx2, nullptr},
      {"sse2", CPU_FORM::avx2, CPU_FORM::sse2, nullptr},
      {"portable", CPU_FORM::avx512, CPU_FORM::portable, nullptr},
      {"portable", CPU_FORM::sse2, CPU_FORM::portable, nullptr},
      // Never a form the processor cannot run.
      {"avx512", CPU_FORM::avx2, CPU_FORM::avx2, "the processor does not run it"},
      {"avx2", CPU_FORM::sse2, CPU_FORM::sse2, "the processor does not run it"},
      {"sse2", CPU_FORM::portable, CPU_FORM::portable, "the processor does not run it"},
      {"AVX2", CPU_FORM::avx2, CPU_FORM::avx2, "not avx512, avx2, sse2 or portable"},
      {"avx512bw", CPU_FORM::avx512, CPU_FORM::avx512, "not avx512, avx2, sse2 or portable"},
      {"sse", CPU_FORM::sse2, CPU_FORM::sse2, "not avx512, avx2, sse2 or portable"},
      {"sse2 ", CPU_FORM::avx2, CPU_FORM::avx2, "not avx512, avx2, sse2 or portable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked ? c.asked : "(unset)");
    const CPU_FORM_CHOICE choice = ChooseCpuForm(c.asked, c.native);
    EXPECT_EQ(choice.form, c.taken);
    EXPECT_STREQ(choice.why, c.why);
  }
}

// The run takes the form its environment names (the suites' tests that run
// dispatching code are registered again with each narrower form).
TEST(CpuForm, TheRunTakesTheFormItsEnvironmentNames) {
  const char* asked = std::getenv(CpuFormVariable);
  const CPU_FORM native = NativeCpuForm();
  EXPECT_EQ(CpuForm(), ChooseCpuForm(asked, native).form);
  EXPECT_LE(CpuForm(), native);
  EXPECT_EQ(UseAvx2(), CpuForm() >= CPU_FORM::avx2);
  EXPECT_EQ(UseSse2(), CpuForm() != CPU_FORM::portable);
  std::printf("form %s (processor: %s)\n", CpuFormName(CpuForm()), CpuFormName(native));
}

TEST(CpuForm, ForcingNeverGoesPastTheProcessor) {
  const CPU_FORM native = NativeCpuForm();
  for (const CPU_FORM wanted : every_cpu_form) {
    const scoped_cpu_form form(wanted);
    EXPECT_EQ(form.taken(), wanted <= native ? wanted : native);
    EXPECT_EQ(CpuForm(), form.taken());
  }
}

// The variable is read at the first ask; a form other than the one it
// names is said once, on standard error.
TEST(CpuForm, TheFirstAskReadsTheVariableAndSaysWhatItCannotTake) {
  const scoped_death_test_style style("threadsafe");
  const auto first_ask = [](const char* value) {
    cpu_form_state::taken.store(-1);
    ::setenv(CpuFormVariable, value, 1);
    const CPU_FORM form = CpuForm();
    CpuForm();  // settled: said once
    std::exit(static_cast<int>(form));
  };
  const int native = static_cast<int>(NativeCpuForm());
  EXPECT_EXIT(first_ask("portable"), testing::ExitedWithCode(0), "^$");
  EXPECT_EXIT(first_ask("bogus"), testing::ExitedWithCode(native),
              std::string("^VELK_TEST_CPU_FORM=bogus: not avx512, avx2, sse2 or portable; the ") +
                  CpuFormName(NativeCpuForm()) + " form is taken\n$");
  if (NativeCpuForm() != CPU_FORM::avx512) {
    EXPECT_EXIT(first_ask("avx512"), testing::ExitedWithCode(native),
                std::string("^VELK_TEST_CPU_FORM=avx512: the processor does not run it; the ") +
                    CpuFormName(NativeCpuForm()) + " form is taken\n$");
  }
}

}  // namespace
