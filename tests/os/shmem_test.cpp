// CShMem on real POSIX shared memory: names made unique by the process id,
// forked children as the other processes.
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "failure_test_util.h"
#include "fault_walk.h"
#include "os/shmem.h"
#include "string/sanitizer_build.h"
#include "textconv/child_scenario.h"

using namespace Velk;
using failure_test::Thrown;

namespace {

// "velk-shm-<pid>-<tag>", without the leading "/" the class puts in front.
std::string Name(const char* tag) { return "velk-shm-" + std::to_string(getpid()) + "-" + tag; }

bool Exists(const std::string& name) {
  const int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

off_t ObjectSize(const std::string& name) {
  const int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
  struct stat state {};
  fstat(fd, &state);
  close(fd);
  return state.st_size;
}

// The message of a failed open or create.
std::string OpenFailure(const char* operation, const std::string& name, const char* flag, int error,
                        const char* description) {
  return std::string(operation) + " - failed create shared memory object\n"
         "  smo name    = /" + name + "\n"
         "  flag        = " + flag + "\n"
         "  access mode = 0666\n"
         "  error code  = " + std::to_string(error) + "\n"
         "  error desc  = " + description;
}

// A refused open names the object's mode and owner: here the test's user.
std::string OwnedByMe(const char* operation, const std::string& name, const char* flag) {
  const passwd* me = getpwuid(geteuid());
  struct stat state {};
  stat(("/dev/shm/" + name).c_str(), &state);
  char mode[16];
  std::snprintf(mode, sizeof mode, "%#o", static_cast<unsigned>(state.st_mode & 07777));
  return std::string(operation) + " - failed create shared memory object\n"
         "  smo name    = /" + name + "\n"
         "  flag        = " + flag + "\n"
         "  access mode = " + mode + "\n"
         "  owner       = " + (me ? me->pw_name : "?") + " (uid " + std::to_string(geteuid()) + ")\n"
         "  error code  = 13\n"
         "  error desc  = access denied";
}

// Runs `child` in a forked process and returns its exit status (its return
// value), or -1 when it did not exit normally.
template <class Child>
int InChild(Child child) {
  const pid_t pid = fork();
  if (pid == 0) {
    int status = 1;
    try {
      status = child();
    } catch (...) {
      status = 99;
    }
    _exit(status);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ShMem, CreatorOwnsTheSlashedNameAndRemovesIt) {
  const std::string name = Name("owner");
  {
    CShMem creator(name.c_str(), 4096, PROT_READ | PROT_WRITE);
    EXPECT_TRUE(creator.IsCreator());
    EXPECT_EQ(creator.GetSize(), 4096u);
    EXPECT_TRUE(Exists(name));
    std::memcpy(creator.GetView(), "shared", 7);

    CShMem opener(("/" + name).c_str(), PROT_READ);  // open-only maps the whole object
    EXPECT_FALSE(opener.IsCreator());
    EXPECT_EQ(opener.GetSize(), 4096u);
    EXPECT_STREQ(static_cast<const char*>(opener.GetView()), "shared");
  }
  EXPECT_FALSE(Exists(name));
  const auto failure = Thrown<shmemExp>([&] { CShMem late(name.c_str(), PROT_READ); });
  EXPECT_EQ(failure.code, 2);
  EXPECT_EQ(failure.message, OpenFailure("CShMem/OpenSharedMemoryObject", name, "0", ENOENT,
                                         "the shared memory object does not exist"));
}

TEST(ShMem, OpeningAnExistingObjectKeepsItsSize) {
  const std::string name = Name("larger");
  CShMem creator(name.c_str(), 8192, PROT_READ | PROT_WRITE);
  CShMem opener(name.c_str(), 4096, PROT_READ | PROT_WRITE);
  EXPECT_FALSE(opener.IsCreator());
  EXPECT_EQ(opener.GetSize(), 4096u);
  EXPECT_EQ(ObjectSize(name), 8192);
}

TEST(ShMem, NewObjectOfSizeZeroFailsToMapAndIsRemoved) {
  const std::string name = Name("empty");
  const auto failure = Thrown<shmemExp>([&] { CShMem none(name.c_str(), 0, PROT_READ | PROT_WRITE); });
  EXPECT_EQ(failure.code, 3);
  EXPECT_EQ(failure.message, "CShMem/SetupMapView - failed create memory view\n"
                             "  size        = 0\n"
                             "  address arg = (nil)\n"
                             "  protection  = 0x3\n"
                             "  flags       = 0x1\n"
                             "  error code  = " + std::to_string(EINVAL) + "\n"
                             "  error desc  = invalid size, address, or flags argument");
  EXPECT_FALSE(Exists(name));
}

TEST(ShMem, BadNamesGetTheOpenTableText) {
  const std::string inner = Name("a/b");
  const auto slash = Thrown<shmemExp>([&] { CShMem bad(inner.c_str(), 64, PROT_READ | PROT_WRITE); });
  EXPECT_EQ(slash.code, 1);
  // Created exclusively: O_RDWR | O_CREAT | O_EXCL.
  EXPECT_EQ(slash.message, OpenFailure("CShMem/CreateSharedMemoryObject", inner, "0xc2", EINVAL, "unsupport name"));
  const std::string long_name(300, 'n');
  const auto too_long = Thrown<shmemExp>([&] { CShMem bad(long_name.c_str(), 64, PROT_READ); });
  EXPECT_EQ(too_long.code, 1);
  // Read-only; the C library refuses names of NAME_MAX bytes or more with
  // EINVAL, before the kernel could say ENAMETOOLONG.
  EXPECT_EQ(too_long.message,
            OpenFailure("CShMem/CreateSharedMemoryObject", long_name, "0xc0", EINVAL, "unsupport name"));
}

// Sizing fails beyond the file-size limit (in a child, which ignores the
// signal the limit raises): the creator removes its new name again, an
// opener that cannot grow an object leaves it alone, and neither keeps a
// descriptor.
TEST(ShMem, SizingFailures) {
  const std::string created = Name("limit-new"), existing = Name("limit-old");
  const int fd = shm_open(("/" + existing).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  const auto sizing = [](const std::string& name, const char* flag) {
    return "CShMem/CreateSharedMemoryObject - failed set the size of shared memory object\n"
           "  smo name    = /" + name + "\n"
           "  flag        = " + flag + "\n"
           "  access mode = 0666\n"
           "  smo size    = 8192\n"
           "  error code  = " + std::to_string(EFBIG) + "\n"
           "  error desc  = size too big";
  };
  const int status = InChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    const int descriptors = fault_walk::Descriptors();
    const auto creating = Thrown<shmemExp>([&] { CShMem view(created.c_str(), 8192, PROT_READ | PROT_WRITE); });
    const auto opening = Thrown<shmemExp>([&] { CShMem view(existing.c_str(), 8192, PROT_READ | PROT_WRITE); });
    const bool messages = creating.message == sizing(created, "0xc2") && opening.message == sizing(existing, "0x2");
    if (!messages) std::fprintf(stderr, "%s\n%s\n", creating.message.c_str(), opening.message.c_str());
    return (creating.code == 1 && opening.code == 1 && messages ? 0 : 1) | (Exists(created) ? 2 : 0) |
           (Exists(existing) ? 0 : 4) | (fault_walk::Descriptors() == descriptors ? 0 : 8);
  });
  EXPECT_EQ(status, 0);
  shm_unlink(("/" + existing).c_str());
}

// Refusals of the system's calls, through the fault seam: each reports its
// cause and leaves nothing behind, no descriptor, no mapping and no name
// that the call made; a name that was there before stays. An interrupted
// open is made again.
TEST(ShMem, RefusedCallsReportTheirCauseAndLeaveNothing) {
  if (!fault_walk::Preloaded()) return;
  const std::string fresh = Name("refused-new"), existing = Name("refused-old");
  const int fd = shm_open(("/" + existing).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 8192), 0);
  close(fd);
  const auto mapping = [](int error, const char* description) {
    return "CShMem/SetupMapView - failed create memory view\n"
           "  size        = 4096\n"
           "  address arg = (nil)\n"
           "  protection  = 0x3\n"
           "  flags       = 0x1\n"
           "  error code  = " + std::to_string(error) + "\n"
           "  error desc  = " + description;
  };
  struct row {
    const char* plan;
    const std::string& name;
    bool open_only;
    int code;
    std::string message;
  };
  // On a new name the first call is the plain open, which finds nothing.
  const row rows[] = {
      {"shm_open@2:EMFILE", fresh, false, 1,
       OpenFailure("CShMem/CreateSharedMemoryObject", fresh, "0xc2", EMFILE,
                   "too many file descriptors are currently in use by this process")},
      {"shm_open@2:ENFILE", fresh, false, 1,
       OpenFailure("CShMem/CreateSharedMemoryObject", fresh, "0xc2", ENFILE,
                   "too many shared memory objects are currently open in the system")},
      {"shm_open@2:ENOSPC", fresh, false, 1,
       OpenFailure("CShMem/CreateSharedMemoryObject", fresh, "0xc2", ENOSPC,
                   "there is insufficient space for the creation of the new shared memory object")},
      {"shm_open@2:ENOMEM", fresh, false, 1,
       OpenFailure("CShMem/CreateSharedMemoryObject", fresh, "0xc2", ENOMEM,
                   ("unexpect system error: " + std::string(std::strerror(ENOMEM))).c_str())},
      {"shm_open@1:EMFILE", existing, true, 2,
       OpenFailure("CShMem/OpenSharedMemoryObject", existing, "0x2", EMFILE,
                   "too many file descriptors are currently in use by this process")},
      {"shm_open@1:EACCES", existing, true, 2,
       OwnedByMe("CShMem/OpenSharedMemoryObject", existing, "0x2")},
      {"fstat@1:EACCES", existing, true, 2,
       "CShMem/OpenSharedMemoryObject - failed retrive shared memory object's state\n"
       "  smo name   = /" + existing + "\n"
       "  error code = 13\n"
       "  error desc = access denied"},
      {"mmap@1:ENOMEM", fresh, false, 3, mapping(ENOMEM, "insufficient memory")},
      {"mmap@1:EAGAIN", fresh, false, 3,
       mapping(EAGAIN, "mapping could not be locked in memory due to a lack of resources")},
      {"mmap@1:EMFILE", existing, false, 3, mapping(EMFILE, "too many mapped regions")},
      {"mmap@1:ENODEV", existing, false, 3,
       mapping(ENODEV, "the device of the descriptor does not support memory mapping")},
  };
  const int descriptors = fault_walk::Descriptors();
  for (const row& r : rows) {
#ifdef VELK_THREAD_SANITIZER
    // ThreadSanitizer's fstat calls the C library's __fxstat itself, past
    // the seam, which fails no such call.
    if (std::string(r.plan).starts_with("fstat@")) continue;
#endif
    failure_test::failure f;
    EXPECT_TRUE(fault_walk::Planned(r.plan, [&] {
      f = Thrown<shmemExp>([&] {
        if (r.open_only)
          CShMem view(r.name.c_str(), PROT_READ | PROT_WRITE);
        else
          CShMem view(r.name.c_str(), 4096, PROT_READ | PROT_WRITE);
      });
    })) << r.plan;
    EXPECT_EQ(f.code, r.code) << r.plan;
    EXPECT_EQ(f.message, r.message) << r.plan;
    EXPECT_EQ(fault_walk::Descriptors(), descriptors) << r.plan;
    EXPECT_EQ(fault_walk::MappingsOf("/dev/shm/" + r.name), 0) << r.plan;
    EXPECT_FALSE(Exists(fresh)) << r.plan;
    EXPECT_TRUE(Exists(existing)) << r.plan;
  }
  // Interrupted calls are made again: the plain open (first), then the
  // creating one (third, after the second has found nothing).
  EXPECT_TRUE(fault_walk::Planned("shm_open@1:EINTR,shm_open@3:EINTR", [&] {
    CShMem view(fresh.c_str(), 4096, PROT_READ | PROT_WRITE);
    EXPECT_TRUE(view.IsCreator());
    CShMem other(fresh.c_str(), PROT_READ);
    EXPECT_EQ(other.GetSize(), 4096u);
  }));
  EXPECT_FALSE(Exists(fresh));
  EXPECT_EQ(fault_walk::Descriptors(), descriptors);
  shm_unlink(("/" + existing).c_str());
}

// An unmapping the system refuses fails the destruction with its cause;
// the descriptor is closed and the creator's name removed all the same.
// The pages stay mapped (the call failed), until the test unmaps them.
TEST(ShMem, ARefusedUnmappingReportsItsCauseAndStillClosesAndRemoves) {
  if (!fault_walk::Preloaded()) return;
  const std::string name = Name("refused-unmap");
  const int descriptors = fault_walk::Descriptors();
  auto* view = new CShMem(name.c_str(), 4096, PROT_READ | PROT_WRITE);
  void* const address = view->GetView();
  failure_test::failure f;
  EXPECT_TRUE(fault_walk::Planned("munmap@1:EINVAL", [&] { f = Thrown<shmemExp>([&] { delete view; }); }));
  char printed[32];
  std::snprintf(printed, sizeof printed, "%p", address);
  EXPECT_EQ(f.code, 4);
  EXPECT_EQ(f.message, std::string("CShMem::~CShMem - failed unmap shared memory object\n  address    = ") + printed +
                           "\n  size       = 4096\n  error code = 22\n  error desc = invalid address or size");
  EXPECT_EQ(fault_walk::Descriptors(), descriptors);
  EXPECT_FALSE(Exists(name));
  EXPECT_EQ(fault_walk::MappingsOf("/dev/shm/" + name), 1);
  munmap(address, 4096);
  EXPECT_EQ(fault_walk::MappingsOf("/dev/shm/" + name), 0);
}

TEST(ShMem, PrivateViewIsNotSeenByOthers) {
  const std::string name = Name("private");
  CShMem own(name.c_str(), 4096, CShMem::PrivateView);
  EXPECT_TRUE(own.IsCreator());
  static_cast<char*>(own.GetView())[0] = 'X';
  const int seen = InChild([&] {
    CShMem other(name.c_str(), PROT_READ);
    return static_cast<const char*>(other.GetView())[0] == 0 ? 0 : 2;
  });
  EXPECT_EQ(seen, 0);
}

// An object its creator has not sized yet is grown to the view asked for,
// so writing the view cannot fault.
TEST(ShMem, OpenerGrowsAnUnsizedObject) {
  const std::string name = Name("unsized");
  const int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    CShMem opener(name.c_str(), 56, PROT_READ | PROT_WRITE);
    EXPECT_FALSE(opener.IsCreator());
    std::memset(opener.GetView(), 0x5A, 56);
    EXPECT_EQ(ObjectSize(name), 56);
  }
  EXPECT_TRUE(Exists(name));  // not the opener's to remove
  shm_unlink(("/" + name).c_str());
}

