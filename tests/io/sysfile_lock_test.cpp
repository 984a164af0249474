// CSysFile: record locks, file times and storage information.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "ends_in_time.h"
#include "failure_test_util.h"
#include "io/io_test_util.h"
#include "io/sysfile.h"
#include "time/time_base.h"

namespace {

using namespace Velk;
using failure_test::Thrown;
using io_test::Ex;

// These tests check CSysFile's record locks, file times and storage information against what the
// kernel itself reports. The fixture gives them a 200-byte file opened for reading and writing, so
// both lock types are allowed on it. Record locks never conflict within one process, so the lock
// tests fork rivals and step them through pipes, one byte per step. The time tests set times with
// utime and read them back with stat, and the zone test does so in a child. Failure tests compare
// the code and text of the thrown sysfileExp.
class SysFileLock : public ::testing::Test {
 protected:
  SysFileLock() {
    io_test::WriteText(path, std::string(200, 'x'));
    file.Open(Ex(path), O_RDWR);
  }

  io_test::temp_dir tmp;
  const std::string path = tmp / "file";
  // Held by pointer: a member's throwing destructor would not fit the
  // fixture's.
  std::unique_ptr<CSysFile> held = std::make_unique<CSysFile>();
  // Bound to *held, so held must stay declared above it: members are initialised in the order of
  // their declaration.
  CSysFile& file = *held;
};

// A child process that holds a shared lock on bytes 50-59 until told to let
// go; record locks arbitrate between processes only.
class lock_holder {
 public:
  // Returns once the child has reported its lock, so a test can count on bytes 50-59 being taken.
  // There is one pipe for each direction, and each side closes the ends it does not use; otherwise
  // a read would not see the end of the pipe when the other side goes away.
  explicit lock_holder(const std::string& path) {
    int to_child[2], to_parent[2];
    EXPECT_EQ(::pipe(to_child), 0);
    EXPECT_EQ(::pipe(to_parent), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(to_parent[0]);
      // Read access is enough for a shared lock. The file is opened after the fork, and the lock
      // belongs to the child's process, not to the test's.
      const int fd = ::open(path.c_str(), O_RDONLY);
      struct flock range = {};
      range.l_type = F_RDLCK;
      range.l_whence = SEEK_SET;
      range.l_start = 50;
      range.l_len = 10;
      // F_SETLK does not wait: a refused lock is reported as 'E' and fails the parent's check for
      // 'L' instead of hanging the test.
      char step = ::fcntl(fd, F_SETLK, &range) == 0 ? 'L' : 'E';
      (void)!::write(to_parent[1], &step, 1);
      (void)!::read(to_child[0], &step, 1);
      // Reached on the 'u' from Unlock, or at the end of the pipe when the parent closes it. After
      // the unlock is reported, a second read keeps the child alive until the destructor closes
      // the pipe.
      range.l_type = F_UNLCK;
      ::fcntl(fd, F_SETLK, &range);
      step = 'U';
      (void)!::write(to_parent[1], &step, 1);
      (void)!::read(to_child[0], &step, 1);
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    to_child_ = to_child[1];
    from_child_ = to_parent[0];
    EXPECT_EQ(Next(), 'L');
  }
  // Closing the pipe comes before waitpid: the child sits in a read that returns only on a byte or
  // on the end of the pipe, so waiting first would never finish.
  ~lock_holder() {
    ::close(to_child_);
    ::close(from_child_);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  // Waits for the 'U' that the child writes after F_UNLCK, so the range is free on return. Good
  // for one call: a further byte ends the child, and Next would then give 0.
  void Unlock() {
    const char step = 'u';
    (void)!::write(to_child_, &step, 1);
    EXPECT_EQ(Next(), 'U');
  }

 private:
  // Gives 0 when the child has ended without writing, since the read then leaves step alone; the
  // callers' checks for a letter fail on it.
  char Next() {
    char step = 0;
    (void)!::read(from_child_, &step, 1);
    return step;
  }
  pid_t pid_;
  int to_child_, from_child_;
};

TEST_F(SysFileLock, RecordLocksBetweenProcesses) {
  lock_holder holder(path);
  // Bytes 0-99 include the holder's 50-59, and a write lock conflicts with a shared one. A
  // conflict is a false result, not an exception.
  EXPECT_FALSE(file.TryLock(0, 100, F_WRLCK));
  // Start 0 and length 50 end at byte 49, just short of the held range; the shared lock on 50-59
  // then goes beside the holder's shared lock.
  EXPECT_TRUE(file.TryLock(0, 50, F_WRLCK));
  EXPECT_TRUE(file.TryLock(50, 10, F_RDLCK));
  file.Unlock(0, 100);
  holder.Unlock();
  EXPECT_TRUE(file.TryLock(0, 100, F_WRLCK));
  // A length of 0 reaches from the start to the end of the file and beyond, however far it grows.
  // The last unlock shows that releasing a range that is not locked, even past the 200 bytes, is
  // no failure.
  file.Lock(0, 0, F_WRLCK);
  EXPECT_NO_THROW(file.Unlock(0, 0));
  EXPECT_NO_THROW(file.Unlock(500, 10));
}

// A blocking lock waits while another process holds a conflicting range
// and goes on once that process unlocks it, or ends (its locks go with
// it); the lock is then held.
TEST_F(SysFileLock, ABlockingLockWaitsUntilTheHolderUnlocksOrEnds) {
  for (const bool holder_ends : {false, true}) {
    SCOPED_TRACE(holder_ends ? "the holder ends" : "the holder unlocks");
    // The body describes its failures in a string and returns an empty one when nothing went
    // wrong. The process that runs it is the waiter; the holder and the checker are forked from
    // it.
    EXPECT_TRUE(ends_in_time::EndsInChild([&]() -> std::string {
      int to_holder[2], from_holder[2];
      if (::pipe(to_holder) != 0 || ::pipe(from_holder) != 0) return "no pipe";
      const pid_t holder = ::fork();
      if (holder == 0) {
        const int fd = ::open(path.c_str(), O_RDWR);
        struct flock range = {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_len = 100;
        // Locks bytes 0-99, l_start being 0 from the initialiser. When the holder is to end
        // instead of unlock, SIGKILL strikes it in the read that follows, so its own F_UNLCK never
        // runs and the kernel has to drop the lock.
        char step = ::fcntl(fd, F_SETLK, &range) == 0 ? 'L' : 'E';
        (void)!::write(from_holder[1], &step, 1);
        (void)!::read(to_holder[0], &step, 1);
        range.l_type = F_UNLCK;
        ::fcntl(fd, F_SETLK, &range);
        (void)!::read(to_holder[0], &step, 1);  // until the waiter is done
        ::_exit(0);
      }
      char step = 0;
      if (::read(from_holder[0], &step, 1) != 1 || step != 'L') return "the holder did not lock";
      std::atomic<bool> locked{false};
      // Lock blocks its caller, so it runs in a thread of its own while this one looks at the flag
      // and releases the holder. The flag is atomic because both threads use it.
      std::thread waiter([&] {
        file.Lock(0, 100, F_WRLCK);
        locked = true;
      });
      ::usleep(50000);
      // After 50 ms with the holder still in place the flag must be unset; a Lock that returned
      // early is caught here.
      std::string failures = locked ? "did not wait for the holder; " : "";
      if (holder_ends)
        ::kill(holder, SIGKILL);
      else
        (void)!::write(to_holder[1], "u", 1);
      if (!ends_in_time::Within(std::chrono::milliseconds(3000), [&] { return locked.load(); }))
        return failures + "still waiting";
      waiter.join();
      // Held now: another process finds the range taken.
      const pid_t checker = ::fork();
      // F_GETLK does not report the caller's own locks, so the question needs another process. A
      // forked child does not inherit record locks and sees the waiter's as a conflict; were the
      // range free, l_type would come back as F_UNLCK and the exit status would be 1.
      if (checker == 0) {
        const int fd = ::open(path.c_str(), O_RDWR);
        struct flock range = {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_len = 100;
        ::_exit(::fcntl(fd, F_GETLK, &range) == 0 && range.l_type != F_UNLCK ? 0 : 1);
      }
      int status = 0;
      ::waitpid(checker, &status, 0);
      // The holder is killed in both rounds. If it was killed before, it has not been waited for
      // yet, so its process number still belongs to it.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failures += "the range is not held; ";
      ::close(to_holder[1]);
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
      return failures;
    }));
  }
}

TEST_F(SysFileLock, LockFailures) {
  CSysFile reader;
  reader.Open(Ex(path), O_RDONLY);
  // A write lock needs a descriptor open for writing, so the kernel answers EBADF (9). TryLock
  // returns false for a conflict but throws for an error like this one.
  const auto wrong_mode = Thrown<sysfileExp>([&] { reader.TryLock(0, 10, F_WRLCK); });
  EXPECT_EQ(wrong_mode.code, 20);
  EXPECT_EQ(wrong_mode.message, "CSysFile::TryLock - error occured while trying to lock file\n  file path = " + path +
                                    "\n@ CSysFile/PosixLockFile - failed lock file\n  from       = 0\n  length     = "
                                    "10\n  error code = 9\n  error desc = invalid file descriptor or wrong access "
                                    "mode, or the open mode does not match the lock type");
  // A range that starts before byte 0 is invalid. Lock and TryLock share code 20, while Unlock has
  // 22.
  const auto locked = Thrown<sysfileExp>([&] { reader.Lock(-5, 10, F_RDLCK); });
  EXPECT_EQ(locked.code, 20);
  EXPECT_EQ(locked.message.substr(0, 33), "CSysFile::Lock - failed lock file");
  EXPECT_NE(locked.message.find("  error desc = invalid arguments or file does not support locking"), std::string::npos);
  // An object that was never opened has no valid descriptor and no path, hence error 9 and the
  // empty file path in the text.
  const auto unlocked = Thrown<sysfileExp>([&] { CSysFile().Unlock(0, 1); });
  EXPECT_EQ(unlocked.code, 22);
  EXPECT_EQ(unlocked.message,
            "CSysFile::Unlock - failed unlock file\n  file path = \n@ CSysFile/PosixUnlockFile - failed unlock "
            "file\n  from       = 0\n  length     = 1\n  error code = 9\n  error desc = invalid file descriptor or "
            "wrong access mode");
}

// The value is the file's seconds x 10^6 less the zone offset: an odd
// scale, but one that reads back to the same second.
TEST_F(SysFileLock, TimesRoundTrip) {
  // The access time comes first, then the modification time. They differ, so a mix-up of the two
  // would show.
  struct utimbuf times = {1'000'000'000, 1'100'000'000};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
  const std::int64_t zone = GetLocalZoneMinutes();
  std::int64_t created = 0, accessed = 0, modified = 0;
  file.GetTime(&created, &accessed, &modified);
  // No creation time is supplied: the lowest 64-bit value stands for an invalid time.
  EXPECT_EQ(created, std::numeric_limits<std::int64_t>::min());
  // With a zone of 480 minutes, 28,800,000,000 is taken from 10^15, which gives
  // 999,971,200,000,000.
  EXPECT_EQ(accessed, 1'000'000'000LL * 1'000'000 - zone * 60'000'000);
  EXPECT_EQ(modified, 1'100'000'000LL * 1'000'000 - zone * 60'000'000);

  file.SetTime(&created, &accessed, &modified);
  struct stat status;
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_atime, 1'000'000'000);
  EXPECT_EQ(status.st_mtime, 1'100'000'000);

  // 5,000,000 units are five seconds, so 1,100,000,000 becomes 1,100,000,005. The null pointers
  // leave their times alone: the access time must not move.
  const std::int64_t later = modified + 5'000'000;
  file.SetTime(nullptr, nullptr, &later);
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_atime, 1'000'000'000);
  EXPECT_EQ(status.st_mtime, 1'100'000'005);
  file.SetTime(nullptr, nullptr, nullptr);
  EXPECT_NO_THROW(file.GetTime(nullptr, nullptr, nullptr));

  CSysFile console;
  console.Open(0);
  // An object opened on a standard descriptor has no path. Error 2 shows that SetTime works by
  // path, while the error 9 from GetTime below comes from the descriptor.
  const auto by_path = Thrown<sysfileExp>([&] { console.SetTime(nullptr, &accessed, &modified); });
  EXPECT_EQ(by_path.code, 19);
  EXPECT_EQ(by_path.message,
            "CSysFile::SetTime - error setting the file time\n  file path  = \n  error code = 2\n  error desc = file "
            "not exists");
  const auto no_file = Thrown<sysfileExp>([] { CSysFile().GetTime(nullptr, nullptr, nullptr); });
  EXPECT_EQ(no_file.code, 18);
  EXPECT_EQ(no_file.message,
            "CSysFile::GetTime - failed retrive the file status\n  file path  = \n  error code = 9\n  error desc = "
            "invalid file descriptor");
  // The invalid time and its neighbours are written without overflow.
  const std::int64_t extreme = std::numeric_limits<std::int64_t>::min();
  EXPECT_NO_THROW(file.SetTime(nullptr, &extreme, &modified));
}

// Away from UTC the zone term counts minutes of 60 s: under a zone eight
// hours east (Asia/Shanghai, and the same offset by rule where the zone
// files are missing), five and a half east and three west, a time read is
// the file's seconds less the offset, and one written back restores them.
// In a child: TZ and the cached offset stay the test process's.
TEST_F(SysFileLock, TimesAwayFromUtc) {
  struct utimbuf times = {1'000'000'000, 1'100'000'000};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
  // In a POSIX TZ rule the sign counts westwards: CST-8 lies eight hours east (480) and XST+3
  // three hours west (-180).
  const struct {
    const char* tz;
    std::int64_t minutes;
  } zones[] = {{"Asia/Shanghai", 480}, {"CST-8", 480}, {"XST-5:30", 330}, {"XST+3", -180}};
  for (const auto& zone : zones) {
    if (zone.tz[0] == 'A' && ::access("/usr/share/zoneinfo/Asia/Shanghai", R_OK) != 0) continue;
    const std::string got = io_test::InChild([&]() -> std::string {
      ::setenv("TZ", zone.tz, 1);
      ::tzset();
      // The offset is cached, so it has to be computed anew after TZ changes; otherwise
      // GetLocalZoneMinutes could still give the parent's zone.
      RefreshLocalZoneMinutes();
      if (GetLocalZoneMinutes() != zone.minutes) return "zone " + std::to_string(GetLocalZoneMinutes());
      std::int64_t accessed = 0, modified = 0;
      file.GetTime(nullptr, &accessed, &modified);
      const std::int64_t later = modified + 5'000'000;
      file.SetTime(nullptr, &accessed, &later);
      struct stat status {};
      ::stat(path.c_str(), &status);
      // The values go back to the parent as text and are compared there, since a check that fails
      // in a child is not counted in the parent.
      return std::to_string(accessed) + " " + std::to_string(modified) + " " + std::to_string(status.st_atime) + " " +
             std::to_string(status.st_mtime);
    });
    // 480 minutes give 28,800,000,000 and -180 give -10,800,000,000, so west of UTC the
    // subtraction raises the value.
    const std::int64_t shift = zone.minutes * 60 * 1'000'000;
    EXPECT_EQ(got, std::to_string(1'000'000'000'000'000 - shift) + " " + std::to_string(1'100'000'000'000'000 - shift) +
                       " 1000000000 1100000005")
        << zone.tz;
    // The child changed the file itself, which both processes share; without this reset the next
    // zone would start five seconds late.
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  }
}

TEST_F(SysFileLock, StorageInformation) {
  struct statvfs info;
  ASSERT_EQ(::statvfs(tmp.path().c_str(), &info), 0);
  std::int32_t sector = 0;
  std::int64_t size = 0;
  file.GetStorageInfo(&sector, &size);
  EXPECT_EQ(sector, static_cast<std::int32_t>(info.f_frsize));
  EXPECT_EQ(size, 200);
  // The position is moved off 0 first, so that a size found by seeking without going back would
  // show in GetCurrentPos.
  file.SeekBegin(7);
  size = 0;
  file.GetStorageInfo(nullptr, &size);
  EXPECT_EQ(size, 200);
  EXPECT_EQ(file.GetCurrentPos(), 7);
  EXPECT_FALSE(file.IsDevice());

  CSysFile console;
  console.Open(1);
  // The sector size of an ordinary file comes from its volume, which is looked up through the
  // path's folder; with an empty path that lookup fails.
  const auto no_path = Thrown<sysfileExp>([&] { console.GetStorageInfo(&sector, nullptr); });
  EXPECT_EQ(no_path.code, 35);
  EXPECT_EQ(no_path.message, "CSysFile::GetStorageInfo - error retrive volume info\n@ CDir::GetPathDir - nothing to match");

  CSysFile null_device;
  null_device.Open(Ex("/dev/null"), O_RDONLY);
  EXPECT_TRUE(null_device.IsDevice());
  // A device is asked directly instead of through its volume. /dev/null is a character device
  // without sectors, so the request fails; only the first line of the text is compared, 62
  // characters with its line break.
  const auto not_block = Thrown<sysfileExp>([&] { null_device.GetStorageInfo(&sector, nullptr); });
  EXPECT_EQ(not_block.code, 35);
  EXPECT_EQ(not_block.message.substr(0, 62), "CSysFile::GetStorageInfo - error retrive physical device info\n");
}

TEST_F(SysFileLock, BlockDeviceSectorSize) {
  std::string device;
  std::error_code error;
  // Takes the first block device that can be opened and answers the sector size request. Errors go
  // into the error code, so an unreadable entry is passed over and does not throw.
  for (const auto& entry : std::filesystem::directory_iterator("/dev", error)) {
    if (!entry.is_block_file(error)) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    int sector = 0;
    const bool answers = ::ioctl(fd, BLKSSZGET, &sector) == 0;
    ::close(fd);
    if (answers) {
      device = entry.path();
      break;
    }
  }
  if (device.empty()) GTEST_SKIP() << "no readable block device under /dev";
  const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
  int expected = 0;
  ASSERT_EQ(::ioctl(fd, BLKSSZGET, &expected), 0);
  ::close(fd);
  CSysFile block;
  block.Open(Ex(device), O_RDONLY);
  std::int32_t sector = 0;
  block.GetStorageInfo(&sector, nullptr);
  EXPECT_EQ(sector, expected);
}

}  // namespace
