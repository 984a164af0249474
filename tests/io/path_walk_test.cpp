// Every open of a path the library makes, for reading, writing or
// creating, walks to the file by one rule: a link that stands in a sticky
// folder every user may write is followed only when the caller or the
// folder's owner owns it. As root, with links that the user nobody put in
// such a folder (the machine's protected_symlinks setting plays no part).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "failure_test_util.h"
#include "fast_paths.h"
#include "fault_walk.h"
#include "io/dir.h"
#include "io/file_mapping.h"
#include "io/io_test_util.h"
#include "io/path_walk.h"
#include "io/sysfile.h"

namespace {

using namespace Velk;
using failure_test::Thrown;
using io_test::Ex;
using io_test::Names;
using io_test::ReadText;
using io_test::WriteText;

// A shared folder (1777, as /tmp is), a folder only root may enter (0700)
// with root's secret (0600) in it, and links planted in the shared one.
class SharedFolderOpens : public ::testing::Test {
 protected:
  static constexpr uid_t nobody = 65534;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the links of another user in a folder that root reaches";
    io_test::MakeDir(dir_ / "shared");
    io_test::MakeDir(dir_ / "rootonly");
    ASSERT_EQ(::chmod((dir_ / "shared").c_str(), 01777), 0);
    ASSERT_EQ(::chmod((dir_ / "rootonly").c_str(), 0700), 0);
    WriteText(dir_ / "rootonly/secret", "root's secret");
    ASSERT_EQ(::chmod((dir_ / "rootonly/secret").c_str(), 0600), 0);
    // nobody's: to root's file, to a name root has not made, to root's
    // folder; root's own, to a name not made yet.
    Plant("../rootonly/secret", "report.csv", nobody);
    Plant("../rootonly/new.csv", "dangling.csv", nobody);
    Plant(dir_ / "rootonly", "d", nobody);
    Plant("../rootonly/mine.csv", "mine.csv", 0);
  }

  void Plant(const std::string& text, const std::string& name, uid_t owner) {
    const std::string at = dir_ / ("shared/" + name);
    ASSERT_EQ(::symlink(text.c_str(), at.c_str()), 0) << at;
    ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0) << at;
  }
  std::string Refusal(const std::string& operation, const std::string& path, const std::string& link) const {
    return io_test::NobodysLinkRefused(operation, path, link, dir_ / "shared/");
  }
  // Root's folder as it was: nothing written, nothing made.
  std::string RootOnly() const { return Names(dir_ / "rootonly") + " " + ReadText(dir_ / "rootonly/secret"); }

  io_test::temp_dir dir_;
};

// A writer of "written" at a path, and the open whose refusal it reports.
struct path_writer {
  const char* name;
  const char* operation;
  std::function<void(const std::string& path)> write;
};

const path_writer path_writers[] = {
    {"read-write creating open", "CSysFile::Open",
     [](const std::string& path) {
       CSysFile file;
       file.Open(Ex(path), O_RDWR, O_CREAT, 2, 0666, 0);
       file.Write("written", 7);
       file.ResizeToCurrentPos();
     }},
    {"open by the path as given", "CSysFile::OpenPath",
     [](const std::string& path) {
       CSysFile file;
       file.OpenPath(Ex(path), O_WRONLY, O_CREAT | O_TRUNC, 0, 0666, 0);
       file.Write("written", 7);
     }},
    {"whole file", "CSysFile::Open",
     [](const std::string& path) { CDir::WriteFile(Ex(path), Ex("written"), false, false); }},
    {"whole file in a folder", "CSysFile::Open",
     [](const std::string& path) {
       const std::size_t slash = path.rfind('/');
       CDir folder;
       folder.Open(Ex(path.substr(0, slash + 1)));
       folder.WriteSubFile(Ex(path.substr(slash + 1)), Ex("written"), true, false);
     }},
    {"writable mapping", "CSysFile/PosixOpenFile",
     [](const std::string& path) {
       try {
         CFileMapping mapping(Ex(path), PROT_READ | PROT_WRITE);
         CFileMapping::CView view(mapping, 0, 7, PROT_READ | PROT_WRITE);
         std::memcpy(view.address, "written", 7);
       } catch (const fmppExp& e) {
         // The open's own failure, as the others raise it.
         const std::size_t cause = io_test::Str(e.message).find("@ ");
         throw sysfileExp(4, Ex(io_test::Str(e.message).substr(cause + 2)));
       }
     }},
};

