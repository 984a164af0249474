// The /proc readers: whole files of every size through both buffer forms,
// the size cap on an endless source, link targets, and maps lists (the
// process's own, and given texts).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/io_test_util.h"
#include "io/procfs.h"

using namespace Velk;
using io_test::Ex;
using io_test::Str;

namespace {

// Checks the readers of /proc files, links and maps lists against content the tests set up or can
// learn another way. Whole-file reads are compared with files of seeded random bytes, the same on
// each run, then tried on a real /proc file, an endless device and a missing entry. Link failures
// go through a helper that turns code and message into one text. Maps lists are parsed from a
// fixed text first, then read for the running process after it maps a file of known layout.
// Several output arguments start with old content, which the readers must replace.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

// The sizes fall on both sides of the first reads: 100 bytes fit in a first read of 1024, 5000
// exceed even 4096, and 1 MiB needs the buffer to grow many times. A first read of 0 must still
// fetch the whole file.
TEST(ReadProcFile, WholeFileForEverySizeAndFirstRead) {
  io_test::temp_dir dir;
  const std::size_t sizes[] = {0, 100, 5000, 1 << 20};
  const std::size_t initial_sizes[] = {0, 1024, 4096};
  for (const std::size_t size : sizes) {
    const std::string bytes = RandomBytes(size, static_cast<unsigned>(size));
    const std::string path = dir / ("f" + std::to_string(size));
    io_test::WriteText(path, bytes);
    for (const std::size_t initial : initial_sizes) {
      SCOPED_TRACE(std::to_string(size) + " bytes, first read " + std::to_string(initial));
      // Starts non-empty so that the 0-byte file shows whether old content is dropped: nothing
      // read must leave an empty string.
      stringEx text("old content");
      ReadProcFile(text, Ex(path), initial);
      EXPECT_EQ(Str(text), bytes);
      EXPECT_EQ(text.c_str()[text.length()], '\0');
      byteEx data;
      ReadProcFile(data, Ex(path), initial);
      ASSERT_EQ(data.length(), bytes.size());
      // An empty buffer may have no address to give, and memcmp must not get a null pointer even
      // for 0 bytes, so size 0 is settled first.
      EXPECT_TRUE(size == 0 || std::memcmp(data.data(), bytes.data(), size) == 0);
    }
  }
}

// The kernel reports size 0 for such files, so a reader that trusted the reported size would
// return nothing; the content has to be read until the end.
TEST(ReadProcFile, ProcFilesOfSizeZero) {
  stringEx status;
  ReadProcFile(status, Ex("/proc/self/status"), 1024);
  EXPECT_EQ(Str(status).rfind("Name:", 0), 0u);
  // The line breaks on both sides keep the match exact: "PPid:" does not count as "Pid:", nor does
  // pid 123 for pid 12.
  EXPECT_NE(Str(status).find("\nPid:\t" + std::to_string(getpid()) + "\n"), std::string::npos);
}

// Reading into an object must not write through to bytes that someone else also holds, be it a
// second string or a borrowed array.
TEST(ReadProcFile, SharedOrBorrowedContentIsLetGo) {
  io_test::temp_dir dir;
  io_test::WriteText(dir / "f", "new");
  stringEx text("shared");
  const stringEx copy = text;
  ReadProcFile(text, Ex(dir / "f"), 16);
  EXPECT_EQ(Str(text), "new");
  EXPECT_EQ(Str(copy), "shared");

  // Three bytes, as long as the file's "new", so the length alone gives no reason to leave the
  // borrowed array; a read in place would show up in literal[0].
  static const unsigned char literal[] = {1, 2, 3};
  byteEx borrowed = byteEx::view(literal, 3);
  ReadProcFile(borrowed, Ex(dir / "f"), 16);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(borrowed.data()), borrowed.length()), "new");
  EXPECT_EQ(literal[0], 1);
}

