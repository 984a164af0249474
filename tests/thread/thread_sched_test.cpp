// Threads' scheduling: levels and priorities, policies, processor sets, the
// texts that name them, and the members that need a thread.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "failure_test_util.h"
#include "fault_walk.h"
#include "string/basic_buffer.h"
#include "string/exceptions.h"
#include "thread/thread.h"
#include "thread/thread_imp.h"
#include "thread_test_util.h"
#include "time/time.h"

namespace {

using namespace Velk;
using namespace thread_test;
using failure_test::Thrown;
using inspect = IMPL::thread_inspector;

// The set as a list "0,2,3"; "all" when every one of the 1024 is set.
std::string Cpus(const cpu_set_t& set) {
  // The full set gets a short name because ParseCpuList, as its cases below expect, fills the
  // whole set when it refuses a text. An empty set gives an empty string, which the refusal tests
  // rely on.
  if (CPU_COUNT(&set) == CPU_SETSIZE) return "all";
  std::string list;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) {
      if (!list.empty()) list += ',';
      list += std::to_string(cpu);
    }
  return list;
}

// CPU_ZERO has to come first because a local cpu_set_t starts with indeterminate bits. A repeated
// number just sets the same bit again, and an empty list gives the empty set.
cpu_set_t CpuSet(std::initializer_list<int> cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return set;
}

// Process id 0 means the calling thread on Linux, so this is the mask of whichever thread asks. If
// the call fails the set stays empty, MayRunOnCpu0 then answers false, and the tests that ask it
// are skipped.
cpu_set_t ProcessMask() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  return set;
}

bool MayRunOnCpu0() {
  const cpu_set_t set = ProcessMask();
  return CPU_ISSET(0, &set);
}

// Levels 0 to 6 under SCHED_FIFO and SCHED_RR (1 to 99).
constexpr int realtime_priorities[] = {1, 17, 33, 49, 65, 81, 99};

// A running thread parked in ShouldStop, stopped and waited for at the end.
class Parked {
 public:
  // Returns only once the body has reported itself parked, so a test starts with a thread that is
  // really running. KernelId below has no wait of its own and leans on this one.
  Parked() {
    script_.body = &ParkUntilStop;
    thread_ = std::make_unique<ScriptedThread>(script_);
    thread_->Resume();
    WaitUntil([&] { return script_.parked.load(); });
  }
  // The stop request comes before the wait: the body loops until it is told to stop, so waiting
  // first would block for good. After WaitFor the body has ended and the members can be destroyed.
  ~Parked() {
    thread_->TryStop();
    thread_->WaitFor();
  }
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

  ScriptedThread& operator*() { return *thread_; }
  ScriptedThread* operator->() { return thread_.get(); }
  int KernelId() { return inspect::Imp(*thread_)->kernel_thread_id.load(); }

 private:
  // Declared before thread_ so that it is destroyed after it: the thread works on this script by
  // reference.
  Script script_;
  std::unique_ptr<ScriptedThread> thread_;
};

// Runs `call` on a thread of its own, so that the test's thread keeps its
// scheduling.
void OnOwnThread(const std::function<void()>& call) { std::thread(call).join(); }

// --- Texts -------------------------------------------------------------------------------

