// Threads' scheduling: priority levels on the range of the thread's policy,
// the policy itself, the processor set, the texts that name levels and
// processor lists, and the identity and accounting queries of a TThread.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "string/basic_buffer.h"
#include "string/error_message.h"
#include "string/ranges.h"
#include "string/unit_modules.h"
#include "thread/thread.h"
#include "thread/thread_imp.h"
#include "time/sleep.h"
#include "time/time.h"

namespace Velk {

namespace {

// Turns levels, policies and processor sets into calls on the C library, and texts into levels and
// sets. Members of TThread take the object's lock, check the thread, and pass its handle or kernel
// id to three static functions of CThread_Imp; the free functions pass the calling thread instead
// and take no lock. Policy and priority are set by one system call, so changing either first reads
// the other and writes it back. The atomics below hold the replaceable calls and the known
// priority ranges, and are shared by these paths without a lock.
const IMPL::lock_unit_modules modules;

// Never null: the setter puts the C library's function back for null, so the call is made without
// a check.
constinit std::atomic<IMPL::thread_set_sched_call> set_sched_call{&::pthread_setschedparam};

constexpr int cpu_count_max = CPU_SETSIZE;  // processors 0 to 1023

void SetAllCpus(cpu_set_t& set) noexcept { std::memset(&set, 0xFF, sizeof set); }

bool NoCpu(const cpu_set_t& set) noexcept { return CPU_COUNT(&set) == 0; }

// The priority range of a policy, the system's fixed answer: asked once per
// policy, as every priority set or read would ask it again (two system
// calls). A range the system refuses (-1) is asked again each time.
struct priority_range {
  int min, max;
};

// Threads may fill the same entry at once without harm, since both store the same fixed answer. A
// policy outside 0 to 7 is not kept, so that the index stays inside the table.
priority_range PriorityRange(int policy) noexcept {
  struct known_range {
    std::atomic<int> min{0}, max{0};
    std::atomic<bool> set{false};
  };
  constexpr int kept = 8;  // the Linux policies are numbered below 8
  static constinit known_range known[kept];
  // This acquire pairs with the release store of the flag below: a thread that sees the flag set
  // also sees both bounds, which is why the bounds themselves can be relaxed.
  if (policy >= 0 && policy < kept && known[policy].set.load(std::memory_order_acquire))
    return {known[policy].min.load(std::memory_order_relaxed), known[policy].max.load(std::memory_order_relaxed)};
  const priority_range range{sched_get_priority_min(policy), sched_get_priority_max(policy)};
  if (policy >= 0 && policy < kept && range.min != -1 && range.max != -1) {
    known[policy].min.store(range.min, std::memory_order_relaxed);
    known[policy].max.store(range.max, std::memory_order_relaxed);
    // Must stay after the two bounds; set earlier, another thread could read the range as 0 to 0
    // and take the policy for one without levels.
    known[policy].set.store(true, std::memory_order_release);
  }
  return range;
}

// What CProcess::GetCpuAffinity of the calling process gives, for use
// before the process module has installed it: the process mask, lowest
// processors first and at most as many as are configured, and the system's
// processors (a copy of the process mask when that holds as many).
void OwnProcessCpuAffinity(cpu_set_t& process_mask, cpu_set_t& system_mask) {
  CPU_ZERO(&process_mask);
  CPU_ZERO(&system_mask);
  cpu_set_t current;
  CPU_ZERO(&current);
  if (sched_getaffinity(0, sizeof current, &current) != 0)
    CErrorMessage("CProcess::GetCpuAffinity", "failed get process' cpu affinity mask")
        .SysError(errno, {{EPERM, "permission denied"},
                          {ESRCH, "invalid process id"},
                          {EFAULT, "a supplied memory address was invalid"},
                          {EINVAL, "invalid mask"}})
        .Throw<procExp>(32);
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  // sysconf gives -1 on failure, which counts as one processor; the upper limit keeps the CPU_SET
  // calls below inside the set.
  const int count = configured < 1 ? 1 : configured > cpu_count_max ? cpu_count_max : static_cast<int>(configured);
  int found = 0;
  for (int cpu = 0; cpu < cpu_count_max && found < count; ++cpu)
    if (CPU_ISSET(cpu, &current)) {
      CPU_SET(cpu, &process_mask);
      ++found;
    }
  // With 8 configured and a mask of 2 and 3, the process set is {2, 3} and the system set 0 to 7.
  // When the mask holds as many as are configured it is copied, because the numbers may have gaps:
  // 0, 1, 8, 9 with 4 configured stays so and does not become 0 to 3.
  if (found < count)
    for (int cpu = 0; cpu < count; ++cpu) CPU_SET(cpu, &system_mask);
  else
    system_mask = process_mask;
}

constinit std::atomic<IMPL::process_affinity_call> process_affinity{&OwnProcessCpuAffinity};

void ProcessCpuAffinity(cpu_set_t& process_mask, cpu_set_t& system_mask) {
  process_affinity.load(std::memory_order_acquire)(process_mask, system_mask);
}

// The thread's kernel id; a thread made a moment ago may not have stored
// it yet, and 0 would name the calling thread.
int KernelThreadId(const CThread_Imp& imp) noexcept {
  // The wait is short even for a thread not yet resumed: it stores the id as its first action,
  // before it waits for the start semaphore. It needs no lock for that, so a caller may hold the
  // object's lock here.
  for (;;) {
    const std::int32_t id = imp.kernel_thread_id.load(std::memory_order_acquire);
    if (id != 0) return id;
    ThreadYield();
  }
}

}  // namespace

IMPL::process_affinity_call IMPL::SetProcessAffinityCall(process_affinity_call call) noexcept {
  // Null selects the function above, so the pointer can be called unchecked. The result may be
  // that function too, and can be handed back later to restore it.
  return process_affinity.exchange(call ? call : &OwnProcessCpuAffinity, std::memory_order_acq_rel);
}

IMPL::thread_set_sched_call IMPL::SetThreadSetSchedHook(thread_set_sched_call hook) noexcept {
  return set_sched_call.exchange(hook ? hook : &::pthread_setschedparam, std::memory_order_acq_rel);
}

// --- Levels and priorities -------------------------------------------------------------

int IMPL::PriorityOfLevel(int level, int min, int max) noexcept {
  // -1 is how the system reports a policy it does not know; priority 0 then leaves the refusal to
  // the call that sets it.
  if (min == -1 || max == -1) return 0;
  if (level == ThreadPriorityRealtime) return max;
  // On 1 to 99 the step is 98 / 6 = 16, so level 0 gives 1, level 3 gives 49 and level 5 gives 81.
  // The division drops a remainder, so the top level is answered separately above. Levels are
  // expected to be 0 to 6; nothing here clamps them.
  return min + level * ((max - min) / 6);
}

// The thresholds are multiples of the step, not offset by the minimum.
int IMPL::LevelOfPriority(int priority, int min, int max) noexcept {
  if (min == -1 || max == -1 || min == max) return ThreadPriorityNormal;
  if (priority == max) return ThreadPriorityRealtime;
  const int step = (max - min) / 6;
  // On 1 to 99 the thresholds are 80, 64, 48, 32 and 16: priority 49 reads as level 3, 81 as 5,
  // and 15 falls through to 0. Each level set on that range therefore reads back as itself.
  for (int level = ThreadPriorityHigh; level > ThreadPriorityIdle; --level)
    if (priority >= level * step) return level;
  return ThreadPriorityIdle;
}

void CThread_Imp::_GetThreadShcdParam(pthread_t thread, int* policy, int* level) {
  int current = 0;
  sched_param param{};
  // The pthread calls return their error and do not report it through errno, so the result itself
  // goes into the message.
  const int error = pthread_getschedparam(thread, &current, &param);
  if (error)
    CErrorMessage("CThread_Imp::_GetThreadShcdParam", "failed retrive thread's sched info")
        .SysError(error, {{ESRCH, "the value specified by thread does not refer to an existing thread"}})
        .Throw<threadExp>(ThreadErrGetSched);
  // Either pointer may be null, and the range is looked up only when the level is wanted.
  if (policy) *policy = current;
  if (level) {
    const priority_range range = PriorityRange(current);
    *level = IMPL::LevelOfPriority(param.sched_priority, range.min, range.max);
  }
}

// Unlike the reading function, this one needs both pointers non-null.
void CThread_Imp::_SetThreadShcdParam(pthread_t thread, const int* policy, const int* level) {
  sched_param param{};
  const priority_range range = PriorityRange(*policy);
  param.sched_priority = IMPL::PriorityOfLevel(*level, range.min, range.max);
  const int error = set_sched_call.load(std::memory_order_acquire)(thread, *policy, &param);
  if (error)
    CErrorMessage("CThread_Imp::_SetThreadShcdParam", "failed set thread's sched param")
        .Detail("sched type", *policy)
        .SysError(error, {{ESRCH, "the value specified by thread does not refer to an existing thread"},
                          {EINVAL, "invalid scheduling policy"},
                          {ENOTSUP, "unsupport scheduling policy or parameters"},
                          {EPERM, "permission denied or modify one of the parameters is not allowed"}})
        .Throw<threadExp>(ThreadErrSetSched);
}

void CThread_Imp::_SetCpuAffinity(int kernel_thread_id, cpu_set_t& set, bool restrict) {
  if (restrict) {
    cpu_set_t process_mask, system_mask;
    try {
      ProcessCpuAffinity(process_mask, system_mask);
    } catch (const procExp& e) {
      // Only procExp is translated, so that callers get the thread layer's code 18 with the
      // original as its cause; anything else passes through unchanged.
      CErrorMessage("CThread_Imp::_SetCpuAffinity", "failed retrive system' cpu affinity mask")
          .Cause(e)
          .Throw<threadExp>(ThreadErrAffinity);
    }
    // Emptiness is tested before the narrowing. On a system with processors 0 to 7, {1, 9} becomes
    // {1}, while {9} becomes empty and is refused by the system with code 18; it does not turn
    // into the process's mask. The narrowing uses the system's set, so a caller may name
    // processors outside the process's mask.
    if (NoCpu(set))
      set = process_mask;
    else
      CPU_AND(&set, &set, &system_mask);
  }
  if (sched_setaffinity(kernel_thread_id, sizeof set, &set) != 0)
    CErrorMessage("CThread_Imp::_SetCpuAffinity", "failed set thread's cpu affinity mask")
        .SysError(errno, {{ESRCH, "invalid thread id"},
                          {EFAULT, "a supplied memory address was invalid"},
                          {EINVAL, "invalid mask"},
                          {EPERM, "permission denied"}})
        .Throw<threadExp>(ThreadErrAffinity);
}

// --- TThread members ------------------------------------------------------------------------

void TThread::SetPriority(int level) {
  CFastLockGuard guard(lock_);
  const std::int32_t state = state_.load(std::memory_order_relaxed);
  // Tests the state where the other members ask only for a system part, so a finished or killed
  // thread is refused too.
  if (!IMPL::IsThreadAlive(state)) IMPL::ThrowThreadInvalidState("TThread::SetPriority", state);
  int policy = 0;
  CThread_Imp::_GetThreadShcdParam(imp_->handle, &policy, nullptr);
  CThread_Imp::_SetThreadShcdParam(imp_->handle, &policy, &level);
}

int TThread::GetPriority() {
  CFastLockGuard guard(lock_);
  _RequireImp("TThread::GetPriority");
  int level = ThreadPriorityNormal;
  CThread_Imp::_GetThreadShcdParam(imp_->handle, nullptr, &level);
  return level;
}

bool TThread::SetSchdPolicy(int policy) {
  CFastLockGuard guard(lock_);
  _RequireImp("TThread::SetSchdPolicy");
  // Comes after the check for a thread, so even this value throws code 4 when there is none.
  if (policy == ThreadKeepPolicy) return false;
  try {
    int level = ThreadPriorityNormal;
    // Carries the level, not the number, to the new policy: from SCHED_OTHER, level 3 becomes 49
    // on a range of 1 to 99. A policy without a range forgets the level, so going there and back
    // ends at level 3.
    CThread_Imp::_GetThreadShcdParam(imp_->handle, nullptr, &level);
    CThread_Imp::_SetThreadShcdParam(imp_->handle, &policy, &level);
    return true;
  } catch (...) {
    return false;
  }
}

int TThread::GetSchdPolicy() {
  CFastLockGuard guard(lock_);
  _RequireImp("TThread::GetSchdPolicy");
  try {
    int policy = 0;
    CThread_Imp::_GetThreadShcdParam(imp_->handle, &policy, nullptr);
    return policy;
  } catch (...) {
    // 0 is also the number of SCHED_OTHER on Linux, so a caller cannot tell a failed reading from
    // that policy.
    return 0;
  }
}

void TThread::SetCpuAffinity(cpu_set_t& set, bool restrict) {
  CFastLockGuard guard(lock_);
  _RequireImp("TThread::SetCpuAffinity");
  // sched_setaffinity takes a kernel thread id, not a pthread_t, hence the lookup.
  CThread_Imp::_SetCpuAffinity(KernelThreadId(*imp_), set, restrict);
}

void TThread::SetPriorityBoost() {
  CFastLockGuard guard(lock_);
  _RequireImp("TThread::SetPriorityBoost");
}

bool TThread::ShouldBoostPriority() {
  CFastLockGuard guard(lock_);
  _RequireImp("TThread::ShouldBoostPriority");
  return true;
}

int TThread::SetIdealCpu() {
  CFastLockGuard guard(lock_);
  _RequireImp("TThread::SetIdealCpu");
  return 0;
}

pthread_t TThread::GetId() {
  CFastLockGuard guard(lock_);
  _RequireImp("TThread::GetId");
  // The thread is detached, so the handle means nothing once it has ended; the lock covers only
  // the copying.
  return imp_->handle;
}

pthread_t TThread::ToSysHandle() {
  CFastLockGuard guard(lock_);
  _RequireImp("TThread::ToSysHandle");
  return imp_->handle;
}

void TThread::GetTimes(CTime* creation, std::uint64_t* user_time, std::uint64_t* kernel_time) {
  CFastLockGuard guard(lock_);
  _RequireImp("TThread::GetTimes");
  // The calling thread's version serves here because its answers are fixed and do not depend on
  // the thread.
  GetCurrentThreadTimes(creation, user_time, kernel_time);
}

int TThread::HasPendingIo() {
  CFastLockGuard guard(lock_);
  _RequireImp("TThread::HasPendingIo");
  return 2;
}

// --- The calling thread -----------------------------------------------------------------------

int GetCurrentThreadPriority() {
  int level = ThreadPriorityNormal;
  CThread_Imp::_GetThreadShcdParam(pthread_self(), nullptr, &level);
  return level;
}

void SetCurrentThreadPriority(int level) {
  int policy = 0;
  CThread_Imp::_GetThreadShcdParam(pthread_self(), &policy, nullptr);
  CThread_Imp::_SetThreadShcdParam(pthread_self(), &policy, &level);
}

int GetCurrentThreadSchdPolicy() noexcept {
  try {
    int policy = 0;
    CThread_Imp::_GetThreadShcdParam(pthread_self(), &policy, nullptr);
    return policy;
  } catch (...) {
    return 0;
  }
}

// ThreadKeepPolicy has no special case here: the system refuses it as an invalid policy, which
// gives false as well.
bool SetCurrentThreadSchdPolicy(int policy) noexcept {
  try {
    int level = ThreadPriorityNormal;
    CThread_Imp::_GetThreadShcdParam(pthread_self(), nullptr, &level);
    CThread_Imp::_SetThreadShcdParam(pthread_self(), &policy, &level);
    return true;
  } catch (...) {
    return false;
  }
}

void SetCurrentThreadCpuAffinity(cpu_set_t& set, bool restrict) {
  CThread_Imp::_SetCpuAffinity(static_cast<int>(gettid()), set, restrict);
}

void SetCurrentThreadPriorityBoost() noexcept {}
bool ShouldBoostCurrentThreadPriority() noexcept { return true; }
int SetCurrentThreadIdealCpu() noexcept { return 0; }

void GetCurrentThreadTimes(CTime* creation, std::uint64_t* user_time, std::uint64_t* kernel_time) {
  // A null pointer skips that value.
  if (creation) creation->Set(1900, 1, 1, 0, 0, 0, 0, LocalZoneMark);
  if (user_time) *user_time = 0;
  if (kernel_time) *kernel_time = 0;
}

int HasCurrentThreadPendingIo() noexcept { return 2; }
int GetCurrentThreadValue16K() noexcept { return 16384; }
int GetCurrentThreadValueZero() noexcept { return 0; }

// --- Texts ---------------------------------------------------------------------------------------

bool ParseCpuList(cpu_set_t& out, const stringEx& text) {
  // The full set includes processors the system lacks; restrict in SetCpuAffinity cuts them off.
  if (text.empty()) {
    SetAllCpus(out);
    return false;
  }
  CPU_ZERO(&out);
  const stringEx comma = stringEx::view(","), dash = stringEx::view("-");
  range_vector items;
  text.split(items, comma);
  bool valid = false;
  // Each number as an unsigned 32-bit value; a field without digits is 0.
  const auto number = [](const stringEx& field) { return static_cast<std::uint32_t>(field.to_uint()); };
  for (const auto& [offset, length] : items) {
    // Without this, the empty item in "1,,2" would read as 0 and set processor 0.
    if (length == 0) continue;
    const stringEx item = stringEx::view(text, offset, length);
    const stringEx second = item.field_view(dash, 1);
    std::uint32_t low = number(item.field_view(dash, 0)), high = low;
    // "7-4" becomes 4 to 7, and "3-" stays 3 alone.
    if (!second.empty()) {
      high = number(second);
      if (high < low) std::swap(low, high);
    }
    // Tested after the swap, so only an item wholly out of range is dropped: "2000" is skipped,
    // "1000-3000" sets 1000 to 1023.
    if (low >= cpu_count_max) continue;
    // Keeps CPU_SET inside the set and lets the loop end: with high at 4294967295, cpu <= high
    // would never be false.
    if (high >= cpu_count_max) high = cpu_count_max - 1;
    for (std::uint32_t cpu = low; cpu <= high; ++cpu) CPU_SET(cpu, &out);
    valid = true;
  }
  if (!valid) SetAllCpus(out);
  return valid;
}

int ParsePriorityName(const stringEx& text) {
  static constexpr struct {
    const char* word;
    int level;
  } keywords[] = {
      {"idle", ThreadPriorityIdle},   {"low", ThreadPriorityLow},   {"below", ThreadPriorityBelowNormal},
      {"above", ThreadPriorityAboveNormal}, {"high", ThreadPriorityHigh}, {"realtime", ThreadPriorityRealtime},
  };
  // Only a prefix has to match, so "Lowest" gives 1, while "normal" and an empty text give 3. No
  // keyword begins with another, so their order does not matter; a new one that does must stand
  // before the shorter.
  const stringEx name = text.trim_left_view();
  for (const auto& keyword : keywords)
    if (name.starts_with_no_case(stringEx::view(keyword.word))) return keyword.level;
  return ThreadPriorityNormal;
}

}  // namespace Velk