// Fault: each writer followed nobody's link: it wrote over root's secret,
// made root's file where the dangling link pointed, and wrote into root's
// folder. Refused now, the link named, nothing written or made; root's own
// link is followed.
TEST_F(SharedFolderOpens, EveryWriterRefusesAnotherUsersLink) {
  const std::string shared = dir_ / "shared/";
  const std::string before = RootOnly();
  ASSERT_EQ(before, "secret; root's secret");
  for (const path_writer& writer : path_writers) {
    SCOPED_TRACE(writer.name);
    const struct {
      std::string path, link;
    } refused[] = {
        {shared + "report.csv", shared + "report.csv"},
        {shared + "dangling.csv", shared + "dangling.csv"},
        {shared + "d/x.csv", shared + "d"},
    };
    for (const auto& c : refused) {
      const auto failure = Thrown<sysfileExp>([&] { writer.write(c.path); });
      EXPECT_EQ(failure.code, 4) << c.path;
      EXPECT_EQ(failure.message, Refusal(writer.operation, c.path, c.link));
      EXPECT_EQ(RootOnly(), before) << c.path;
    }
    if (std::string(writer.name) == "writable mapping") continue;  // maps only a file that is there
    writer.write(shared + "mine.csv");
    EXPECT_EQ(ReadText(dir_ / "rootonly/mine.csv"), "written");
    ASSERT_EQ(::unlink((dir_ / "rootonly/mine.csv").c_str()), 0);
  }
}

