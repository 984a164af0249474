// CDir's tree walks against a tree that changes under them or that another
// user built to mislead them: a folder swapped for a link between its test
// and its listing, a copy into its source through a link, devices, FIFOs,
// fans of links, and copies that must stay as narrow as their source.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <climits>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ends_in_time.h"
#include "failure_test_util.h"
#include "fault_walk.h"
#include "io/dir.h"
#include "io/dir_calls.h"
#include "io/io_test_util.h"
#include "io/sysfile_posix.h"
#include "log/log_test_util.h"
#include "small_tmpfs.h"

namespace {

using namespace Velk;
using failure_test::Thrown;
using io_test::Ex;
using io_test::Exists;

// The race made certain: the first time the walk opens the folder `victim_
// place` to list it, the folder is moved out of the tree and a link to the
// victim put in its place, as another process could at that moment. The
// walk opens a folder by its path (opendir) or by its name in the folder
// held (openat): both are caught.
class swap_at_listing {
 public:
  swap_at_listing(std::string folder, std::string away, std::string victim)
      : folder_(std::move(folder)), away_(std::move(away)), victim_(std::move(victim)) {
    active = this;
    IMPL::dir_calls = {&Opendir, IMPL::system_dir_calls.readdir, IMPL::system_dir_calls.closedir};
    IMPL::sysfile_calls.openat = &Openat;
  }
  swap_at_listing(const swap_at_listing&) = delete;
  swap_at_listing& operator=(const swap_at_listing&) = delete;
  ~swap_at_listing() {
    IMPL::dir_calls = IMPL::system_dir_calls;
    IMPL::sysfile_calls.openat = IMPL::system_sysfile_calls.openat;
    active = nullptr;
  }
  int swaps() const noexcept { return swaps_; }

 private:
  void Swap() {
    if (swaps_++ != 0) return;
    if (::rename(folder_.c_str(), away_.c_str()) != 0 || ::symlink(victim_.c_str(), folder_.c_str()) != 0)
      ADD_FAILURE() << "the swap failed: " << errno;
  }
  static std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }
  static DIR* Opendir(const char* path) {
    std::string text = path;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text == active->folder_) active->Swap();
    return IMPL::system_dir_calls.opendir(path);
  }
  static int Openat(int folder, const char* name, int flags, mode_t mode) {
    if ((flags & O_DIRECTORY) && name == Base(active->folder_)) active->Swap();
    return IMPL::system_sysfile_calls.openat(folder, name, flags, mode);
  }

  static inline swap_at_listing* active = nullptr;
  std::string folder_, away_, victim_;
  int swaps_ = 0;
};

class DirTreeWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    io_test::MakeDir(tmp / "victim");
    io_test::WriteText(tmp / "victim/v1", "mine");
    io_test::WriteText(tmp / "victim/v2", "mine too");
    io_test::MakeDir(tmp / "tree");
    io_test::MakeDir(tmp / "tree/sub");
    io_test::WriteText(tmp / "tree/sub/s", "s");
    io_test::WriteText(tmp / "tree/t", "t");
  }
  void VictimIsWhole() {
    EXPECT_EQ(io_test::ReadText(tmp / "victim/v1"), "mine");
    EXPECT_EQ(io_test::ReadText(tmp / "victim/v2"), "mine too");
  }

  io_test::temp_dir tmp;
};

TEST_F(DirTreeWalk, RemovalNeverEntersAFolderSwappedForALink) {
  {
    const swap_at_listing swap(tmp / "tree/sub", tmp / "away", tmp / "victim");
    try {
      CDir::RemoveDir(Ex(tmp / "tree"), true, true);
    } catch (const dirExp& e) {
      ADD_FAILURE() << e.message.c_str();
    }
    EXPECT_EQ(swap.swaps(), 1);
  }
  VictimIsWhole();
  EXPECT_FALSE(Exists(tmp / "tree"));  // the link went as a link
  EXPECT_EQ(io_test::ReadText(tmp / "away/s"), "s");
}

TEST_F(DirTreeWalk, MoveNeverEntersAFolderSwappedForALink) {
  {
    const swap_at_listing swap(tmp / "tree/sub", tmp / "away", tmp / "victim");
    try {
      EXPECT_TRUE(CDir::TransferDir(Ex(tmp / "tree"), Ex(tmp / "moved"), false, false));
    } catch (const dirExp& e) {
      ADD_FAILURE() << e.message.c_str();
    }
    EXPECT_EQ(swap.swaps(), 1);
  }
  VictimIsWhole();
  EXPECT_FALSE(Exists(tmp / "tree"));
  EXPECT_EQ(io_test::ReadText(tmp / "moved/t"), "t");
  char text[256] = {};
  EXPECT_GT(::readlink((tmp / "moved/sub").c_str(), text, sizeof text - 1), 0);  // moved as the link it now is
  EXPECT_EQ(std::string(text), tmp / "victim");
}