// Two processes race to create one new name: exactly one of them creates
// it, only that one owns the name, and both see the same bytes.
TEST(ShMem, RacingCreatorsMakeOneObject) {
  struct shared_state {
    pthread_barrier_t start, written;
  };
  auto* state = static_cast<shared_state*>(
      mmap(nullptr, sizeof(shared_state), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(state, MAP_FAILED);
  pthread_barrierattr_t attributes;
  pthread_barrierattr_init(&attributes);
  pthread_barrierattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_barrier_init(&state->start, &attributes, 2);
  pthread_barrier_init(&state->written, &attributes, 2);

  const std::string name = Name("race");
  // Exit status: bit 0 creator, bit 1 both bytes seen, bit 2 the name was
  // still there while the views were open.
  const auto racer = [&](int index) {
    return [&, index] {
      pthread_barrier_wait(&state->start);
      CShMem view(name.c_str(), 4096, PROT_READ | PROT_WRITE);
      auto* bytes = static_cast<char*>(view.GetView());
      bytes[index] = static_cast<char>('a' + index);
      pthread_barrier_wait(&state->written);
      const bool both = bytes[0] == 'a' && bytes[1] == 'b';
      const bool named = Exists(name);
      pthread_barrier_wait(&state->start);  // neither goes away before both looked
      return (view.IsCreator() ? 1 : 0) | (both ? 2 : 0) | (named ? 4 : 0);
    };
  };
  int statuses[2] = {-1, -1};
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    pids[i] = fork();
    if (pids[i] == 0) _exit(racer(i)());
  }
  for (int i = 0; i < 2; ++i) {
    int status = 0;
    if (waitpid(pids[i], &status, 0) == pids[i] && WIFEXITED(status)) statuses[i] = WEXITSTATUS(status);
  }
  EXPECT_EQ((statuses[0] & 1) + (statuses[1] & 1), 1) << statuses[0] << " " << statuses[1];
  EXPECT_EQ(statuses[0] & 6, 6);
  EXPECT_EQ(statuses[1] & 6, 6);
  EXPECT_FALSE(Exists(name));
  pthread_barrier_destroy(&state->start);
  pthread_barrier_destroy(&state->written);
  munmap(state, sizeof(shared_state));
}

// A wide name reaches the system converted (here to C.UTF-8, in a child:
// converters are made once per process).
TEST(ShMem, WideNamesAreConverted) {
  const std::string prefix = Name("");
  const std::string narrow = prefix + "\xC3\xA9";
  EXPECT_EQ(child_scenario::RunInChild({{"LANG", "C.UTF-8"}},
                                       [&] {
                                         const std::wstring wide = std::wstring(prefix.begin(), prefix.end()) + L"\xE9";
                                         CShMem created(wide.c_str(), 64, 3);
                                         CShMem opened(wide.c_str(), 3);
                                         return std::string(created.IsCreator() ? "created " : "opened ") +
                                                std::to_string(opened.GetSize()) + " " +
                                                (Exists(narrow) ? "as UTF-8" : "elsewhere");
                                       }),
            "created 64 as UTF-8");
  EXPECT_FALSE(Exists(narrow));
}

}  // namespace
