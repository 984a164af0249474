// Shared records of another build: every mutex and event record carries a
// mark of its layout and protocol, and a process refuses at open a record
// of another mark, or of a build before the marks, naming both; a named
// semaphore is the C library's, refused only when its file is not one.
// The earlier builds' records are made here by hand, byte for byte as
// those builds laid them out.
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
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

namespace {

// A shared-memory object of `size` bytes made by hand and mapped, as
// another build's process leaves it.
class HandMadeRecord {
 public:
  HandMadeRecord(const std::string& name, std::size_t size) : size_(size) {
    const int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0) << name;
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    EXPECT_NE(view, MAP_FAILED);
    bytes_ = static_cast<unsigned char*>(view);
  }
  ~HandMadeRecord() { munmap(bytes_, size_); }
  HandMadeRecord(const HandMadeRecord&) = delete;
  HandMadeRecord& operator=(const HandMadeRecord&) = delete;

  unsigned char* At(std::size_t offset) const noexcept { return bytes_ + offset; }
  void Mark(std::size_t offset, const char (&text)[9]) const noexcept { std::memcpy(At(offset), text, 8); }

  // The recursive process-shared mutex at 0, as every build sets it up.
  void InitMutex() const {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    EXPECT_EQ(pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(At(0)), &attr), 0);
    pthread_mutexattr_destroy(&attr);
  }
  // The event record the earlier builds lay out in 56 bytes: the shared
  // condition at 0 on the monotonic clock, the flag at 48, the set-up flag
  // at 49 (1: set up) and the generation at 52.
  void InitEarlierEvent(bool raised) const {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    EXPECT_EQ(pthread_cond_init(reinterpret_cast<pthread_cond_t*>(At(0)), &attr), 0);
    pthread_condattr_destroy(&attr);
    *At(48) = raised ? 1 : 0;
    const std::uint32_t generation = 7;
    std::memcpy(At(52), &generation, sizeof generation);
    *At(49) = 1;
  }

 private:
  unsigned char* bytes_ = nullptr;
  std::size_t size_;
};

std::string Refusal(const std::string& head, const char* name_label, const std::string& name, const char* found,
                    const char* wanted) {
  return head + "\n  " + name_label + " = /" + name + "\n  record mark = " + found + "\n  wanted mark = " + wanted;
}

// The last build's event with its companion, and its mutex (56 and 40
// bytes, no mark), are refused by every form at once, and left as they
// were.
TEST(ProcRecordMark, AnEarlierBuildsEventAndMutexAreRefusedNamingBothMarks) {
  proc_test::Names names;
  const std::string name = names.Make("earlier-event"), mutex_name = names.Make("earlier-mutex");
  const HandMadeRecord record(name, 56), companion(name + ".lock", 40), mutex(mutex_name, 40);
  companion.InitMutex();
  record.InitEarlierEvent(true);
  mutex.InitMutex();
  const char* const none = "none (a build before records were marked)";
  const char* const ours = "VELKEV01 (an event)";
  const auto mutex_opened = Thrown<mutexExp>([&] { CProcMutex opened(mutex_name.c_str()); });
  EXPECT_EQ(mutex_opened.code, 1);
  EXPECT_EQ(mutex_opened.message, Refusal("CProcMutex::CProcMutex - named mutex of another build", "smo name   ",
                                          mutex_name, none, "VELKMX01 (a mutex)"));
  const auto mutex_created = Thrown<mutexExp>([&] { CProcMutex created(true, mutex_name.c_str()); });
  EXPECT_EQ(mutex_created.code, 1);
  EXPECT_EQ(mutex_created.message, Refusal("CProcMutex/CreateNamedMutex - named mutex of another build",
                                           "smo name   ", mutex_name, none, "VELKMX01 (a mutex)"));
  // Not locked by the refused create form's lock-now.
  EXPECT_EQ(pthread_mutex_trylock(reinterpret_cast<pthread_mutex_t*>(mutex.At(0))), 0);
  pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(mutex.At(0)));
  const auto opened = Thrown<eventExp>([&] { CProcEvent event(name.c_str()); });
  EXPECT_EQ(opened.code, 1);
  EXPECT_EQ(opened.message, Refusal("CProcEvent/OpenNamedEvent - named event of another build", "event name ",
                                    name, none, ours));
  const auto created = Thrown<eventExp>([&] { CProcEvent event(false, name.c_str()); });
  EXPECT_EQ(created.code, 1);
  EXPECT_EQ(created.message, Refusal("CProcEvent/CreateNamedEvent - named event of another build", "event name ",
                                     name, none, ours));
  EXPECT_EQ(*record.At(48), 1);
  EXPECT_EQ(*record.At(49), 1);
  EXPECT_EQ(proc_test::Mappings(name) + proc_test::Mappings(name + ".lock") + proc_test::Mappings(mutex_name),
            3);  // the test's own
}

