// CAtomicFile: a file replaced whole through a new file beside it, unnamed
// or (where the file system refuses unnamed files, made so through the
// open seam) named; its lock, links, mode, and writing in place.
#include "io/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "ends_in_time.h"
#include "failure_test_util.h"
#include "heap_walk.h"
#include "io/dir.h"
#include "io/io_test_util.h"
#include "io/path_walk.h"
#include "io/sysfile_seam.h"

namespace {

using namespace Velk;
using failure_test::Thrown;
using io_test::Ex;
using io_test::Names;
using io_test::ReadText;
using io_test::temp_dir;
using io_test::WriteText;

void Write(CAtomicFile& file, const std::string& text) {
  ASSERT_EQ(file.GetFile().Write(text.data(), text.size()), static_cast<std::int64_t>(text.size()));
}

ino_t Inode(const std::string& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_ino;
}

mode_t Mode(const std::string& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

// Each case runs with unnamed new files, and again with named ones: the
// seam refuses O_TMPFILE as a file system without it does.
class AtomicFile : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      seam_.emplace();
      sysfile_seam::seen.refuse_open_with = O_TMPFILE & ~O_DIRECTORY;
    }
  }
  bool Named() const { return GetParam(); }
  // The names the new file leaves while it is written: none when unnamed.
  std::string During(const std::string& names) const { return Named() ? names + "<new>;" : names; }
  static std::string Shown(std::string names) {
    const std::size_t at = names.find(".vk-move-");
    if (at != std::string::npos) names.replace(at, names.find(';', at) - at + 1, "");
    return at != std::string::npos ? names + "<new>;" : names;
  }

 private:
  std::optional<sysfile_seam::scope> seam_;
};

TEST_P(AtomicFile, AMissingFileAppearsWholeAtCommit) {
  temp_dir dir;
  const mode_t old_mask = ::umask(027);
  CAtomicFile file;
  file.Open(Ex(dir / "out.csv"));
  EXPECT_FALSE(file.IsInPlace());
  EXPECT_FALSE(file.IsStream());
  EXPECT_EQ(file.GetPath().c_str(), dir / "out.csv");
  EXPECT_EQ(file.GetLockDirPath().c_str(), dir / "out.csv.lock");
  EXPECT_EQ(file.GetTempPath().empty(), !Named());
  Write(file, "new rows");
  // Until the commit the path holds nothing; the lock directory is there.
  EXPECT_EQ(ReadText(dir / "out.csv"), "<missing>");
  EXPECT_EQ(Shown(Names(dir.path())), During("out.csv.lock;"));
  file.Commit();
  ::umask(old_mask);
  EXPECT_EQ(ReadText(dir / "out.csv"), "new rows");
  EXPECT_EQ(Names(dir.path()), "out.csv;");
  EXPECT_EQ(Mode(dir / "out.csv"), 0640u);
}

TEST_P(AtomicFile, ALockDirectoryThatAKillLeftIsTakenAndRemoved) {
  temp_dir dir;
  io_test::MakeDir(dir / "out.csv.lock");
  CAtomicFile file;
  file.Open(Ex(dir / "out.csv"));
  EXPECT_EQ(file.GetLockDirPath().c_str(), dir / "out.csv.lock");
  Write(file, "rows");
  file.Commit();
  EXPECT_EQ(Names(dir.path()), "out.csv;");
}

// A lock folder this open made but could not open is removed with the
// failure; one that was there before (a killed writer's) is left as found.
// Fault: the open failed and its new lock folder stayed beside the target,
// taken by the next open for a killed writer's.
TEST(AtomicFileLock, ALockFolderThatCannotBeOpenedIsRemovedIfThisOpenMadeIt) {
  for (const bool there_before : {false, true}) {
    temp_dir dir;
    if (there_before) io_test::MakeDir(dir / "out.csv.lock");
    sysfile_seam::scope seam;
    sysfile_seam::seen.refuse_open_with = O_NOFOLLOW;  // only the lock folder's open has it
    CAtomicFile file;
    Thrown<sysfileExp>([&] { file.Open(Ex(dir / "out.csv")); });
    EXPECT_EQ(Names(dir.path()), there_before ? "out.csv.lock;" : "") << there_before;
  }
}

// A lock folder that will not go (something was put into it) is said with
// its errno after the commit, until the next Open, which takes it over.
TEST_P(AtomicFile, ALockFolderThatStaysIsSaidUntilTheNextOpen) {
  temp_dir dir;
  CAtomicFile file;
  for (int round = 0; round < 2; ++round) {
    // Only a missing target is locked by the folder beside it.
    if (round == 1) {
      ASSERT_EQ(::unlink((dir / "out.csv").c_str()), 0);
    }
    file.Open(Ex(dir / "out.csv"));
    EXPECT_TRUE(file.GetLeftLockDir().empty()) << round;
    EXPECT_EQ(file.GetLeftLockError(), 0) << round;
    EXPECT_EQ(file.GetLockDirPath().c_str(), dir / "out.csv.lock");
    if (round == 0) WriteText(dir / "out.csv.lock/stray", "");
    Write(file, "rows " + std::to_string(round));
    file.Commit();
    EXPECT_EQ(file.GetLeftLockDir().c_str(), dir / "out.csv.lock") << round;
    EXPECT_EQ(file.GetLeftLockError(), ENOTEMPTY) << round;
    EXPECT_EQ(ReadText(dir / "out.csv"), "rows " + std::to_string(round));
  }
  ASSERT_EQ(::unlink((dir / "out.csv.lock/stray").c_str()), 0);
  ASSERT_EQ(::unlink((dir / "out.csv").c_str()), 0);
  file.Open(Ex(dir / "out.csv"));
  EXPECT_TRUE(file.GetLeftLockDir().empty());
  EXPECT_EQ(file.GetLeftLockError(), 0);
  file.Commit();
  EXPECT_TRUE(file.GetLeftLockDir().empty());
  EXPECT_EQ(file.GetLeftLockError(), 0);
  EXPECT_EQ(Names(dir.path()), "out.csv;");
}

