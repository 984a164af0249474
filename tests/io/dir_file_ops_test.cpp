// CDir: removing, copying and moving single files, and the forgiving
// retries in folders their user may not write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ends_in_time.h"
#include "failure_test_util.h"
#include "fault_walk.h"
#include "io/dir.h"
#include "io/dir_steps.h"
#include "io/io_test_util.h"
#include "io/sysfile.h"

namespace {

using namespace Velk;
using failure_test::Thrown;
using io_test::Ex;
using io_test::Exists;
using io_test::Names;
using io_test::Str;

unsigned Mode(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

class DirFileOps : public ::testing::Test {
 protected:
  std::string Read(const std::string& name) const { return io_test::ReadText(tmp / name); }
  void Write(const std::string& name, const std::string& text) const { io_test::WriteText(tmp / name, text); }

  // `copy` of "src" to "cut" run in a child under a file-size limit of
  // 1000 bytes: it reports the write that failed, the bytes below the
  // limit in place.
  void ExpectCutBySizeLimit(const std::function<void()>& copy) const {
    const std::string result = io_test::InChild([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit = {1000, 1000};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit");
      copy();
      return std::string("reported as done");
    });
    EXPECT_EQ(result, "<vkExp 15> CDir::DuplicateFile - error copy file\n  source file       = " + tmp / "src" +
                          "\n  destination file  = " + tmp / "cut" +
                          "\n@ CSysFile::Write - failed writing file\n  file path  = " + tmp / "cut" +
                          "\n  error code = 27\n  error desc = no room for write, or offset out-of-range");
    EXPECT_EQ(Read("cut").size(), 1000u);
  }

  io_test::temp_dir tmp;
};

// A second temporary folder on another file system, when there is one.
class DirFileOpsAcross : public DirFileOps {
 protected:
  void SetUp() override {
    if (io_test::OnOneFileSystem(tmp.path(), shm.path())) GTEST_SKIP() << "/dev/shm and /tmp share a file system";
  }
  io_test::temp_dir shm{"/dev/shm"};
};

TEST_F(DirFileOps, RemoveAndDelete) {
  Write("f", "");
  Write("g", "");
  io_test::MakeDir(tmp / "d");
  CDir::RemoveFile(Ex(tmp / "missing"));
  CDir::RemoveFile(Ex(tmp / "d"));
  CDir::RemoveFile(Ex(tmp / "d/"));
  EXPECT_TRUE(Exists(tmp / "d"));
  CDir::RemoveFile(Ex(tmp / "f"));
  CDir::DeleteFile(Ex(tmp / "d\\..\\g"), false);
  EXPECT_EQ(Names(tmp.path()), "d;");

  for (const char* path : {"", "/no/such/dir/file", "/"}) CDir::DeleteFile(Ex(path), true);
  const auto empty = Thrown<dirExp>([] { CDir::DeleteFile(stringEx(), false); });
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.message, "CDir::ConvToFullPath - nothing to convert");
  CDir::DeleteFile(Ex("/no/such/dir/file"), false);

  // The file behind an open object.
  Write("open", "x");
  CSysFile file;
  file.Open(Ex(tmp / "open"), O_RDONLY);
  CDir::DeleteFile(file, false);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_FALSE(Exists(tmp / "open"));
  CDir::DeleteFile(file, false);  // holds nothing: nothing happens
}

TEST_F(DirFileOps, DuplicateTable) {
  std::mt19937 random(7);
  std::string big(262145, '\0');
  for (char& c : big) c = static_cast<char>(random());
  const struct {
    std::string source, target;  // "<none>": no target file before
    bool overwrite, copied;
  } rows[] = {
      {"new", "<none>", false, true},
      {"short", "a much longer old target", true, true},
      {"", "old", true, true},
      {big, "<none>", false, true},
      {big, "x", true, true},
      {"kept?", "old", false, false},
  };
  for (const auto& row : rows) {
    Write("src", row.source);
    std::filesystem::remove(tmp / "dst");
    if (row.target != "<none>") Write("dst", row.target);
    EXPECT_EQ(CDir::DuplicateFile(Ex(tmp / "src"), Ex(tmp / "dst"), row.overwrite, row.source.size() < 10), row.copied);
    EXPECT_EQ(Read("dst"), row.copied ? row.source : row.target) << row.source.size();
    EXPECT_EQ(Read("src"), row.source);
  }
}

TEST_F(DirFileOps, DuplicateFailures) {
  const auto missing = Thrown<dirExp>([&] { CDir::DuplicateFile(Ex(tmp / "none"), Ex(tmp / "dst"), true, false); });
  EXPECT_EQ(missing.code, 15);
  EXPECT_TRUE(missing.message.starts_with("CDir::DuplicateFile - error copy file\n  source file       = " + tmp / "none" +
                                          "\n  destination file  = " + tmp / "dst" + "\n@ CSysFile/PosixOpenFile - "))
      << missing.message;
  EXPECT_FALSE(Exists(tmp / "dst"));

  // A file onto itself: the target's exclusive lock meets the source's.
  Write("self", "keep me");
  EXPECT_EQ(Thrown<dirExp>([&] { CDir::DuplicateFile(Ex(tmp / "self"), Ex(tmp / "self"), true, false); }).code, 15);
  EXPECT_EQ(Read("self"), "keep me");

  // A copy cut short by the file-size limit reports the write that failed.
  Write("src", std::string(5000, 'z'));
  ExpectCutBySizeLimit([&] { CDir::DuplicateFile(Ex(tmp / "src"), Ex(tmp / "cut"), false, false); });
}

// Fault: a copy that may not overwrite made the target of a link planted
// at its name (a dangling one), and one that may wrote through another
// user's link in /tmp. The exclusive copy never follows a link at its
// target; the overwriting one follows it in a sticky folder others may
// write only when the caller or the folder's owner owns it.
TEST_F(DirFileOps, DuplicateOntoPlantedLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting links as another user needs root";
  constexpr uid_t nobody = 65534, root = 0;
  Write("src", "root's data");
  io_test::MakeDir(tmp / "shared");
  ASSERT_EQ(::chmod((tmp / "shared").c_str(), 01777), 0);
  io_test::MakeDir(tmp / "plain");
  const struct {
    const char* folder;
    uid_t folder_owner, link_owner;
    bool dangling, overwrite, followed;
  } rows[] = {
      {"shared", root, nobody, true, false, false}, {"plain", root, root, true, false, false},
      {"shared", root, nobody, false, false, false}, {"shared", root, nobody, false, true, false},
      {"shared", root, root, false, true, true},     {"shared", nobody, nobody, false, true, true},
      {"plain", root, nobody, false, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.folder) + " link of " + std::to_string(row.link_owner) + " overwrite " +
                 std::to_string(row.overwrite));
    const std::string link = tmp / (std::string(row.folder) + "/x"), victim = tmp / "victim";
    std::filesystem::remove(link);
    std::filesystem::remove(victim);
    if (!row.dangling) Write("victim", "victim");
    ASSERT_EQ(::chown((tmp / row.folder).c_str(), row.folder_owner, row.folder_owner), 0);
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), row.link_owner, row.link_owner), 0);
    if (row.overwrite && !row.followed) {
      const auto refused = Thrown<dirExp>([&] { CDir::DuplicateFile(Ex(tmp / "src"), Ex(link), true, false); });
      EXPECT_EQ(refused.code, 15);
      EXPECT_NE(refused.message.find("failed follow a link in a shared sticky folder"), std::string::npos)
          << refused.message;
    } else {
      EXPECT_EQ(CDir::DuplicateFile(Ex(tmp / "src"), Ex(link), row.overwrite, false), row.followed);
    }
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    if (row.followed) {
      EXPECT_EQ(Read("victim"), "root's data");
    } else if (row.dangling) {
      EXPECT_FALSE(Exists(victim));
    } else {
      EXPECT_EQ(Read("victim"), "victim");
    }
  }
}

