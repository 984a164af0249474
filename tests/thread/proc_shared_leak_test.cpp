// Process-shared mutexes, events and semaphores made, opened, used and
// destroyed over and over, with a failed open of a missing name in each
// round: no name stays in /dev/shm, no descriptor or mapping stays open,
// and the heap stays where it was.
#include <gtest/gtest.h>

#include <string>

#include "leak_check.h"
#include "string/exceptions.h"
#include "thread/proc_event.h"
#include "thread/proc_mutex.h"
#include "thread/proc_sem.h"

// A namespace of its own: the suite's files are compiled together.
namespace proc_shared_leak {

using namespace Velk;

// Opening a name nobody made fails, leaving nothing open.
template <class Object>
void ExpectOpenFails(const std::string& name) {
  try {
    Object missing(name.c_str());
    ADD_FAILURE() << "opened the missing " << name;
  } catch (const vkExp&) {
  }
}

TEST(ProcSharedLeak, MutexesCreatedOpenedAndDestroyed) {
  const leak_check::scope scope;
  const std::string name = scope.ShmName("mutex"), missing = scope.ShmName("missing");
  leak_check::Run(scope, 20, leak_check::Rounds(2000), [&](int) {
    CProcMutex creator(true, name.c_str());
    ASSERT_TRUE(creator.IsCreator());
    {
      CProcMutex opener(name.c_str());
      EXPECT_TRUE(opener.TryLock());  // again, by the thread that holds it
      opener.Unlock();
    }
    creator.Unlock();
    ExpectOpenFails<CProcMutex>(missing);
  });
}

TEST(ProcSharedLeak, EventsCreatedOpenedAndDestroyed) {
  const leak_check::scope scope;
  const std::string name = scope.ShmName("event"), missing = scope.ShmName("missing");
  leak_check::Run(scope, 20, leak_check::Rounds(2000), [&](int) {
    CProcEvent creator(false, name.c_str());
    ASSERT_TRUE(creator.IsCreator());
    {
      CProcEvent opener(name.c_str());
      RaiseEvent(opener);
    }
    EXPECT_TRUE(TryWaitEvent(creator));
    ExpectOpenFails<CProcEvent>(missing);
  });
}

TEST(ProcSharedLeak, SemaphoresCreatedOpenedAndDestroyed) {
  const leak_check::scope scope;
  const std::string name = scope.ShmName("sem"), missing = scope.ShmName("missing");
  leak_check::Run(scope, 20, leak_check::Rounds(2000), [&](int) {
    CProcSem creator(0, 1, name.c_str());
    ASSERT_TRUE(creator.IsCreator());
    {
      CProcSem opener(name.c_str());
      opener.V(1);
    }
    EXPECT_TRUE(creator.TryP());
    ExpectOpenFails<CProcSem>(missing);
  });
}

}  // namespace proc_shared_leak
