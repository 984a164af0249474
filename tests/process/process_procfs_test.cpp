// The members that read /proc files, on the live system.
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "failure_test_util.h"
#include "process/process.h"
#include "process/process_test_util.h"

namespace Velk {
namespace {

using failure_test::Thrown;
using namespace process_test;

TEST(ProcessProcFiles, SystemMemoryAndTimes) {
  std::uint64_t total = 0, available = 0, total_virtual = 0, available_virtual = 0;
  CProcess::GetSysMemStatus(&total, &available, &total_virtual, &available_virtual);
  EXPECT_GT(total, 0u);
  EXPECT_GE(total_virtual, total);
  EXPECT_LE(available, total);
  // Null is accepted for every output, so a caller can ask for just the values it needs.
  CProcess::GetSysMemStatus(nullptr, nullptr, nullptr, nullptr);
  std::int64_t user = 0, kernel = 0, idle = 0;
  CProcess::GetSysTimes(&user, &kernel, &idle);
  // The three are added up because a single one could be zero.
  EXPECT_GT(user + kernel + idle, 0);
}

TEST(ProcessProcFiles, OwnTimesAndMemory) {
  CProcess self = CProcess::GetCurrentProcess();
  volatile std::uint64_t spin = 0;
  // The loop burns enough processor time for the user time to rise above zero; volatile keeps the
  // compiler from removing it.
  for (std::uint64_t i = 0; i < 300000000; ++i) spin = spin + i;
  std::int64_t creation = -1, exit = -1, kernel = -1, user = -1;
  self.GetTimes(&creation, &exit, &kernel, &user);
  EXPECT_EQ(exit, 0);
  EXPECT_GT(user, 0);
  EXPECT_GE(kernel, 0);
  // Times are in microseconds since 1970. The creation time may lie up to 2 seconds ahead, which
  // allows for rounding, and less than an hour back.
  const std::int64_t now = static_cast<std::int64_t>(time(nullptr)) * 1000000;
  EXPECT_LE(creation, now + 2000000);
  EXPECT_GT(creation, now - 3600LL * 1000000);
  self.GetTimes(nullptr, nullptr, nullptr, nullptr);
  std::uint64_t peak = 0, current = 0;
  self.GetMemUsage(peak, current);
  EXPECT_GT(current, 0u);
  EXPECT_GE(peak, current);
}

// Fields after the name's end keep their meaning for a name with blanks.
TEST(ProcessProcFiles, NameWithBlanksKeepsTheTimes) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = Fork([&] {
    prctl(PR_SET_NAME, "a b c", 0, 0, 0);
    volatile std::uint64_t spin = 0;
    for (std::uint64_t i = 0; i < 200000000; ++i) spin = spin + i;
    const char ready = 'r';
    (void)!write(fds[1], &ready, 1);
    for (;;) pause();
  });
  char ready = 0;
  // The read blocks until the child has set its name and finished its loop. From then on the child
  // only pauses, so the times read through the handle and straight from the stat line can be
  // compared exactly.
  ASSERT_EQ(read(fds[0], &ready, 1), 1);
  close(fds[0]);
  close(fds[1]);
  CProcess handle;
  handle.Open(child);
  ASSERT_NE(StatLine(child).find("(a b c)"), std::string::npos);
  std::int64_t kernel = -1, user = -1;
  handle.GetTimes(nullptr, nullptr, &kernel, &user);
  // At 100 ticks a second one tick is 10000 microseconds, so 25 ticks of user time become 250000.
  const std::int64_t tick = 1000000 / sysconf(_SC_CLK_TCK);
  EXPECT_EQ(user, static_cast<std::int64_t>(StatField(child, 13)) * tick);
  EXPECT_EQ(kernel, static_cast<std::int64_t>(StatField(child, 14)) * tick);
  EXPECT_GT(user, 0);
  handle.Terminate(0);
  EXPECT_TRUE(handle.Wait());
}

TEST(ProcessProcFiles, VanishedProcessFailsWithTheReadersMessage) {
  const pid_t child = ForkExit(0);
  CProcess handle;
  handle.Open(child);
  // Wait collects the child, so its /proc files are gone while the handle still holds the pid.
  ASSERT_TRUE(handle.Wait());
  std::int64_t user = 0;
  const auto times = Thrown<procExp>([&] { handle.GetTimes(nullptr, nullptr, nullptr, &user); });
  EXPECT_EQ(times.code, 26);
  EXPECT_EQ(times.message.rfind("CProcess::GetTimes - failed retrive process times\n@ ", 0), 0u) << times.message;
  // A longer message than the fixed opening shows that the reader's own text follows it.
  EXPECT_GT(times.message.size(), std::string("CProcess::GetTimes - failed retrive process times\n@ ").size());
  std::uint64_t peak = 0, current = 0;
  const auto memory = Thrown<procExp>([&] { handle.GetMemUsage(peak, current); });
  EXPECT_EQ(memory.code, 19);
  EXPECT_EQ(memory.message.rfind("CProcess::GetMemUsage - failed retrive the process' memory usage status\n@ ", 0), 0u);
}

}  // namespace
}  // namespace Velk
