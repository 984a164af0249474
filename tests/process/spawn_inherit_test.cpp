// No child holds another start's descriptors: while one start's child is
// still between its start and its program, children started meanwhile by
// other threads (the library's starts and the program's own posix_spawn
// and fork) list their descriptors, and the first start's call must end
// while they all still run.
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "io/atomic_file.h"
#include "io/file_mapping.h"
#include "io/io_test_util.h"
#include "io/sysfile.h"
#include "os/shmem.h"
#include "process/pipe.h"
#include "process/process.h"
#include "process/process_test_util.h"

extern char** environ;

namespace Velk {
namespace {

using process_test::InheritableDescriptors;
using process_test::ListedDescriptors;

const std::vector<stringEx> inherit_no_env;

// Waits for the probe's report, which appears whole (renamed into place);
// empty once the probe has ended without one.
std::string AwaitReport(const std::string& path, const std::function<bool()>& ended) {
  for (;;) {
    std::ifstream in(path);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      return text.str();
    }
    if (ended()) return std::string();
    usleep(2000);
  }
}

// The seam's gate: the first redirected child of the library stops before
// its first dup2 until the test lets it go, telling the test it is there.
int seam_notify = -1;
int seam_gate = -1;
std::atomic<bool> seam_armed{false};

int HeldDup2(int descriptor, int new_descriptor) {
  if (seam_armed.exchange(false)) {
    char byte = 'h';
    (void)!write(seam_notify, &byte, 1);
    while (read(seam_gate, &byte, 1) == -1 && errno == EINTR) {
    }
  }
  return ::dup2(descriptor, new_descriptor);
}

// A probe the program starts itself, by posix_spawn or by fork and exec.
pid_t OwnStart(bool by_fork, const std::string& report) {
  const std::string out = "--out=" + report;
  char* const arguments[] = {const_cast<char*>(VELK_CHILD_PROBE), const_cast<char*>(out.c_str()),
                             const_cast<char*>("--hold"), nullptr};
  if (!by_fork) {
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, VELK_CHILD_PROBE, nullptr, nullptr, arguments, environ), 0);
    return pid;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    execv(VELK_CHILD_PROBE, arguments);
    _exit(127);
  }
  EXPECT_GT(pid, 0);
  return pid;
}

