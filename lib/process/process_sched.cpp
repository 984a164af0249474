// A process's priority on the library's seven levels, carried by both the
// nice value and the real-time scheduling priority; its policy and its
// processor set.
#include <errno.h>
#include <sched.h>
#include <sys/resource.h>

#include <climits>
#include <cstdint>

#include "os/cpu_count.h"
#include "process/process.h"
#include "string/error_message.h"
#include "string/exceptions.h"
#include "thread/thread.h"

namespace Velk {

namespace {

// Maps seven levels, 0 to 6, to a process's nice value and real-time priority, and reads and
// writes its processor set. The setters and getters of CProcess fetch the pid from _Cell and go
// through GetSchedParam, whose result of 0, 1 or 2 decides whether a real-time level exists or the
// nice value must serve. Policy changes and priority changes both end in SetSchedParam, which
// replaces policy and priority together, so the current value of the other one is read first.
// Failed system calls become procExp with a code per operation, except where a caller asks for
// silence or the system lacks the call.
constexpr SysErrorText sched_errors[] = {
    {EPERM, "permission denied"},
    {ESRCH, "the value specified by pid does not refer to an existing process"},
};

constexpr SysErrorText set_sched_errors[] = {
    {ESRCH, "the value specified by pid does not refer to an existing process"},
    {EINVAL, "invalid scheduling policy"},
    {EPERM, "permission denied"},
};

constexpr SysErrorText affinity_errors[] = {
    {EPERM, "permission denied"},
    {ESRCH, "invalid process id"},
    {EFAULT, "a supplied memory address was invalid"},
    {EINVAL, "invalid mask"},
};

constexpr int cpu_bits = CPU_SETSIZE;  // processors 0 to 1023

// The thread layer's restricted affinity reads the process's sets here.
void OwnCpuAffinity(cpu_set_t& process_set, cpu_set_t& system_set) {
  CProcess::GetCurrentProcess().GetCpuAffinity(process_set, system_set);
}

// The variable exists for its initializer: the comma expression installs the callback during
// static initialization, then yields true.
[[maybe_unused]] const bool affinity_installed = (IMPL::SetProcessAffinityCall(&OwnCpuAffinity), true);

}  // namespace

// Level 6 is pinned to max because integer division loses the remainder. For limits 1 to 99 the
// step is 98 / 6 = 16, so level 3 gives 49 and level 5 gives 81, while 1 + 6 * 16 would stop at
// 97.
int IMPL::SchedPriorityOfLevel(std::uint32_t level, int min, int max) noexcept {
  if (min == -1 || max == -1) return 0;
  if (level == 6) return max;
  // Levels above 6 are not limited: in 64 bits no level overflows, and a
  // value past int is handed on as INT_MAX for the system to refuse.
  const std::int64_t step = (static_cast<std::int64_t>(max) - min) / 6;
  const std::int64_t priority = min + static_cast<std::int64_t>(level) * step;
  return priority > INT_MAX ? INT_MAX : priority < INT_MIN ? INT_MIN : static_cast<int>(priority);
}

// The thresholds are multiples of the step, not offset by the minimum.
std::int32_t IMPL::LevelOfSchedPriority(int priority, int min, int max) noexcept {
  // Must come before the loop, which would report max as level 5. With limits 1 to 99, priorities
  // 80 to 98 are level 5 and 1 to 15 fall through to 0; 49, set for level 3, reads back as 3 since
  // 49 >= 48.
  if (priority == max) return 6;
  const std::int64_t step = (static_cast<std::int64_t>(max) - min) / 6;
  for (std::int32_t level = 5; level > 0; --level)
    if (priority >= level * step) return level;
  return 0;
}

// Each level covers a band of nice values: 10 to 18 is level 1, -4 to 4 is level 3, and only -20
// reaches level 6.
std::int32_t IMPL::LevelOfNice(int nice) noexcept {
  if (nice >= 19) return 0;
  if (nice >= 10) return 1;
  if (nice >= 5) return 2;
  if (nice >= -4) return 3;
  if (nice >= -9) return 4;
  if (nice >= -19) return 5;
  return 6;
}

// Returns 0 when the policy could not be read, 1 when only the policy is known, 2 when the level
// is real too. Below 2, level keeps its neutral 3. ENOSYS never throws.
std::int32_t IMPL::GetSchedParam(std::int32_t pid, std::int32_t& policy, std::int32_t& level, bool throw_on_error) {
  policy = 0;
  level = 3;
  const int current = sched_getscheduler(pid);
  if (current == -1) {
    const int error = errno;
    if (throw_on_error && error != ENOSYS)
      CErrorMessage("CProcess/GetSchedParam", "failed retrive process' sched type")
          .Detail("process id", pid)
          .SysError(error, sched_errors)
          .Throw<procExp>(9);
    return 0;
  }
  policy = current;
  sched_param param{};
  if (sched_getparam(pid, &param) != 0) {
    const int error = errno;
    if (throw_on_error && error != ENOSYS)
      CErrorMessage("CProcess/GetSchedParam", "failed retrive process' sched info")
          .Detail("process id", pid)
          .Detail("sched type", current)
          .SysError(error, sched_errors)
          .Throw<procExp>(9);
    return 1;
  }
  const int min = sched_get_priority_min(current);
  const int max = sched_get_priority_max(current);
  // Ordinary Linux policies have 0 as both limits, so they carry no level here and callers turn to
  // the nice value.
  if (min == -1 || max == -1 || min == max) return 1;
  level = LevelOfSchedPriority(param.sched_priority, min, max);
  return 2;
}

// Returns 1 on success and 0 for a failure that is not thrown.
std::int32_t IMPL::SetSchedParam(std::int32_t pid, std::int32_t policy, std::int32_t level, bool throw_on_error) {
  sched_param param{};
  param.sched_priority = SchedPriorityOfLevel(static_cast<std::uint32_t>(level), sched_get_priority_min(policy),
                                              sched_get_priority_max(policy));
  if (sched_setscheduler(pid, policy, &param) == 0) return 1;
  const int error = errno;
  if (!throw_on_error || error == ENOSYS) return 0;
  CErrorMessage("CProcess/SetSchedParam", "failed set process' sched param")
      .Detail("process id", pid)
      .Detail("sched type", policy)
      .SysError(error, set_sched_errors)
      .Throw<procExp>(10);
}

void IMPL::ApplyPriorityLevel(std::int32_t pid, std::int32_t level) noexcept {
  if (level == -1) return;
  std::int32_t policy = 0, current = 3;
  // Errors are kept silent because an exception leaving this noexcept function would end the
  // program.
  if (GetSchedParam(pid, policy, current, false) == 2 && current != level) SetSchedParam(pid, policy, level, false);
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(pid), NiceOfLevel(level));
}