// A link directly in "/" (a folder that is no sticky one) is followed by an
// overwriting copy as anywhere else: the folder of "/x" is "/", never an
// empty path. Root alone may make one there.
TEST_F(DirFileOps, DuplicateOntoALinkDirectlyInTheRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "a link in / needs root";
  Write("src", "data");
  Write("victim", "old");
  const std::string link = "/velk-io-link-" + std::to_string(::getpid());
  ASSERT_EQ(::symlink((tmp / "victim").c_str(), link.c_str()), 0);
  try {
    EXPECT_TRUE(CDir::DuplicateFile(Ex(tmp / "src"), Ex(link), true, false));
  } catch (const dirExp& e) {
    ADD_FAILURE() << Str(e.message);
  }
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  ::unlink(link.c_str());
  EXPECT_EQ(Read("victim"), "data");
}

// The owner bits a retry added go again though the first try to set the
// old mode back fails: it is tried once more, and the first failure is
// reported. Fault: the folder was left with the added bits.
TEST_F(DirFileOps, TheOldModeIsSetBackOnASecondTry) {
  if (!fault_walk::Preloaded()) return;
  io_test::MakeDir(tmp / "ro");
  for (const char* plan : {"chmod@2:EIO", "chmod@2:EIO,chmod@3:EIO"}) {
    ASSERT_EQ(::chmod((tmp / "ro").c_str(), 0500), 0);
    std::string during;
    int code = 0;
    std::string message;
    EXPECT_TRUE(fault_walk::Planned(plan, [&] {
      try {
        IMPL::RetryWithOwnerAccess(Ex(tmp / "ro"), [&] { during = std::to_string(Mode(tmp / "ro")); });
      } catch (const dirExp& e) {
        code = e.code;
        message = Str(e.message);
      }
    })) << plan;
    EXPECT_EQ(during, std::to_string(0700)) << plan;
    EXPECT_EQ(code, 5) << plan;
    EXPECT_EQ(message, "CDir::SetAttributes - failed set path attributes\n  path       = " + tmp / "ro" +
                           "\n  error code = 5\n  error desc = unexpect system error: Input/output error")
        << plan;
    // Both tries failed: nothing could put the mode back.
    EXPECT_EQ(Mode(tmp / "ro"), std::string(plan).find(',') == std::string::npos ? 0500u : 0700u) << plan;
  }
  ASSERT_EQ(::chmod((tmp / "ro").c_str(), 0755), 0);
}

