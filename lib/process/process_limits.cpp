// A process's resource limits (the calling process only), CPU times and
// memory use from its /proc files.
#include <errno.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "io/procfs.h"
#include "os/os_info.h"
#include "process/process.h"
#include "string/error_message.h"
#include "string/exceptions.h"
#include "string/int_text.h"
#include "time/time_base.h"

namespace Velk {

namespace {

std::uint64_t UIntOf(const stringEx& text) {
  std::uint64_t value = 0;
  return StrToUInt(value, text, 10, nullptr);
}

// Only the calling process's limits can be read or set here.
void RequireSelf(std::int32_t pid, const char* operation, const char* what, bool setter, int code) {
  // getrlimit and setrlimit take no pid and act on the caller, so a handle naming another process
  // is refused first. A handle made before a fork keeps the parent's pid and is refused in the
  // child.
  if (pid == getpid()) return;
  CErrorMessage(operation, what)
      .Detail("calling pid", getpid())
      .Detail("proc obj pid", pid)
      .Detail("error desc", setter ? "posix only support setup the process' self options"
                                   : "posix only support retrive the process' self info")
      .Throw<procExp>(code);
}

}  // namespace

// start, kernel and user may each be null and are then left out. tick is the length of one clock
// tick in microseconds: 250 ticks of 10000 give 2500000. start counts from boot; GetTimes turns it
// into a point in time.
void IMPL::ParseProcTimes(const stringEx& stat, std::int64_t tick, std::int64_t* start, std::int64_t* kernel,
                          std::int64_t* user) {
  // Fields are counted after the name's closing parenthesis: a name may
  // hold blanks (and parentheses), which would shift every later field.
  // There, field 0 is the state, which is field 2 of the whole line.
  const std::size_t close = stat.rfind(")");
  // Skips the parenthesis and the blank after it. In "7 (a b) S 1" the last parenthesis is at 6,
  // so rest begins at 8 with the state. A text that ends right at the parenthesis gives an empty
  // rest instead of a view past its end.
  const stringEx rest = close == npos                  ? stat
                        : close + 2 <= stat.length() ? stringEx::view(stat, close + 2)
                                                     : stringEx();
  const int shift = close == npos ? 0 : 2;
  const stringEx blank = stringEx::view(" ");
  // Field numbers count from 0 over the whole line. With a parenthesis found, 21 becomes 19 in
  // rest, 13 becomes 11 and 14 becomes 12.
  if (start) *start = static_cast<std::int64_t>(UIntOf(rest.field_view(blank, 21 - shift))) * tick;
  if (user) *user = static_cast<std::int64_t>(UIntOf(rest.field_view(blank, 13 - shift))) * tick;
  if (kernel) *kernel = static_cast<std::int64_t>(UIntOf(rest.field_view(blank, 14 - shift))) * tick;
}

void IMPL::ParseMemUsage(const stringEx& status, std::uint64_t& peak, std::uint64_t& current) {
  const stringEx line_end = stringEx::view("\n");
  // The kernel gives these sizes in units of 1024 bytes: a VmPeak of 2048 kB stands for 2097152
  // bytes.
  peak = UIntOf(status.between_view(stringEx::view("VmPeak:"), line_end, 0)) * 1024;
  current = UIntOf(status.between_view(stringEx::view("VmSize:"), line_end, 0)) * 1024;
}

void CProcess::GetTimes(std::int64_t* creation, std::int64_t* exit, std::int64_t* kernel, std::int64_t* user) const {
  const std::int32_t pid = _Cell("CProcess::GetTimes").pid;
  // The handle is checked before this return, so an empty one throws even when no time is asked
  // for.
  if (!creation && !exit && !kernel && !user) return;
  const std::int64_t tick = IMPL::ClockTickMicroseconds();
  stringEx stat;
  try {
    ReadProcFile(stat, IMPL::ProcPath(pid, "/stat"), 1024);
  } catch (const vkExp& lower) {
    CErrorMessage("CProcess::GetTimes", "failed retrive process times").Cause(lower).Throw<procExp>(26);
  }
  std::int64_t start = 0;
  IMPL::ParseProcTimes(stat, tick, creation ? &start : nullptr, kernel, user);
  if (creation) {
    // now less uptime is the moment of boot, and start is the offset from it. A process begun 100
    // s after boot, seen at an uptime of 500 s, is dated 400 s before now.
    const std::int64_t uptime = GetSysUptime();
    const std::int64_t now = GetSysTime();
    *creation = start + now - uptime;
  }
  if (exit) *exit = 0;
}

void CProcess::GetMemUsage(std::uint64_t& peak, std::uint64_t& current) const {
  const std::int32_t pid = _Cell("CProcess::GetMemUsage").pid;
  stringEx status;
  try {
    ReadProcFile(status, IMPL::ProcPath(pid, "/status"), 1024);
  } catch (const vkExp& lower) {
    CErrorMessage("CProcess::GetMemUsage", "failed retrive the process' memory usage status")
        .Cause(lower)
        .Throw<procExp>(19);
  }
  // Reached only after a successful read, so a failed one leaves peak and current as the caller
  // had them.
  IMPL::ParseMemUsage(status, peak, current);
}

void IMPL::GetResLimit(int resource, std::uint64_t& soft, std::uint64_t& hard, int code) {
  rlimit limit{};
  if (getrlimit(static_cast<decltype(RLIMIT_AS)>(resource), &limit) == 0) {
    soft = limit.rlim_cur;
    hard = limit.rlim_max;
    return;
  }
  // Saved at once, since building the message may itself change errno.
  const int error = errno;
  CErrorMessage("CProcess/GetResLimit", "failed get resource limit")
      .Detail("res type", resource)
      .SysError(error, {{EPERM, "permission denied"}, {EINVAL, "invalid resource type"}})
      .Throw<procExp>(code);
}

// Both limits are replaced together, so a caller that wants to change just soft must pass the
// present hard value back. A process without privilege cannot raise hard again after lowering it.
void IMPL::SetResLimit(int resource, std::uint64_t soft, std::uint64_t hard, int code) {
  const rlimit limit{soft, hard};
  if (setrlimit(static_cast<decltype(RLIMIT_AS)>(resource), &limit) == 0) return;
  const int error = errno;
  CErrorMessage("CProcess/SetResLimit", "failed set resource limit")
      .Detail("res type", resource)
      .Detail("soft limit", soft)
      .Detail("hard limit", hard)
      .SysError(error, {{EPERM, "permission denied"},
                        {EINVAL, "invalid resource type, or current usage is already higher than the limit"}})
      .Throw<procExp>(code);
}

void CProcess::GetMemSizeLimits(std::uint64_t& soft, std::uint64_t& hard) const {
  RequireSelf(_Cell("CProcess::GetMemSizeLimits").pid, "CProcess::GetMemSizeLimits",
              "failed getting process' working size", false, 18);
  // Code 18 stands for both a refused pid and a failed getrlimit; the message details tell them
  // apart.
  IMPL::GetResLimit(RLIMIT_AS, soft, hard, 18);
}

void CProcess::SetMemSizeLimits(std::uint64_t soft, std::uint64_t hard) const {
  RequireSelf(_Cell("CProcess::SetMemSizeLimits").pid, "CProcess::SetMemSizeLimits",
              "failed setting process' working size", true, 20);
  IMPL::SetResLimit(RLIMIT_AS, soft, hard, 20);
}

void CProcess::GetFileOpenLimits(std::uint64_t& soft, std::uint64_t& hard) const {
  RequireSelf(_Cell("CProcess::GetFileOpenLimits").pid, "CProcess::GetFileOpenLimits",
              "failed getting process' fd limits", false, 28);
  // The limit is one above the highest descriptor number allowed: a soft value of 1024 permits 0
  // to 1023.
  IMPL::GetResLimit(RLIMIT_NOFILE, soft, hard, 28);
}

void CProcess::SetFileOpenLimits(std::uint64_t soft, std::uint64_t hard) const {
  RequireSelf(_Cell("CProcess::SetFileOpenLimits").pid, "CProcess::SetFileOpenLimits",
              "failed setting process' fd limits", true, 29);
  IMPL::SetResLimit(RLIMIT_NOFILE, soft, hard, 29);
}

void CProcess::ShrinkMemUsage() const { _Cell("CProcess::ShrinkMemUsage"); }

}  // namespace Velk
