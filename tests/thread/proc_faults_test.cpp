// The process-shared semaphore, mutex and event where the system refuses
// their calls (sem_open, shm_open, mmap), through the fault seam: each
// failure reports its cause in the words of the object's layer, and leaves
// nothing behind: no descriptor, no mapping, no name that the failed
// construction made; the names and mappings of objects that were there
// before stay.
#include <fcntl.h>
#include <pwd.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure_test_util.h"
#include "fault_walk.h"
#include "proc_test_util.h"
#include "thread/proc_event.h"
#include "thread/proc_mutex.h"
#include "thread/proc_sem.h"

using namespace Velk;
using failure_test::Thrown;
using fault_walk::Descriptors;
using fault_walk::MappingsOf;
using fault_walk::Planned;

namespace {

std::string Unlisted(int error) { return std::string("unexpect system error: ") + std::strerror(error); }

// A refused open (EACCES) names the object's owner: here the test's user.
std::string WithOwner(std::string message, const std::string& before_line) {
  const passwd* me = getpwuid(geteuid());
  std::string owner_line = "  owner";
  owner_line.append(before_line.find('=') - owner_line.size(), ' ');
  owner_line += "= " + std::string(me ? me->pw_name : "?") + " (uid " + std::to_string(geteuid()) + ")\n";
  message.insert(message.find(before_line), owner_line);
  return message;
}

// The mode of an object, as a message gives it.
std::string ModeOf(const std::string& name) {
  struct stat state {};
  stat(("/dev/shm/" + name).c_str(), &state);
  char text[16];
  std::snprintf(text, sizeof text, "%#o", static_cast<unsigned>(state.st_mode & 07777));
  return text;
}

std::string NamedFailure(const char* operation, const std::string& name, int error, const std::string& description) {
  return std::string(operation) + " - failed create named semaphore\n"
         "  semaphore name = /" + name + "\n"
         "  error code     = " + std::to_string(error) + "\n"
         "  error desc     = " + description;
}

// The shared-memory layer's messages, which the mutex and the event pass
// on: the access mode asked for, or the object's own where a refused open
// met one.
std::string OpenFailure(const char* operation, const std::string& name, const char* flag, int error,
                        const std::string& description, const std::string& mode = "0666") {
  return std::string(operation) + " - failed create shared memory object\n"
         "  smo name    = /" + name + "\n"
         "  flag        = " + flag + "\n"
         "  access mode = " + mode + "\n"
         "  error code  = " + std::to_string(error) + "\n"
         "  error desc  = " + description;
}
const char* const creating = "CShMem/CreateSharedMemoryObject";
const char* const opening = "CShMem/OpenSharedMemoryObject";

std::string MappingFailure(std::size_t size, int error, const std::string& description) {
  return "CShMem/SetupMapView - failed create memory view\n"
         "  size        = " + std::to_string(size) + "\n"
         "  address arg = (nil)\n"
         "  protection  = 0x3\n"
         "  flags       = 0x1\n"
         "  error code  = " + std::to_string(error) + "\n"
         "  error desc  = " + description;
}

// The mappings of a shared-memory object of this name (a semaphore's is
// "sem." and its name).
int Mapped(const std::string& file) { return MappingsOf("/dev/shm/" + file); }

struct refusal {
  const char* plan;
  int code;
  std::string message;
};

// --- The named semaphore --------------------------------------------------------------------

TEST(ProcSem, RefusedOpensReportTheirCauseAndLeaveNothing) {
  if (!fault_walk::Preloaded()) return;
  proc_test::Names names;
  const std::string fresh = names.Make("refused-new"), existing = names.Make("refused-old");
  sem_t* made = sem_open(("/" + existing).c_str(), O_CREAT | O_EXCL, 0600, 0);
  ASSERT_NE(made, SEM_FAILED);
  sem_close(made);
  const char* const create = "CProcSem/CreateNamedSemaphore";
  const char* const open = "CProcSem/OpenNamedSemaphore";
  // A new name: the plain open finds nothing, the creating one is refused.
  const refusal creations[] = {
      {"sem_open@2:EMFILE", 1,
       NamedFailure(create, fresh, EMFILE, "too many file descriptors are currently open in this process")},
      {"sem_open@2:ENFILE", 1,
       NamedFailure(create, fresh, ENFILE, "too many semaphores are currently open in the system")},
      {"sem_open@2:ENOSPC", 1,
       NamedFailure(create, fresh, ENOSPC, "there is insufficient space for the creation of the new named semaphore")},
      {"sem_open@2:ENOMEM", 1, NamedFailure(create, fresh, ENOMEM, Unlisted(ENOMEM))},
  };
  const refusal openings[] = {
      {"sem_open@1:EACCES", 2,
       WithOwner(NamedFailure(open, existing, EACCES, "access denied"), "  error code     = ")},
      {"sem_open@1:EMFILE", 2,
       NamedFailure(open, existing, EMFILE, "too many file descriptors are currently open in this process")},
  };
  const int descriptors = Descriptors();
  for (const bool creation : {true, false}) {
    for (const refusal& r : creation ? std::vector<refusal>(std::begin(creations), std::end(creations))
                                     : std::vector<refusal>(std::begin(openings), std::end(openings))) {
      failure_test::failure f;
      EXPECT_TRUE(Planned(r.plan, [&] {
        f = Thrown<semExp>([&] {
          if (creation)
            CProcSem sem(0, 1, fresh.c_str());
          else
            CProcSem sem(existing.c_str());
        });
      })) << r.plan;
      EXPECT_EQ(f.code, r.code) << r.plan;
      EXPECT_EQ(f.message, r.message) << r.plan;
      EXPECT_EQ(Descriptors(), descriptors) << r.plan;
      EXPECT_EQ(Mapped("sem." + fresh) + Mapped("sem." + existing), 0) << r.plan;
      EXPECT_FALSE(proc_test::SemExists(fresh)) << r.plan;
      EXPECT_TRUE(proc_test::SemExists(existing)) << r.plan;
    }
  }
  // Interrupted opens are made again: the plain one, then the creating one
  // (the third call, after the second has found nothing).
  EXPECT_TRUE(Planned("sem_open@1:EINTR,sem_open@3:EINTR", [&] {
    CProcSem sem(1, 1, fresh.c_str());
    EXPECT_TRUE(sem.IsCreator());
    EXPECT_TRUE(sem.TryP());
  }));
  EXPECT_FALSE(proc_test::SemExists(fresh));
  EXPECT_EQ(Descriptors(), descriptors);
}

// --- The shared mutex -----------------------------------------------------------------------

// The shared-memory layer's failures pass through unchanged; an opener's
// failure leaves the creator's object as it was.
TEST(ProcMutex, RefusedSharedMemoryReportsItsCauseAndLeavesNothing) {
  if (!fault_walk::Preloaded()) return;
  proc_test::Names names;
  const std::string fresh = names.Make("refused-new"), existing = names.Make("refused-old");
  CProcMutex creator(false, existing.c_str());
  const refusal creations[] = {
      {"shm_open@2:EMFILE", 1,
       OpenFailure(creating, fresh, "0xc2", EMFILE, "too many file descriptors are currently in use by this process")},
      {"mmap@1:ENOMEM", 3, MappingFailure(CProcMutex::RecordSize, ENOMEM, "insufficient memory")},
  };
  const refusal openings[] = {
      {"shm_open@1:ENFILE", 2,
       OpenFailure(opening, existing, "0x2", ENFILE, "too many shared memory objects are currently open in the system")},
      {"mmap@1:EAGAIN", 3,
       MappingFailure(CProcMutex::RecordSize, EAGAIN, "mapping could not be locked in memory due to a lack of resources")},
  };
  const int descriptors = Descriptors();
  for (const bool creation : {true, false}) {
    for (const refusal& r : creation ? std::vector<refusal>(std::begin(creations), std::end(creations))
                                     : std::vector<refusal>(std::begin(openings), std::end(openings))) {
      failure_test::failure f;
      EXPECT_TRUE(Planned(r.plan, [&] {
        f = Thrown<shmemExp>([&] {
          if (creation)
            CProcMutex mutex(true, fresh.c_str());
          else
            CProcMutex mutex(existing.c_str());
        });
      })) << r.plan;
      EXPECT_EQ(f.code, r.code) << r.plan;
      EXPECT_EQ(f.message, r.message) << r.plan;
      EXPECT_EQ(Descriptors(), descriptors) << r.plan;
      EXPECT_EQ(Mapped(fresh), 0) << r.plan;
      EXPECT_EQ(Mapped(existing), 1) << r.plan;
      EXPECT_FALSE(proc_test::ShmExists(fresh)) << r.plan;
      EXPECT_TRUE(proc_test::ShmExists(existing)) << r.plan;
    }
  }
  EXPECT_TRUE(creator.TryLock());
  creator.Unlock();
}

// --- The shared event -----------------------------------------------------------------------

// The event's own object is opened (or created) and mapped first, then its
// companion mutex's: a refusal of either reports its cause, and a failed
// creation removes both names it made, a failed opening releases the view
// it had mapped.
TEST(ProcEvent, RefusedSharedMemoryReportsItsCauseAndLeavesNothing) {
  if (!fault_walk::Preloaded()) return;
  proc_test::Names names;
  const std::string fresh = names.Make("refused-new"), existing = names.Make("refused-old");
  CProcEvent creator(false, existing.c_str());
  const std::string fresh_lock = fresh + ".lock", existing_lock = existing + ".lock";
  const std::size_t record = sizeof(IMPL::PROC_EVENT_RECORD), companion = CProcMutex::RecordSize;
  // A new name: each object's plain open finds nothing (calls 1 and 3), its
  // creating open comes next (2 and 4).
  const refusal creations[] = {
      {"shm_open@2:EMFILE", 1,
       OpenFailure(creating, fresh, "0xc2", EMFILE, "too many file descriptors are currently in use by this process")},
      {"shm_open@4:ENFILE", 1,
       OpenFailure(creating, fresh_lock, "0xc2", ENFILE,
                   "too many shared memory objects are currently open in the system")},
      {"mmap@1:ENOMEM", 3, MappingFailure(record, ENOMEM, "insufficient memory")},
      {"mmap@2:ENOMEM", 3, MappingFailure(companion, ENOMEM, "insufficient memory")},
  };
  const refusal openings[] = {
      {"shm_open@1:EMFILE", 2,
       OpenFailure(opening, existing, "0x2", EMFILE, "too many file descriptors are currently in use by this process")},
      {"shm_open@2:EACCES", 2,
       WithOwner(OpenFailure(opening, existing_lock, "0x2", EACCES, "access denied", ModeOf(existing_lock)),
                 "  error code  = ")},
      {"mmap@2:ENODEV", 3,
       MappingFailure(companion, ENODEV, "the device of the descriptor does not support memory mapping")},
  };
  const int descriptors = Descriptors();
  for (const bool creation : {true, false}) {
    for (const refusal& r : creation ? std::vector<refusal>(std::begin(creations), std::end(creations))
                                     : std::vector<refusal>(std::begin(openings), std::end(openings))) {
      failure_test::failure f;
      EXPECT_TRUE(Planned(r.plan, [&] {
        f = Thrown<shmemExp>([&] {
          if (creation)
            CProcEvent event(true, fresh.c_str());
          else
            CProcEvent event(existing.c_str());
        });
      })) << r.plan;
      EXPECT_EQ(f.code, r.code) << r.plan;
      EXPECT_EQ(f.message, r.message) << r.plan;
      EXPECT_EQ(Descriptors(), descriptors) << r.plan;
      EXPECT_EQ(Mapped(fresh) + Mapped(fresh_lock), 0) << r.plan;
      EXPECT_EQ(Mapped(existing), 1) << r.plan;
      EXPECT_EQ(Mapped(existing_lock), 1) << r.plan;
      EXPECT_FALSE(proc_test::ShmExists(fresh)) << r.plan;
      EXPECT_FALSE(proc_test::ShmExists(fresh_lock)) << r.plan;
      EXPECT_TRUE(proc_test::ShmExists(existing)) << r.plan;
      EXPECT_TRUE(proc_test::ShmExists(existing_lock)) << r.plan;
    }
  }
  // The opener takes a refused mapping of the event's own object for one
  // whose creator has not sized it yet: it tries again within its patience
  // (and gets it), and past the patience reports what it met.
  {
    std::unique_ptr<CProcEvent> opened;
    EXPECT_TRUE(Planned("mmap@1:ENOMEM", [&] { opened = std::make_unique<CProcEvent>(existing.c_str()); }));
    RaiseEvent(creator);
    EXPECT_TRUE(TryWaitEvent(*opened));
    ResetEvent(creator);
  }
  const std::int64_t patience = IMPL::SetEventSetupPatience(0);
  failure_test::failure f;
  EXPECT_TRUE(Planned("mmap@1:ENOMEM", [&] { f = Thrown<shmemExp>([&] { CProcEvent event(existing.c_str()); }); }));
  IMPL::SetEventSetupPatience(patience);
  EXPECT_EQ(f.code, 3);
  EXPECT_EQ(f.message, MappingFailure(record, ENOMEM, "insufficient memory"));
  EXPECT_EQ(Descriptors(), descriptors);
  EXPECT_EQ(Mapped(existing) + Mapped(existing_lock), 2);
}

}  // namespace