// The kernel copies the bytes; where it refuses (another file system, a
// file kind or file system it cannot copy, an old kernel) or fails, the
// read and write loop copies them all the same.
TEST_F(DirFileOps, DuplicateWhenTheKernelCopyIsRefused) {
  if (!fault_walk::Preloaded()) return;
  std::mt19937 random(11);
  std::string source(3 * 262144 + 17, '\0');
  for (char& c : source) c = static_cast<char>(random());
  Write("src", source);
  for (const char* plan : {"copy_file_range@1:count", "copy_file_range@1:EXDEV", "copy_file_range@1:ENOSYS",
                           "copy_file_range@1:EINVAL", "copy_file_range@1:EOPNOTSUPP", "copy_file_range@1:EIO",
                           "copy_file_range@1:ENOSPC", "copy_file_range@1:EINTR", "copy_file_range@1:short",
                           "copy_file_range@2:EXDEV"}) {
    Write("dst", std::string(5 * 262144, 'o'));
    bool copied = false;
    EXPECT_TRUE(fault_walk::Planned(
        plan, [&] { copied = CDir::DuplicateFile(Ex(tmp / "src"), Ex(tmp / "dst"), true, false); }))
        << plan;
    EXPECT_TRUE(copied) << plan;
    EXPECT_TRUE(Read("dst") == source) << plan;
  }
  // The kernel's copy refused, the loop meets the real fault and reports it.
  ExpectCutBySizeLimit([&] {
    fault_walk::Planned("copy_file_range@1:EXDEV",
                        [&] { CDir::DuplicateFile(Ex(tmp / "src"), Ex(tmp / "cut"), false, false); });
  });
}