// A link from outside into the source makes no second way in: the copy's
// place is compared by what it is, not by how it is written.
TEST_F(DirTreeWalk, CopyIntoItsSourceThroughALinkIsRefused) {
  ASSERT_EQ(::symlink((tmp / "tree/sub").c_str(), (tmp / "link").c_str()), 0);
  const auto nested = Thrown<dirExp>(
      [&] { CDir::DuplicateDir(Ex(tmp / "tree"), Ex(tmp / "link/c"), true, true, true, false); });
  EXPECT_EQ(nested.code, 10);
  EXPECT_TRUE(nested.message.starts_with("CDir::DuplicateDir - dir nesting found in recursive copy mode\n"))
      << nested.message.c_str();
  EXPECT_EQ(io_test::Names(tmp / "tree/sub"), "c;s;");
  EXPECT_EQ(io_test::Names(tmp / "tree/sub/c"), "");  // made, as the target always is; nothing copied
  const auto moved = Thrown<dirExp>([&] { CDir::TransferDir(Ex(tmp / "tree"), Ex(tmp / "link/m"), true, true); });
  EXPECT_TRUE(moved.message.starts_with("CDir::TransferDir - dir nesting found in recursive copy mode\n"))
      << moved.message.c_str();
  EXPECT_EQ(io_test::ReadText(tmp / "tree/t"), "t");
}

