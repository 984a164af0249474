// The process handle and the exit-code table.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "death_test_style.h"
#include "failure_test_util.h"
#include "process/exit_table.h"
#include "process/process.h"
#include "process/process_test_util.h"

namespace Velk {
namespace {

using failure_test::Thrown;
using namespace process_test;

// Copies belong to one family, and ShareCount counts its handles: self and copy make 2, the
// assignment to third makes 3, and the end of the inner block brings it back to 2. The move hands
// copy's place to moved and leaves copy invalid.
TEST(ProcessHandle, CurrentProcessHoldsOwnPidAndCopiesShare) {
  CProcess self = CProcess::GetCurrentProcess();
  EXPECT_EQ(self.GetPID(), getpid());
  EXPECT_EQ(self.ToSysHandle(), getpid());
  CProcess copy(self);
  EXPECT_EQ(self.ShareCount(), 2);
  {
    CProcess third;
    third = copy;
    EXPECT_EQ(self.ShareCount(), 3);
  }
  EXPECT_EQ(self.ShareCount(), 2);
  CProcess moved(std::move(copy));
  EXPECT_FALSE(copy.IsValid());
  EXPECT_EQ(moved.GetPID(), getpid());
  // A handle on the calling process itself adds no entry to the exit-code table.
  EXPECT_FALSE(CExitTbl::Instance().Contains(getpid()));
}

TEST(ProcessHandle, FromSysHandleStartsAFamilyWithoutEntry) {
  CProcess handle;
  handle.FromSysHandle(12345);
  EXPECT_EQ(handle.GetPID(), 12345);
  EXPECT_EQ(handle.ShareCount(), 1);
  EXPECT_FALSE(CExitTbl::Instance().Contains(12345));
}

TEST(ExitTable, EncodesRawStatuses) {
  struct row {
    int status;
    bool stored;
    std::int32_t code;
  };
  // A normal exit keeps its code in the second byte, so 0x0300 gives 3. Death by a signal is
  // stored as 256 plus the signal number, so 9 gives 265 and 0x80 | 11 gives 267, out of reach of
  // ordinary exit codes. A low byte of 0x7f means stopped, not ended, so there is no code to
  // store.
  const row rows[] = {
      {0x0300, true, 3}, {0x0000, true, 0}, {0xff00, true, 255}, {9, true, 265}, {15, true, 271},
      {0x80 | 11, true, 267},  // core dump bit dropped
      {0x137f, false, 0},      // stopped by SIGSTOP
  };
  for (const row& r : rows) {
    std::int32_t code = 0;
    EXPECT_EQ(EncodeExitStatus(r.status, code), r.stored) << r.status;
    if (r.stored) {
      EXPECT_EQ(code, r.code) << r.status;
    }
  }
}

TEST(ExitTable, EntryOperations) {
  // The whole test process shares this table, so the AddRef and Release calls below have to
  // balance: two added, one released, one added, two released.
  CExitTbl& table = CExitTbl::Instance();
  const std::int32_t pid = 0x7ffffff0;  // no real process
  EXPECT_FALSE(table.Contains(pid));
  // -1 answers both for a missing entry and for an entry with no status yet; Contains tells the
  // two apart.
  EXPECT_EQ(table.GetCode(pid), -1);
  table.StoreStatus(pid, 0x0300);  // no entry: dropped
  table.MarkLost(pid);
  EXPECT_FALSE(table.Contains(pid));
  table.AddRef(pid);
  table.AddRef(pid);
  EXPECT_EQ(table.HandleCount(pid), 2);
  EXPECT_EQ(table.GetCode(pid), -1);
  table.MarkLost(pid);
  EXPECT_EQ(table.GetCode(pid), -2);
  table.StoreStatus(pid, 0x0700);  // a real status overwrites a loss
  EXPECT_EQ(table.GetCode(pid), 7);
  table.MarkLost(pid);  // a recorded code stays
  EXPECT_EQ(table.GetCode(pid), 7);
  table.StoreStatus(pid, 0x137f);  // stopped: unchanged
  EXPECT_EQ(table.GetCode(pid), 7);
  table.Release(pid);
  EXPECT_TRUE(table.Contains(pid));
  table.AddRef(pid);  // an existing entry keeps its code
  EXPECT_EQ(table.GetCode(pid), 7);
  table.Release(pid);
  table.Release(pid);
  EXPECT_FALSE(table.Contains(pid));
  table.Release(pid);  // no entry: nothing
}

TEST(ExitTable, ReapWithoutChildrenAndWithRunningOnes) {
  CExitTbl::Reap();  // none at all
  const pid_t running = ForkPause();
  CExitTbl::Reap();
  // Signal 0 delivers nothing and just asks whether the pid exists, which it would not if the
  // sweep had collected the child.
  EXPECT_EQ(kill(running, 0), 0);
  KillAndCollect(running);
}

TEST(ExitTable, ReapConsumesAnUnregisteredChild) {
  const pid_t child = ForkExit(4);
  AwaitEnd(child);
  CProcess::ReapChildren();
  int status = 0;
  // ECHILD shows that the sweep already collected the child; with no entry to receive it, the
  // status is gone.
  EXPECT_EQ(waitpid(child, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(CExitTbl::Instance().Contains(child));
}

TEST(ExitTable, ReapRecordsARegisteredChild) {
  const pid_t child = ForkExit(6);
  CProcess handle;
  // Open has to precede the sweep, because it makes the entry that receives the status.
  handle.Open(child);
  AwaitEnd(child);
  CProcess::ReapChildren();
  EXPECT_EQ(CExitTbl::Instance().GetCode(child), 6);
  EXPECT_EQ(handle.GetExitCode(), 6);
}

// While a spawn holds the reap gate, a sweep leaves its child alone, so the
// child's own wait still gets its real status.
TEST(ExitTable, ReapSkipsWhileASpawnHoldsTheGate) {
  pid_t child;
  {
    IMPL::REAP_GATE_SHARED gate;
    child = ForkExit(5);
    AwaitEnd(child);
    CProcess::ReapChildren();
    // A zombie has ended but is still uncollected, so its status is there for the Wait below.
    EXPECT_EQ(State(child), 'Z');
  }
  CProcess handle;
  handle.Open(child);
  EXPECT_TRUE(handle.Wait());
  EXPECT_EQ(handle.GetExitCode(), 5);
}

TEST(ExitTable, TwoOpensShareOneEntryThatGoesWithTheSecondFamily) {
  const pid_t child = ForkPause();
  {
    CProcess first;
    first.Open(child);
    {
      CProcess second;
      second.Open(child);
      // Two Open calls make two families with one count each. The copy below joins the second
      // family, which gives back a single count when both its handles are gone, leaving 1.
      EXPECT_EQ(CExitTbl::Instance().HandleCount(child), 2);
      CProcess copy(second);
    }
    EXPECT_EQ(CExitTbl::Instance().HandleCount(child), 1);
  }
  EXPECT_FALSE(CExitTbl::Instance().Contains(child));
  // Closing the handles neither ends nor collects the child, so the test does both.
  KillAndCollect(child);
}

// A family that added no count leaves an opened family's entry alone.
TEST(ExitTable, UnregisteredFamilyReleaseLeavesTheEntry) {
  const pid_t child = ForkExit(9);
  CProcess opened;
  opened.Open(child);
  {
    CProcess other;
    other.FromSysHandle(child);
    CProcess self_family = CProcess::GetCurrentProcess();
    self_family.FromSysHandle(child);
  }
  EXPECT_EQ(CExitTbl::Instance().HandleCount(child), 1);
  EXPECT_TRUE(opened.Wait());
  EXPECT_EQ(opened.GetExitCode(), 9);
}

// A process of its own: the table must not exist yet. A null cell (no
// family) returns quietly and makes no table.
TEST(ExitTableDeathTest, FirstReleaseCreatesTableAndSetsChildSignal) {
  // The threadsafe style starts the test program anew for the child, so no earlier test can have
  // made the table there.
  const scoped_death_test_style style("threadsafe");
  // SIG_IGN serves as a marker: it must survive the null release and give way to SIG_DFL once a
  // real release builds the table. While SIGCHLD is ignored, the kernel discards the statuses of
  // ended children.
  EXPECT_EXIT(
      {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGCHLD, &ignore, nullptr);
        struct sigaction now = {};
        try {
          CProcess::__CloseProcess(nullptr);
        } catch (...) {
          _exit(2);
        }
        sigaction(SIGCHLD, nullptr, &now);
        if (now.sa_handler != SIG_IGN) _exit(3);
        { CProcess self = CProcess::GetCurrentProcess(); }
        sigaction(SIGCHLD, nullptr, &now);
        const bool ok = now.sa_handler == SIG_DFL && (now.sa_flags & SA_NOCLDSTOP) != 0;
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// EINVAL is 22 on Linux, the error code expected in the message below.
int FailingSigaction(int, const struct sigaction*, struct sigaction*) {
  errno = EINVAL;
  return -1;
}

TEST(ExitTableDeathTest, FailedSignalSetUpLeavesNoTableAndIsRetried) {
  const scoped_death_test_style style("threadsafe");
  EXPECT_EXIT(
      {
        IMPL::exit_tbl_sigaction = &FailingSigaction;
        int result = 0;
        try {
          CExitTbl::Instance();
          result = 1;
        } catch (const procExp& e) {
          const std::string text(e.message.data(), e.message.length());
          if (e.code != 34 ||
              text != "CProcess/CExitTbl::CExitTbl - failed setup the child terminate handler\n"
                      "  error code = 22\n  error desc = unsupport signal number")
            result = 2;
        }
        try {
          { CProcess self = CProcess::GetCurrentProcess(); }
          // Reached only if the handle's release at the end of the block above did not throw.
          result = 3;
        } catch (const procExp& e) {
          const std::string text(e.message.data(), e.message.length());
          // The pid and the system error vary, so only the opening words and the labels are
          // compared.
          if (e.code != 4 || text.rfind("CProcess::__CloseProcess - error close process\n  pid               = ", 0) != 0 ||
              text.find("\n  system error no   = ") == std::string::npos ||
              text.find("\n  system error desc = ") == std::string::npos)
            result = 4;
        }
        try {
          // An exception leaving the destructor during unwinding would end the process through
          // std::terminate, so the int has to arrive alone.
          CProcess self = CProcess::GetCurrentProcess();
          throw 1;  // the release's failure is dropped while this propagates
        } catch (int) {
        } catch (...) {
          result = 5;
        }
        IMPL::exit_tbl_sigaction = &::sigaction;
        CExitTbl::Instance();  // tried again
        _exit(result);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Velk
