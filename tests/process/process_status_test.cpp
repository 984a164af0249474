// The machine and the calling process: memory and CPU figures, the user's
// name, limits and times of a process, the existence test.
#include <fcntl.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "failure_test_util.h"
#include "io/io_test_util.h"
#include "process/exit_table.h"
#include "process/process.h"
#include "process/process_test_util.h"

namespace Velk {
namespace {

using failure_test::Thrown;
using namespace process_test;

constexpr const char meminfo_fixture[] =
    "MemTotal:       16000000 kB\n"
    "MemFree:            1000 kB\n"
    "MemAvailable:     999999 kB\n"
    "Buffers:            2000 kB\n"
    "Cached:             3000 kB\n"
    "SwapCached:        77777 kB\n"
    "SwapTotal:       4000000 kB\n"
    "SwapFree:            500 kB\n";

TEST(ProcessStatus, MemoryFiguresOfAFixture) {
  std::uint64_t total = 1, available = 1, total_virtual = 1, available_virtual = 1;
  IMPL::ParseSysMemStatus(stringEx(meminfo_fixture), &total, &available, &total_virtual, &available_virtual);
  EXPECT_EQ(total, 16384000000u);
  EXPECT_EQ(available, 6144000u);
  EXPECT_EQ(total_virtual, 20480000000u);
  EXPECT_EQ(available_virtual, 6656000u);
  std::uint64_t only = 0;
  IMPL::ParseSysMemStatus(stringEx(meminfo_fixture), nullptr, &only, nullptr, nullptr);
  EXPECT_EQ(only, 6144000u);
  IMPL::ParseSysMemStatus(stringEx("MemTotal: 5 kB\n"), nullptr, &only, &total_virtual, nullptr);
  EXPECT_EQ(only, 0u);  // missing keys read as 0
  EXPECT_EQ(total_virtual, 5120u);
}

TEST(ProcessStatus, CpuTimesOfAFixture) {
  const stringEx stat(
      "cpu  100 20 30 1000 5 2 3 7 0 0\n"
      "cpu0 50 10 15 500 2 1 1 3 0 0\n"
      "intr 1 2 3\n");
  std::int64_t user = -1, kernel = -1, idle = -1;
  IMPL::ParseSysTimes(stat, 10000, &user, &kernel, &idle);
  EXPECT_EQ(user, 1200000);
  EXPECT_EQ(kernel, 350000);
  EXPECT_EQ(idle, 10050000);
  std::int64_t only = -1;
  IMPL::ParseSysTimes(stat, 10000, nullptr, nullptr, &only);
  EXPECT_EQ(only, 10050000);
}

TEST(ProcessStatus, ProcessTimesOfAFixture) {
  // user 250, system 40, start 1234 ticks; a name with blanks and a ')'.
  const stringEx plain(
      "77 (sleep) S 1 77 77 0 -1 4194304 100 0 0 0 250 40 0 0 20 0 1 0 1234 1000 100 18446744073709551615");
  const stringEx odd(
      "77 (a b) c) S 1 77 77 0 -1 4194304 100 0 0 0 250 40 0 0 20 0 1 0 1234 1000 100 18446744073709551615");
  for (const stringEx* stat : {&plain, &odd}) {
    std::int64_t start = -1, kernel = -1, user = -1;
    IMPL::ParseProcTimes(*stat, 10000, &start, &kernel, &user);
    EXPECT_EQ(user, 2500000);
    EXPECT_EQ(kernel, 400000);
    EXPECT_EQ(start, 12340000);
  }
}

TEST(ProcessStatus, MemoryUseOfAFixture) {
  std::uint64_t peak = 1, current = 1;
  IMPL::ParseMemUsage(stringEx("Name:\tx\nVmPeak:\t   12345 kB\nVmRSS:\t 10 kB\n"), peak, current);
  EXPECT_EQ(peak, 12641280u);
  EXPECT_EQ(current, 0u);
}

TEST(ProcessStatus, ClockTick) {
  EXPECT_EQ(IMPL::ClockTickMicroseconds(), 1000000 / sysconf(_SC_CLK_TCK));
}

TEST(ProcessStatus, CurrentUserName) {
  char login[256];
  std::string expected;
  if (getlogin_r(login, sizeof login) == 0) {
    expected = login;
  } else {
    const passwd* record = getpwuid(getuid());
    ASSERT_NE(record, nullptr);
    expected = record->pw_name;
  }
  const stringEx name = CProcess::GetCurrentUserName();
  EXPECT_EQ(std::string(name.data(), name.length()), expected);
}

// CProcess::GetCurrentUserName in a child that `prepare` sets up first:
// "a name: " and the name, or the failure's code and message with "<pid>"
// for the child's pid. `prepare` returns "" to go on, "skip: " and why, or
// another text that stands as the result; `after` undoes it right after
// the call, before its exception is read (the undefined-behaviour
// sanitizer's type check of the exception reads the process's maps).
std::string UserNameInChild(const std::function<std::string()>& prepare, const std::function<void()>& after = [] {}) {
  return io_test::InChild([&] {
    if (std::string declined = prepare(); !declined.empty()) return declined;
    try {
      const std::string name = CProcess::GetCurrentUserName().c_str();
      after();
      return "a name: " + name;
    } catch (const procExp& failure) {
      after();
      std::string message(failure.message.data(), failure.message.length());
      const std::string pid = "process id = " + std::to_string(getpid());
      if (const std::size_t at = message.find(pid); at != std::string::npos)
        message.replace(at, pid.size(), "process id = <pid>");
      return std::to_string(failure.code) + " " + message;
    }
  });
}

// The login name comes first: a process whose login uid (the audit
// record that `su` keeps) names another user than the one it runs as gets
// the login's name. Run in a child that sets its login uid (as root).
TEST(ProcessStatus, CurrentUserNameIsTheLoginsWhenThereIsOne) {
  if (geteuid() != 0) GTEST_SKIP() << "setting the login uid needs root";
  const passwd* other = getpwnam("nobody");
  if (other == nullptr || other->pw_uid == getuid()) GTEST_SKIP() << "no user nobody apart from this one";
  const std::string expected = other->pw_name;
  const std::string login_uid = std::to_string(other->pw_uid);
  const std::string got = UserNameInChild([&]() -> std::string {
    const int record = open("/proc/self/loginuid", O_WRONLY);
    if (record < 0 || write(record, login_uid.data(), login_uid.size()) != static_cast<ssize_t>(login_uid.size()))
      return "skip: the login uid cannot be set here";
    close(record);
    return "";
  });
  if (got.starts_with("skip: ")) GTEST_SKIP() << got.substr(6);
  EXPECT_EQ(got, "a name: " + expected);
}

// A uid without a passwd entry and no login record: the failure names the
// uid, no name is made up. Run in a child that takes such a uid (as root).
TEST(ProcessStatus, CurrentUserNameWithoutAUserRecord) {
  if (geteuid() != 0) GTEST_SKIP() << "taking another uid needs root";
  uid_t uid = 54321;
  while (getpwuid(uid) != nullptr) ++uid;
  const std::string got = UserNameInChild([uid]() -> std::string {
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);  // no terminal for a login record
    if (setuid(uid) != 0) return "<setuid refused>";
    char login[256];
    if (getlogin_r(login, sizeof login) == 0) return "skip: the system gives a login name anyway";
    return "";
  });
  if (got.starts_with("skip: ")) GTEST_SKIP() << got.substr(6);
  EXPECT_EQ(got, "25 CProcess::GetCurrentUserName - failed retrive user infomation\n  process id = <pid>\n  error "
                 "desc = no user record for uid " + std::to_string(uid));
}

// Out of descriptors, the password database cannot be read either: the
// failure is told once, with the system's reason, never tried again and
// again. Run in a child whose descriptor limit is below its next number.
TEST(ProcessStatus, CurrentUserNameOutOfDescriptorsFails) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  const auto restore = [&before] { setrlimit(RLIMIT_NOFILE, &before); };
  const std::string got = UserNameInChild([&before]() -> std::string {
    alarm(30);  // a call that tried again for ever ends here
    const rlimit limit{3, before.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return "<setrlimit refused>";
    // The C library's own answer first: one that has kept what it needs
    // open from an earlier look-up (a suite run whole) still finds the user.
    passwd record;
    passwd* found = nullptr;
    char space[1024];
    if (getpwuid_r(getuid(), &record, space, sizeof space, &found) != EMFILE)
      return "skip: the C library reads the user's record without a descriptor";
    return "";
  }, restore);
  if (got.starts_with("skip: ")) GTEST_SKIP() << got.substr(6);
  EXPECT_EQ(got, "25 CProcess::GetCurrentUserName - failed retrive user infomation\n  process id = <pid>\n  error "
                 "code = 24\n  error desc = too many file descriptors currently open in the process");
}

TEST(ProcessStatus, CurrentPidAndExit) {
  EXPECT_EQ(CProcess::GetCurrentPID(), getpid());
  const pid_t child = Fork([] { CProcess::ExitProcess(17); });
  CProcess handle;
  handle.Open(child);
  EXPECT_TRUE(handle.Wait());
  EXPECT_EQ(handle.GetExitCode(), 17);
}

TEST(ProcessStatus, ProcessExists) {
  EXPECT_TRUE(IMPL::ProcessExists(getpid()));
  EXPECT_FALSE(IMPL::ProcessExists(UnusedPid()));
  EXPECT_FALSE(IMPL::ProcessExists(0));
  EXPECT_FALSE(IMPL::ProcessExists(-1));
  const pid_t child = ForkExit(0);
  CProcess handle;
  handle.Open(child);
  ASSERT_TRUE(handle.Wait());  // ended and collected, handle still held
  EXPECT_TRUE(IMPL::ProcessExists(child));
}

TEST(ProcessLimits, OwnLimitsReadAsTheSystemHasThem) {
  CProcess self = CProcess::GetCurrentProcess();
  rlimit as{}, files{};
  getrlimit(RLIMIT_AS, &as);
  getrlimit(RLIMIT_NOFILE, &files);
  std::uint64_t soft = 0, hard = 0;
  self.GetMemSizeLimits(soft, hard);
  EXPECT_EQ(soft, as.rlim_cur);
  EXPECT_EQ(hard, as.rlim_max);
  self.GetFileOpenLimits(soft, hard);
  EXPECT_EQ(soft, files.rlim_cur);
  EXPECT_EQ(hard, files.rlim_max);
  self.ShrinkMemUsage();
}

TEST(ProcessLimits, OtherProcessesAreRefused) {
  const pid_t child = ForkPause();
  CProcess handle;
  handle.Open(child);
  std::uint64_t soft = 0, hard = 0;
  const std::string lines = "\n  calling pid  = " + std::to_string(getpid()) +
                            "\n  proc obj pid = " + std::to_string(child) + "\n  error desc   = posix only support ";
  const auto get = Thrown<procExp>([&] { handle.GetMemSizeLimits(soft, hard); });
  EXPECT_EQ(get.code, 18);
  EXPECT_EQ(get.message,
            "CProcess::GetMemSizeLimits - failed getting process' working size" + lines + "retrive the process' self info");
  const auto set = Thrown<procExp>([&] { handle.SetFileOpenLimits(1, 2); });
  EXPECT_EQ(set.code, 29);
  EXPECT_EQ(set.message,
            "CProcess::SetFileOpenLimits - failed setting process' fd limits" + lines + "setup the process' self options");
  EXPECT_EQ(Thrown<procExp>([&] { handle.GetFileOpenLimits(soft, hard); }).code, 28);
  EXPECT_EQ(Thrown<procExp>([&] { handle.SetMemSizeLimits(soft, hard); }).code, 20);
  handle.Terminate(0);
}

TEST(ProcessLimits, SoftAboveHardIsRefused) {
  CProcess self = CProcess::GetCurrentProcess();
  std::uint64_t soft = 0, hard = 0;
  self.GetFileOpenLimits(soft, hard);
  ASSERT_NE(hard, RLIM_INFINITY);
  const auto failure = Thrown<procExp>([&] { self.SetFileOpenLimits(RLIM_INFINITY, hard); });
  EXPECT_EQ(failure.code, 29);
  EXPECT_EQ(failure.message, "CProcess/SetResLimit - failed set resource limit\n  res type   = 7\n"
                             "  soft limit = 18446744073709551615\n  hard limit = " +
                                 std::to_string(hard) +
                                 "\n  error code = 22\n  error desc = invalid resource type, or current usage is "
                                 "already higher than the limit");
}

// Setters run in a child: a lowered hard limit cannot be raised again.
TEST(ProcessLimits, SettersChangeTheOwnLimits) {
  const pid_t child = Fork([] {
    CProcess self = CProcess::GetCurrentProcess();
    std::uint64_t soft = 0, hard = 0;
    self.SetFileOpenLimits(64, 128);
    self.GetFileOpenLimits(soft, hard);
    if (soft != 64 || hard != 128) _exit(1);
    self.SetMemSizeLimits(1ull << 40, RLIM_INFINITY);
    self.GetMemSizeLimits(soft, hard);
    if (soft != 1ull << 40) _exit(2);
    _exit(0);
  });
  CProcess handle;
  handle.Open(child);
  ASSERT_TRUE(handle.Wait());
  EXPECT_EQ(handle.GetExitCode(), 0);
}

}  // namespace
}  // namespace Velk
