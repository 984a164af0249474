// The machine and the calling process: memory and CPU status, the user's
// name, the process id, an immediate exit, the reap sweep on demand, and
// the existence test behind opening a process.
#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "io/procfs.h"
#include "process/exit_table.h"
#include "process/process.h"
#include "string/error_message.h"
#include "string/exceptions.h"
#include "string/int_text.h"

namespace Velk {

namespace {

// The number behind a /proc key ("MemTotal:") up to its line's end; a
// missing key reads as 0.
std::uint64_t KeyValue(const stringEx& text, const char* key) {
  std::uint64_t value = 0;
  return StrToUInt(value, text.between_view(stringEx::view(key), stringEx::view("\n"), 0), 10, nullptr);
}

// Reads column n of a line split at single spaces; ParseSysTimes counts the columns from 0, so the
// line must not begin with a space.
std::uint64_t FieldValue(const stringEx& text, int n) {
  std::uint64_t value = 0;
  return StrToUInt(value, text.field_view(stringEx::view(" "), n), 10, nullptr);
}

}  // namespace

// Length of one clock tick in microseconds: 100 ticks a second give 1000000 / 100 = 10000, which
// is also the fallback when sysconf fails. The division truncates, so 1024 ticks would give 976.
std::int64_t IMPL::ClockTickMicroseconds() noexcept {
  const long ticks = sysconf(_SC_CLK_TCK);
  return ticks > 0 ? 1000000 / ticks : 10000;
}

// Works on text already read, so it does no I/O; each output may be null and is then skipped. The
// values in meminfo are in kB, hence the factor: a MemTotal of 2048 becomes 2097152 bytes.
void IMPL::ParseSysMemStatus(const stringEx& meminfo, std::uint64_t* total_physical,
                             std::uint64_t* available_physical, std::uint64_t* total_virtual,
                             std::uint64_t* available_virtual) {
  if (total_physical) *total_physical = KeyValue(meminfo, "MemTotal:") * 1024;
  // Buffers and page cache count as available because the kernel can reclaim them on demand.
  if (available_physical)
    *available_physical =
        (KeyValue(meminfo, "MemFree:") + KeyValue(meminfo, "Buffers:") + KeyValue(meminfo, "Cached:")) * 1024;
  // Virtual here means physical memory plus swap, not an address space size.
  if (total_virtual) *total_virtual = (KeyValue(meminfo, "MemTotal:") + KeyValue(meminfo, "SwapTotal:")) * 1024;
  if (available_virtual)
    *available_virtual = (KeyValue(meminfo, "MemFree:") + KeyValue(meminfo, "Buffers:") +
                          KeyValue(meminfo, "Cached:") + KeyValue(meminfo, "SwapFree:")) *
                         1024;
}

// Turns the tick counters of /proc/stat into microseconds, with tick as the length of one. With
// tick 10000, a user column of 300 and a nice column of 20 give 320 * 10000 = 3200000.
void IMPL::ParseSysTimes(const stringEx& stat, std::int64_t tick, std::int64_t* user, std::int64_t* kernel,
                         std::int64_t* idle) {
  // The machine-wide line without its label.
  const stringEx line =
      stat.between_view(stringEx::view("cpu"), stringEx::view("cpu0"), 0).trim_right_view().trim_left_view();
  // The columns are user, nice, system, idle, iowait, irq and softirq. Later ones, such as steal,
  // enter none of the three sums.
  std::uint64_t field[7];
  for (int i = 0; i < 7; ++i) field[i] = FieldValue(line, i);
  if (user) *user = static_cast<std::int64_t>(field[0] + field[1]) * tick;
  // Interrupt time counts as kernel time, and waiting for I/O counts as idle below.
  if (kernel) *kernel = static_cast<std::int64_t>(field[2] + field[5] + field[6]) * tick;
  if (idle) *idle = static_cast<std::int64_t>(field[3] + field[4]) * tick;
}

void CProcess::GetSysMemStatus(std::uint64_t* total_physical, std::uint64_t* available_physical,
                               std::uint64_t* total_virtual, std::uint64_t* available_virtual) {
  if (!total_physical && !available_physical && !total_virtual && !available_virtual) return;
  stringEx meminfo;
  try {
    ReadProcFile(meminfo, stringEx::view("/proc/meminfo"), 4096);
  } catch (const vkExp& lower) {
    CErrorMessage("CProcess::GetSysMemStatus", "failed retrive system memory status").Cause(lower).Throw<procExp>(21);
  }
  IMPL::ParseSysMemStatus(meminfo, total_physical, available_physical, total_virtual, available_virtual);
}

void CProcess::GetSysTimes(std::int64_t* user, std::int64_t* kernel, std::int64_t* idle) {
  if (!user && !kernel && !idle) return;
  // Cleared before the read, so a caller that catches the exception finds zeros; GetSysMemStatus
  // leaves its outputs untouched in that case.
  for (std::int64_t* out : {user, kernel, idle})
    if (out) *out = 0;
  const std::int64_t tick = IMPL::ClockTickMicroseconds();
  stringEx stat;
  try {
    ReadProcFile(stat, stringEx::view("/proc/stat"), 4096);
  } catch (const vkExp& lower) {
    CErrorMessage("CProcess::GetSysTimes", "failed retrive the system status").Cause(lower).Throw<procExp>(27);
  }
  IMPL::ParseSysTimes(stat, tick, user, kernel, idle);
}

std::int32_t CProcess::GetCurrentPID() noexcept { return getpid(); }

// Ends the process at once: no atexit handlers, no static destructors, no flush of stdio buffers.
void CProcess::ExitProcess(std::int32_t status) noexcept { _exit(status); }

void CProcess::ReapChildren() { CExitTbl::Reap(); }

bool IMPL::ProcessExists(std::int32_t pid) noexcept {
  try {
    // A pid held in the exit table counts as existing without the system being asked.
    if (CExitTbl::Instance().Contains(pid)) return true;
    // Signal 0 delivers nothing and only tests whether the pid can be signalled.
    return PosixKill(pid, 0, 0);
  } catch (...) {  // refused or unknown: not a process we can open
    return false;
  }
}

// The session's login name comes first and the real uid's account second, so after a switch of
// user the result may name the login rather than the account in use.
stringEx CProcess::GetCurrentUserName() {
  std::vector<char> buffer(65);
  for (;;) {
    const int login_error = getlogin_r(buffer.data(), buffer.size());
    if (login_error == 0) return stringEx(buffer.data());
    if (login_error == ERANGE) {
      // Grows 65, 131, 263 and so on; the next round starts again at getlogin_r with the larger
      // buffer.
      buffer.resize(buffer.size() * 2 + 1);
      continue;
    }
    // No controlling terminal or login record: the password database.
    passwd record;
    passwd* found = nullptr;
    int error;
    do {
      error = getpwuid_r(getuid(), &record, buffer.data(), buffer.size(), &found);
    } while (error == EINTR);
    // pw_name points into buffer, so the text is built before the buffer goes away.
    if (error == 0 && found) return stringEx(record.pw_name);
    if (error == ERANGE) {
      buffer.resize(buffer.size() * 2 + 1);
      continue;
    }
    // getpwuid_r reports a missing record as success with a null result, so there is no system
    // error to show and the uid is given instead.
    if (error == 0) {
      stringEx desc("no user record for uid ");
      AppendUIntToStr(getuid(), desc, 10);
      CErrorMessage("CProcess::GetCurrentUserName", "failed retrive user infomation")
          .Detail("process id", getpid())
          .Detail("error desc", desc)
          .Throw<procExp>(25);
    }
    CErrorMessage("CProcess::GetCurrentUserName", "failed retrive user infomation")
        .Detail("process id", getpid())
        .SysError(error, {{ENFILE, "too many file descriptors currently opened"},
                          {EMFILE, "too many file descriptors currently open in the process"},
                          {EIO, "an i/o error has occured"}})
        .Throw<procExp>(25);
  }
}

}  // namespace Velk
