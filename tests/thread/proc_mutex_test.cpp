// CProcMutex on real shared memory, with forked children as the other
// processes.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <thread>

#include "failure_test_util.h"
#include "proc_test_util.h"
#include "thread/proc_mutex.h"
#include "time/time_module.h"
#include "time/time_span.h"

using namespace Velk;
using failure_test::Thrown;
using proc_test::Child;
using proc_test::Line;

namespace {

// The creator holds its lock-now mutex at depth 1; a second create-form
// object in another process, lock-now too, only opens it, and going away
// leaves it to the creator.
TEST(ProcMutex, LockNowIsTheCreatorsAlone) {
  proc_test::Names names;
  const std::string name = names.Make("locknow");
  CProcMutex creator(true, name.c_str());
  EXPECT_TRUE(creator.IsCreator());
  Child child([&](const Line& line) {
    {
      CProcMutex second(true, name.c_str());
      // TryLock is reached only when the object is not the creator, so "held" proves both that it
      // opened the existing mutex and that its own lock-now took nothing.
      line.Say(second.IsCreator() ? "creator" : second.TryLock() ? "locked" : "held");
      // Waits for the parent's "try", sent after its Unlock, so the second TryLock cannot race
      // with the release.
      line.Hear();
      line.Say(second.TryLock() ? "locked" : "held");
      // Released before the scope destroys the object; otherwise the parent's TryLock at the end
      // would find the mutex still held.
      second.Unlock();
    }
    return 0;
  });
  EXPECT_EQ(child.Hear(), "held");
  creator.Unlock();  // one level frees it
  child.Say("try");
  EXPECT_EQ(child.Hear(), "locked");
  EXPECT_EQ(child.Wait(), 0);

  EXPECT_TRUE(proc_test::ShmExists(name));
  EXPECT_TRUE(creator.TryLock());
  creator.Unlock();
}

// The child takes the lock and frees it only on cue, so the parent's first three timed locks must
// fail and the last three must succeed.
TEST(ProcMutex, TimedLocksAgainstAnotherProcess) {
  proc_test::Names names;
  const std::string name = names.Make("timed");
  CProcMutex mutex(false, name.c_str());
  Child holder([&](const Line& line) {
    CProcMutex opened(name.c_str());
    opened.Lock();
    line.Say("held");
    line.Hear();
    opened.Unlock();
    line.Say("free");
    return 0;
  });
  ASSERT_EQ(holder.Hear(), "held");
  EXPECT_FALSE(mutex.TimedLock(0u));
  EXPECT_FALSE(mutex.TimedLock(TimeSpanZero));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(mutex.TimedLock(30u));
  // Only a lower bound is checked, since a loaded machine may wake the waiter late but it must not
  // give up before 30 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  holder.Say("release");
  // The child says "free" after its Unlock, so the next locks meet a free mutex.
  EXPECT_EQ(holder.Hear(), "free");
  EXPECT_TRUE(mutex.TimedLock(UINT_MAX));
  EXPECT_TRUE(mutex.TimedLock(TimeSpanInfinite));
  EXPECT_TRUE(mutex.TimedLock(CTimeSpan(20000)));
  // The mutex is recursive: the three locks took this thread to depth 3, and each needs its own
  // Unlock. A level left over would make the destructor fail with EBUSY.
  for (int level = 0; level < 3; ++level) mutex.Unlock();
  EXPECT_EQ(holder.Wait(), 0);
}

TEST(ProcMutex, OpeningAMissingNameIsTheSharedMemoryFailure) {
  proc_test::Names names;
  const std::string name = names.Make("missing");
  // Widens char by char, which is right only for ASCII names.
  const std::wstring wide(name.begin(), name.end());
  // The open form creates nothing, so narrow and wide names alike must end in shmemExp, not
  // mutexExp.
  for (const auto& failure : {Thrown<shmemExp>([&] { CProcMutex absent(name.c_str()); }),
                              Thrown<shmemExp>([&] { CProcMutex absent(wide.c_str()); })}) {
    EXPECT_EQ(failure.code, 2);
    EXPECT_NE(failure.message.find("  smo name    = /" + name + "\n"), std::string::npos);
    EXPECT_NE(failure.message.find("  error desc  = the shared memory object does not exist"), std::string::npos);
  }
}

TEST(ProcMutex, WideNamesReachTheSameMutex) {
  proc_test::Names names;
  const std::string name = names.Make("wide");
  const std::wstring wide(name.begin(), name.end());
  CProcMutex created(true, wide.c_str());
  EXPECT_TRUE(created.IsCreator());
  CProcMutex narrow(name.c_str()), opened(wide.c_str());
  // Another thread has to try, because the creating thread would succeed by adding a level to the
  // recursive mutex. The join keeps the creator's lock held until both tries are done.
  std::thread([&] {
    EXPECT_FALSE(narrow.TryLock());
    EXPECT_FALSE(opened.TryLock());
  }).join();
  created.Unlock();
}

TEST(ProcMutex, FailuresNameTheProcessSharedMutex) {
  proc_test::Names names;
  const std::string name = names.Make("owner");
  CProcMutex mutex(false, name.c_str());
  // Nobody holds the mutex here; a recursive mutex checks its owner at unlock, so this thread gets
  // EPERM.
  std::thread([&] {
    const auto unlock = Thrown<mutexExp>([&] { mutex.Unlock(); });
    EXPECT_EQ(unlock.code, 5);
    EXPECT_EQ(unlock.message, "CProcMutex::Unlock - failed unlock mutex\n  error code = " + std::to_string(EPERM) +
                                  "\n  error desc = the current thread does not own the mutex");
  }).join();

  // The creator cannot destroy a mutex it holds; the mapping and the name
  // go all the same.
  const std::string held_name = names.Make("held");
  // Made on the heap so that the destructor runs inside Thrown, where its exception can be caught.
  // Lock-now leaves the mutex at depth 1, hence EBUSY.
  auto* held = new CProcMutex(true, held_name.c_str());
  const auto destroy = Thrown<mutexExp>([&] { delete held; });
  EXPECT_EQ(destroy.code, 3);
  EXPECT_EQ(destroy.message, "CProcMutex::~CProcMutex - failed close mutex\n  error code = " + std::to_string(EBUSY) +
                                 "\n  error desc = attempt to destroy a locked mutex");
  EXPECT_FALSE(proc_test::ShmExists(held_name));
  EXPECT_EQ(proc_test::Mappings(held_name), 0);
}

// Another program's smaller object of the name is refused, not mapped and
// used past its end.
TEST(ProcMutex, AnObjectTooSmallIsRefused) {
  proc_test::Names names;
  const std::string name = names.Make("small");
  const int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // 8 bytes cannot hold even the pthread mutex at the start of the record.
  ASSERT_EQ(ftruncate(fd, 8), 0);
  close(fd);
  const auto failure = Thrown<mutexExp>([&] { CProcMutex small(name.c_str()); });
  EXPECT_EQ(failure.code, 1);
  EXPECT_EQ(failure.message, "CProcMutex::CProcMutex - shared memory object too small for a mutex\n"
                             "  smo name = /" + name + "\n"
                             "  smo size = 8");
  // No destructor runs for an object whose constructor threw, so the constructor itself must leave
  // no mapping behind.
  EXPECT_EQ(proc_test::Mappings(name), 0);
}

}  // namespace