// /dev/zero never reports an end, so only the size cap can stop the loop. The failure is a fileExp
// with code 7, unlike the sysfileExp of a failed open.
TEST(ReadProcFile, EndlessSourceStopsAtTheCap) {
  const std::string head =
      "ReadProcFile - failed read specified proc file\n  size too big\n  buffer size = ";
  stringEx text;
  try {
    ReadProcFile(text, Ex("/dev/zero"), 65536);
    FAIL() << "no failure";
  } catch (const fileExp& e) {
    EXPECT_EQ(e.code, 7);
    const std::string message = Str(e.message);
    ASSERT_EQ(message.rfind(head, 0), 0u) << message;
    // The size in the message is the length reached when the cap struck, which is also the length
    // the caller's string keeps.
    EXPECT_EQ(message.substr(head.size()), std::to_string(text.length()) + "\n  file path   = /dev/zero");
  }
  // What was read stays, bounded by the cap and one growth step.
  EXPECT_GT(text.length(), proc_file_size_limit);
  // The allowed excess, 32768, is half of the first read of 65536; the byte buffer below ends
  // exactly 2048 over the cap after a first read of 4096.
  EXPECT_LE(text.length(), proc_file_size_limit + 32768);
  EXPECT_LT(text.capacity(), proc_file_size_limit * 2);

  byteEx data;
  try {
    ReadProcFile(data, Ex("/dev/zero"), 4096);
    FAIL() << "no failure";
  } catch (const fileExp& e) {
    EXPECT_EQ(e.code, 7);
    EXPECT_EQ(data.length(), proc_file_size_limit + 2048);
  }
}

TEST(ReadProcFile, MissingFileIsTheOpenFailure) {
  stringEx text("kept?");
  try {
    ReadProcFile(text, Ex("/proc/no-such-entry"), 1024);
    FAIL() << "no failure";
  } catch (const sysfileExp& e) {
    EXPECT_EQ(e.code, 4);
    EXPECT_NE(Str(e.message).find("/proc/no-such-entry"), std::string::npos) << Str(e.message);
  }
  // The old text is gone although nothing was opened, so a caller cannot mistake it for the file's
  // content.
  EXPECT_TRUE(text.empty());
}

// --- Links -------------------------------------------------------------------------------

std::string ReadLinkFailure(const stringEx& path) {
  stringEx target;
  try {
    PosixReadLink(target, path);
  } catch (const fileExp& e) {
    return std::to_string(e.code) + " " + Str(e.message);
  }
  // An unexpected success comes back as text too, so the caller's comparison fails and prints the
  // target that was read.
  return "no failure: " + Str(target);
}

TEST(PosixReadLink, OwnExecutable) {
  stringEx target("old");
  PosixReadLink(target, Ex("/proc/self/exe"));
  EXPECT_EQ(Str(target), std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(Str(target).front(), '/');
}

// The errno values tell the cases apart: 22 for a file that is no link, 2 for a missing or empty
// path, 20 for a path that goes on below a plain file.
TEST(PosixReadLink, Failures) {
  io_test::temp_dir dir;
  io_test::WriteText(dir / "plain", "x");
  const std::string head = "35 PosixReadLink - failed retrieve the symbol link's origin path\n  error code = ";
  EXPECT_EQ(ReadLinkFailure(Ex(dir / "plain")), head + "22\n  error desc = unexpect system error: Invalid argument");
  EXPECT_EQ(ReadLinkFailure(Ex(dir / "missing")), head + "2\n  error desc = path does not exits");
  EXPECT_EQ(ReadLinkFailure(Ex(dir / "plain/below")),
            head + "20\n  error desc = a component of the path prefix is not a directory");
  EXPECT_EQ(ReadLinkFailure(stringEx()), head + "2\n  error desc = path does not exits");
  // A 0 byte inside would make the system read the link "<dir>/ln".
  ASSERT_EQ(symlink("/tmp", (dir / "ln").c_str()), 0);
  // The explicit length 4 keeps the 0 byte and the "x" after it in the string; a path cut at the 0
  // byte would succeed and give "/tmp".
  EXPECT_EQ(ReadLinkFailure(Ex(dir / std::string("ln\0x", 4))), head + "2\n  error desc = path does not exits");
}

// A relative target is not resolved against the folder the link stands in: both links are in the
// top folder, while the results lie in "bin" and "work".
TEST(PosixReadLink, RelativeTargets) {
  io_test::temp_dir dir;
  io_test::cwd_home scope;
  io_test::env_var path_var("PATH");
  io_test::MakeDir(dir / "bin");
  io_test::MakeDir(dir / "work");
  io_test::WriteText(dir / "bin/velk-tool", "#!/bin/sh\n");
  io_test::WriteText(dir / "work/here", "x");
  ASSERT_EQ(symlink("velk-tool", (dir / "tool-link").c_str()), 0);
  ASSERT_EQ(symlink("./sub/../here", (dir / "here-link").c_str()), 0);
  io_test::cwd_home::Cd(dir / "work");
  path_var.Set(dir / "bin");

  stringEx target;
  // Not found from the working directory: looked up in PATH.
  PosixReadLink(target, Ex(dir / "tool-link"));
  EXPECT_EQ(Str(target), dir / "bin/velk-tool");
  // Found from the working directory: made full from there.
  PosixReadLink(target, Ex(dir / "here-link"));
  // No folder "sub" is made, so "./sub/../here" has to be shortened as text; the kernel would fail
  // at "sub".
  EXPECT_EQ(Str(target), dir / "work/here");
}

// --- Maps lists -----------------------------------------------------------------------------

TEST(ReadProcMaps, ParsesTheLines) {
  const stringEx text = Ex(
      "7f3a10000000-7f3a10021000 r-xp 00000000 08:02 173521                     /usr/lib/x.so\n"
      "7ffd1000-7ffd3000 rw-p 00000000 00:00 0                          [vdso]\n"
      "00400000-00401000 ---p 00000000 00:00 0\n"
      "zz-yy rwxs 0 0 0 /odd\n"
      "/only-a-path\n");
  std::vector<MAPPED_REGION> files{{1, 2, Ex("stale")}};
  IMPL::ParseProcMaps(text, files);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].start, 0x7f3a10000000u);
  EXPECT_EQ(files[0].end, 0x7f3a10021000u);
  EXPECT_EQ(Str(files[0].path), "/usr/lib/x.so");
  // "zz-yy" is not hexadecimal: the addresses become 0, and the line is kept for its path.
  EXPECT_EQ(files[1].start, 0u);
  EXPECT_EQ(files[1].end, 0u);
  EXPECT_EQ(Str(files[1].path), "/odd");
  EXPECT_EQ(Str(files[2].path), "/only-a-path");

  std::vector<MEMORY_REGION> regions;
  IMPL::ParseProcMaps(text, regions);
  ASSERT_EQ(regions.size(), 5u);
  // Read counts 1, write 2 and execute 4, so "r-xp" gives 1 + 4 = 5, "rw-p" 3 and "rwxs" 7. The
  // last line has no access field and gives 0.
  const std::int32_t protections[] = {5, 3, 0, 7, 0};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(regions[i].protection, protections[i]) << i;
  EXPECT_EQ(regions[0].start, 0x7f3a10000000u);
  EXPECT_EQ(regions[1].end, 0x7ffd3000u);
  EXPECT_EQ(regions[2].start, 0x400000u);

  IMPL::ParseProcMaps(Ex(""), regions);
  EXPECT_TRUE(regions.empty());
  // Each of the two empty lines gives a region of zeros, and "- -" is the third although no line
  // break ends it.
  IMPL::ParseProcMaps(Ex("\n\n- -"), regions);
  ASSERT_EQ(regions.size(), 3u);
  EXPECT_EQ(regions[2].start + regions[2].end, 0u);
}