// Records of a mark this build does not know, and records made for
// another use (an event's companion taken as a mutex, a mutex met as an
// event's companion), are refused by every form that meets them.
TEST(ProcRecordMark, ARecordOfAnotherMarkIsRefusedNamingBoth) {
  proc_test::Names names;
  const std::string later_event = names.Make("later-event"), later_mutex = names.Make("later-mutex"),
                    companion_name = names.Make("companion"), plain = names.Make("plain");
  const HandMadeRecord event_record(later_event, 64), event_companion(later_event + ".lock", 48);
  event_record.Mark(56, "VELKEV02");
  event_companion.InitMutex();
  event_companion.Mark(40, "VELKEL01");
  const HandMadeRecord mutex_record(later_mutex, 48);
  mutex_record.InitMutex();
  mutex_record.Mark(40, "VELKMX02");
  CProcEvent event(false, companion_name.c_str());
  CProcMutex mutex(false, (plain + ".lock").c_str());
  const HandMadeRecord plain_event(plain, 64);
  plain_event.Mark(56, "VELKEV01");

  const struct {
    const char* form;
    std::function<void()> open;
    std::string message;
  } cases[] = {
      {"event, open form", [&] { CProcEvent e(later_event.c_str()); },
       Refusal("CProcEvent/OpenNamedEvent - named event of another build", "event name ", later_event, "VELKEV02",
               "VELKEV01 (an event)")},
      {"event, create form", [&] { CProcEvent e(true, later_event.c_str()); },
       Refusal("CProcEvent/CreateNamedEvent - named event of another build", "event name ", later_event, "VELKEV02",
               "VELKEV01 (an event)")},
      {"mutex, open form", [&] { CProcMutex m(later_mutex.c_str()); },
       Refusal("CProcMutex::CProcMutex - named mutex of another build", "smo name   ", later_mutex, "VELKMX02",
               "VELKMX01 (a mutex)")},
      {"mutex, create form", [&] { CProcMutex m(false, later_mutex.c_str()); },
       Refusal("CProcMutex/CreateNamedMutex - named mutex of another build", "smo name   ", later_mutex, "VELKMX02",
               "VELKMX01 (a mutex)")},
      {"a companion as a mutex", [&] { CProcMutex m(false, (companion_name + ".lock").c_str()); },
       Refusal("CProcMutex/CreateNamedMutex - named mutex of another build", "smo name   ", companion_name + ".lock",
               "VELKEL01 (an event's companion mutex)", "VELKMX01 (a mutex)")},
      {"a mutex as a companion", [&] { CProcEvent e(plain.c_str()); },
       Refusal("CProcMutex::CProcMutex - named mutex of another build", "smo name   ", plain + ".lock",
               "VELKMX01 (a mutex)", "VELKEL01 (an event's companion mutex)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    const auto refused = c.form[0] == 'e' ? Thrown<eventExp>(c.open) : Thrown<mutexExp>(c.open);
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.message, c.message);
  }
  EXPECT_EQ(proc_test::Mappings(later_event) + proc_test::Mappings(later_mutex), 2);  // the test's own
}

// The bytes of a named object's file.
std::string FileBytes(const std::string& name) {
  std::string bytes;
  const int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
  if (fd < 0) return bytes;
  char buffer[256];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(got));
  close(fd);
  return bytes;
}

