// Every member of an empty process handle fails with code 1 and its own
// "invalid object" message.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure_test_util.h"
#include "process/process.h"

namespace Velk {
namespace {

using failure_test::Thrown;

// Runs calls on one default-constructed process through a table that pairs each call with the
// message it must raise. The loop makes the calls in table order, catches each failure as a
// procExp and compares its code and whole text. The calls share the process and a few scratch
// variables, and no row relies on an earlier one.
TEST(ProcessEmpty, EveryMemberNamesItself) {
  const CProcess empty;
  // Both are arguments to the limit getters and setters alike, so they start at zero to give the
  // setters defined values; the test doesn't check them afterwards.
  std::uint64_t a = 0, b = 0;
  std::int64_t t = 0;
  struct row {
    const char* message;
    // The lambdas capture by reference, so a row may only be called while the locals above are
    // alive.
    std::function<void()> call;
  };
  // Overloads share one message, so a text may appear in several rows. The timeout picks the name:
  // Wait(0u) must report TryWait, while Wait(1000u) and Wait(0xffffffffu) must report Wait.
  const std::vector<row> rows = {
      {"CProcess::GetPID - invalid object", [&] { empty.GetPID(); }},
      {"CProcess::ToSysHandle - invalid object", [&] { empty.ToSysHandle(); }},
      {"CProcess::SuspendMainThread - invalid object", [&] { empty.SuspendMainThread(); }},
      {"CProcess::ResumeMainThread - invalid object", [&] { empty.ResumeMainThread(); }},
      {"CProcess::Terminate - invalid object", [&] { empty.Terminate(0); }},
      {"CProcess::SendSignal - invalid object", [&] { empty.SendSignal(0); }},
      {"CProcess::QueueSignal - invalid object", [&] { empty.QueueSignal(0, sigval{}); }},
      {"CProcess::Wait - invalid object", [&] { empty.Wait(); }},
      {"CProcess::TryWait - invalid object", [&] { empty.TryWait(); }},
      {"CProcess::Wait - invalid object", [&] { empty.Wait(CTimeSpan(1000)); }},
      {"CProcess::Wait - invalid object", [&] { empty.Wait(1000u); }},
      {"CProcess::TryWait - invalid object", [&] { empty.Wait(0u); }},
      {"CProcess::Wait - invalid object", [&] { empty.Wait(0xffffffffu); }},
      {"CProcess::GetExitCode - invalid object", [&] { empty.GetExitCode(); }},
      {"CProcess::WaitForReady - invalid object", [&] { empty.WaitForReady(); }},
      {"CProcess::WaitForReady - invalid object", [&] { empty.WaitForReady(1u); }},
      {"CProcess::WaitForReady - invalid object", [&] { empty.WaitForReady(CTimeSpan(1)); }},
      {"CProcess::WaitForReady - invalid object", [&] { empty.WaitForReady(1u, false); }},
      {"CProcess::GetTimes - invalid object", [&] { empty.GetTimes(&t, nullptr, nullptr, nullptr); }},
      {"CProcess::GetMemUsage - invalid object", [&] { empty.GetMemUsage(a, b); }},
      {"CProcess::GetMemSizeLimits - invalid object", [&] { empty.GetMemSizeLimits(a, b); }},
      {"CProcess::SetMemSizeLimits - invalid object", [&] { empty.SetMemSizeLimits(a, b); }},
      {"CProcess::GetFileOpenLimits - invalid object", [&] { empty.GetFileOpenLimits(a, b); }},
      {"CProcess::SetFileOpenLimits - invalid object", [&] { empty.SetFileOpenLimits(a, b); }},
      {"CProcess::ShrinkMemUsage - invalid object", [&] { empty.ShrinkMemUsage(); }},
  };
  for (const row& r : rows) {
    const auto failure = Thrown<procExp>(r.call);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    EXPECT_EQ(failure.code, 1) << r.message;
    EXPECT_EQ(failure.message, r.message);
  }
}

}  // namespace
}  // namespace Velk