TEST(ReadProcMaps, FileMappedInThreeRegions) {
  io_test::temp_dir dir;
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::string path = dir / "mapped";
  io_test::WriteText(path, std::string(3 * page, 'm'));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // MAP_PRIVATE is what lets the middle page become writable below: a shared mapping of a
  // descriptor opened read-only would refuse it.
  void* start = ::mmap(nullptr, 3 * page, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(start, MAP_FAILED);
  // A middle page with other access splits the mapping in three.
  ASSERT_EQ(::mprotect(static_cast<char*>(start) + page, page, PROT_READ | PROT_WRITE), 0);
  const auto base = reinterpret_cast<std::uint64_t>(start);

  std::vector<MAPPED_REGION> files;
  ReadProcMaps(files, getpid());
  std::vector<MAPPED_REGION> ours;
  for (const MAPPED_REGION& region : files)
    if (Str(region.path) == path) ours.push_back(region);
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                             [](const MAPPED_REGION& a, const MAPPED_REGION& b) { return a.start < b.start; }));

  std::vector<MEMORY_REGION> regions;
  ReadProcMaps(regions, getpid());
  std::vector<std::int32_t> protections;
  // Chosen by address, not by path: the bounds of the three pages leave out the process's other
  // regions.
  for (const MEMORY_REGION& region : regions)
    if (region.start >= base && region.end <= base + 3 * page) protections.push_back(region.protection);
  ::munmap(start, 3 * page);

  // Checked only after the unmapping, since a failed ASSERT returns at once and would leave the
  // pages mapped.
  ASSERT_EQ(ours.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ours[i].start, base + i * page);
    EXPECT_EQ(ours[i].end, base + (i + 1) * page);
  }
  EXPECT_EQ(protections, (std::vector<std::int32_t>{1, 3, 1}));
}

TEST(ReadProcMaps, VanishedProcessIsTheOpenFailure) {
  std::vector<MAPPED_REGION> files{{1, 2, Ex("stale")}};
  // No process has a negative id, so the open itself fails; the stale entry must be gone by then.
  EXPECT_THROW(ReadProcMaps(files, -5), sysfileExp);
  EXPECT_TRUE(files.empty());
}

}  // namespace
