// Named objects that another user made first: /dev/shm is sticky and
// world-writable, so any user can make a name before a service does. A
// create-or-open takes only the caller's or root's object unless it asks
// to share with any user; a refusal names the owner. As root, a child
// gives up its rights to play the other user.
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "failure_test_util.h"
#include "proc_test_util.h"
#include "os/shmem.h"
#include "thread/proc_event.h"
#include "thread/proc_mutex.h"
#include "thread/proc_sem.h"

using namespace Velk;
using failure_test::Thrown;
using proc_test::Child;
using proc_test::Line;

namespace {

constexpr uid_t nobody = 65534;

bool BecomeNobody() { return setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0; }

// Holds the child's objects until the test says "end" (or a minute passes).
void HoldUntilEnd(const Line& line) {
  for (int wait = 0; wait < 12 && line.Hear() != "end"; ++wait) {
  }
}

// The refusal gives the mode of the object it met.
std::string ShmRefusal(const std::string& name, const char* owner) {
  struct stat state {};
  stat(("/dev/shm/" + name).c_str(), &state);
  char mode[16];
  std::snprintf(mode, sizeof mode, "%#o", static_cast<unsigned>(state.st_mode & 07777));
  return "CShMem/CreateSharedMemoryObject - failed create shared memory object\n"
         "  smo name    = /" + name + "\n"
         "  flag        = 0x2\n"
         "  access mode = " + mode + "\n"
         "  owner       = " + owner + "\n"
         "  error code  = 13\n"
         "  error desc  = the shared memory object belongs to another user (ShareWith::AnyUser takes it)";
}

// nobody makes a held mutex, a semaphore of count 0, an event and a
// shared-memory object first; root's create-or-open of each is refused and
// leaves them as they were, and asked to share with any user it opens them.
TEST(ProcOwner, RootRefusesNamesAnotherUserMadeFirst) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: only root can make objects as another user";
  proc_test::Names names;
  const std::string mutex = names.Make("q1"), sem = names.Make("q2"), event = names.Make("q3"),
                    memory = names.Make("q4");
  Child other([&](const Line& line) {
    if (!BecomeNobody()) return 98;
    CProcMutex held(true, mutex.c_str());
    CProcSem empty(0, 1, sem.c_str());
    CProcEvent lowered(false, event.c_str());
    CShMem shared(memory.c_str(), 64, PROT_READ | PROT_WRITE);
    static_cast<char*>(shared.GetView())[0] = 'n';
    line.Say("made");
    HoldUntilEnd(line);
    held.Unlock();
    return 0;
  });
  ASSERT_EQ(other.Hear(), "made");

  const auto refused_mutex = Thrown<shmemExp>([&] { CProcMutex taken(false, mutex.c_str()); });
  EXPECT_EQ(refused_mutex.code, 1);
  EXPECT_EQ(refused_mutex.message, ShmRefusal(mutex, "nobody (uid 65534)"));
  const auto refused_event = Thrown<shmemExp>([&] { CProcEvent taken(true, event.c_str()); });
  EXPECT_EQ(refused_event.code, 1);
  EXPECT_EQ(refused_event.message, ShmRefusal(event, "nobody (uid 65534)"));
  const auto refused_memory =
      Thrown<shmemExp>([&] { CShMem taken(memory.c_str(), 64, PROT_READ | PROT_WRITE); });
  EXPECT_EQ(refused_memory.code, 1);
  EXPECT_EQ(refused_memory.message, ShmRefusal(memory, "nobody (uid 65534)"));
  const auto refused_sem = Thrown<semExp>([&] { CProcSem taken(5, 5, sem.c_str()); });
  EXPECT_EQ(refused_sem.code, 1);
  EXPECT_EQ(refused_sem.message,
            "CProcSem/CreateNamedSemaphore - failed create named semaphore\n"
            "  semaphore name = /" + sem + "\n"
            "  owner          = nobody (uid 65534)\n"
            "  error code     = 13\n"
            "  error desc     = the named semaphore belongs to another user (ShareWith::AnyUser takes it)");
  // Nothing was taken, set up again or removed; no mapping is left.
  for (const std::string& name : {mutex, event, event + ".lock", memory}) {
    EXPECT_TRUE(proc_test::ShmExists(name)) << name;
    EXPECT_EQ(proc_test::Mappings(name), 0) << name;
  }
  EXPECT_TRUE(proc_test::SemExists(sem));

  // Asked to share with any user, each opens nobody's object as it is.
  CProcMutex shared_mutex(true, mutex.c_str(), ShareWith::AnyUser);
  EXPECT_FALSE(shared_mutex.IsCreator());
  EXPECT_FALSE(shared_mutex.TryLock());  // nobody holds it
  CProcSem shared_sem(5, 5, sem.c_str(), ShareWith::AnyUser);
  EXPECT_FALSE(shared_sem.IsCreator());
  EXPECT_FALSE(shared_sem.TryP());  // the count is nobody's 0, not 5
  CProcEvent shared_event(true, event.c_str(), ShareWith::AnyUser);
  EXPECT_FALSE(shared_event.IsCreator());
  EXPECT_FALSE(TryWaitEvent(shared_event));
  CShMem shared_memory(memory.c_str(), 64, PROT_READ | PROT_WRITE, nullptr, ShareWith::AnyUser);
  EXPECT_FALSE(shared_memory.IsCreator());
  EXPECT_EQ(static_cast<char*>(shared_memory.GetView())[0], 'n');
  other.Say("end");
  EXPECT_EQ(other.Wait(), 0);
}

// The other way round: root's objects, made 0644, refuse another user's
// create-or-open with who owns them and their mode, not with "already
// exists" or the mode a creation asks for; made 0666 they are taken, root
// owning the folder.
TEST(ProcOwner, AnotherUsersRefusedOpenNamesTheOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: only root can act as another user";
  proc_test::Names names;
  const std::string mutex = names.Make("root-mutex"), sem = names.Make("root-sem"), open = names.Make("root-open");
  const mode_t mask = umask(022);
  CProcMutex root_mutex(false, mutex.c_str());
  CProcSem root_sem(1, 1, sem.c_str());
  umask(0);
  CProcMutex root_open(false, open.c_str());
  umask(mask);
  Child other([&](const Line& line) {
    if (!BecomeNobody()) return 98;
    line.Say(Thrown<shmemExp>([&] { CProcMutex taken(false, mutex.c_str()); }).message);
    line.Say(Thrown<semExp>([&] { CProcSem taken(0, 1, sem.c_str()); }).message);
    CProcMutex shared(false, open.c_str());
    return shared.IsCreator() ? 1 : 0;
  });
  EXPECT_EQ(other.Hear(), "CShMem/CreateSharedMemoryObject - failed create shared memory object\n"
                          "  smo name    = /" + mutex + "\n"
                          "  flag        = 0xc2\n"
                          "  access mode = 0644\n"
                          "  owner       = root (uid 0)\n"
                          "  error code  = 13\n"
                          "  error desc  = access denied");
  EXPECT_EQ(other.Hear(), "CProcSem/CreateNamedSemaphore - failed create named semaphore\n"
                          "  semaphore name = /" + sem + "\n"
                          "  owner          = root (uid 0)\n"
                          "  error code     = 13\n"
                          "  error desc     = access denied");
  EXPECT_EQ(other.Wait(), 0);
}

}  // namespace