// A device read as a file never ends (or ends the disk): a copy reads none,
// even through a link. Under a file-size limit the old copy failed at it.
TEST_F(DirTreeWalk, CopyReadsNoDevice) {
  ASSERT_EQ(::symlink("/dev/zero", (tmp / "tree/zero").c_str()), 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  try {
    EXPECT_TRUE(CDir::DuplicateDir(Ex(tmp / "tree"), Ex(tmp / "copy"), false, true, true, false));
  } catch (const dirExp& e) {
    ADD_FAILURE() << e.message.c_str();
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(io_test::Names(tmp / "copy"), "sub;t;");  // the device passed over
  EXPECT_EQ(io_test::ReadText(tmp / "copy/sub/s"), "s");
}

// A FIFO whose writer is open but silent would hold the copy as long as
// the writer lives: the copy makes a FIFO of its own instead of reading,
// and leaves one that is there already.
TEST_F(DirTreeWalk, CopyNeverWaitsOnAFifo) {
  const std::string fifo = tmp / "tree/sub/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0640), 0);
  EXPECT_TRUE(ends_in_time::EndsInChild([&]() -> std::string {
    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // a writer that never writes
    if (writer < 0) return "no writer";
    try {
      CDir::DuplicateDir(Ex(tmp / "tree"), Ex(tmp / "copy"), false, true, true, false);
    } catch (const dirExp& e) {
      return e.message.c_str();
    }
    return {};
  }));
  struct stat status {};
  ASSERT_EQ(::lstat((tmp / "copy/sub/fifo").c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ(io_test::ReadText(tmp / "copy/sub/s"), "s");
  // Copied again, its place is taken: left as it is, as a file's would be,
  // and nothing to warn of.
  log_test::recorded_log log;
  EXPECT_TRUE(CDir::DuplicateDir(Ex(tmp / "tree"), Ex(tmp / "copy"), false, true, true, false));
  ASSERT_EQ(::lstat((tmp / "copy/sub/fifo").c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  for (const log_test::record& record : log.records()) ADD_FAILURE() << record.source << ": " << record.text;
}

// Each level links twice to the next: a walk that takes every way walks
// 2^20 folders. Each folder is walked once, whichever way comes first.
TEST_F(DirTreeWalk, AFanOfLinksIsWalkedOncePerFolder) {
  constexpr int levels = 20;
  io_test::MakeDir(tmp / "fan");
  for (int level = 0; level <= levels; ++level) {
    const std::string dir = tmp / ("fan/d" + std::to_string(level));
    io_test::MakeDir(dir);
    io_test::WriteText(dir + "/f", std::to_string(level));
    if (level == levels) break;
    const std::string next = "../d" + std::to_string(level + 1);
    ASSERT_EQ(::symlink(next.c_str(), (dir + "/a").c_str()), 0);
    ASSERT_EQ(::symlink(next.c_str(), (dir + "/b").c_str()), 0);
  }
  std::vector<stringEx> files;
  CDir fan;
  fan.Open(Ex(tmp / "fan"), false, false);
  EXPECT_EQ(fan.GetAllFiles(files, Ex("f"), true, true, false), static_cast<std::size_t>(levels + 1));
  EXPECT_TRUE(CDir::DuplicateDir(Ex(tmp / "fan"), Ex(tmp / "copy"), false, true, true, false));
  int copied = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp / "copy"))
    copied += entry.is_regular_file() && !entry.is_symlink();
  EXPECT_EQ(copied, levels + 1);
}

// A copy is never wider than its source: the source's bits less the
// creation mask, for files and folders (copied with their files or alone),
// made so from the start.
TEST_F(DirTreeWalk, CopiesAreNoWiderThanTheirSource) {
  const mode_t mask = ::umask(022);
  ::chmod((tmp / "tree/t").c_str(), 0600);
  ::chmod((tmp / "tree/sub").c_str(), 0700);
  ::chmod((tmp / "tree/sub/s").c_str(), 0640);
  io_test::WriteText(tmp / "tree/wide", "w");
  ::chmod((tmp / "tree/wide").c_str(), 0666);
  EXPECT_TRUE(CDir::DuplicateDir(Ex(tmp / "tree"), Ex(tmp / "copy"), false, true, true, false));
  io_test::WriteText(tmp / "existing", "old");
  ::chmod((tmp / "existing").c_str(), 0644);
  EXPECT_TRUE(CDir::DuplicateFile(Ex(tmp / "tree/t"), Ex(tmp / "existing"), true, false));
  EXPECT_TRUE(CDir::DuplicateFile(Ex(tmp / "tree/t"), Ex(tmp / "single"), false, false));
  // The folders alone, without their files.
  ::chmod((tmp / "tree/sub").c_str(), 0750);
  EXPECT_TRUE(CDir::DuplicateDir(Ex(tmp / "tree"), Ex(tmp / "levels"), false, true, false, false));
  ::umask(mask);
  const auto mode = [&](const std::string& name) {
    struct stat status {};
    return ::lstat((tmp / name).c_str(), &status) == 0 ? status.st_mode & 07777 : 07777;
  };
  EXPECT_EQ(mode("copy/t"), 0600u);
  EXPECT_EQ(mode("copy/sub"), 0700u);
  EXPECT_EQ(mode("copy/sub/s"), 0640u);
  EXPECT_EQ(mode("levels/sub"), 0750u);
  EXPECT_EQ(mode("copy/wide"), 0644u);  // less the mask
  EXPECT_EQ(mode("single"), 0600u);
  EXPECT_EQ(mode("existing"), 0600u);  // narrowed to the source's before its bytes came
  EXPECT_EQ(io_test::ReadText(tmp / "existing"), "t");
}

// Openat of the name given failing for want of descriptors (folders only),
// while it lives.
struct no_descriptor_for {
  explicit no_descriptor_for(const char* name) {
    refused = name;
    IMPL::sysfile_calls.openat = &Openat;
  }
  no_descriptor_for(const no_descriptor_for&) = delete;
  no_descriptor_for& operator=(const no_descriptor_for&) = delete;
  ~no_descriptor_for() { IMPL::sysfile_calls.openat = IMPL::system_sysfile_calls.openat; }
  static int Openat(int folder, const char* name, int flags, mode_t mode) {
    if ((flags & O_DIRECTORY) && std::string(name) == refused) {
      errno = EMFILE;
      return -1;
    }
    return IMPL::system_sysfile_calls.openat(folder, name, flags, mode);
  }
  static inline std::string refused;
};

// Descriptors running out as a walk opens a sub-folder, or a folder's
// listing, fail the walk (code 25), naming the folder: never taken for a
// folder that is gone, is no folder or is empty, which the walk would pass
// over, and the tree is left.
TEST_F(DirTreeWalk, AFolderOpenOutOfDescriptorsFailsTheWalk) {
  io_test::MakeDir(tmp / "walked");
  io_test::MakeDir(tmp / "walked/deep");
  io_test::WriteText(tmp / "walked/deep/f", "f");
  const struct {
    const char* operation;
    std::function<void()> walk;
  } walks[] = {
      {"CDir::RemoveDir", [&] { CDir::RemoveDir(Ex(tmp / "walked"), true, true); }},
      {"CDir::DuplicateDir", [&] { CDir::DuplicateDir(Ex(tmp / "walked"), Ex(tmp / "copy"), false, true, true, false); }},
  };
  // The sub-folder's own open, and the listing of the top folder (its
  // open of ".").
  const std::pair<const char*, std::string> opens[] = {{"deep", tmp / "walked/deep"}, {".", tmp / "walked/"}};
  for (const auto& [name, named] : opens)
    for (const auto& w : walks) {
      SCOPED_TRACE(std::string(w.operation) + ", " + name);
      std::string said;
      {
        const no_descriptor_for seam(name);
        try {
          w.walk();
        } catch (const dirExp& e) {
          said = std::to_string(e.code) + " " + e.message.c_str();
        }
      }
      EXPECT_EQ(said, std::string("25 ") + w.operation + " - failed open the directory\n  dir to open = " + named +
                          "\n  error code  = 24\n  error desc  = the maximum file descriptors are currently open in "
                          "the calling process");
      EXPECT_EQ(io_test::ReadText(tmp / "walked/deep/f"), "f");
      std::filesystem::remove_all(tmp / "copy");
    }
}

// Memory running out as a walk makes the stream that lists a folder (the
// fault seam fails fdopendir) fails the walk (code 25; the move's code 11
// around it), naming the folder, and leaves no descriptor open: the
// listing's own is closed again. The tree is left.
TEST_F(DirTreeWalk, AListingStreamOutOfMemoryFailsTheWalkAndLeavesNoDescriptor) {
  if (!fault_walk::Preloaded()) return;
  const struct {
    const char* operation;
    const char* wrapper;
    std::function<void()> walk;
  } walks[] = {
      {"CDir::RemoveDir", "", [&] { CDir::RemoveDir(Ex(tmp / "tree"), true, true); }},
      {"CDir::DuplicateDir", "", [&] { CDir::DuplicateDir(Ex(tmp / "tree"), Ex(tmp / "copy"), false, true, true, false); }},
      {"CDir::TransferDir", "11 CDir::TransferDir - failed transfer dir\n@ ",
       [&] { CDir::TransferDir(Ex(tmp / "tree"), Ex(tmp / "moved"), false, false); }},
  };
  for (const auto& w : walks) {
    SCOPED_TRACE(w.operation);
    const int before = fault_walk::Descriptors();
    std::string said;
    try {
      EXPECT_TRUE(fault_walk::Planned("fdopendir@1:ENOMEM", w.walk));
    } catch (const dirExp& e) {
      said = std::to_string(e.code) + " " + e.message.c_str();
    }
    EXPECT_EQ(fault_walk::Descriptors(), before);
    const std::string head = *w.wrapper ? w.wrapper : "25 ";
    EXPECT_EQ(said, head + w.operation + " - failed open the directory\n  dir to open = " + tmp / "tree/" +
                        "\n  error code  = 12\n  error desc  = insufficient memory");
    EXPECT_EQ(io_test::ReadText(tmp / "tree/sub/s"), "s");
  }
}

std::string RemoveDirFailure(const std::string& dir, int error, const std::string& text) {
  return "CDir::RemoveDir - failed remove specified directory\n  dir to remove     = " + dir +
         "\n  remove sub dirs   = true\n  remove sub files  = true\n  error code        = " + std::to_string(error) +
         "\n  error desc        = " + text;
}

// A removal's failure names its cause: a folder that cannot be listed (and
// is not empty, else it goes), the named one too, is no "not an empty
// directory", and a path
// the system cannot take is no folder that is missing (which would be
// success).
TEST_F(DirTreeWalk, RemovalNamesWhyItFailed) {
  const std::string result = io_test::InChild([&]() -> std::string {
    ::chmod(tmp.path().c_str(), 0777);
    if (!io_test::DropPrivileges()) return "skip";
    const std::string root = tmp / "mine";
    if (::mkdir(root.c_str(), 0700) != 0 || ::mkdir((root + "/closed").c_str(), 0700) != 0) return "no tree";
    io_test::WriteText(root + "/closed/f", "f");
    ::chmod((root + "/closed").c_str(), 0300);  // searchable and writable, not listable
    // Empty, the same folder is removed all the same.
    const std::string empty = tmp / "empty";
    if (::mkdir(empty.c_str(), 0700) != 0 || ::mkdir((empty + "/closed").c_str(), 0300) != 0) return "no tree";
    // So is the named folder itself.
    const std::string top = tmp / "top", empty_top = tmp / "empty-top";
    if (::mkdir(top.c_str(), 0700) != 0 || ::mkdir(empty_top.c_str(), 0300) != 0) return "no tree";
    io_test::WriteText(top + "/f", "f");
    ::chmod(top.c_str(), 0300);
    std::string said;
    for (const std::string& tree : {empty, root, empty_top, top}) {
      try {
        CDir::RemoveDir(Ex(tree), true, true);
        said += io_test::Exists(tree) ? "left; " : "removed; ";
      } catch (const dirExp& e) {
        said += e.message.c_str();
      }
    }
    return said;
  });
  if (result == "skip") GTEST_SKIP() << "cannot drop to an unprivileged user";
  EXPECT_EQ(result, "removed; " + RemoveDirFailure(tmp / "mine/closed", EACCES, "permission denied") + "removed; " +
                        RemoveDirFailure(tmp / "top", EACCES, "permission denied"));
  ::chmod((tmp / "mine/closed").c_str(), 0700);
  ::chmod((tmp / "top").c_str(), 0700);

  std::string long_path = tmp.path();
  while (long_path.size() <= PATH_MAX) long_path += std::string(200, 'n') + "/";
  const auto too_long = Thrown<dirExp>([&] { CDir::RemoveDir(Ex(long_path), true, true); });
  EXPECT_EQ(too_long.message,
            RemoveDirFailure(long_path.substr(0, long_path.size() - 1), ENAMETOOLONG, "the length of the dir path is too long"));
}

// A source folder that cannot be listed (searchable, not readable, by a
// user other than root) fails its copy (code 10) and its move (code 11, as
// the move's own failure, not wrapped), and nothing is made of it.
TEST_F(DirTreeWalk, ASourceThatCannotBeListedFailsItsCopyAndMove) {
  const std::string result = io_test::InChild([&]() -> std::string {
    ::chmod(tmp.path().c_str(), 0777);
    if (!io_test::DropPrivileges()) return "skip";
    const std::string source = tmp / "closed";
    if (::mkdir(source.c_str(), 0700) != 0) return "no tree";
    io_test::WriteText(source + "/f", "f");
    ::chmod(source.c_str(), 0300);
    std::string said;
    const std::function<void()> operations[] = {
        [&] { CDir::DuplicateDir(Ex(source), Ex(tmp / "copy"), false, true, true, false); },
        [&] { CDir::TransferDir(Ex(source), Ex(tmp / "moved"), false, false); }};
    for (const auto& operation : operations) {
      try {
        operation();
        said += "done; ";
      } catch (const dirExp& e) {
        said += std::to_string(e.code) + " " + e.message.c_str();
      }
    }
    return said + (Exists(tmp / "moved") ? "moved made" : "");
  });
  if (result == "skip") GTEST_SKIP() << "cannot drop to an unprivileged user";
  ::chmod((tmp / "closed").c_str(), 0700);
  EXPECT_EQ(result, "10 CDir::DuplicateDir - source dir doesn't exist\n  source dir = " + tmp / "closed" +
                        "\n11 CDir::TransferDir - source dir doesn't exist\n  source dir = " + tmp / "closed" + "\n");
}

// A tree deeper than the longest path the system takes is removed whole:
// each folder is reached from the one above it, never by its full path.
TEST_F(DirTreeWalk, RemovalOfATreeDeeperThanThePathLimit) {
  int folder = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const std::string name(200, 'd');
  ASSERT_EQ(::mkdirat(folder, "deep", 0700), 0);
  int at = ::openat(folder, "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::close(folder);
  for (int level = 0; level < 30; ++level) {  // 6,000 bytes of path
    ASSERT_EQ(::mkdirat(at, name.c_str(), 0700), 0);
    const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    ASSERT_GE(at = next, 0);
  }
  const int file = ::openat(at, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ::close(file);
  ::close(at);
  try {
    CDir::RemoveDir(Ex(tmp / "deep"), true, true);
  } catch (const dirExp& e) {
    ADD_FAILURE() << e.message.c_str();
  }
  EXPECT_FALSE(Exists(tmp / "deep"));
}

// A file system mounted inside the tree is not crossed: its files stay,
// and the removal fails at the mount point.
TEST_F(DirTreeWalk, RemovalDoesNotCrossAMountPoint) {
  const small_tmpfs mounted(tmp / "tree/sub");
  if (!mounted) GTEST_SKIP() << "mounting needs root";
  io_test::WriteText(tmp / "tree/sub/other", "on another file system");
  const auto failure = Thrown<dirExp>([&] { CDir::RemoveDir(Ex(tmp / "tree"), true, true); });
  EXPECT_EQ(failure.message,
            RemoveDirFailure(tmp / "tree/sub", EBUSY, "the directory to be removed is currently in use"));
  EXPECT_EQ(io_test::ReadText(tmp / "tree/sub/other"), "on another file system");
}

}  // namespace
