// CDir: reading and writing whole files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include "ends_in_time.h"
#include "failure_test_util.h"
#include "io/dir.h"
#include "io/io_test_util.h"
#include "string/sanitizer_build.h"

namespace {

using namespace Velk;
using failure_test::Thrown;
using io_test::Ex;
using io_test::Str;

class DirWholeFile : public ::testing::Test {
 protected:
  DirWholeFile() { io_test::cwd_home::Cd(tmp.path()); }

  io_test::temp_dir tmp;
  io_test::cwd_home saved;
};

TEST_F(DirWholeFile, ReadsRawBytesInEachForm) {
  const std::string data("ab\0cd\xff\n\r01", 10);
  io_test::WriteText(tmp / "ten", data);
  stringEx text;
  CDir::ReadFile(Ex("ten"), text);
  EXPECT_EQ(Str(text), data);
  EXPECT_EQ(text.c_str()[10], '\0');
  EXPECT_EQ(text.capacity(), 11u);

  wstringEx wide;
  CDir::ReadFile(Ex("ten"), wide);
  ASSERT_EQ(wide.length(), 2u);
  EXPECT_EQ(std::memcmp(wide.data(), data.data(), 8), 0);
  EXPECT_EQ(wide.c_str()[2], L'\0');

  byteEx bytes;
  CDir::ReadFile(Ex(tmp / "ten"), bytes);
  ASSERT_EQ(bytes.length(), 10u);
  EXPECT_EQ(std::memcmp(bytes.data(), data.data(), 10), 0);

  io_test::WriteText(tmp / "empty", "");
  CDir::ReadFile(Ex("empty"), text);
  EXPECT_TRUE(text.empty());
  // A size that reads as 0 gives nothing, whatever a read would give.
  CDir::ReadFile(Ex("/proc/sys/kernel/ostype"), text);
  EXPECT_TRUE(text.empty());
}

// A FIFO whose writer never comes fails at once, as a file of no size:
// the open does not wait for a writer (a hang fails the test after its
// bound).
TEST_F(DirWholeFile, AFifoWithoutAWriterFailsAtOnce) {
  const std::string fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(ends_in_time::EndsInChild(
      [&]() -> std::string {
        stringEx text;
        const auto failure = Thrown<sysfileExp>([&] { CDir::ReadFile(Ex(fifo), text); });
        return failure.code == 17 ? "" : "code " + std::to_string(failure.code) + ": " + failure.message;
      },
      std::chrono::seconds(60)));
}

TEST_F(DirWholeFile, TheOutputIsEmptiedFirst) {
  io_test::WriteText(tmp / "small", "xy");
  // Its own block is kept when big enough; a shared one is let go.
  stringEx own;
  own.reserve_exact(100);
  const char* block = own.data();
  CDir::ReadFile(Ex("small"), own);
  EXPECT_EQ(own.data(), block);
  EXPECT_EQ(Str(own), "xy");
  // and emptied when the read fails.
  EXPECT_THROW(CDir::ReadFile(Ex("missing"), own), sysfileExp);
  EXPECT_TRUE(own.empty());

  stringEx shared = Ex("old content");
  const stringEx other = shared;
  CDir::ReadFile(Ex("small"), shared);
  EXPECT_EQ(Str(shared), "xy");
  EXPECT_EQ(Str(other), "old content");

  stringEx view = stringEx::view("borrowed");
  EXPECT_THROW(CDir::ReadFile(Ex("missing"), view), sysfileExp);
  EXPECT_TRUE(view.empty());
  byteEx bytes_view = byteEx::view(reinterpret_cast<const unsigned char*>("abc"), 3);
  CDir::ReadFile(Ex("small"), bytes_view);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes_view.data()), bytes_view.length()), "xy");

  const auto missing = Thrown<sysfileExp>([] {
    stringEx out;
    CDir::ReadFile(Ex("missing"), out);
  });
  EXPECT_EQ(missing.code, 4);
  const auto empty_name = Thrown<dirExp>([] {
    stringEx out;
    CDir::ReadFile(Ex(""), out);
  });
  EXPECT_EQ(empty_name.code, 2);
  EXPECT_EQ(empty_name.message, "CDir::ReadFile - read what ?");
}

TEST_F(DirWholeFile, WritesReplaceOrAppend) {
  io_test::WriteText(tmp / "f", "a much longer old content");
  CDir::WriteFile(Ex("f"), Ex("new"), false, false);
  EXPECT_EQ(io_test::ReadText(tmp / "f"), "new");
  CDir::WriteFile(Ex("f"), Ex("+more"), true, true);
  EXPECT_EQ(io_test::ReadText(tmp / "f"), "new+more");
  CDir::WriteFile(Ex("f"), stringEx(), false, false);
  EXPECT_EQ(io_test::ReadText(tmp / "f"), "");
  CDir::WriteFile(Ex("created"), stringEx(), false, false);
  EXPECT_EQ(io_test::ReadText(tmp / "created"), "");

  const wstringEx wide(L"wi");
  CDir::WriteFile(Ex("w"), wide, false, false);
  EXPECT_EQ(io_test::ReadText(tmp / "w"), std::string(reinterpret_cast<const char*>(L"wi"), 8));
  const unsigned char raw[] = {0, 1, 2};
  CDir::WriteFile(Ex("b"), byteEx(raw, 3), false, false);
  EXPECT_EQ(io_test::ReadText(tmp / "b"), std::string("\0\1\2", 3));

  const auto empty_name = Thrown<dirExp>([] { CDir::WriteFile(Ex(""), Ex("x"), false, false); });
  EXPECT_EQ(empty_name.code, 2);
  EXPECT_EQ(empty_name.message, "CDir::WriteFile - write what ?");
}