// A flushed copy syncs the target and reports a failed sync; an unflushed
// one syncs nothing.
TEST_F(DirFileOps, DuplicateSyncsOnlyWhenFlushed) {
  if (!fault_walk::Preloaded()) return;
  Write("src", "bytes");
  EXPECT_TRUE(fault_walk::Planned("fsync@1:EIO", [&] {
    const auto failure = Thrown<dirExp>([&] { CDir::DuplicateFile(Ex(tmp / "src"), Ex(tmp / "synced"), true, true); });
    EXPECT_EQ(failure.code, 15);
    EXPECT_NE(failure.message.find("\n@ CSysFile::Flush - failed flush the file\n"), std::string::npos) << failure.message;
  }));
  EXPECT_FALSE(fault_walk::Planned("fsync@1:EIO", [&] {
    EXPECT_TRUE(CDir::DuplicateFile(Ex(tmp / "src"), Ex(tmp / "plain"), true, false));
  }));
  EXPECT_EQ(Read("plain"), "bytes");
}

// A file that reports a size of 0 and makes its content when read.
TEST_F(DirFileOps, DuplicateAProcFile) {
  EXPECT_TRUE(CDir::DuplicateFile(Ex("/proc/self/cmdline"), Ex(tmp / "cmdline"), true, false));
  const std::string copied = Read("cmdline");
  EXPECT_EQ(copied, io_test::ReadText("/proc/self/cmdline"));
  EXPECT_FALSE(copied.empty());
}

