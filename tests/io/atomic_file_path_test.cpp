// CAtomicFile's paths as the kernel resolves them: ".." after a link from
// the folder the link led to, a relative path from the working folder
// (reachable by its full path or not), another process's descriptor by
// its open file, and no descriptor's name that the kernel does not know.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "failure_test_util.h"
#include "io/atomic_file.h"
#include "io/io_test_util.h"

namespace {

using namespace Velk;
using failure_test::Thrown;
using io_test::Ex;
using io_test::Names;
using io_test::ReadText;
using io_test::temp_dir;
using io_test::WriteText;

void Put(CAtomicFile& file, const std::string& text) {
  ASSERT_EQ(file.GetFile().Write(text.data(), text.size()), static_cast<std::int64_t>(text.size()));
}

// The file the kernel's open of the path for writing (O_CREAT) reaches, by
// its full path; the open's errno text where it fails.
std::string KernelTarget(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (descriptor < 0) return std::string("<") + std::strerror(errno) + ">";
  char text[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(descriptor)).c_str(), text, sizeof text);
  ::close(descriptor);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : "<unread>";
}

// The working folder's full path with "/" after it, or nothing where it
// cannot be had.
std::string FullWorkingFolder() {
  char* const cwd = ::getcwd(nullptr, 0);
  const std::string text = cwd ? std::string(cwd) + "/" : "";
  std::free(cwd);
  return text;
}

// ".." after a link is taken from the folder the link led to, as the
// kernel takes it, for a path given full or relative and with backslashes
// for separators: the file the kernel's open reaches is replaced, named by
// its full path, and nothing is made beside the link. Fault: the path was
// made full and its ".." dropped by its text first, which replaced
// x/k.csv, a file nobody named.
TEST(AtomicFilePath, DotDotAfterALinkLeavesTheFolderTheLinkLedTo) {
  temp_dir dir;
  io_test::cwd_home saved;
  io_test::cwd_home::Cd(dir.path());
  for (const char* folder : {"x", "deep", "deep/a", "deep/a/b"}) io_test::MakeDir(dir / folder);
  ASSERT_EQ(::symlink("../deep/a/b", (dir / "x/ldir").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "deep/a/b").c_str(), (dir / "x/abs").c_str()), 0);
  const struct {
    std::string given;
    std::string reached;  // in the test's folder
  } cases[] = {
      {"x/ldir/../k.csv", "deep/a/k.csv"},
      {dir / "x/ldir/../k.csv", "deep/a/k.csv"},
      {"x/ldir/../../k2.csv", "deep/k2.csv"},
      {"./x/abs/../b/../k3.csv", "deep/a/k3.csv"},
      {"x\\ldir\\..\\k4.csv", "deep/a/k4.csv"},
      {"x/ldir/..//./k5.csv", "deep/a/k5.csv"},
  };
  for (const auto& c : cases) {
    std::string kernel_path = c.given;
    for (char& byte : kernel_path)
      if (byte == '\\') byte = '/';
    ASSERT_EQ(KernelTarget(kernel_path), dir / c.reached) << c.given;
    WriteText(dir / c.reached, "old");
    CAtomicFile file;
    file.Open(Ex(c.given));
    EXPECT_EQ(io_test::Str(file.GetPath()), dir / c.reached) << c.given;
    Put(file, c.given);
    file.Commit();
    EXPECT_EQ(ReadText(dir / c.reached), c.given);
    EXPECT_EQ(Names(dir / "x"), "abs;ldir;") << c.given;
    ::unlink((dir / c.reached).c_str());
  }
}

