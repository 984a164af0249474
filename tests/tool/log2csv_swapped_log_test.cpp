// A log that is no regular file any more when the scan opens it: the run's
// own listing, plan and scan (the tool's functions, as RunLogToCsv calls
// them), with the log swapped for a FIFO that no one writes between the
// listing and the scan. The scan runs on a thread of its own; a thread of
// the process seen waiting in the FIFO's open is let through by a writer
// that comes and goes, so that the test ends on today's code as well.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "io/dir.h"
#include "log2csv.h"
#include "regex/rx_string_layer.h"
#include "rows/csv_writer.h"
#include "tool/tool_test_util.h"
#include "tool/traced_run.h"

namespace {

using namespace tool_test;
using Velk::byteEx;
using Velk::CCsvWriter;
using Velk::CDir;
using Velk::stringEx;

// Whether a thread of this process waits in a FIFO's open for its other
// end (the kernel's wait channel).
bool AThreadWaitsForAFifosPartner() {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream in(task.path() / "wchan");
    std::string channel;
    std::getline(in, channel);
    if (channel == "wait_for_partner") return true;
  }
  return false;
}

// A socket of the test's, closed at the end of the scope.
struct unix_socket {
  unix_socket() : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  unix_socket(const unix_socket&) = delete;
  unix_socket& operator=(const unix_socket&) = delete;
  ~unix_socket() { ::close(fd); }
  int fd;
};

// The p2p total is summed while a unit is chosen; put back afterwards.
struct unit_chosen {
  unit_chosen() { Velk::p2p_unit_code = 10; }
  ~unit_chosen() { Velk::p2p_unit_code = 0; }
};

// The log b.log becomes a FIFO after the listing, before or after the plan
// took the sizes, on one thread (logs whole) and on two (logs cut into
// portions): it is passed over, as the listing passes a FIFO over, and the
// other logs' rows and total are those of a run without it; nothing is
// thrown, and the scan tells which log it passed over. So is a folder or
// a socket put in its place. Fault: the open waited for a writer for ever,
// and the next run on the same output was refused; a folder or a socket
// failed the run.
TEST(Log2CsvSwappedLog, ALogThatBecameAFifoIsPassedOver) {
  enum class kind { fifo, folder, socket };
  const struct {
    kind put;  // in the log's place
    unsigned threads;
    std::uint64_t portion;
    bool swapped_before_the_plan;
  } cases[] = {{kind::fifo, 1, 0, false},   {kind::fifo, 1, 0, true},   {kind::fifo, 2, 64, false},
               {kind::fifo, 2, 64, true},   {kind::folder, 1, 0, false}, {kind::folder, 2, 64, false},
               {kind::socket, 1, 0, false}, {kind::socket, 2, 64, false}};
  const unit_chosen unit;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.put == kind::fifo ? "a FIFO" : c.put == kind::folder ? "a folder" : "a socket") +
                 ", " + std::to_string(c.threads) + " threads, swapped " +
                 (c.swapped_before_the_plan ? "before" : "after") + " the plan");
    const unix_socket socket;
    temp_dir dir;
    WriteText(dir / "a.log", Block("2024-01-01", "00:01", "1"));
    WriteText(dir / "b.log", Block("2024-01-01", "00:02", "20") + Block("2024-01-01", "00:03", "300"));
    WriteText(dir / "c.log", Block("2024-01-01", "00:04", "4000"));
    CDir here;
    here.Open(stringEx(dir.path().c_str()));
    std::vector<stringEx> logs;
    here.GetAllFiles(logs, stringEx::view("*.log"), false, true, false, true);
    std::sort(logs.begin(), logs.end(), [](const stringEx& a, const stringEx& b) { return a.compare(b) < 0; });
    ASSERT_EQ(logs.size(), 3u);
    const std::string b_log = dir / "b.log";
    const auto swap = [&] {
      ASSERT_EQ(::unlink(b_log.c_str()), 0);
      if (c.put == kind::fifo) {
        ASSERT_EQ(::mkfifo(b_log.c_str(), 0644), 0);
      } else if (c.put == kind::folder) {
        ASSERT_EQ(::mkdir(b_log.c_str(), 0755), 0);
      } else {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(b_log.size(), sizeof address.sun_path);
        b_log.copy(address.sun_path, b_log.size());
        ASSERT_EQ(::bind(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
      }
    };
    if (c.swapped_before_the_plan) {
      swap();
    }
    const Velk::SCAN_PLAN plan = Velk::PlanScan(logs, c.threads, c.portion);
    if (!c.swapped_before_the_plan) {
      swap();
    }
    if (c.threads > 1 && !c.swapped_before_the_plan) {
      EXPECT_GT(plan.portions.size(), 3u);  // b.log too is cut
    }

    stringEx pattern = stringEx::view(Velk::HeaderPatternText);
    Velk::HeaderPattern() = stringEx::regex_compile(pattern, false, true, Velk::RX_EXTENDED, false);
    CCsvWriter writer;
    byteEx output;
    writer.Open(output, ',', '"', stringEx::view("\r\n"));
    std::uint64_t p2p = 0;
    std::vector<std::size_t> passed_over;
    std::string failure;
    std::atomic<bool> done{false};
    std::thread scan([&] {
      try {
        passed_over = Velk::ScanLogs(logs, plan, writer, p2p);
      } catch (const Velk::vkExp& e) {
        failure = std::string(e.message.data(), e.message.length());
      } catch (...) {
        failure = "another exception";
      }
      done = true;
    });
    bool waited = false;
    while (!done) {
      if (AThreadWaitsForAFifosPartner()) {
        waited = true;
        const int writer_end = ::open(b_log.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer_end >= 0) ::close(writer_end);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    scan.join();
    EXPECT_FALSE(waited) << "the scan waited in the open of the FIFO for a writer";
    EXPECT_EQ(failure, "");
    const byteEx& bytes = writer.GetBuffer();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.length()),
              BlockRow("2024-01-01", "00:01", "1") + "\r\n" + BlockRow("2024-01-01", "00:04", "4000"));
    EXPECT_EQ(p2p, 4001u);
    EXPECT_EQ(passed_over, std::vector<std::size_t>{1});
  }
}