std::int32_t CProcess::GetPriority() const {
  const std::int32_t pid = _Cell("CProcess::GetPriority").pid;
  std::int32_t policy = 0, level = 3;
  if (IMPL::GetSchedParam(pid, policy, level, true) == 2) return level;
  // -1 is also a valid nice value, so only errno, cleared beforehand, tells a failure from it.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  if (nice == -1 && errno != 0) return 3;
  return IMPL::LevelOfNice(nice);
}

void CProcess::SetPriority(std::int32_t level) const {
  const std::int32_t pid = _Cell("CProcess::SetPriority").pid;
  // A refused nice value (raising without the privilege) is not an error.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(pid), IMPL::NiceOfLevel(level));
  std::int32_t policy = 0, current = 3;
  // Passing back the policy just read changes the priority alone.
  if (IMPL::GetSchedParam(pid, policy, current, true) == 2) IMPL::SetSchedParam(pid, policy, level, true);
}

std::int32_t CProcess::GetSchedPolicy() const {
  std::int32_t policy = 0, level = 3;
  IMPL::GetSchedParam(_Cell("CProcess::GetSchedPolicy").pid, policy, level, true);
  return policy;
}

// Carries the real-time level over to the new policy. An ordinary process counts as level 3
// whatever its nice value, so with limits 1 to 99 it starts at 49.
std::int32_t CProcess::SetSchedPolicy(std::int32_t policy) const {
  const std::int32_t pid = _Cell("CProcess::SetSchedPolicy").pid;
  std::int32_t current = 0, level = 3;
  if (IMPL::GetSchedParam(pid, current, level, true) < 1) return 0;
  return IMPL::SetSchedParam(pid, policy, level, true);
}

bool CProcess::GetDynamicBoost() const {
  (void)_Cell("CProcess::GetDynamicBoost");
  return true;
}

void CProcess::SetDynamicBoost(bool) const { (void)_Cell("CProcess::SetDynamicBoost"); }

void CProcess::GetCpuAffinity(cpu_set_t& process_set, cpu_set_t& system_set) const {
  const std::int32_t pid = _Cell("CProcess::GetCpuAffinity").pid;
  const long configured = GetCpuCount();
  // A negative count becomes 0, which leaves both sets empty.
  const int count = configured > cpu_bits ? cpu_bits : configured < 0 ? 0 : static_cast<int>(configured);
  CPU_ZERO(&process_set);
  CPU_ZERO(&system_set);
  cpu_set_t current;
  CPU_ZERO(&current);
  if (sched_getaffinity(pid, sizeof current, &current) != 0)
    CErrorMessage("CProcess::GetCpuAffinity", "failed get process' cpu affinity mask")
        .SysError(errno, affinity_errors)
        .Throw<procExp>(32);
  int copied = 0;
  for (int cpu = 0; cpu < cpu_bits && copied < count; ++cpu)
    if (CPU_ISSET(cpu, &current)) {
      CPU_SET(cpu, &process_set);
      ++copied;
    }
  // Fewer allowed processors than configured means the process is restricted, so the system set is
  // numbered from 0: with 8 configured and 2 and 3 allowed, it is 0 to 7. Otherwise the process's
  // own set is taken, which keeps the true numbers where they have gaps.
  if (copied < count)
    for (int cpu = 0; cpu < count; ++cpu) CPU_SET(cpu, &system_set);
  else
    system_set = process_set;
}

// With restrict_to_system the caller's set is itself modified: an empty one becomes the whole
// system set, and {2, 9} on processors 0 to 7 becomes {2}.
void CProcess::SetCpuAffinity(cpu_set_t& set, bool restrict_to_system) const {
  const std::int32_t pid = _Cell("CProcess::SetCpuAffinity").pid;
  if (restrict_to_system) {
    cpu_set_t process_set, system_set;
    GetCpuAffinity(process_set, system_set);
    if (CPU_COUNT(&set) == 0)
      set = system_set;
    else
      CPU_AND(&set, &set, &system_set);
  }
  if (sched_setaffinity(pid, sizeof set, &set) != 0)
    CErrorMessage("CProcess::SetCpuAffinity", "failed set process' cpu affinity mask")
        .SysError(errno, affinity_errors)
        .Throw<procExp>(33);
}

// The Velk:: qualifier matters: the bare name would find this member and recurse.
bool CProcess::ParseCpuList(cpu_set_t& out, const stringEx& text) { return Velk::ParseCpuList(out, text); }

std::int32_t StrToPriority(const stringEx& text) { return ParsePriorityName(text); }

}  // namespace Velk