TEST_F(DirWholeFile, MemberFormsTakeNamesInTheirDirectory) {
  io_test::MakeDir(tmp / "d");
  CDir d;
  d.Open(Ex("d"));
  d.WriteSubFile(Ex("rel"), Ex("inside"), false, false);
  EXPECT_EQ(io_test::ReadText(tmp / "d/rel"), "inside");
  d.WriteSubFile(Ex(tmp / "abs"), Ex("outside"), false, false);
  EXPECT_EQ(io_test::ReadText(tmp / "abs"), "outside");
  // Wide text goes as its elements' bytes; bytes as they are, appended.
  d.WriteSubFile(Ex("w"), wstringEx(L"wi"), false, false);
  EXPECT_EQ(io_test::ReadText(tmp / "d/w"), std::string(reinterpret_cast<const char*>(L"wi"), 8));
  const unsigned char raw[] = {0, 1, 2};
  d.WriteSubFile(Ex("b"), byteEx(raw, 3), false, false);
  d.WriteSubFile(Ex("b"), byteEx(raw + 1, 2), true, true);
  EXPECT_EQ(io_test::ReadText(tmp / "d/b"), std::string("\0\1\2\1\2", 5));
  stringEx text;
  d.ReadSubFile(Ex("../abs"), text);
  EXPECT_EQ(Str(text), "outside");
  wstringEx wide;
  d.ReadSubFile(Ex("rel"), wide);
  EXPECT_EQ(wide.length(), 1u);
  byteEx bytes;
  d.ReadSubFile(Ex(tmp / "d/rel"), bytes);
  EXPECT_EQ(bytes.length(), 6u);
  EXPECT_EQ(Thrown<dirExp>([&] { d.ReadSubFile(Ex(""), text); }).message, "CDir::ReadFile - read what ?");
  EXPECT_EQ(Thrown<dirExp>([&] { d.WriteSubFile(Ex(""), text, false, false); }).message,
            "CDir::WriteFile - write what ?");
}

// Readers take a shared lock, writers an exclusive one; neither waits.
TEST_F(DirWholeFile, LockConflictsFailAtOnce) {
  io_test::WriteText(tmp / "f", "content");
  const int holder = ::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  stringEx text;
  const auto read = Thrown<sysfileExp>([&] { CDir::ReadFile(Ex("f"), text); });
  EXPECT_EQ(read.code, 4);
  EXPECT_NE(read.message.find("  sharing mode = shared\n"), std::string::npos);
  ASSERT_EQ(::flock(holder, LOCK_SH), 0);
  EXPECT_NO_THROW(CDir::ReadFile(Ex("f"), text));
  const auto write = Thrown<sysfileExp>([&] { CDir::WriteFile(Ex("f"), Ex("x"), false, false); });
  EXPECT_EQ(write.code, 4);
  EXPECT_NE(write.message.find("  sharing mode = exclusive\n"), std::string::npos);
  EXPECT_EQ(io_test::ReadText(tmp / "f"), "content");
  ::close(holder);
}

// One write(2) may take only part: the rest is written, or the failure of
// the call that takes nothing more is reported.
TEST_F(DirWholeFile, AShortWriteIsNeverReportedAsDone) {
  const std::string path = tmp / "limited";
  const std::string result = io_test::InChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {1000, 1000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit");
    try {
      CDir::WriteFile(Ex(path), Ex(std::string(5000, 'z')), false, false);
    } catch (const sysfileExp& e) {
      return std::to_string(e.code) + " " + Str(e.message);
    }
    return std::string("reported as done");
  });
  EXPECT_EQ(result, "9 CSysFile::Write - failed writing file\n  file path  = " + path +
                        "\n  error code = 27\n  error desc = no room for write, or offset out-of-range");
  EXPECT_EQ(io_test::ReadText(path).size(), 1000u);
}


std::size_t AvailableMemory() {
  std::ifstream meminfo("/proc/meminfo");
  for (std::string line; std::getline(meminfo, line);)
    if (line.starts_with("MemAvailable:")) return std::stoull(line.substr(13)) * 1024;
  return 0;
}

// Linux ends one read at 2,147,479,552 bytes: a bigger file is read on.
// The file is a hole in memory, but the 2 GiB it is read into are faulted
// in page by page (12 to 16 s alone, three minutes on two cores beside
// eight busy loops): tests/CMakeLists.txt gives it a time-out of its own.
TEST_F(DirWholeFile, ReadsAFileOverTwoGiBWhole) {
#ifdef VELK_ADDRESS_SANITIZER
  GTEST_SKIP() << "default build only";
#endif
  if (AvailableMemory() < (3ull << 30)) GTEST_SKIP() << "less than 3 GiB of memory available";
  io_test::temp_dir shm("/dev/shm");
  const std::string path = shm / "sparse";
  const std::size_t size = (2ull << 30) + 4096;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "END!", 4, static_cast<off_t>(size - 4)), 4);
  ::close(fd);
  {
    byteEx bytes;
    CDir::ReadFile(Ex(path), bytes);
    ASSERT_EQ(bytes.length(), size);
    EXPECT_EQ(std::memcmp(bytes.data() + size - 4, "END!", 4), 0);
    EXPECT_EQ(bytes[size / 2], 0);
  }
  ::unlink(path.c_str());
}

}  // namespace