// A relative path is walked from the working folder itself: one deeper
// than PATH_MAX, or than the longest full path the library asks the system
// for, takes the file all the same. It is named by its full path where
// getcwd tells it, else as given. Fault: the path was made full first,
// which failed where the working folder's full path could not be had.
TEST(AtomicFilePath, ARelativePathInAWorkingFolderDeeperThanPathMax) {
  temp_dir dir;
  for (const int depth : {30, 350}) {  // of names of 200 bytes: 6 KB, 70 KB
    const std::string result = io_test::InChild([&] {
      const std::string name(200, 'd');
      if (::chdir(dir.path().c_str()) != 0) return std::string("<chdir>");
      for (int i = 0; i < depth; ++i) {
        if (::mkdirat(AT_FDCWD, name.c_str(), 0755) != 0) return std::string("<mkdirat>");
        const int next = ::openat(AT_FDCWD, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0 || ::fchdir(next) != 0) return std::string("<fchdir>");
        ::close(next);
      }
      const std::string expected = FullWorkingFolder() + "out.csv";
      std::string report;
      {
        CAtomicFile file;
        file.Open(Ex("out.csv"));
        report = io_test::Str(file.GetPath()) == expected ? "named so" : "named otherwise";
        file.GetFile().Write("deep rows", 9);
        file.Commit();
      }
      report += ", " + ReadText("out.csv");
      ::unlink("out.csv");
      for (int i = 0; i < depth; ++i)
        if (::chdir("..") != 0 || ::rmdir(name.c_str()) != 0) return report + " <left>";
      return report;
    });
    EXPECT_EQ(result, "named so, deep rows") << depth;
    EXPECT_EQ(Names(dir.path()), "");
  }
}

// A relative path is walked from the working folder itself: a user who
// may not search one of its ancestors writes there all the same, as the
// kernel lets it, and the file is named by its full path. Fault: the walk
// from "/" was refused at that ancestor (EACCES).
TEST(AtomicFilePath, ARelativePathUnderAnAncestorTheCallerMayNotSearch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a second user kept out of an ancestor of its working folder";
  temp_dir dir;
  io_test::MakeDir(dir / "a");
  io_test::MakeDir(dir / "a/b");
  ASSERT_EQ(::chmod((dir / "a").c_str(), 0700), 0);
  ASSERT_EQ(::chown((dir / "a/b").c_str(), 65534, 65534), 0);
  WriteText(dir / "a/b/old.csv", "old");
  ASSERT_EQ(::chown((dir / "a/b/old.csv").c_str(), 65534, 65534), 0);
  const std::string result = io_test::InChild([&] {
    if (::chdir((dir / "a/b").c_str()) != 0) return std::string("<chdir>");
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      return std::string("<not dropped>");
    if (::access((dir / "a/b").c_str(), X_OK) == 0) return std::string("<the ancestor is searchable>");
    std::string report;
    for (const char* given : {"new.csv", "old.csv", "./sub/../new2.csv"}) {
      if (std::strcmp(given, "./sub/../new2.csv") == 0 && ::mkdir("sub", 0755) != 0) return std::string("<mkdir>");
      CAtomicFile file;
      file.Open(Ex(given));
      report += io_test::Str(file.GetPath()) + ";";
      file.GetFile().Write(given, std::strlen(given));
      file.Commit();
    }
    return report;
  });
  EXPECT_EQ(result, dir / "a/b/new.csv;" + dir / "a/b/old.csv;" + dir / "a/b/new2.csv;");
  EXPECT_EQ(ReadText(dir / "a/b/new.csv"), "new.csv");
  EXPECT_EQ(ReadText(dir / "a/b/old.csv"), "old.csv");
  EXPECT_EQ(ReadText(dir / "a/b/new2.csv"), "./sub/../new2.csv");
  EXPECT_EQ(Names(dir / "a/b"), "new.csv;new2.csv;old.csv;sub;");
}