// A relative path lies in the working directory, and a backslash typed in
// a path is a separator: the file is replaced there and named by its full
// path. Fault (had the path not been made full): it was looked for from
// "/", or under a name holding the backslash.
TEST_P(AtomicFile, RelativePathsAndBackslashesAreMadeFull) {
  temp_dir dir;
  io_test::cwd_home saved;
  io_test::cwd_home::Cd(dir.path());
  // A folder "/" has not: a walk from "/" finds nothing to write.
  io_test::MakeDir(dir / "velk-relative");
  const std::string full = dir / "velk-relative/out.csv";
  WriteText(full, "old");
  for (const std::string& given :
       {std::string("velk-relative/out.csv"), std::string("velk-relative\\out.csv"),
        std::string("./velk-relative/../velk-relative/out.csv"), dir / "velk-relative\\out.csv"}) {
    const ino_t before = Inode(full);
    CAtomicFile file;
    file.Open(Ex(given));
    EXPECT_EQ(io_test::Str(file.GetPath()), full) << given;
    Write(file, given);
    file.Commit();
    EXPECT_EQ(ReadText(full), given);
    EXPECT_NE(Inode(full), before) << given;
  }
  EXPECT_EQ(Names(dir.path()), "velk-relative;");
  EXPECT_EQ(Names(dir / "velk-relative"), "out.csv;");
}

TEST_P(AtomicFile, AnExistingFileKeepsItsContentUntilCommitAndItsModeAfter) {
  temp_dir dir;
  WriteText(dir / "out.csv", "old rows");
  ASSERT_EQ(::chmod((dir / "out.csv").c_str(), 0604), 0);
  const ino_t old_inode = Inode(dir / "out.csv");
  CAtomicFile file;
  file.Open(Ex(dir / "out.csv"));
  EXPECT_TRUE(file.GetLockDirPath().empty());
  Write(file, "new");
  EXPECT_EQ(ReadText(dir / "out.csv"), "old rows");
  EXPECT_EQ(Shown(Names(dir.path())), During("out.csv;"));
  file.Commit();
  EXPECT_EQ(ReadText(dir / "out.csv"), "new");
  EXPECT_EQ(Mode(dir / "out.csv"), 0604u);
  EXPECT_NE(Inode(dir / "out.csv"), old_inode);
  EXPECT_EQ(Names(dir.path()), "out.csv;");
}

TEST_P(AtomicFile, AbandonedTheTargetStaysAsItWas) {
  temp_dir dir;
  WriteText(dir / "old.csv", "old rows");
  for (const char* name : {"old.csv", "missing.csv"}) {
    for (const bool by_destructor : {false, true}) {
      auto file = std::make_unique<CAtomicFile>();
      file->Open(Ex(dir / name));
      Write(*file, "half of the new ro");
      if (by_destructor)
        file.reset();
      else
        file->Abandon();
      EXPECT_EQ(ReadText(dir / "old.csv"), "old rows");
      EXPECT_EQ(Names(dir.path()), "old.csv;") << name;
    }
  }
}