// The whole run, held at the open of b.log (after the listing and the
// plan) while the log is swapped for a FIFO that no one writes: the run
// does not wait, names the log it passed over and ends with status 2, the
// other logs' rows in the CSV. Fault: the open waited for a writer for
// ever; then the log was passed over in silence, status 0.
TEST(Log2CsvSwappedLog, ARunNamesTheLogItPassedOver) {
  temp_dir dir;
  WriteText(dir / "a.log", Block("2024-01-01", "00:01", "1"));
  WriteText(dir / "b.log", Block("2024-01-01", "00:02", "20"));
  WriteText(dir / "c.log", Block("2024-01-01", "00:04", "4000"));
  const std::string b_log = dir / "b.log";
  const pid_t pid = TracedTool({"*.log", "-o=out.csv", "-p=g10", "-f=9"}, dir.path(), dir / "total", {}, dir / "err");
  ASSERT_GT(pid, 0);
  syscall_stops stops(pid);
  user_regs_struct regs{};
  bool swapped = false;
  for (bool entry = true; !swapped && stops.Next(regs, entry);) {
    if (entry && OpensLog(stops, regs, b_log)) {
      ASSERT_EQ(::unlink(b_log.c_str()), 0);
      ASSERT_EQ(::mkfifo(b_log.c_str(), 0644), 0);
      swapped = true;
    }
  }
  ASSERT_TRUE(swapped) << "the run never opened b.log";
  ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  // Ended, or seen waiting in the FIFO's open: then let through by a
  // writer that comes and goes.
  bool waited = false;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
    std::string channel;
    std::getline(in, channel);
    if (channel == "wait_for_partner") {
      waited = true;
      const int writer_end = ::open(b_log.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer_end >= 0) ::close(writer_end);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(waited) << "the run waited in the open of the FIFO for a writer";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(ReadText(dir / "err"), "qorma-log2csv: the log \"" + b_log + "\" could not be read: it is no regular file any more\n");
  EXPECT_EQ(ReadText(dir / "out.csv"), BlockRow("2024-01-01", "00:01", "1") + "\r\n" + BlockRow("2024-01-01", "00:04", "4000"));
  EXPECT_EQ(ReadText(dir / "total"), "0.000004001");
}

// The whole run on one thread, its logs cut into portions, with b.log
// swapped for a socket at its first open: that open fails, the log is
// passed over whole and its later portions do not open its path again; the
// run names it and ends with status 2. Fault: each later portion of the
// log opened its path anew.
TEST(Log2CsvSwappedLog, ALogThatCannotBeOpenedIsTriedOnce) {
  temp_dir dir;
  WriteText(dir / "a.log", Block("2024-01-01", "00:01", "1"));
  WriteText(dir / "b.log", Block("2024-01-01", "00:02", "20") + Block("2024-01-01", "00:03", "300"));
  WriteText(dir / "c.log", Block("2024-01-01", "00:04", "4000"));
  const std::string b_log = dir / "b.log";
  const unix_socket socket;
  const pid_t pid =
      TracedTool({"*.log", "-o=out.csv"}, dir.path(), dir / "out", {{ScanTestVariable, "1:64"}}, dir / "err");
  ASSERT_GT(pid, 0);
  syscall_stops stops(pid);
  user_regs_struct regs{};
  int opens = 0;
  for (bool entry = true; stops.Next(regs, entry);) {
    if (!entry || !OpensLog(stops, regs, b_log) || ++opens > 1) continue;
    ASSERT_EQ(::unlink(b_log.c_str()), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(b_log.size(), sizeof address.sun_path);
    b_log.copy(address.sun_path, b_log.size());
    ASSERT_EQ(::bind(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  EXPECT_EQ(opens, 1);
  const int status = stops.Ended();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(ReadText(dir / "err"),
            "qorma-log2csv: the log \"" + b_log + "\" could not be read: it is no regular file any more\n");
  EXPECT_EQ(ReadText(dir / "out.csv"),
            BlockRow("2024-01-01", "00:01", "1") + "\r\n" + BlockRow("2024-01-01", "00:04", "4000"));
}

}  // namespace