// A FIFO as the source, its writer never coming: the copy is made, empty,
// without waiting for a writer (a hang fails the test after its bound).
TEST_F(DirFileOps, DuplicateAFifoWithoutAWriterAtOnce) {
  const std::string fifo = tmp / "fifo", copy = tmp / "copy";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(ends_in_time::EndsInChild(
      [&]() -> std::string {
        return CDir::DuplicateFile(Ex(fifo), Ex(copy), true, false) ? "" : "not copied";
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(Read("copy"), "");
}

std::string LinkFailure(const std::string& from, const std::string& to, int error, bool allow_copy,
                        const std::string& text) {
  return "CDir::TransferFile - error link file to the target path\n  from                = " + from +
         "\n  to                  = " + to + "\n  error code          = " + std::to_string(error) +
         "\n  allow copy & delete = " + (allow_copy ? "true" : "false") + "\n  error description   = " + text;
}

// A transfer to a free target across file systems copies as an unflushed
// duplicate does: it syncs nothing, so a failing sync is never met.
TEST_F(DirFileOps, ATransferCopyToAFreeTargetSyncsNothing) {
  if (!fault_walk::Preloaded()) return;
  Write("a", "A");
  bool moved = false;
  EXPECT_TRUE(fault_walk::Planned("link@1:EXDEV,fsync@1:EIO", [&] {
    moved = CDir::TransferFile(Ex(tmp / "a"), Ex(tmp / "c"), false, false, true);
  }));
  EXPECT_TRUE(moved);
  EXPECT_EQ(Names(tmp.path()), "c;");
  EXPECT_EQ(Read("c"), "A");
}

TEST_F(DirFileOps, TransferAndMove) {
  Write("a", "A");
  Write("b", "B");
  EXPECT_FALSE(CDir::TransferFile(Ex(tmp / "a"), Ex(tmp / "b"), false, false, false));
  EXPECT_EQ(Read("a") + Read("b"), "AB");
  EXPECT_TRUE(CDir::TransferFile(Ex(tmp / "a"), Ex(tmp / "c"), false, false, false));
  EXPECT_TRUE(CDir::TransferFile(Ex(tmp / "c"), Ex(tmp / "b"), true, false, false));
  EXPECT_EQ(Names(tmp.path()), "b;");
  EXPECT_EQ(Read("b"), "A");

  io_test::MakeDir(tmp / "folder");
  EXPECT_EQ(Thrown<dirExp>([&] { CDir::TransferFile(Ex(tmp / "b"), Ex(tmp / "folder"), true, false, false); }).message,
            LinkFailure(tmp / "b", tmp / "folder", 17, false, "the target has been exist"));

  EXPECT_FALSE(CDir::MoveFile(Ex(tmp / "missing"), Ex(tmp / "x"), false, true, false, true));
  EXPECT_TRUE(CDir::MoveFile(Ex(tmp / "b"), Ex(tmp / "folder/../x"), false, false, false, false));
  EXPECT_EQ(Names(tmp.path()), "folder;x;");
}

// Fault: an overwriting move removed the target before anything showed
// that the move could happen.
TEST_F(DirFileOps, AFailedMoveKeepsTheTarget) {
  Write("target", "T");
  io_test::MakeDir(tmp / "folder");
  const struct {
    std::string source;
    int error;
    const char* text;
  } rows[] = {
      {tmp / "missing", 2, "source file does not exist"},
      {tmp / "folder", 1, "permission denied"},
  };
  for (const auto& row : rows) {
    for (const bool allow_copy : {false, true}) {
      EXPECT_EQ(Thrown<dirExp>([&] { CDir::TransferFile(Ex(row.source), Ex(tmp / "target"), true, false, allow_copy); })
                    .message,
                LinkFailure(row.source, tmp / "target", row.error, allow_copy, row.text));
      EXPECT_FALSE(CDir::MoveFile(Ex(row.source), Ex(tmp / "target"), false, true, false, allow_copy));
      EXPECT_EQ(Read("target"), "T");
    }
  }
  // One file under two names, or the source a link to the target: kept.
  ASSERT_EQ(::symlink((tmp / "target").c_str(), (tmp / "link").c_str()), 0);
  for (const std::string& source : {tmp / "target", tmp / "folder/../target", tmp / "link"}) {
    EXPECT_TRUE(CDir::TransferFile(Ex(source), Ex(tmp / "target"), true, false, true));
    EXPECT_TRUE(CDir::MoveFile(Ex(source), Ex(tmp / "target"), false, true, false, true));
    EXPECT_EQ(Read("target"), "T");
  }
  EXPECT_EQ(Names(tmp.path()), "folder;link;target;");
}

TEST_F(DirFileOpsAcross, MovesAcrossFileSystems) {
  io_test::WriteText(shm / "s", "S");
  Write("t", "T");
  const auto refused = Thrown<dirExp>([&] { CDir::TransferFile(Ex(shm / "s"), Ex(tmp / "new"), false, false, false); });
  EXPECT_EQ(refused.code, 16);
  EXPECT_EQ(refused.message, LinkFailure(shm / "s", tmp / "new", 18, false,
                                         "the source and destination are on different file systems"));
  // MoveFile fails the same way and leaves the old target alone.
  EXPECT_EQ(Thrown<dirExp>([&] { CDir::MoveFile(Ex(shm / "s"), Ex(tmp / "t"), false, true, false, false); }).message,
            LinkFailure(shm / "s", tmp / "t", 18, false, "the source and destination are on different file systems"));
  EXPECT_EQ(Read("t"), "T");

  EXPECT_TRUE(CDir::TransferFile(Ex(shm / "s"), Ex(tmp / "new"), false, false, true));
  EXPECT_EQ(Read("new"), "S");
  io_test::WriteText(shm / "s", "S2");
  EXPECT_TRUE(CDir::MoveFile(Ex(shm / "s"), Ex(tmp / "t"), false, true, false, true));
  EXPECT_EQ(Read("t"), "S2");
  EXPECT_EQ(Names(shm.path()), "");
  EXPECT_EQ(Names(tmp.path()), "new;t;");
}

// Fault: a cross-device copy that fails (the source locked elsewhere)
// leaves the target as it was, and nothing beside it.
TEST_F(DirFileOpsAcross, AFailedCopyKeepsTheTarget) {
  io_test::WriteText(shm / "s", "S");
  Write("t", "T");
  const int holder = ::open((shm / "s").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  const auto failure = Thrown<dirExp>([&] { CDir::TransferFile(Ex(shm / "s"), Ex(tmp / "t"), true, false, true); });
  EXPECT_EQ(failure.code, 16);
  const std::string head = "CDir::TransferFile - error copy file to the target\n@ CDir::DuplicateFile - error copy "
                           "file\n  source file       = " +
                           shm / "s" + "\n  destination file  = " + tmp / "t" + "\n@ CSysFile/SetShareMode - ";
  EXPECT_TRUE(failure.message.starts_with(head)) << failure.message;
  EXPECT_FALSE(CDir::MoveFile(Ex(shm / "s"), Ex(tmp / "t"), true, true, false, true));
  ::close(holder);
  EXPECT_EQ(Read("t"), "T");
  EXPECT_EQ(io_test::ReadText(shm / "s"), "S");
  EXPECT_EQ(Names(tmp.path()), "t;");
}

TEST_F(DirFileOps, MemberForms) {
  io_test::MakeDir(tmp / "sub");
  Write("sub/f", "F");
  CDir dir;
  dir.Open(Ex(tmp.path()));
  EXPECT_FALSE(dir.IsSubFileExist(stringEx()));
  EXPECT_FALSE(dir.IsSubFileExist(Ex("sub")));
  EXPECT_TRUE(dir.IsSubFileExist(Ex("sub\\f")));
  EXPECT_FALSE(dir.IsSubFileExist(Ex(tmp / "sub/f")));  // no joining rule: the path is doubled
  EXPECT_TRUE(dir.DuplicateSubFile(Ex("sub/f"), Ex("g"), false, false));
  EXPECT_TRUE(dir.TransferSubFile(Ex("g"), Ex("sub/../h"), false, false, false));
  EXPECT_TRUE(dir.MoveSubFile(Ex("h"), Ex(tmp / "i"), false, false, false, false));
  dir.RemoveSubFile(Ex("sub/f"));
  dir.DeleteSubFile(Ex("i"), false);
  EXPECT_EQ(Names(tmp.path()), "sub;");
  EXPECT_EQ(Names(tmp / "sub"), "");
  EXPECT_EQ(Str(CDir::GetSeparator()), "/");
  EXPECT_EQ(CDir::GetPathSeparator(), '/');
}

// A member form that cannot join its path (a folder given by a relative
// path, the working folder gone) fails with the join's failure, or with
// ignore_errors goes on quietly.
TEST_F(DirFileOps, MemberFormsWhoseJoinFails) {
  const std::string gone = tmp / "gone";
  const std::string result = io_test::InChild([&] {
    if (::mkdir(gone.c_str(), 0755) != 0 || ::chdir(gone.c_str()) != 0 || ::rmdir(gone.c_str()) != 0)
      return std::string("setup");
    CDir dir;
    std::string said;
    for (const bool ignore : {false, true}) {
      try {
        dir.DeleteSubFile(Ex("x"), ignore);
        said += "deleted ";
        said += dir.MoveSubFile(Ex("x"), Ex("y"), ignore, false, false, false) ? "moved; " : "not moved; ";
      } catch (const dirExp& e) {
        said += std::to_string(e.code) + " " + Str(e.message).substr(0, Str(e.message).find('\n')) + "; ";
      }
    }
    return said;
  });
  EXPECT_EQ(result, "12 CDir::GetPwd - failed getting current working dir; deleted not moved; ");
}

// Permissions bind only an unprivileged user: a child drops to one and
// works in folders it owns; the file made before is another user's only
// where the test runs as root (the child then drops to nobody).
TEST_F(DirFileOps, RetriesAndPermissionDenied) {
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  Write("rootfile", "");
  ASSERT_EQ(::chmod((tmp / "rootfile").c_str(), 0666), 0);
  const bool others_file = ::geteuid() == 0;
  const std::string result = io_test::InChild([&] {
    if (!io_test::DropPrivileges()) return std::string("skip");
    std::string log;
    const auto note = [&log](const std::string& text) { log += text + "\n"; };
    io_test::MakeDir(tmp / "ro");
    io_test::MakeDir(tmp / "out");
    for (const char* name : {"ro/a", "ro/b", "ro/c"}) io_test::WriteText(tmp / name, "x");
    ::chmod((tmp / "ro").c_str(), 0500);

    // The shared retry: owner write and search added, nothing else.
    for (const unsigned old_mode : {0500u, 0555u, 0100u}) {
      ::chmod((tmp / "ro").c_str(), old_mode);
      IMPL::RetryWithOwnerAccess(Ex(tmp / "ro"), [&] { note("during " + std::to_string(Mode(tmp / "ro"))); });
      note("after " + std::to_string(Mode(tmp / "ro")));
    }
    ::chmod((tmp / "ro").c_str(), 0500);
    try {
      CDir::RemoveFile(Ex(tmp / "ro/a"));
    } catch (const dirExp& e) {
      note(std::to_string(e.code) + " " + Str(e.message));
    }
    CDir::DeleteFile(Ex(tmp / "ro/a"), false);
    note("deleted " + std::to_string(!Exists(tmp / "ro/a")) + " mode " + std::to_string(Mode(tmp / "ro")));
    const bool moved = CDir::MoveFile(Ex(tmp / "ro/b"), Ex(tmp / "out/b"), false, false, false, false);
    note("moved " + std::to_string(moved) + " mode " + std::to_string(Mode(tmp / "ro")) + " " + Names(tmp / "ro") +
         Names(tmp / "out"));
    if (!others_file) return log;
    try {
      CDir::SetAttributes(Ex(tmp / "rootfile"), 0600);
    } catch (const dirExp& e) {
      note(std::to_string(e.code) + " " + Str(e.message));
    }
    try {  // the script is written, but its mode cannot be set
      CDir::MakeSymbolicLink(Ex(tmp / "rootfile"), Ex("/bin/true"), Ex("-a"), stringEx(), stringEx());
    } catch (const dirExp& e) {
      note(std::to_string(e.code) + " " + Str(e.message));
    }
    return log;
  });
  if (result == "skip") GTEST_SKIP() << "cannot drop to an unprivileged user";
  const std::string ro = tmp / "ro";
  const std::string denied = "\n  error code = 1\n  error desc = permission denied";
  EXPECT_EQ(result, "during " + std::to_string(0700) + "\nafter " + std::to_string(0500) + "\nduring " +
                        std::to_string(0755) + "\nafter " + std::to_string(0555) + "\nduring " + std::to_string(0300) +
                        "\nafter " + std::to_string(0100) + "\n" +
                        "14 CDir::RemoveFile - failed remove file\n  file       = " + ro +
                        "/a\n  error code = 13\n  error desc = unexpect system error: Permission denied\n"
                        "deleted 1 mode " + std::to_string(0500) + "\nmoved 1 mode " + std::to_string(0500) +
                        " c;b;\n" +
                        (others_file ? "5 CDir::SetAttributes - failed set path attributes\n  path       = " +
                                           tmp / "rootfile" + denied +
                                           "\n23 CDir::MakeSymbolicLink - failed create shell script\n"
                                           "  old path     = /bin/true\n  new path     = " + tmp / "rootfile" +
                                           "\n  arguments    = -a\n  work folder  = \n"
                                           "@ CDir::SetAttributes - failed set path attributes\n  path       = " +
                                           tmp / "rootfile" + denied + "\n"
                                     : std::string()));
}

}  // namespace