TEST(ThreadTexts, ParseCpuList) {
  // A text is valid once at least one processor in range was taken from it: "1023,1024" drops 1024
  // and still passes, while "2000" yields nothing, so the answer is false and the set is filled. A
  // reversed range is read in order, and a range past the end is cut, so 1000-2000 gives the 24
  // processors 1000 to 1023. 4294967297 is 2^32 + 1, whose low 32 bits are 1.
  const struct {
    const char* text;
    bool valid;
    const char* cpus;
  } cases[] = {
      {"0,2-5", true, "0,2,3,4,5"},
      {"5-2", true, "2,3,4,5"},
      {"1000-2000", true,
       "1000,1001,1002,1003,1004,1005,1006,1007,1008,1009,1010,1011,1012,1013,1014,1015,1016,1017,1018,1019,1020,1021,"
       "1022,1023"},
      {"2000", false, "all"},
      {"", false, "all"},
      {",,", false, "all"},
      {"1023,1024", true, "1023"},
      {" 3,7", true, "3,7"},      // the number reader skips leading blanks
      {"x", true, "0"},           // a field without digits reads as 0
      {"1-2-9", true, "1,2"},     // a field after a second '-' is ignored
      {"4,4,1-1", true, "1,4"},
      {"4294967297", true, "1"},  // taken as a 32-bit number
  };
  for (const auto& c : cases) {
    // Starts with processor 100 set, which none of the expected lists names, so a parser that
    // added to the old contents instead of replacing them would show.
    cpu_set_t set = CpuSet({100});
    EXPECT_EQ(ParseCpuList(set, stringEx(c.text)), c.valid) << c.text;
    EXPECT_EQ(Cpus(set), c.cpus) << c.text;
  }
}