// The file a link names is replaced; the links stay links.
TEST_P(AtomicFile, ALinkHasTheFileItNamesReplaced) {
  temp_dir dir;
  io_test::MakeDir(dir / "data");
  WriteText(dir / "data/real.csv", "old");
  ASSERT_EQ(::symlink("data/real.csv", (dir / "first").c_str()), 0);
  ASSERT_EQ(::symlink("first", (dir / "second").c_str()), 0);
  ASSERT_EQ(::symlink("data/later.csv", (dir / "dangling").c_str()), 0);
  for (const char* link : {"second", "dangling"}) {
    CAtomicFile file;
    file.Open(Ex(dir / link));
    Write(file, std::string("through ") + link);
    file.Commit();
  }
  EXPECT_EQ(ReadText(dir / "data/real.csv"), "through second");
  EXPECT_EQ(ReadText(dir / "data/later.csv"), "through dangling");
  EXPECT_EQ(Names(dir.path()), "dangling;data;first;second;");
  EXPECT_EQ(Names(dir / "data"), "later.csv;real.csv;");
  struct stat status {};
  ASSERT_EQ(::lstat((dir / "second").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
}

// A second replacement of the same file, or another holder's lock on it,
// is refused at once with the share-mode failure; nothing changes.
TEST_P(AtomicFile, ALockedFileIsRefusedAtOnce) {
  temp_dir dir;
  WriteText(dir / "old.csv", "old rows");
  for (const char* name : {"old.csv", "missing.csv"}) {
    CAtomicFile first;
    first.Open(Ex(dir / name));
    Write(first, "first");
    const std::string locked = first.GetLockDirPath().empty() ? dir / name : dir / (std::string(name) + ".lock");
    CAtomicFile second;
    const auto failure = Thrown<sysfileExp>([&] { second.Open(Ex(dir / name)); });
    EXPECT_EQ(failure.code, 4);
    EXPECT_EQ(failure.message, "CSysFile/SetShareMode - failed set file sharing mode\n"
                               "  file path    = " + locked + "\n"
                               "  sharing mode = exclusive\n"
                               "  error code   = 11\n"
                               "  error desc   = sharing mode conflict");
    first.Commit();
    EXPECT_EQ(ReadText(dir / name), "first");
  }
  const int holder = ::open((dir / "old.csv").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_SH | LOCK_NB), 0);
  CAtomicFile third;
  EXPECT_EQ(Thrown<sysfileExp>([&] { third.Open(Ex(dir / "old.csv")); }).code, 4);
  ::close(holder);
  EXPECT_EQ(ReadText(dir / "old.csv"), "first");
  EXPECT_EQ(Names(dir.path()), "missing.csv;old.csv;");
}

// An object used again after an abandon, or after a stream's commit, is a
// fresh one: a regular file is replaced again, not written in place.
// Fault: the in-place and stream marks of the earlier target stayed, and
// the commit closed the new file without putting it in place.
TEST_P(AtomicFile, UsedAgainItReplacesAsAFreshOne) {
  temp_dir dir;
  CAtomicFile file;
  file.Open(Ex("/dev/null"));
  Write(file, "gone");
  file.Abandon();
  EXPECT_FALSE(file.IsInPlace());
  EXPECT_FALSE(file.IsStream());
  file.Open(Ex(dir / "out.csv"));
  EXPECT_FALSE(file.IsInPlace());
  EXPECT_FALSE(file.IsStream());
  Write(file, "first");
  file.Commit();
  EXPECT_EQ(ReadText(dir / "out.csv"), "first");

  file.Open(Ex("/dev/null"));
  Write(file, "gone");
  file.Commit();
  file.Open(Ex(dir / "out.csv"));
  EXPECT_FALSE(file.IsInPlace());
  Write(file, "second");
  file.Commit();
  EXPECT_EQ(ReadText(dir / "out.csv"), "second");
  EXPECT_EQ(Names(dir.path()), "out.csv;");
}

INSTANTIATE_TEST_SUITE_P(NewFile, AtomicFile, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Named" : "Unnamed"; });

// A device is written in place; so is a file whose directory takes no new
// file (as a user who may write the file but not the directory).
TEST(AtomicFileInPlace, WhereNoNewFileCanBeMadeTheFileIsWrittenInPlace) {
  CAtomicFile device;
  device.Open(Ex("/dev/null"));
  EXPECT_TRUE(device.IsInPlace());
  EXPECT_TRUE(device.IsStream());
  Write(device, "gone");
  device.Commit();
  // It takes no sync (EINVAL), and has nothing a power loss could tear.
  device.Open(Ex("/dev/null"));
  Write(device, "gone");
  device.SyncWritten();
  device.Commit(true);

  temp_dir dir;
  WriteText(dir / "out.csv", "old rows, longer");
  ASSERT_EQ(::chmod((dir / "out.csv").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  const ino_t inode = Inode(dir / "out.csv");
  const std::string result = io_test::InChild([&] {
    if (!io_test::DropPrivileges()) return std::string("<privileged>");
    CAtomicFile file;
    file.Open(Ex(dir / "out.csv"));
    std::string report = file.IsInPlace() ? "in place" : "beside";
    report += file.IsStream() ? " (stream)" : "";
    file.GetFile().Write("new", 3);
    file.Commit();
    try {
      CAtomicFile missing;
      missing.Open(Ex(dir / "missing.csv"));
    } catch (const sysfileExp& e) {
      report += ", missing: " + io_test::Str(e.message).substr(0, e.message.find('\n'));
    }
    return report;
  });
  ::chmod(dir.path().c_str(), 0755);
  if (result == "<privileged>") GTEST_SKIP() << "cannot drop root here";
  EXPECT_EQ(result, "in place, missing: CSysFile/PosixOpenFile - failed open specified file");
  EXPECT_EQ(ReadText(dir / "out.csv"), "new");
  EXPECT_EQ(Inode(dir / "out.csv"), inode);
}

// The commit of a file written in place closes it, and a close that fails
// fails the commit: what was written may not have reached the file. Fault:
// the file stayed open after the commit, and its close's failure came at
// the next Open or the object's end, where it went unsaid.
TEST(AtomicFileInPlace, TheCommitClosesTheFileAndSaysWhenThatFails) {
  const int descriptors = io_test::OpenDescriptors();
  CAtomicFile device;
  device.Open(Ex("/dev/null"));
  Write(device, "gone");
  device.Commit();
  EXPECT_FALSE(device.GetFile().IsOpen());
  EXPECT_EQ(io_test::OpenDescriptors(), descriptors);

  device.Open(Ex("/dev/null"));
  Write(device, "gone");
  const sysfile_seam::scope seam;
  sysfile_seam::seen.close_error = EIO;
  const auto failure = Thrown<sysfileExp>([&] { device.Commit(); });
  EXPECT_EQ(failure.code, 9);
  EXPECT_EQ(failure.message, "CAtomicFile::Commit - failed close the file\n  file path = /dev/null\n"
                             "@ CSysFile::__Close - error close file descriptor\n  sys error  = 5\n"
                             "  error desc = io error occurred");
  EXPECT_EQ(sysfile_seam::seen.close_calls, 1);
  EXPECT_FALSE(device.GetFile().IsOpen());
  EXPECT_EQ(io_test::OpenDescriptors(), descriptors);
}

// A loop device on a file of the test's, for the object's life; false
// where none can be had (no root, no free device), with the reason.
class loop_device {
 public:
  explicit loop_device(const std::string& backing) {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int file = ::open(backing.c_str(), O_RDWR | O_CLOEXEC);
    if (control < 0 || file < 0) {
      why_ = std::string("/dev/loop-control or the backing file: ") + std::strerror(errno);
    } else {
      // Another process may take the free device first: ask again.
      for (int round = 0; round < 16 && device_ < 0; ++round) {
        const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) break;
        device_ = ::open(("/dev/loop" + std::to_string(number)).c_str(), O_RDWR | O_CLOEXEC);
        loop_config config{};
        config.fd = static_cast<unsigned>(file);
        if (device_ >= 0 && ::ioctl(device_, LOOP_CONFIGURE, &config) != 0) {
          ::close(device_);
          device_ = -1;
        }
      }
      if (device_ < 0) why_ = std::string("no loop device could be set up: ") + std::strerror(errno);
    }
    struct stat status {};
    if (device_ >= 0 && ::fstat(device_, &status) == 0) number_ = status.st_rdev;
    if (file >= 0) ::close(file);
    if (control >= 0) ::close(control);
  }
  loop_device(const loop_device&) = delete;
  loop_device& operator=(const loop_device&) = delete;
  ~loop_device() {
    if (device_ < 0) return;
    ::ioctl(device_, LOOP_CLR_FD, 0);
    ::close(device_);
  }
  explicit operator bool() const { return device_ >= 0; }
  dev_t Number() const { return number_; }
  const std::string& Why() const { return why_; }

 private:
  int device_ = -1;
  dev_t number_ = 0;
  std::string why_;
};

// A block device is written in place: its node is opened, the commit's
// bytes reach the device (read back through the file behind it) and
// nothing is made beside the node. Fault: it was taken for a file to
// replace; the commit linked the node in again under a fresh name, which
// the rename onto the same node left behind.
TEST(AtomicFileInPlace, ABlockDeviceIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up a loop device";
  temp_dir dir;
  WriteText(dir / "backing", std::string(4096, '.'));
  const loop_device loop(dir / "backing");
  if (!loop) GTEST_SKIP() << loop.Why();
  if (::mknod((dir / "disk").c_str(), S_IFBLK | 0600, loop.Number()) != 0)
    GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
  CAtomicFile file;
  file.Open(Ex(dir / "disk"));
  EXPECT_TRUE(file.IsInPlace());
  EXPECT_FALSE(file.IsStream());
  EXPECT_TRUE(file.GetTempPath().empty() && file.GetLockDirPath().empty());
  Write(file, "new bytes");
  file.Commit(true);
  EXPECT_EQ(Names(dir.path()), "backing;disk;");
  EXPECT_EQ(ReadText(dir / "backing"), "new bytes" + std::string(4096 - 9, '.'));
}

// A name of one of the process's descriptors (itself, or a link to one):
// written through that descriptor, nothing truncated, locked or replaced.
// A regular file there keeps its flags and position (">>" appends, ">"
// after earlier bytes goes on after them); a pipe takes the bytes.
// Fault: the name was followed to the descriptor's link text ("pipe:[N]",
// which names nothing: the open failed) or to the file's path, which was
// then replaced by a new file behind the descriptor's back.
TEST(AtomicFileDescriptor, ANamedDescriptorIsWrittenThrough) {
  temp_dir dir;
  WriteText(dir / "append.csv", "earlier\n");
  WriteText(dir / "written.csv", "old, longer content");
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const int append = ::open((dir / "append.csv").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const int written = ::open((dir / "written.csv").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_EQ(::write(written, "abc", 3), 3);
  const ino_t inodes[] = {Inode(dir / "append.csv"), Inode(dir / "written.csv")};
  const std::string fd = "/dev/fd/", proc = "/proc/self/fd/", pid = "/proc/" + std::to_string(::getpid()) + "/fd/";
  ASSERT_EQ(::symlink((fd + std::to_string(append)).c_str(), (dir / "link.csv").c_str()), 0);
  const struct {
    std::string path, shown;
  } cases[] = {
      {fd + std::to_string(pipe_ends[1]), fd + std::to_string(pipe_ends[1])},
      {proc + std::to_string(pipe_ends[1]), proc + std::to_string(pipe_ends[1])},
      {pid + std::to_string(append), pid + std::to_string(append)},
      {dir / "link.csv", dir / "link.csv"},
      {fd + std::to_string(written), fd + std::to_string(written)},
  };
  for (const auto& c : cases) {
    CAtomicFile file;
    file.Open(Ex(c.path));
    EXPECT_TRUE(file.IsInPlace()) << c.path;
    EXPECT_TRUE(file.IsStream()) << c.path;
    EXPECT_EQ(io_test::Str(file.GetPath()), c.shown);
    EXPECT_TRUE(file.GetTempPath().empty() && file.GetLockDirPath().empty()) << c.path;
    Write(file, "[" + c.path.substr(c.path.rfind('/') + 1) + "]");
    file.SyncWritten();
    file.Commit(true);
  }
  char taken[64] = {};
  const ssize_t n = ::read(pipe_ends[0], taken, sizeof taken);
  EXPECT_EQ(std::string(taken, n > 0 ? static_cast<std::size_t>(n) : 0),
            "[" + std::to_string(pipe_ends[1]) + "][" + std::to_string(pipe_ends[1]) + "]");
  EXPECT_EQ(ReadText(dir / "append.csv"),
            "earlier\n[" + std::to_string(append) + "][link.csv]");
  // Over "old, longer content" from the descriptor's position: the rest stays.
  const std::string over = "abc[" + std::to_string(written) + "]";
  EXPECT_EQ(ReadText(dir / "written.csv"), over + std::string("old, longer content").substr(over.size()));
  EXPECT_EQ(Inode(dir / "append.csv"), inodes[0]);
  EXPECT_EQ(Inode(dir / "written.csv"), inodes[1]);
  EXPECT_EQ(Names(dir.path()), "append.csv;link.csv;written.csv;");
  // The descriptors are the process's still.
  EXPECT_EQ(::write(append, "!", 1), 1);
  EXPECT_EQ(ReadText(dir / "append.csv").back(), '!');
  for (const int descriptor : {pipe_ends[0], pipe_ends[1], append, written}) ::close(descriptor);
}

// A FIFO's open waits for its reader under the signal mask given: a caller
// that holds SIGTERM back lets it end that wait, and has its own mask again
// once a reader came. Without the mask the held signal stays pending.
TEST(AtomicFileStream, TheWaitForAFifosReaderTakesTheMaskGiven) {
  temp_dir dir;
  const std::string fifo = dir / "rows.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // In a child that holds SIGTERM back: 0 when its mask is the held one
  // after the open, else the signal that ended it.
  const auto open_held = [&](bool give_mask) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      sigset_t held, before;
      sigemptyset(&held);
      sigaddset(&held, SIGTERM);
      ::pthread_sigmask(SIG_BLOCK, &held, &before);
      CAtomicFile file;
      if (give_mask) {
        file.Open(Ex(fifo), 0666, 0, before);
      } else {
        file.Open(Ex(fifo));
      }
      sigset_t after;
      ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
      ::_exit(file.IsStream() && sigismember(&after, SIGTERM) ? 0 : 1);
    }
    return pid;
  };
  const auto wait_channel = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
    std::string channel;
    std::getline(in, channel);
    return channel;
  };
  const auto waits = [&](pid_t pid) {
    for (int i = 0; i < 5000 && wait_channel(pid) != "wait_for_partner"; ++i) ::usleep(1000);
    return wait_channel(pid) == "wait_for_partner";
  };
  const auto ends_within = [](pid_t pid, int& status, int ms) {
    for (int i = 0; i < ms; ++i, ::usleep(1000))
      if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    return false;
  };
  int status = 0;
  const pid_t given = open_held(true);
  ASSERT_TRUE(waits(given));
  ::kill(given, SIGTERM);
  ASSERT_TRUE(ends_within(given, status, 1000));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;

  const pid_t held = open_held(false);
  ASSERT_TRUE(waits(held));
  ::kill(held, SIGTERM);
  EXPECT_FALSE(ends_within(held, status, 100));
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::waitpid(held, &status, 0), held);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // A reader there: the mask comes back after the open.
  const pid_t read = open_held(true);
  ASSERT_EQ(::waitpid(read, &status, 0), read);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(reader);
}

// With standard input closed (and with 0 to 2 all closed) the folder held,
// the lock and the new file take the lowest numbers: a descriptor 0, 1 or 2 held by the
// replacement is its own, neither "none" nor one of the process's standard
// handles. The replacement comes whole, with its named and its unnamed new
// file, and afterwards nothing is left open, the lowest numbers closed
// again; an abandoned one leaves the target and the numbers as they were.
// A name of the closed standard input is refused (EBADF).
TEST(AtomicFileDescriptor, LowestDescriptorsWhenTheStandardOnesAreClosed) {
  for (const bool named : {false, true})
    for (const int closed : {1, 3}) {
      SCOPED_TRACE(std::string(named ? "named" : "unnamed") + " new file, " + std::to_string(closed) +
                   " standard descriptors closed");
      EXPECT_TRUE(ends_in_time::EndsInChild([named, closed]() -> std::string {
        std::optional<sysfile_seam::scope> seam;
        if (named) {
          seam.emplace();
          sysfile_seam::seen.refuse_open_with = O_TMPFILE & ~O_DIRECTORY;
        }
        temp_dir dir;
        WriteText(dir / "old.csv", "old content");
        for (int descriptor = 0; descriptor < closed; ++descriptor) ::close(descriptor);
        const auto closed_again = [closed] {
          for (int descriptor = 0; descriptor < closed; ++descriptor)
            if (::fcntl(descriptor, F_GETFD) != -1) return false;
          return true;
        };
        std::string failures;
        for (const char* name : {"new.csv", "old.csv"}) {
          CAtomicFile file;
          file.Open(Ex(dir / name));
          // With 0 to 2 closed, the folder, the lock and the new file take them.
          if (closed == 3 && file.GetFile().GetHandle() > 2)
            failures += std::string(name) + ": the new file is " + std::to_string(file.GetFile().GetHandle()) + "; ";
          const std::string text = std::string("new ") + name;
          if (file.GetFile().Write(text.data(), text.size()) != static_cast<std::int64_t>(text.size()))
            failures += std::string(name) + ": short write; ";
          file.Commit(true);
          if (ReadText(dir / name) != text) failures += std::string(name) + ": content \"" + ReadText(dir / name) + "\"; ";
          if (!closed_again()) failures += std::string(name) + ": a low descriptor stayed open; ";
        }
        {
          CAtomicFile file;
          file.Open(Ex(dir / "old.csv"));
          file.GetFile().Write("dropped", 7);
          file.Abandon();
        }
        if (ReadText(dir / "old.csv") != "new old.csv") failures += "the abandoned replacement changed the file; ";
        if (!closed_again()) failures += "the abandoned replacement left a descriptor; ";
        if (Names(dir.path()) != "new.csv;old.csv;") failures += "left beside: " + Names(dir.path()) + "; ";
        try {
          CAtomicFile file;
          file.Open(Ex("/dev/stdin"));
          failures += "the closed standard input was taken; ";
        } catch (const sysfileExp& e) {
          if (std::string(e.message.c_str()).find("  error code = 9\n") == std::string::npos)
            failures += "refused otherwise: " + std::string(e.message.c_str()) + "; ";
        }
        return failures;
      }));
    }
}

// A descriptor that is not open, or not open for writing, fails the open
// (EBADF) under the name given; nothing is made anywhere.
TEST(AtomicFileDescriptor, ADescriptorThatCannotTakeBytesIsRefused) {
  temp_dir dir;
  WriteText(dir / "read.csv", "kept");
  const int reading = ::open((dir / "read.csv").c_str(), O_RDONLY | O_CLOEXEC);
  const int closed = ::dup(reading);
  ::close(closed);
  for (const int descriptor : {reading, closed}) {
    const std::string path = "/dev/fd/" + std::to_string(descriptor);
    CAtomicFile file;
    const auto failure = Thrown<sysfileExp>([&] { file.Open(Ex(path)); });
    EXPECT_EQ(failure.code, 4);
    EXPECT_EQ(failure.message, "CSysFile/PosixOpenFile - failed open specified file\n"
                               "  file path  = " + path + "\n"
                               "  error code = 9\n"
                               "  error desc = unexpect system error: Bad file descriptor");
  }
  ::close(reading);
  EXPECT_EQ(ReadText(dir / "read.csv"), "kept");
  EXPECT_EQ(Names(dir.path()), "read.csv;");
}

// A character device or a FIFO takes no lock: another holder's lock on
// /dev/null, or a second writer, does not refuse it. Fault: such an output
// was locked exclusively, so that a run into /dev/null failed while any
// other process held a lock on it.
TEST(AtomicFileDescriptor, ACharacterDeviceOrAFifoTakesNoLock) {
  temp_dir dir;
  ASSERT_EQ(::mkfifo((dir / "rows.fifo").c_str(), 0644), 0);
  const int reader = ::open((dir / "rows.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  for (const std::string& path : {std::string("/dev/null"), dir / "rows.fifo"}) {
    const int holder = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0) << path;
    CAtomicFile first, second;
    first.Open(Ex(path));
    second.Open(Ex(path));
    EXPECT_TRUE(first.IsInPlace() && second.IsInPlace()) << path;
    Write(first, "first");
    Write(second, "second");
    first.Commit(true);
    second.Commit(true);
    ::close(holder);
  }
  char taken[32] = {};
  EXPECT_EQ(std::string(taken, static_cast<std::size_t>(std::max<ssize_t>(0, ::read(reader, taken, sizeof taken)))),
            "firstsecond");
  ::close(reader);
}

}  // namespace

