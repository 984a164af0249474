// Running a command line with its output captured, an output limit and a
// time-out.
#include <errno.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "process/pipe.h"
#include "process/process.h"
#include "string/error_message.h"
#include "string/exceptions.h"
#include "string/unit_modules.h"
#include "time/time_base.h"
#include "time/time_module.h"

namespace Velk {

namespace {

const IMPL::time_unit_modules modules;

constexpr std::size_t output_reserve = 2048;
constexpr std::size_t error_reserve = 1024;
constexpr std::size_t output_chunk = 1024;
constexpr std::size_t error_chunk_running = 4096;
constexpr std::size_t error_chunk_ended = 1024;
constexpr std::int64_t read_wait_us = 100000;

void NoHook() {}

// Reads one chunk straight behind the text's length; the string grows
// geometrically. -1: nothing within the wait.
std::int64_t ReadChunk(CPipe& pipe, stringEx& text, std::size_t chunk, const CTimeSpan& wait) {
  const std::size_t length = text.length();
  text.set_length_reserve(length + chunk);
  std::int64_t got;
  try {
    got = pipe.Read(text.data() + length, chunk, wait, false);
  } catch (...) {
    text.set_length_terminated(length);
    throw;
  }
  text.set_length_terminated(length + (got > 0 ? static_cast<std::size_t>(got) : 0));
  return got;
}

// What the pipe already holds, without waiting: until a read gives -1
// (nothing now) or 0 (the end). The output may have grown past `limit`.
void ReadWhatIsThere(CPipe& pipe, stringEx& text, std::size_t chunk, std::size_t limit = ~std::size_t{0}) {
  while (text.length() <= limit && ReadChunk(pipe, text, chunk, TimeSpanZero) > 0) {
  }
}

std::int64_t MonotonicUs() noexcept {
  timespec now{};
  clock_gettime(ElapsedTimeClockId, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// How long a killed child may take to end before it is left to the next
// spawn's sweep: a SIGKILL ends it within a millisecond or so (the first,
// finer wait) unless it hangs in the kernel (a dead network mount), which
// no wait here would outlast.
constexpr std::int64_t killed_child_first_wait_us = 5000;
constexpr std::int64_t killed_child_wait_us = 5000000;

// Kills the child and collects it, its status going into the exit-code
// table, so that no zombie outlives the call. Terminate sends nothing to a
// child already collected (its last bytes passed the limit after it
// ended): its pid may be another process's by now. Terminate's failure
// (the child gone, or taken by a waitpid of the program's own) and a
// failed wait are dropped: the limit or the time-out is what the caller
// hears of.
void KillAndCollect(const CProcess& child) {
  try {
    child.Terminate(0xffffffffu);
  } catch (const procExp&) {
  }
  try {
    if (!child.Wait(CTimeSpan(killed_child_first_wait_us))) child.Wait(CTimeSpan(killed_child_wait_us));
  } catch (const procExp&) {
  }
}

// Past the limit the output keeps the limit's first bytes.
[[noreturn]] void ThrowOverflow(CProcess& child, stringEx& output, const stringEx& command_line, std::size_t limit) {
  output.set_length_terminated(limit);
  KillAndCollect(child);
  CErrorMessage("CProcess::RunSysCmd", "output buffer overflow")
      .Detail("command", command_line)
      .Detail("limit", static_cast<std::uint64_t>(limit))
      .Throw<procExp>(35);
}

[[noreturn]] void ThrowTimeout(CProcess& child, const stringEx& command_line, const char* what,
                               const std::string& timeout) {
  KillAndCollect(child);
  CErrorMessage("CProcess::RunSysCmd", what)
      .Detail("command", command_line)
      .Detail("timeout", timeout)
      .Throw<procExp>(36);
}

// Forms 3 and 4: the clock and the wait are the form's own.
template <class Clock>
int RunLimited(const stringEx& command_line, stringEx& output, std::size_t limit, const Clock& clock,
               const std::string& timeout_text, bool detached, const stringEx& working_dir, int priority,
               const std::vector<stringEx>& environment) {
  output.clear();
  const std::int64_t start = clock.Now();
  CProcess child;
  CPipe out, in;
  child.Create(&out, &in, command_line, working_dir, environment, priority, false, detached);
  in.Close();  // nobody writes to the child: a read of its input ends at once
  output.reserve_text(output_reserve);
  const CTimeSpan wait = clock.ReadWait();
  IMPL::last_runner_read_wait = wait;
  // A time-out of 0 or below leaves the child no time, however soon it
  // would end: spent before the first look, every time.
  if (clock.TimeoutUs() <= 0) ThrowTimeout(child, command_line, "command timed out (waiting output)", timeout_text);
  auto timed_out = [&] { return clock.TimeoutUs() < (clock.Now() - start) * clock.UsPerTick(); };
  for (;;) {
    const std::int64_t got = ReadChunk(out, output, output_chunk, wait);
    if (output.length() > limit) ThrowOverflow(child, output, command_line, limit);
    if (got == 0) break;
    if (got == -1) {
      IMPL::runner_empty_read_hook();
      if (child.TryWait()) {
        // Bytes written between the empty read and the end.
        ReadWhatIsThere(out, output, output_chunk, limit);
        if (output.length() > limit) ThrowOverflow(child, output, command_line, limit);
        break;
      }
    }
    if (timed_out()) ThrowTimeout(child, command_line, "command timed out (waiting output)", timeout_text);
  }
  for (;;) {
    if (clock.WaitEnd(child)) {
      const int code = child.GetExitCode();
      out.Close();
      child = CProcess();
      return code;
    }
    if (timed_out()) ThrowTimeout(child, command_line, "command timed out (waiting terminate)", timeout_text);
  }
}

struct COARSE_MS_CLOCK {
  unsigned int timeout_ms;
  std::int64_t Now() const noexcept { return GetCoarseTickMs(); }
  std::int64_t UsPerTick() const noexcept { return 1000; }
  std::int64_t TimeoutUs() const noexcept { return static_cast<std::int64_t>(timeout_ms) * 1000; }
  CTimeSpan ReadWait() const noexcept { return read_wait_us; }
  bool WaitEnd(const CProcess& child) const { return child.Wait(100u); }
};

struct MONOTONIC_US_CLOCK {
  CTimeSpan timeout;
  std::int64_t Now() const noexcept { return MonotonicUs(); }
  std::int64_t UsPerTick() const noexcept { return 1; }
  std::int64_t TimeoutUs() const noexcept { return timeout; }
  // A time-out below zero is spent already: reads only look.
  CTimeSpan ReadWait() const noexcept { return std::clamp<std::int64_t>(timeout / 8, 0, read_wait_us); }
  bool WaitEnd(const CProcess& child) const { return child.Wait(ReadWait()); }
};

}  // namespace

thread_local std::int64_t IMPL::last_runner_read_wait = 0;
void (*IMPL::runner_empty_read_hook)() = &NoHook;

int CProcess::RunSysCmd(const stringEx& command_line, stringEx& output, bool detached, const stringEx& working_dir,
                        int priority, const std::vector<stringEx>& environment) {
  output.clear();
  CProcess child;
  CPipe out, in;
  child.Create(&out, &in, command_line, working_dir, environment, priority, false, detached);
  in.Close();
  output.reserve_text(output_reserve);
  for (;;) {
    const std::int64_t got = ReadChunk(out, output, output_chunk, read_wait_us);
    if (got == 0) break;
    if (got == -1) {
      IMPL::runner_empty_read_hook();
      if (child.TryWait()) {
        ReadWhatIsThere(out, output, output_chunk);
        break;
      }
    }
  }
  child.Wait();
  const int code = child.GetExitCode();
  out.Close();
  child = CProcess();
  return code;
}

// Both pipes are watched in one poll while the child runs, so a child
// that fills its stderr pipe is never left blocked, whatever its stdout
// does; once the child has ended, what both pipes hold is read.
int CProcess::RunSysCmd(const stringEx& command_line, stringEx& output, stringEx& error, bool detached,
                        const stringEx& working_dir, int priority, const std::vector<stringEx>& environment) {
  output.clear();
  error.clear();
  CProcess child;
  CPipe out, err, in;
  child.Create(&out, &err, &in, command_line, working_dir, environment, priority, false, detached);
  in.Close();
  output.reserve_text(output_reserve);
  error.reserve_text(error_reserve);
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd wanted[2];
    nfds_t count = 0;
    if (out_open) wanted[count++] = {static_cast<int>(out.GetHandle()), POLLIN, 0};
    if (err_open) wanted[count++] = {static_cast<int>(err.GetHandle()), POLLIN, 0};
    timespec limit{};
    TimeSpanToTimespec(read_wait_us, limit);
    const int ready = ppoll(wanted, count, &limit, nullptr);
    if (ready == -1) {
      const int failure = errno;
      if (failure == EINTR) continue;
      IMPL::ThrowPollFailure(failure);
    }
    if (ready > 0) {
      for (nfds_t i = 0; i < count; ++i) {
        if (wanted[i].revents == 0) continue;
        const bool is_out = wanted[i].fd == out.GetHandle();
        const std::int64_t got = is_out ? ReadChunk(out, output, output_chunk, TimeSpanZero)
                                        : ReadChunk(err, error, error_chunk_running, TimeSpanZero);
        if (got == 0) (is_out ? out_open : err_open) = false;
      }
      continue;
    }
    IMPL::runner_empty_read_hook();
    if (child.TryWait()) break;
  }
  child.Wait();
  if (out_open) ReadWhatIsThere(out, output, output_chunk);
  for (;;) {
    error.set_length_reserve(error.length() + error_chunk_ended);
    const std::size_t length = error.length() - error_chunk_ended;
    std::uint64_t got = 0;
    try {
      got = err_open ? err.ReadAll(error.data() + length, error_chunk_ended, true) : 0;
    } catch (...) {
      error.set_length_terminated(length);
      throw;
    }
    error.set_length_terminated(length + got);
    if (got == 0) break;
  }
  const int code = child.GetExitCode();
  err.Close();
  out.Close();
  child = CProcess();
  return code;
}

int CProcess::RunSysCmd(const stringEx& command_line, stringEx& output, std::size_t limit, unsigned int timeout_ms,
                        bool detached, const stringEx& working_dir, int priority,
                        const std::vector<stringEx>& environment) {
  return RunLimited(command_line, output, limit, COARSE_MS_CLOCK{timeout_ms}, std::to_string(timeout_ms), detached,
                    working_dir, priority, environment);
}

int CProcess::RunSysCmd(const stringEx& command_line, stringEx& output, std::size_t limit, const CTimeSpan& timeout,
                        bool detached, const stringEx& working_dir, int priority,
                        const std::vector<stringEx>& environment) {
  return RunLimited(command_line, output, limit, MONOTONIC_US_CLOCK{timeout},
                    std::to_string(static_cast<std::int64_t>(timeout)) + "us", detached, working_dir, priority,
                    environment);
}

// Not inlined, so the return address is the caller's code.
__attribute__((noinline)) stringEx CProcess::GetCurrentModulePath() {
  const void* caller = __builtin_extract_return_addr(__builtin_return_address(0));
  return GetCurrentProcess().GetModuleFilePathByAny(caller);
}

}  // namespace Velk