// Another process's descriptor of a file since removed is written through
// the kernel, into the open file, truncated, in place: no file appears
// under the link's text ("held.csv (deleted)"). Its descriptor of a pipe
// stays a stream. Fault: the link's text was followed, and a new file made
// under it.
TEST(AtomicFilePath, AnotherProcesssDescriptorOfARemovedFileTakesTheBytes) {
  temp_dir dir;
  WriteText(dir / "held.csv", "old rows, longer than the new ones");
  const int held = ::open((dir / "held.csv").c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  int gate[2], pipe_ends[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Holds the file until the gate closes.
    ::close(gate[1]);
    char byte;
    while (::read(gate[0], &byte, 1) != 0) {
    }
    ::_exit(0);
  }
  ::close(gate[0]);
  ::close(held);
  ::close(pipe_ends[1]);
  ASSERT_EQ(::unlink((dir / "held.csv").c_str()), 0);
  const std::string path = "/proc/" + std::to_string(child) + "/fd/" + std::to_string(held);
  {
    CAtomicFile file;
    file.Open(Ex(path));
    EXPECT_EQ(io_test::Str(file.GetPath()), path);
    EXPECT_TRUE(file.IsInPlace());
    EXPECT_FALSE(file.IsStream());
    Put(file, "new rows");
    file.Commit(true);
  }
  EXPECT_EQ(ReadText(path), "new rows");
  EXPECT_EQ(Names(dir.path()), "");
  {
    CAtomicFile stream;
    stream.Open(Ex("/proc/" + std::to_string(child) + "/fd/" + std::to_string(pipe_ends[1])));
    EXPECT_TRUE(stream.IsStream());
    Put(stream, "piped");
    stream.Commit();
  }
  char piped[8] = {};
  EXPECT_EQ(::read(pipe_ends[0], piped, sizeof piped), 5);
  EXPECT_STREQ(piped, "piped");
  ::close(pipe_ends[0]);
  ::close(gate[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

// A descriptor's number with a leading zero is no name the kernel knows
// (ENOENT): the open fails as the kernel's does, and the descriptor that
// the digits' value names is not written. Fault: "/proc/self/fd/0N" was
// taken for descriptor N.
TEST(AtomicFilePath, ADescriptorsNumberWithALeadingZeroNamesNothing) {
  temp_dir dir;
  const int descriptor = ::open((dir / "fd.csv").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(descriptor, 0);
  const std::string number = "0" + std::to_string(descriptor);
  for (const std::string& path : {"/proc/self/fd/" + number, "/proc/" + std::to_string(::getpid()) + "/fd/" + number,
                                  "/dev/fd/" + number}) {
    EXPECT_EQ(KernelTarget(path), "<No such file or directory>") << path;
    CAtomicFile file;
    const auto failure = Thrown<sysfileExp>([&] { file.Open(Ex(path)); });
    EXPECT_EQ(failure.code, 4) << path;
    EXPECT_NE(failure.message.find("\n  error code = 2\n"), std::string::npos) << failure.message;
  }
  ::close(descriptor);
  EXPECT_EQ(ReadText(dir / "fd.csv"), "");
}

// A descriptor of a process in another mount namespace is written in its
// open file, not in the file its link's text names here. Fault: the text
// was followed, and this namespace's file of that name replaced.
TEST(AtomicFilePath, ADescriptorInAnotherMountNamespaceTakesTheBytes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a mount namespace of a child's own";
  temp_dir dir;
  io_test::MakeDir(dir / "m");
  const std::string target = dir / "m/held.csv";
  int ready[2], gate[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A tmpfs over m that only the child sees, and a file open in it.
    ::close(ready[0]);
    ::close(gate[1]);
    signed char answer = -1;  // the descriptor's number, or none
    int held = -1;
    if (::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("velk", (dir / "m").c_str(), "tmpfs", 0, "size=64k") == 0 &&
        (held = ::open(target.c_str(), O_RDWR | O_CREAT, 0644)) >= 0 && ::write(held, "child's old rows", 16) == 16 &&
        held < 100)
      answer = static_cast<signed char>(held);
    static_cast<void>(::write(ready[1], &answer, 1));
    char byte;
    while (::read(gate[0], &byte, 1) != 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(gate[0]);
  signed char answer = -1;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  if (answer < 0) {
    ::close(gate[1]);
    ::waitpid(child, nullptr, 0);
    GTEST_SKIP() << "no mount namespace of its own for a child here";
  }
  WriteText(target, "this namespace's rows");
  const std::string path = "/proc/" + std::to_string(child) + "/fd/" + std::to_string(answer);
  {
    CAtomicFile file;
    file.Open(Ex(path));
    EXPECT_TRUE(file.IsInPlace());
    Put(file, "new");
    file.Commit();
  }
  EXPECT_EQ(ReadText(path), "new");
  EXPECT_EQ(ReadText(target), "this namespace's rows");
  EXPECT_EQ(Names(dir / "m"), "held.csv;");
  ::close(gate[1]);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
}

// A path holding a 0 byte names no file: the open fails as the kernel's
// open of a missing name would, and the file that the text before the 0
// byte names is left as it was. Fault: the path was cut at the 0 byte, and
// "a.csv\0.bak" replaced a.csv.
TEST(AtomicFilePath, APathHoldingAZeroByteNamesNothing) {
  temp_dir dir;
  WriteText(dir / "a.csv", "old rows");
  for (const std::string& path : {dir / std::string("a.csv\0.bak", 10), dir / std::string("a.csv\0", 6)}) {
    CAtomicFile file;
    const auto failure = Thrown<sysfileExp>([&] {
      file.Open(Ex(path));
      Put(file, "new rows");
      file.Commit();
    });
    EXPECT_EQ(failure.code, 4);
    EXPECT_NE(failure.message.find("  error code = 2\n"), std::string::npos) << failure.message;
  }
  EXPECT_EQ(ReadText(dir / "a.csv"), "old rows");
  EXPECT_EQ(Names(dir.path()), "a.csv;");
}

// "~/" stands for HOME: the name after it is kept whole, in HOME and in a
// folder below it. Fault: a length off by one cut the last byte, and
// "~/out.csv" wrote HOME's "out.cs".
TEST(AtomicFilePath, TildeSlashStandsForHome) {
  temp_dir dir;
  io_test::MakeDir(dir / "sub");
  io_test::cwd_home saved;
  io_test::cwd_home::Home(dir.path().c_str());
  for (const char* name : {"out.csv", "sub/o.csv", "x"}) {
    CAtomicFile file;
    file.Open(Ex(std::string("~/") + name));
    EXPECT_EQ(io_test::Str(file.GetPath()), dir / name);
    Put(file, name);
    file.Commit();
    EXPECT_EQ(ReadText(dir / name), name);
  }
  EXPECT_EQ(Names(dir.path()), "out.csv;sub;x;");
  EXPECT_EQ(Names(dir / "sub"), "o.csv;");
}

// With descriptor 0 closed, the walk's open of an existing last name may
// return 0: the name is there all the same, and is replaced as an existing
// file (its mode kept, locked on itself, no lock folder), whatever errno
// an earlier call left. The walk's folders take 0 and the next descriptor
// in turn, so of two depths one puts the last name on 0. Fault: a
// descriptor of 0 was taken for a failed open, and the existing file for
// a missing one, made anew with the default mode.
TEST(AtomicFilePath, AnExistingNameOpenedAsDescriptorZeroIsThere) {
  temp_dir dir;
  io_test::MakeDir(dir / "d");
  const std::string paths[] = {dir / "a.csv", dir / "d/a.csv"};
  for (const std::string& path : paths) {
    WriteText(path, "old rows");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }
  const int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 10);
  ASSERT_GE(saved, 0);
  ::close(0);
  std::string got;
  for (const std::string& path : paths) {
    CAtomicFile file;
    errno = ENOENT;
    try {
      file.Open(Ex(path));
      got += io_test::Str(file.GetLockDirPath()) + ";";
      Put(file, "new rows");
      file.Commit();
    } catch (const vkExp& e) {
      got += io_test::Str(e.message);
    }
  }
  const bool zero_free = ::fcntl(0, F_GETFD) == -1;
  ASSERT_EQ(::dup2(saved, 0), 0);
  ::close(saved);
  EXPECT_EQ(got, ";;");
  EXPECT_TRUE(zero_free) << "the walk left descriptor 0 open";
  for (const std::string& path : paths) {
    EXPECT_EQ(ReadText(path), "new rows") << path;
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u) << path;
  }
  EXPECT_EQ(Names(dir.path()), "a.csv;d;");
  EXPECT_EQ(Names(dir / "d"), "a.csv;");
}

}  // namespace