bool OwnChildEnded(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

TEST(SpawnInheritance, AChildStartedBesideARedirectedStartHoldsNoneOfItsPipes) {
  io_test::temp_dir dir;
  int notify[2], gate[2];
  ASSERT_EQ(pipe2(notify, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
  seam_notify = notify[1];
  seam_gate = gate[0];
  const std::string expected = InheritableDescriptors();

  // The runner's child (the working folder takes the path with the seam)
  // stops before it takes its pipes while the others start.
  IMPL::spawn_child_dup2 = &HeldDup2;
  seam_armed = true;
  stringEx run_output;
  int run_code = -1;
  std::thread runner([&] {
    run_code = CProcess::RunSysCmd(stringEx("echo b"), run_output, false, stringEx("/"), -1, inherit_no_env);
  });
  char byte;
  while (read(notify[0], &byte, 1) == -1 && errno == EINTR) {
  }

  struct started {
    const char* how;
    std::string report;
    std::unique_ptr<CProcess> handle;  // the library's starts
    pid_t own = -1;                    // the program's own
  };
  std::vector<started> children(4);
  children[0].how = "Create";
  children[1].how = "Create with a working folder";
  children[2].how = "the program's own posix_spawn";
  children[3].how = "the program's own fork and exec";
  for (std::size_t i = 0; i < children.size(); ++i) children[i].report = dir / ("report" + std::to_string(i));
  const auto probe = [&](std::size_t i) {
    return stringEx((std::string(VELK_CHILD_PROBE) + " --out=" + children[i].report + " --hold").c_str());
  };
  std::thread library([&] {
    for (std::size_t i : {0u, 1u}) {
      children[i].handle = std::make_unique<CProcess>();
      children[i].handle->Create(probe(i), stringEx(i == 1 ? "/" : ""), inherit_no_env, -1, false, false);
    }
  });
  std::thread own([&] {
    children[2].own = OwnStart(false, children[2].report);
    children[3].own = OwnStart(true, children[3].report);
  });
  library.join();
  own.join();

  bool held = false;
  for (started& child : children) {
    const std::string report = AwaitReport(child.report, [&] {
      return child.handle ? child.handle->TryWait() : OwnChildEnded(child.own);
    });
    const std::string listed = ListedDescriptors(report);
    EXPECT_EQ(listed, expected) << child.how;
    held = held || listed != expected;
  }
  // A child holding the runner's pipe would keep its call from ending:
  // those end first, so that the test fails rather than hangs.
  const auto end_children = [&] {
    for (started& child : children) {
      if (child.handle) {
        child.handle->Terminate(0);
        EXPECT_TRUE(child.handle->Wait());
      } else if (child.own > 0) {
        kill(child.own, SIGKILL);
        int status = 0;
        while (waitpid(child.own, &status, 0) == -1 && errno == EINTR) {
        }
      }
    }
  };
  if (held) end_children();
  byte = 'g';
  ASSERT_EQ(write(gate[1], &byte, 1), 1);
  runner.join();  // with every probe still running
  IMPL::spawn_child_dup2 = &::dup2;
  seam_armed = false;
  EXPECT_EQ(run_code, 0);
  EXPECT_EQ(io_test::Str(run_output), "b\n");
  if (!held) end_children();
  for (const int end : {notify[0], notify[1], gate[0], gate[1]}) close(end);
}

// Every kind of descriptor the library holds (a file with its share lock
// and a range lock, a mapping's, a shared-memory object's, a held child's
// pidfd, a replacement's folder and new file, its own pipes) stays out of
// every child, whichever way it starts.
TEST(SpawnInheritance, NoChildGetsADescriptorTheLibraryHolds) {
  io_test::temp_dir dir;
  const std::string expected = InheritableDescriptors();
  io_test::WriteText(dir / "data", std::string(8192, 'd'));
  CSysFile locked;
  locked.Open(stringEx((dir / "data").c_str()), O_RDWR, 0, 2);
  locked.Lock(0, 10, F_WRLCK);
  CFileMapping mapping(stringEx((dir / "data").c_str()), PROT_READ);
  const std::string shared_name = "/velk-inherit-" + std::to_string(getpid());
  CShMem shared(shared_name.c_str(), 4096, 3);
  CProcess held;
  held.Create(stringEx("sleep 600"), stringEx(), inherit_no_env, -1, false, false);
  CAtomicFile replacement;
  replacement.Open(stringEx((dir / "replaced.csv").c_str()));
  CPipe reading, writing;
  CPipe::CreatePair(reading, writing, 0, false);

  const std::string report = dir / "report";
  const auto listed = [&](const std::function<void()>& start) {
    unlink(report.c_str());
    start();
    return ListedDescriptors(io_test::ReadText(report));
  };
  const stringEx probe((std::string(VELK_CHILD_PROBE) + " --out=" + report).c_str());
  const auto by_library = [&](const char* dir_text, std::int32_t priority, bool detached, const char* user) {
    return [&, dir_text, priority, detached, user] {
      CProcess child;
      if (*user)
        child.Create(stringEx(user), stringEx(), stringEx(), probe, stringEx(dir_text), inherit_no_env, priority,
                     false, detached);
      else
        child.Create(probe, stringEx(dir_text), inherit_no_env, priority, false, detached);
      ASSERT_TRUE(child.Wait());
      EXPECT_EQ(child.GetExitCode(), 0);
    };
  };
  const auto by_own = [&](bool by_fork) {
    return [&, by_fork] {
      const std::string out = "--out=" + report;
      char* const arguments[] = {const_cast<char*>(VELK_CHILD_PROBE), const_cast<char*>(out.c_str()), nullptr};
      pid_t pid = -1;
      if (by_fork) {
        pid = fork();
        if (pid == 0) {
          execv(VELK_CHILD_PROBE, arguments);
          _exit(127);
        }
      } else {
        EXPECT_EQ(posix_spawn(&pid, VELK_CHILD_PROBE, nullptr, nullptr, arguments, environ), 0);
      }
      int status = 0;
      while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
      }
      EXPECT_EQ(status, 0);
    };
  };
  const passwd* self = getpwuid(geteuid());
  ASSERT_NE(self, nullptr);
  const std::string user = self->pw_name;
  EXPECT_EQ(listed(by_library("", -1, false, "")), expected) << "posix_spawnp";
  EXPECT_EQ(listed(by_library("/", -1, false, "")), expected) << "vfork";
  EXPECT_EQ(listed(by_library("", 3, false, "")), expected) << "vfork, a level";
  EXPECT_EQ(listed(by_library("", -1, true, "")), expected) << "detached";
  EXPECT_EQ(listed(by_library("", -1, false, user.c_str())), expected) << "fork, a user";
  EXPECT_EQ(listed(by_own(false)), expected) << "the program's own posix_spawn";
  EXPECT_EQ(listed(by_own(true)), expected) << "the program's own fork";
  stringEx output;
  EXPECT_EQ(CProcess::RunSysCmd(probe, output, false, stringEx(), -1, inherit_no_env), 0);
  EXPECT_EQ(ListedDescriptors(io_test::ReadText(report)), expected) << "RunSysCmd";

  replacement.Abandon();
  held.Terminate(0);
  EXPECT_TRUE(held.Wait());
}

}  // namespace
}  // namespace Velk