// What a process of a build before the marks finds in this build's
// records: an event's set-up flag (the byte at 49), which those builds
// wait for, is never 1, so they refuse the event after their patience;
// the mutex stays where they look for it. The marks lie after the records
// those builds knew.
TEST(ProcRecordMark, ThisBuildsRecordsAreMarkedWhereEarlierBuildsDoNotLook) {
  proc_test::Names names;
  const std::string event_name = names.Make("this-event"), mutex_name = names.Make("this-mutex");
  CProcEvent event(true, event_name.c_str());
  CProcMutex mutex(false, mutex_name.c_str());
  const std::string event_bytes = FileBytes(event_name), companion_bytes = FileBytes(event_name + ".lock"),
                    mutex_bytes = FileBytes(mutex_name);
  ASSERT_EQ(event_bytes.size(), 64u);
  EXPECT_EQ(event_bytes[48], 1);  // raised
  EXPECT_EQ(event_bytes[49], 0);  // never the earlier builds' 1
  EXPECT_EQ(event_bytes.substr(56), "VELKEV01");
  ASSERT_EQ(companion_bytes.size(), 48u);
  EXPECT_EQ(companion_bytes.substr(40), "VELKEL01");
  ASSERT_EQ(mutex_bytes.size(), 48u);
  EXPECT_EQ(mutex_bytes.substr(40), "VELKMX01");
  // The mutex at 0 is the one an earlier build locks.
  ASSERT_TRUE(mutex.TryLock());
  EXPECT_NE(FileBytes(mutex_name).substr(0, 40), mutex_bytes.substr(0, 40));
  mutex.Unlock();
}

// A record whose creator has closed it loses its mark, so that a process
// that opened the name just before it went waits instead of using what is
// destroyed: the mutex's reads busy, the event's none.
TEST(ProcRecordMark, AClosedRecordIsMarkedNoMore) {
  proc_test::Names names;
  const std::string event_name = names.Make("closed-event"), mutex_name = names.Make("closed-mutex");
  auto* event = new CProcEvent(false, event_name.c_str());
  auto* mutex = new CProcMutex(false, mutex_name.c_str());
  const CShMem event_view(event_name.c_str(), PROT_READ), mutex_view(mutex_name.c_str(), PROT_READ);
  const auto bytes = [](const CShMem& view, std::size_t at) {
    return std::string(static_cast<const char*>(view.GetView()) + at, 8);
  };
  EXPECT_EQ(bytes(mutex_view, 40), "VELKMX01");
  EXPECT_EQ(bytes(event_view, 56), "VELKEV01");
  delete mutex;
  delete event;
  EXPECT_EQ(bytes(mutex_view, 40), "VELKBUSY");
  EXPECT_EQ(bytes(event_view, 56), std::string(8, '\0'));
}

// A named semaphore is the C library's, whose file every build lays out
// alike: what the name's file must be is its size. A file of another size
// is no such semaphore (an empty one faults at the first use), and both
// forms refuse it.
TEST(ProcRecordMark, ASemaphoreFileOfAnotherSizeIsRefused) {
  for (const off_t size : {0, 64}) {
    SCOPED_TRACE(size);
    proc_test::Names names;
    const std::string name = names.Make("sem-size");
    const int fd = open(("/dev/shm/sem." + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    for (const bool create : {false, true}) {
      SCOPED_TRACE(create ? "create form" : "open form");
      // In a child: a use of a file that is no semaphore may fault.
      proc_test::Child child([&](const proc_test::Line& line) {
        try {
          if (create) {
            CProcSem sem(1, 1, name.c_str());
            line.Say("opened");
            return sem.TryP() ? 1 : 2;
          }
          CProcSem sem(name.c_str());
          line.Say("opened");
          return sem.TryP() ? 1 : 2;
        } catch (const semExp& failure) {
          line.Say(std::to_string(failure.code) + " " + std::string(failure.message.c_str(), failure.message.length()));
        }
        return 0;
      });
      EXPECT_EQ(child.Hear(), std::string(create ? "1 CProcSem/CreateNamedSemaphore" : "2 CProcSem/OpenNamedSemaphore") +
                                  " - named semaphore of another layout\n"
                                  "  semaphore name = /" + name + "\n"
                                  "  record size    = " + std::to_string(size) + "\n"
                                  "  wanted size    = 32 (the C library's semaphore)");
      EXPECT_EQ(child.Wait(), 0) << "the use faulted (255, -1) or the semaphore was taken (1, 2)";
    }
  }
}

}  // namespace