// Every heap call of a durable replacement failed in turn (and every one
// after it), with unnamed and named new files: a failure comes before the
// rename, leaving the target as it was and nothing beside it while the
// object that failed still lives, or the replacement is whole. Faults: the
// folder's sync made its path after the rename, and a failure there threw
// with the new content in place; a failed open left its lock folder and
// its new file until the object's end.
TEST(AtomicFileHeap, NoAllocationFailsAfterTheRename) {
  temp_dir dir;
  const std::string target = dir / "out.csv";
  heap_walk::figures figures;
  for (const bool named : {false, true}) {
    std::optional<sysfile_seam::scope> seam;
    if (named) {
      seam.emplace();
      sysfile_seam::seen.refuse_open_with = O_TMPFILE & ~O_DIRECTORY;
    }
    for (const bool existed : {false, true}) {
      std::optional<CAtomicFile> file;
      const auto prepare = [&] {
        file.reset();
        ::unlink(target.c_str());
        if (existed) WriteText(target, "old rows");
      };
      const auto op = [&] {
        try {
          file.emplace();
          file->Open(Ex(target));
          file->GetFile().Write("new rows", 8);
          file->Commit(true);
          return heap_walk::outcome::done;
        } catch (const std::bad_alloc&) {
          return heap_walk::outcome::failed;
        }
      };
      const auto check = [&](heap_walk::outcome got) {
        const bool done = got == heap_walk::outcome::done;
        EXPECT_EQ(ReadText(target), done ? "new rows" : existed ? "old rows" : "<missing>");
        EXPECT_EQ(Names(dir.path()), done || existed ? "out.csv;" : "");
        file.reset();
      };
      figures += heap_walk::Walk(std::string(existed ? "replacing a file" : "making a file") +
                                     (named ? ", named new file" : ""),
                                 prepare, op, check);
    }
  }
  heap_walk::Report("CAtomicFile, durable", figures);
}