// A name in a folder the process holds open (the tree walks name their
// files so) is opened in that descriptor, by the same rule: nobody's link
// is refused, root's own followed.
TEST_F(SharedFolderOpens, ANameInAHeldFolderKeepsTheRule) {
  const int shared = ::open((dir_ / "shared").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(shared, 0);
  const std::string held = "/proc/self/fd/" + std::to_string(shared) + "/";
  const std::string before = RootOnly();
  for (const char* name : {"report.csv", "dangling.csv", "d/x.csv"}) {
    const auto failure = Thrown<sysfileExp>([&] { CDir::WriteFile(Ex(held + name), Ex("written"), false, false); });
    EXPECT_EQ(failure.code, 4) << name;
    EXPECT_NE(failure.message.find("failed follow a link in a shared sticky folder"), std::string::npos)
        << failure.message;
    EXPECT_EQ(RootOnly(), before) << name;
  }
  CDir::WriteFile(Ex(held + "mine.csv"), Ex("written"), false, false);
  EXPECT_EQ(ReadText(dir_ / "rootonly/mine.csv"), "written");
  CDir::WriteFile(Ex(held + "plain.csv"), Ex("written"), false, false);
  EXPECT_EQ(ReadText(dir_ / "shared/plain.csv"), "written");
  ::close(shared);
}

// A path taken as outside input is kept in the form the walk shows: a
// relative one after the working folder's full path, whether the open went
// straight to the file (no link on its way) or name by name (a link on
// it); the path as given stays as given.
TEST(PathWalk, ARelativePathIsKeptAfterTheWorkingFolder) {
  io_test::temp_dir dir;
  io_test::MakeDir(dir / "sub");
  WriteText(dir / "sub/file", "x");
  ASSERT_EQ(::symlink("sub", (dir / "link").c_str()), 0);
  io_test::cwd_home saved;
  io_test::cwd_home::Cd(dir.path());
  for (const char* given : {"sub/file", "link/file"}) {
    CSysFile file;
    IMPL::OpenWalked(file, Ex(given), false, O_RDONLY);
    EXPECT_EQ(io_test::Str(file.GetPath()), dir / given);
    IMPL::OpenWalked(file, Ex(given), true, O_RDONLY);
    EXPECT_EQ(io_test::Str(file.GetPath()), given);
  }
}

// A folder opened as one (O_DIRECTORY) through a link at its last name:
// the kernel answers such an open ENOTDIR where it follows no link, which
// must send it name by name, not fail it.
TEST(PathWalk, AFolderIsOpenedAsOneThroughALink) {
  io_test::temp_dir dir;
  io_test::MakeDir(dir / "sub");
  ASSERT_EQ(::symlink("sub", (dir / "link").c_str()), 0);
  for (const bool as_given : {false, true}) {
    CSysFile folder;
    IMPL::OpenWalked(folder, Ex(dir / "link"), as_given, O_RDONLY | O_DIRECTORY);
    struct stat opened, sub;
    ASSERT_EQ(::fstat(static_cast<int>(folder.GetHandle()), &opened), 0);
    ASSERT_EQ(::stat((dir / "sub").c_str(), &sub), 0);
    EXPECT_EQ(opened.st_ino, sub.st_ino);
  }
}

// The two quick ways of an open, which give what the walk name by name
// gives, serve where they should: a path without a link, and a name in a
// folder the process holds; a link on the way sends the open name by name.
TEST(PathWalk, TheQuickOpensServe) {
  io_test::temp_dir dir;
  io_test::MakeDir(dir / "sub");
  WriteText(dir / "sub/file", "x");
  ASSERT_EQ(::symlink("sub", (dir / "link").c_str()), 0);
  const int sub = ::open((dir / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(sub, 0);
  const auto open = [](const std::string& path) {
    CSysFile file;
    file.OpenPath(Ex(path), O_RDONLY);
  };
  using Velk::IMPL::FAST_PATH;
  fast_paths::ExpectRoute(FAST_PATH::open_folder_at_once, [&] { open(dir / "sub/file"); });
  fast_paths::ExpectNoRoute(FAST_PATH::open_folder_at_once, [&] { open(dir / "link/file"); });
  fast_paths::ExpectRoute(FAST_PATH::open_in_held_folder,
                          [&] { open("/proc/self/fd/" + std::to_string(sub) + "/file"); });
  ::close(sub);
}

// The path of outside input that names nothing fails as CSysFile::Open's
// does, the directory layer's failure after it.
TEST(PathWalk, AnEmptyPathFailsAsCSysFileOpenDoes) {
  const auto walked = Thrown<sysfileExp>([] {
    CSysFile file;
    IMPL::OpenWalked(file, stringEx(), false, O_RDONLY);
  });
  const auto opened = Thrown<sysfileExp>([] {
    CSysFile file;
    file.Open(stringEx(), O_RDONLY);
  });
  EXPECT_EQ(walked.code, 4);
  EXPECT_EQ(walked.message, opened.message);
  EXPECT_EQ(walked.message,
            "CSysFile::Open - failed determine the file path to open\n  file name  = \n"
            "@ CDir::ConvToFullPath - nothing to convert");
}

// A link whose text cannot be read fails the open with that read's errno,
// under the link's path: nothing is opened by a text not read.
TEST(PathWalk, ALinkWhoseTextCannotBeReadFailsTheOpen) {
  if (!fault_walk::Preloaded()) return;
  io_test::temp_dir dir;
  WriteText(dir / "file", "x");
  ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
  failure_test::failure failure;
  EXPECT_TRUE(fault_walk::Planned("readlinkat@1:EIO", [&] {
    failure = Thrown<sysfileExp>([&] {
      CSysFile file;
      file.Open(Ex(dir / "link"), O_RDONLY);
    });
  }));
  EXPECT_EQ(failure.message, "CSysFile/PosixOpenFile - failed open specified file\n  file path  = " + dir / "link" +
                                 "\n  error code = 5\n  error desc = stream io error");
}

// A link under /proc is the kernel's to follow, never by its text: a
// thread's link to a descriptor reaches the open file, also one whose
// name is gone.
TEST(PathWalk, AProcLinkIsFollowedByTheKernel) {
  io_test::temp_dir dir;
  WriteText(dir / "gone", "read through /proc");
  const int descriptor = ::open((dir / "gone").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  ASSERT_EQ(::unlink((dir / "gone").c_str()), 0);
  const std::string link = "/proc/self/task/" + std::to_string(::gettid()) + "/fd/" + std::to_string(descriptor);
  stringEx text;
  EXPECT_NO_THROW(CDir::ReadFile(Ex(link), text));
  EXPECT_EQ(io_test::Str(text), "read through /proc");
  ::close(descriptor);
}

}  // namespace