TEST(ThreadTexts, ParsePriorityName) {
  // The name is matched at the start of the text, after leading blanks and without regard to case;
  // what follows it is ignored, as in "High!". A text that matches no name, such as "realtim", "x
  // idle" or the empty one, gives level 3, normal.
  const struct {
    const char* text;
    int level;
  } cases[] = {
      {"  Realtime", 6}, {"normal", 3}, {"lowest", 1},  {"below normal", 2}, {"", 3},       {"IDLE", 0},
      {"above", 4},      {"High!", 5},  {"\tlow", 1},   {"realtim", 3},      {"x idle", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePriorityName(stringEx(c.text)), c.level) << c.text;
}

// --- Levels and priorities ------------------------------------------------------------------

TEST(ThreadSched, LevelsAndPriorities) {
  // With 1 to 99 the step is (99 - 1) / 6 = 16, so level 2 is 1 + 2 * 16 = 33. Level 6 would come
  // to 97 by that rule but is the maximum itself, 99. A range of 0 to 0, or one with a negative
  // bound such as the -1 the system returns for a failed range query, gives priority 0.
  for (int level = 0; level <= 6; ++level) {
    const int priority = IMPL::PriorityOfLevel(level, 1, 99);
    EXPECT_EQ(priority, realtime_priorities[level]);
    EXPECT_EQ(IMPL::LevelOfPriority(priority, 1, 99), level);
    EXPECT_EQ(IMPL::PriorityOfLevel(level, 0, 0), 0);
    EXPECT_EQ(IMPL::PriorityOfLevel(level, -1, 99), 0);
    EXPECT_EQ(IMPL::PriorityOfLevel(level, 1, -1), 0);
  }
  // Without a usable range there is nothing to divide, so the level read back is the middle one,
  // 3, whatever the priority.
  EXPECT_EQ(IMPL::LevelOfPriority(0, 0, 0), 3);
  EXPECT_EQ(IMPL::LevelOfPriority(50, -1, 99), 3);
  EXPECT_EQ(IMPL::LevelOfPriority(50, 1, -1), 3);
  // The thresholds are multiples of the step, not offset by the minimum:
  // in 10..70 level 1 is priority 20, which reads back as level 2.
  EXPECT_EQ(IMPL::PriorityOfLevel(1, 10, 70), 20);
  // The step here is (70 - 10) / 6 = 10, and 20 / 10 = 2. Priority 9 lies below the first multiple
  // and reads as 0, while 69 still reads as 5 although it is past 60.
  EXPECT_EQ(IMPL::LevelOfPriority(20, 10, 70), 2);
  EXPECT_EQ(IMPL::LevelOfPriority(9, 10, 70), 0);
  EXPECT_EQ(IMPL::LevelOfPriority(69, 10, 70), 5);
  // Level 9 is simply carried through the formula: 1 + 9 * 16 = 145, beyond the maximum of 99.
  // Callers have to keep the level within 0 to 6.
  EXPECT_EQ(IMPL::PriorityOfLevel(9, 1, 99), 145) << "no range check";
}

TEST(ThreadSched, OtherPolicyReadsBackLevel3) {
  Parked thread;
  EXPECT_EQ(thread->GetSchdPolicy(), SCHED_OTHER);
  for (int level = 0; level <= 6; ++level) {
    // SCHED_OTHER has the single priority 0 on Linux, so every level is accepted, maps to 0 and
    // reads back as normal. The pthread call below checks this with the system itself, not through
    // the class's own getters.
    thread->SetPriority(level);
    EXPECT_EQ(thread->GetPriority(), ThreadPriorityNormal) << level;
    int policy = -1;
    sched_param param{};
    ASSERT_EQ(pthread_getschedparam(thread->GetId(), &policy, &param), 0);
    EXPECT_EQ(policy, SCHED_OTHER);
    EXPECT_EQ(param.sched_priority, 0);
  }
}

// The real-time policies need a privilege the test may not have.
bool RealtimeRefused(pthread_t thread) {
  // The probe makes a real change: where it is permitted, the thread is left under SCHED_FIFO, and
  // the caller sets the policy it wants afterwards.
  const int policy = SCHED_FIFO, level = ThreadPriorityLow;
  try {
    CThread_Imp::_SetThreadShcdParam(thread, &policy, &level);
    return false;
  } catch (const threadExp& e) {
    // Error 1 is EPERM. The newline in the searched text keeps codes such as 11 or 13 from
    // matching. A threadExp for another reason answers false, so the test goes on and fails
    // visibly instead of being skipped.
    return e.code == 13 && std::string(e.message.data()).find("error code = 1\n") != std::string::npos;
  }
}

TEST(ThreadSched, RealtimeLevels) {
  Parked thread;
  if (RealtimeRefused(thread->GetId())) GTEST_SKIP() << "no permission for SCHED_FIFO";
  for (const int policy : {SCHED_FIFO, SCHED_RR}) {
    ASSERT_TRUE(thread->SetSchdPolicy(policy));
    EXPECT_EQ(thread->GetSchdPolicy(), policy);
    for (int level = 0; level <= 6; ++level) {
      thread->SetPriority(level);
      int current = -1;
      sched_param param{};
      ASSERT_EQ(pthread_getschedparam(thread->GetId(), &current, &param), 0);
      EXPECT_EQ(current, policy);
      EXPECT_EQ(param.sched_priority, realtime_priorities[level]);
      EXPECT_EQ(thread->GetPriority(), level);
    }
  }
  // The loop left the thread at level 6, priority 99. The system refuses SCHED_OTHER with a
  // priority other than 0, so this succeeds only if the old priority is not carried over.
  EXPECT_TRUE(thread->SetSchdPolicy(SCHED_OTHER));
  EXPECT_EQ(thread->GetPriority(), ThreadPriorityNormal);

  // The calling-thread functions change whoever runs them, hence the separate thread. An ASSERT
  // that fails in here leaves only the lambda, not the test.
  OnOwnThread([] {
    ASSERT_TRUE(SetCurrentThreadSchdPolicy(SCHED_RR));
    SetCurrentThreadPriority(ThreadPriorityHigh);
    EXPECT_EQ(GetCurrentThreadSchdPolicy(), SCHED_RR);
    EXPECT_EQ(GetCurrentThreadPriority(), ThreadPriorityHigh);
  });
}

TEST(ThreadSched, KeepPolicyAndUnknownPolicies) {
  Parked thread;
  EXPECT_FALSE(thread->SetSchdPolicy(ThreadKeepPolicy));
  EXPECT_FALSE(thread->SetSchdPolicy(12345));
  EXPECT_EQ(thread->GetSchdPolicy(), SCHED_OTHER);
  OnOwnThread([] {
    EXPECT_FALSE(SetCurrentThreadSchdPolicy(ThreadKeepPolicy)) << "tried, and refused by the system";
    EXPECT_EQ(GetCurrentThreadSchdPolicy(), SCHED_OTHER);
    // SCHED_BATCH needs no privilege and, like SCHED_OTHER, has only priority 0, so the high level
    // set below reads back as normal.
    EXPECT_TRUE(SetCurrentThreadSchdPolicy(SCHED_BATCH));
    EXPECT_EQ(GetCurrentThreadSchdPolicy(), SCHED_BATCH);
    SetCurrentThreadPriority(ThreadPriorityHigh);
    EXPECT_EQ(GetCurrentThreadPriority(), ThreadPriorityNormal);
  });
}

// The hook is a plain function pointer and cannot capture, so the error it is to return travels
// through this global. Like pthread_setschedparam, the hook returns the error instead of setting
// errno.
std::atomic<int> sched_error{0};
int FailScheduling(pthread_t, int, const sched_param*) { return sched_error.load(); }

TEST(ThreadSched, SetFailureMessages) {
  const struct {
    int error;
    const char* description;
  } cases[] = {
      {ESRCH, "the value specified by thread does not refer to an existing thread"},
      {EINVAL, "invalid scheduling policy"},
      {ENOTSUP, "unsupport scheduling policy or parameters"},
      {EPERM, "permission denied or modify one of the parameters is not allowed"},
      {EIO, "unexpect system error: Input/output error"},
  };
  // The hook stays in force until it is put back at the end of the test; left in place, it would
  // make later scheduling calls fail too. The "sched type = 0" in the messages is SCHED_OTHER, the
  // policy of the test's own thread, which the other tests leave alone by using OnOwnThread.
  const IMPL::thread_set_sched_call previous = IMPL::SetThreadSetSchedHook(&FailScheduling);
  for (const auto& c : cases) {
    sched_error = c.error;
    const auto failure = Thrown<threadExp>([] { SetCurrentThreadPriority(ThreadPriorityLow); });
    EXPECT_EQ(failure.code, 13);
    EXPECT_EQ(failure.message, "CThread_Imp::_SetThreadShcdParam - failed set thread's sched param\n  sched type = 0\n"
                               "  error code = " +
                                   std::to_string(c.error) + "\n  error desc = " + c.description);
  }
  // The last row's EIO is still in force: the same failure that makes SetCurrentThreadPriority
  // throw makes the policy setter answer false.
  EXPECT_FALSE(SetCurrentThreadSchdPolicy(SCHED_OTHER));
  IMPL::SetThreadSetSchedHook(previous);
}

TEST(ThreadSched, SetPriorityNeedsALiveThreadOthersARecord) {
  Script script;
  script.body = &ReturnCode;
  ScriptedThread thread(script);
  thread.Resume();
  ASSERT_TRUE(thread.WaitFor());
  // A finished thread has no record any more. SetPriority looks at the state and reports code 3
  // with its number, 4 here; the members in the table below look for the record and report code 4.
  ASSERT_EQ(inspect::Imp(thread), nullptr);

  const auto priority = Thrown<threadExp>([&] { thread.SetPriority(2); });
  EXPECT_EQ(priority.code, 3);
  EXPECT_EQ(priority.message, "TThread::SetPriority - invalid state : 4");
  {
    // The failed creation moves the object from state 4 to state 0 and leaves it without a record,
    // so the table below still meets a thread object with nothing behind it. The fault ends with
    // this block.
    const CreateFault fault(IMPL::thread_create_step::create, EAGAIN);
    EXPECT_ANY_THROW(thread.Create(false, 0));
  }
  const auto never_created = Thrown<threadExp>([&] { thread.SetPriority(2); });
  EXPECT_EQ(never_created.code, 3);
  EXPECT_EQ(never_created.message, "TThread::SetPriority - invalid state : 0");

  cpu_set_t set = CpuSet({0});
  CTime time;
  const struct {
    const char* name;
    std::function<void()> call;
  } members[] = {
      {"SetSchdPolicy", [&] { thread.SetSchdPolicy(SCHED_OTHER); }},
      {"SetPriorityBoost", [&] { thread.SetPriorityBoost(); }},
      {"SetCpuAffinity", [&] { thread.SetCpuAffinity(set, false); }},
      {"SetIdealCpu", [&] { thread.SetIdealCpu(); }},
      {"GetId", [&] { thread.GetId(); }},
      {"GetPriority", [&] { thread.GetPriority(); }},
      {"GetSchdPolicy", [&] { thread.GetSchdPolicy(); }},
      {"ShouldBoostPriority", [&] { thread.ShouldBoostPriority(); }},
      {"GetTimes", [&] { thread.GetTimes(&time, nullptr, nullptr); }},
      {"HasPendingIo", [&] { thread.HasPendingIo(); }},
      {"ToSysHandle", [&] { thread.ToSysHandle(); }},
  };
  // Members whose answer is constant, such as HasPendingIo, refuse a missing record too, so they
  // may be called only while the thread has one.
  for (const auto& member : members) {
    const auto failure = Thrown<threadExp>(member.call);
    EXPECT_EQ(failure.code, 4) << member.name;
    EXPECT_EQ(failure.message, std::string("TThread::") + member.name + " - invalid thread object");
  }
}

TEST(ThreadSched, ConstantAnswers) {
  Parked thread;
  thread->SetPriorityBoost();
  EXPECT_TRUE(thread->ShouldBoostPriority());
  EXPECT_EQ(thread->SetIdealCpu(), 0);
  EXPECT_EQ(thread->HasPendingIo(), 2);
  EXPECT_TRUE(pthread_equal(thread->GetId(), thread->ToSysHandle()));

  CTime expected;
  expected.Set(1900, 1, 1, 0, 0, 0, 0, LocalZoneMark);
  // The outputs start with values other than the expected ones, so the checks prove that GetTimes
  // wrote them. Each output may be null, and creation is set to 1 before the second call for the
  // same reason.
  CTime creation(12345);
  std::uint64_t user = 7, kernel = 7;
  thread->GetTimes(&creation, &user, &kernel);
  EXPECT_EQ(static_cast<std::int64_t>(creation), static_cast<std::int64_t>(expected));
  EXPECT_EQ(user, 0u);
  EXPECT_EQ(kernel, 0u);
  thread->GetTimes(nullptr, nullptr, nullptr);
  creation = 1;
  GetCurrentThreadTimes(&creation, &user, nullptr);
  EXPECT_EQ(static_cast<std::int64_t>(creation), static_cast<std::int64_t>(expected));

  SetCurrentThreadPriorityBoost();
  EXPECT_TRUE(ShouldBoostCurrentThreadPriority());
  EXPECT_EQ(SetCurrentThreadIdealCpu(), 0);
  EXPECT_EQ(HasCurrentThreadPendingIo(), 2);
  EXPECT_EQ(GetCurrentThreadValue16K(), 16384);
  EXPECT_EQ(GetCurrentThreadValueZero(), 0);
}

// --- Processor sets -----------------------------------------------------------------------------

TEST(ThreadAffinity, ThreadOnCpu0) {
  if (!MayRunOnCpu0()) GTEST_SKIP() << "the process may not run on CPU 0";
  // Remembered so that the check after SetCpuAffinity can tell whether the call changed the
  // calling thread instead of the new one.
  const std::string own = ThreadStatus(gettid(), "Cpus_allowed_list");
  {
    // Set at once after the creation: it reaches the new thread, never the
    // caller.
    Script script;
    ScriptedThread thread(script);
    cpu_set_t set = CpuSet({0});
    thread.SetCpuAffinity(set, false);
    EXPECT_EQ(Cpus(set), "0");
    EXPECT_EQ(ThreadStatus(inspect::Imp(thread)->kernel_thread_id, "Cpus_allowed_list"), "0");
    EXPECT_EQ(ThreadStatus(gettid(), "Cpus_allowed_list"), own);
    // The affinity was set and checked before this, with the thread not yet resumed; it has to be
    // let go now so that WaitFor can return.
    thread.Resume();
    EXPECT_TRUE(thread.WaitFor());
  }
  // A thread of its own again: a pinned test thread would pass its mask on to the threads it
  // creates later.
  OnOwnThread([] {
    cpu_set_t set = CpuSet({0});
    SetCurrentThreadCpuAffinity(set, false);
    EXPECT_EQ(ThreadStatus(gettid(), "Cpus_allowed_list"), "0");
  });
}

TEST(ThreadAffinity, RestrictedSets) {
  if (!MayRunOnCpu0()) GTEST_SKIP() << "the process may not run on CPU 0";
  Parked thread;
  // An empty set becomes the process's mask, and stays in the caller's set.
  cpu_set_t set;
  CPU_ZERO(&set);
  thread->SetCpuAffinity(set, true);
  cpu_set_t process = ProcessMask();
  EXPECT_TRUE(CPU_EQUAL(&set, &process)) << Cpus(set) << " vs " << Cpus(process);
  EXPECT_EQ(ThreadStatus(thread.KernelId(), "Cpus_allowed_list"), ThreadStatus(gettid(), "Cpus_allowed_list"));

  // Any other set keeps only the system's processors.
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  if (configured < CPU_SETSIZE) {
    // Fewer than 1024 processors are configured here, so the last number in the set names none of
    // them. It is dropped, {0, 1023} becomes {0}, and the caller's set shows the reduced form.
    set = CpuSet({0, CPU_SETSIZE - 1});
    thread->SetCpuAffinity(set, true);
    EXPECT_EQ(Cpus(set), "0");
    EXPECT_EQ(ThreadStatus(thread.KernelId(), "Cpus_allowed_list"), "0");
  }
}

TEST(ThreadAffinity, EmptySetWithoutRestrictIsRefused) {
  Parked thread;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Without the restrict flag the empty set goes to the system as it is, which refuses it with
  // EINVAL, 22. The same set with the flag is filled from the process's mask in RestrictedSets.
  const auto failure = Thrown<threadExp>([&] { thread->SetCpuAffinity(set, false); });
  EXPECT_EQ(failure.code, 18);
  EXPECT_EQ(failure.message,
            "CThread_Imp::_SetCpuAffinity - failed set thread's cpu affinity mask\n  error code = 22\n"
            "  error desc = invalid mask");
  EXPECT_EQ(Cpus(set), "");
}

// A refused set, through the fault seam: the cause in the message, the
// thread's mask and the caller's set as they were, and no thread left.
TEST(ThreadAffinity, ARefusedSetReportsItsCauseAndChangesNothing) {
  if (!fault_walk::Preloaded()) return;
  if (!MayRunOnCpu0()) GTEST_SKIP() << "the process may not run on CPU 0";
  OnOwnThread([] {});  // a sanitizer's own threads start with the first one
  // The count is taken before Parked starts its thread, and that object lives in the inner block
  // below, so by the final comparison its thread should be gone as well.
  const int threads = fault_walk::Threads();
  const std::string head = "CThread_Imp::_SetCpuAffinity - failed set thread's cpu affinity mask\n  error code = ";
  const struct {
    const char* plan;
    int error;
    std::string description;
  } rows[] = {
      {"sched_setaffinity@1:ESRCH", ESRCH, "invalid thread id"},
      {"sched_setaffinity@1:EINVAL", EINVAL, "invalid mask"},
      {"sched_setaffinity@1:EPERM", EPERM, "permission denied"},
      {"sched_setaffinity@1:EIO", EIO, std::string("unexpect system error: ") + std::strerror(EIO)},
  };
  {
    Parked thread;
    const std::string own = ThreadStatus(thread.KernelId(), "Cpus_allowed_list");
    for (const auto& r : rows) {
      // Processor 0 survives the restriction, so the caller's set must read "0" with the flag and
      // without it, and one expectation serves both.
      for (const bool restrict : {false, true}) {
        cpu_set_t set = CpuSet({0});
        failure_test::failure f;
        EXPECT_TRUE(fault_walk::Planned(r.plan, [&] {
          f = Thrown<threadExp>([&] { thread->SetCpuAffinity(set, restrict); });
        })) << r.plan;
        EXPECT_EQ(f.code, 18) << r.plan;
        EXPECT_EQ(f.message, head + std::to_string(r.error) + "\n  error desc = " + r.description) << r.plan;
        EXPECT_EQ(Cpus(set), "0") << r.plan;
        EXPECT_EQ(ThreadStatus(thread.KernelId(), "Cpus_allowed_list"), own) << r.plan;
      }
    }
    // The calling thread's own form, on a thread of its own.
    OnOwnThread([&] {
      const std::string mine = ThreadStatus(gettid(), "Cpus_allowed_list");
      cpu_set_t set = CpuSet({0});
      failure_test::failure f;
      EXPECT_TRUE(fault_walk::Planned("sched_setaffinity@1:EPERM", [&] {
        f = Thrown<threadExp>([&] { SetCurrentThreadCpuAffinity(set, false); });
      }));
      EXPECT_EQ(f.message, head + std::to_string(EPERM) + "\n  error desc = permission denied");
      EXPECT_EQ(ThreadStatus(gettid(), "Cpus_allowed_list"), mine);
    });
  }
  // An ended thread's entry goes a moment after its join.
  EXPECT_TRUE(WaitUntil([&] { return fault_walk::Threads() == threads; })) << fault_walk::Threads() << " vs " << threads;
}

// Restricted, the process's sets are read first: their failure is wrapped,
// and the caller's set is left as it was.
TEST(ThreadAffinity, AFailedReadOfTheProcessSetsIsWrapped) {
  if (!fault_walk::Preloaded()) return;
  if (!MayRunOnCpu0()) GTEST_SKIP() << "the process may not run on CPU 0";
  Parked thread;
  const std::string own = ThreadStatus(thread.KernelId(), "Cpus_allowed_list");
  const struct {
    const char* plan;
    int error;
    const char* description;
  } rows[] = {
      {"sched_getaffinity@1:EPERM", EPERM, "permission denied"},
      {"sched_getaffinity@1:ESRCH", ESRCH, "invalid process id"},
      {"sched_getaffinity@1:EFAULT", EFAULT, "a supplied memory address was invalid"},
      {"sched_getaffinity@1:EINVAL", EINVAL, "invalid mask"},
  };
  for (const auto& r : rows) {
    // Both kinds of set would be rewritten by a successful restriction: the empty one filled, the
    // other stripped of a last processor the system lacks. A change made before the failed read
    // would therefore show in either.
    for (const bool empty : {true, false}) {
      cpu_set_t set = empty ? CpuSet({}) : CpuSet({0, CPU_SETSIZE - 1});
      const std::string before = Cpus(set);
      failure_test::failure f;
      EXPECT_TRUE(fault_walk::Planned(r.plan, [&] {
        f = Thrown<threadExp>([&] { thread->SetCpuAffinity(set, true); });
      })) << r.plan;
      EXPECT_EQ(f.code, 18) << r.plan;
      // The outer message comes first and the cause follows after "@ ". The code is that of the
      // outer failure, 18, whatever the system's error was.
      EXPECT_EQ(f.message,
                "CThread_Imp::_SetCpuAffinity - failed retrive system' cpu affinity mask\n@ "
                "CProcess::GetCpuAffinity - failed get process' cpu affinity mask\n  error code = " +
                    std::to_string(r.error) + "\n  error desc = " + r.description)
          << r.plan;
      EXPECT_EQ(Cpus(set), before) << r.plan;
      EXPECT_EQ(ThreadStatus(thread.KernelId(), "Cpus_allowed_list"), own) << r.plan;
    }
  }
}

}  // namespace