// --- Links in a shared sticky folder ------------------------------------------------

// As root: a folder every user may write, sticky (1777, as /tmp is); a
// folder only root may enter (0700) holding root's secret (0600); a folder
// of another user's private file; and links that the user nobody put in
// the shared folder. The library follows a link standing in a sticky
// folder that others may write only when the caller (its file-system uid)
// or the folder's owner owns it, as the kernel's protected_symlinks rule
// does, whatever that setting is here.
class AtomicFileSharedFolder : public ::testing::Test {
 protected:
  static constexpr uid_t nobody = 65534;
  static constexpr uid_t other_user = 65533;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the links of another user in a folder that root reaches";
    for (const char* folder : {"shared", "rootonly", "users"}) io_test::MakeDir(dir_ / folder);
    ASSERT_EQ(::chmod((dir_ / "shared").c_str(), 01777), 0);
    ASSERT_EQ(::chmod((dir_ / "rootonly").c_str(), 0700), 0);
    WriteText(dir_ / "rootonly/secret", "root's secret");
    ASSERT_EQ(::chmod((dir_ / "rootonly/secret").c_str(), 0600), 0);
    WriteText(dir_ / "users/private.csv", "another user's rows");
    ASSERT_EQ(::chown((dir_ / "users/private.csv").c_str(), other_user, other_user), 0);
    ASSERT_EQ(::chmod((dir_ / "users/private.csv").c_str(), 0600), 0);
  }

  // A link at `at` (in the test's folder) with the text given, owned by `owner`.
  void Link(const std::string& text, const std::string& at, uid_t owner) {
    ASSERT_EQ(::symlink(text.c_str(), (dir_ / at).c_str()), 0) << at;
    ASSERT_EQ(::lchown((dir_ / at).c_str(), owner, owner), 0) << at;
  }
  // The refusal of nobody's link in the shared folder, by the open named.
  std::string Refusal(const std::string& operation, const std::string& path, const std::string& link) const {
    return io_test::NobodysLinkRefused(operation, path, link, dir_.path() + "shared/");
  }
  // Every file of the fixture as it was, and nothing made beside them.
  std::string State() const {
    return Names(dir_ / "rootonly") + " " + ReadText(dir_ / "rootonly/secret") + " | " + Names(dir_ / "users") + " " +
           ReadText(dir_ / "users/private.csv") + " | " + Names(dir_ / "shared");
  }

  temp_dir dir_;
};

// Each link here is nobody's, in the shared folder: refused with the open's
// code, the link and its folder named, and nothing made, written or locked
// anywhere: no lock folder, no new file. The links in the path's folders
// count as the last name's do, and so does one reached through a link of
// the caller's own; a stream (/dev/null) is no exception.
TEST_F(AtomicFileSharedFolder, AnotherUsersLinkThereIsRefused) {
  const std::string root = dir_.path();
  Link("../rootonly/secret", "shared/report.csv", nobody);
  Link("../rootonly/new.csv", "shared/dangling.csv", nobody);
  Link(root + "rootonly", "shared/d", nobody);
  Link("../users/private.csv", "shared/users.csv", nobody);
  Link("/dev/null", "shared/null.csv", nobody);
  Link("report.csv", "shared/mine.csv", 0);
  const std::string before = State();
  EXPECT_EQ(before, "secret; root's secret | private.csv; another user's rows | d;dangling.csv;mine.csv;null.csv;"
                    "report.csv;users.csv;");
  const struct {
    const char* path;  // opened
    const char* link;  // refused
  } cases[] = {
      {"shared/report.csv", "shared/report.csv"}, {"shared/dangling.csv", "shared/dangling.csv"},
      {"shared/d/x.csv", "shared/d"},             {"shared/users.csv", "shared/users.csv"},
      {"shared/null.csv", "shared/null.csv"},     {"shared/mine.csv", "shared/report.csv"},
  };
  for (const auto& c : cases) {
    CAtomicFile file;
    const auto failure = Thrown<sysfileExp>([&] { file.Open(Ex(dir_ / c.path)); });
    EXPECT_EQ(failure.code, 4) << c.path;
    EXPECT_EQ(failure.message, Refusal("CAtomicFile::Open", root + c.path, root + c.link));
    EXPECT_EQ(State(), before) << c.path;
  }
}

// A link the caller owns there, one the folder's owner owns (a shared
// folder of nobody's), and one in a folder that is not both sticky and
// writable by others are followed as before; a file-system uid of
// nobody's own follows nobody's link.
TEST_F(AtomicFileSharedFolder, LinksTheRuleAllowsAreFollowed) {
  const std::string root = dir_.path();
  for (const char* folder : {"theirs", "open", "sticky"}) io_test::MakeDir(dir_ / folder);
  ASSERT_EQ(::chown((dir_ / "theirs").c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chmod((dir_ / "theirs").c_str(), 01777), 0);
  ASSERT_EQ(::chmod((dir_ / "open").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((dir_ / "sticky").c_str(), 01755), 0);
  io_test::MakeDir(dir_ / "for_nobody");
  ASSERT_EQ(::chmod((dir_ / "for_nobody").c_str(), 0777), 0);
  Link("../rootonly/mine.csv", "shared/mine.csv", 0);
  Link(root + "rootonly", "shared/rd", 0);
  Link("../rootonly/theirs.csv", "theirs/theirs.csv", nobody);
  Link("../rootonly/open.csv", "open/open.csv", nobody);
  Link("../rootonly/sticky.csv", "sticky/sticky.csv", nobody);
  Link("../for_nobody/fs.csv", "shared/fs.csv", nobody);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);  // for nobody's file-system uid
  const struct {
    const char* path;    // opened
    const char* target;  // written
  } cases[] = {
      {"shared/mine.csv", "rootonly/mine.csv"},       {"shared/rd/y.csv", "rootonly/y.csv"},
      {"theirs/theirs.csv", "rootonly/theirs.csv"},   {"open/open.csv", "rootonly/open.csv"},
      {"sticky/sticky.csv", "rootonly/sticky.csv"},
  };
  for (const auto& c : cases) {
    CAtomicFile file;
    file.Open(Ex(dir_ / c.path));
    EXPECT_EQ(io_test::Str(file.GetPath()), root + c.target);
    Write(file, std::string("through ") + c.path);
    file.Commit(true);
    EXPECT_EQ(ReadText(dir_ / c.target), std::string("through ") + c.path);
  }
  const std::string by_nobody = io_test::InChild([&] {
    ::setfsgid(nobody);
    ::setfsuid(nobody);
    CAtomicFile file;
    file.Open(Ex(dir_ / "shared/fs.csv"));
    file.GetFile().Write("nobody's", 8);
    file.Commit();
    return io_test::Str(file.GetPath());
  });
  EXPECT_EQ(by_nobody, root + "for_nobody/fs.csv");
  EXPECT_EQ(ReadText(dir_ / "for_nobody/fs.csv"), "nobody's");
  EXPECT_EQ(Names(dir_ / "rootonly"), "mine.csv;open.csv;secret;sticky.csv;theirs.csv;y.csv;");
  EXPECT_EQ(Names(dir_ / "for_nobody"), "fs.csv;");
}

// A link met after "..", which is taken from the folder a link led to, is
// under the rule as any: nobody's link in the shared folder, reached
// through a link of root's to a folder inside it and "..", is refused and
// named as it stands, the path given full or relative. Fault: the ".."
// was dropped by its text, and a new file made beside the first link.
TEST_F(AtomicFileSharedFolder, AnotherUsersLinkReachedThroughDotDotIsRefused) {
  const std::string root = dir_.path();
  io_test::MakeDir(dir_ / "shared/sub");
  Link("../rootonly/secret", "shared/report.csv", nobody);
  Link(root + "shared/sub", "users/to_sub", 0);
  const std::string before = State();
  io_test::cwd_home saved;
  io_test::cwd_home::Cd(root);
  for (const std::string& given : {root + "users/to_sub/../report.csv", std::string("users/to_sub/../report.csv")}) {
    CAtomicFile file;
    const auto failure = Thrown<sysfileExp>([&] { file.Open(Ex(given)); });
    EXPECT_EQ(failure.code, 4) << given;
    EXPECT_EQ(failure.message,
              Refusal("CAtomicFile::Open", root + "users/to_sub/../report.csv", root + "shared/report.csv"));
    EXPECT_EQ(State(), before) << given;
  }
}

// A read of outside input by path follows a link there as the writer does:
// nobody's link is refused, named, with the reading open's name (a whole
// file's read, and a path read byte for byte); root's own is followed.
TEST_F(AtomicFileSharedFolder, ReadsFollowALinkThereAsTheWriterDoes) {
  const std::string root = dir_.path();
  Link("../rootonly/secret", "shared/report.csv", nobody);
  Link("../rootonly/secret", "shared/mine.csv", 0);
  const struct {
    const char* operation;
    std::function<void(const std::string&)> read;
  } reads[] = {
      {"CSysFile::Open", [](const std::string& path) {
         stringEx text;
         CDir::ReadFile(Ex(path), text);
         if (io_test::Str(text) != "root's secret") throw std::runtime_error(io_test::Str(text));
       }},
      {"CSysFile::OpenPath", [](const std::string& path) {
         CSysFile file;
         IMPL::OpenWalked(file, Ex(path), true, O_RDONLY);
         char bytes[6] = {};
         if (file.Read(bytes, 6) != 6 || std::string(bytes, 6) != "root's") throw std::runtime_error(bytes);
       }},
  };
  for (const auto& r : reads) {
    const auto failure = Thrown<sysfileExp>([&] { r.read(root + "shared/report.csv"); });
    EXPECT_EQ(failure.code, 4) << r.operation;
    EXPECT_EQ(failure.message, Refusal(r.operation, root + "shared/report.csv", root + "shared/report.csv"));
    EXPECT_NO_THROW(r.read(root + "shared/mine.csv")) << r.operation;
  }
}
