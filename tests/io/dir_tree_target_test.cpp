// CDir's tree copies and moves on the target's side: folders made and
// entered by their names in the folder above, links and special files at
// the target's names, and special files moved to another file system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ends_in_time.h"
#include "failure_test_util.h"
#include "io/dir.h"
#include "io/io_test_util.h"
#include "log/log_test_util.h"

namespace {

using namespace Velk;
using failure_test::Thrown;
using io_test::Ex;
using io_test::Exists;
using io_test::Names;
using io_test::ReadText;
using io_test::Str;

constexpr uid_t nobody_id = 65534;

// The entry as nobody's (where root may give it): the user who set the
// trap. The walks' rules hold whoever owns it.
void GiveToNobody(const std::string& path) {
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(path.c_str(), nobody_id, nobody_id), 0) << path;
  }
}

// A socket's node at the path (its socket closed: the node stays).
void MakeSocketNode(const std::string& path) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path) << path;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  ::close(listener);
}

// What the entry is: "FIFO", "socket", "char 1,3", "file:<content>" (its
// size when longer), a folder "/", a link "-><text>", "missing".
std::string KindOf(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return "missing";
  if (S_ISFIFO(status.st_mode)) return "FIFO";
  if (S_ISSOCK(status.st_mode)) return "socket";
  if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
    return std::string(S_ISCHR(status.st_mode) ? "char " : "block ") + std::to_string(major(status.st_rdev)) + "," +
           std::to_string(minor(status.st_rdev));
  if (S_ISDIR(status.st_mode)) return "/";
  if (S_ISLNK(status.st_mode)) return "->" + std::filesystem::read_symlink(path).string();
  const std::string content = ReadText(path);
  return content.size() <= 16 ? "file:" + content : "file of " + std::to_string(content.size()) + " bytes";
}

class DirTreeTarget : public ::testing::Test {
 protected:
  io_test::temp_dir tmp;
};

// A copy or a move makes and enters the target's folders by their names in
// the folder above, held open: a link at a folder's place in the target is
// refused, as `cp -a` refuses it, whoever owns it and wherever it leads, and
// nothing is written through it. Fault: root's copies and move wrote the
// source's folder into root's 0700 folder "out" through nobody's link
// "d/c -> ../out" in nobody's target folder, and returned true.
TEST_F(DirTreeTarget, ALinkAtAFoldersPlaceInTheTargetIsRefused) {
  const struct {
    const char* name;
    const char* operation;
    int code;
    std::function<bool(const std::string& source, const std::string& target)> run;
  } operations[] = {
      {"copy", "CDir::DuplicateDir", 10,
       [](const std::string& s, const std::string& t) { return CDir::DuplicateDir(Ex(s), Ex(t), true, true, true, false); }},
      {"copy of the folders", "CDir::DuplicateDir", 10,
       [](const std::string& s, const std::string& t) { return CDir::DuplicateDir(Ex(s), Ex(t), true, true, false, false); }},
      {"move", "CDir::TransferDir", 11,
       [](const std::string& s, const std::string& t) { return CDir::TransferDir(Ex(s), Ex(t), true, true); }},
  };
  for (const auto& op : operations) {
    SCOPED_TRACE(op.name);
    io_test::temp_dir dir;
    io_test::MakeDir(dir / "src");
    io_test::MakeDir(dir / "src/c");
    io_test::WriteText(dir / "src/c/secret", "root only");
    io_test::WriteText(dir / "src/f", "F");
    ASSERT_EQ(::mkdir((dir / "out").c_str(), 0700), 0);
    io_test::MakeDir(dir / "d");
    GiveToNobody(dir / "d");
    ASSERT_EQ(::symlink("../out", (dir / "d/c").c_str()), 0);
    GiveToNobody(dir / "d/c");
    const auto refused = Thrown<dirExp>([&] { op.run(dir / "src", dir / "d"); });
    EXPECT_EQ(refused.code, op.code);
    EXPECT_EQ(refused.message, std::string(op.operation) + " - cannot overwrite non-directory\n  dir to copy = " +
                                   dir / "src/c" + "\n  target      = " + dir / "d/c");
    EXPECT_EQ(Names(dir / "out"), "");
    EXPECT_EQ(KindOf(dir / "d/c"), "->../out");
    EXPECT_EQ(ReadText(dir / "src/c/secret"), "root only");
  }
}

// A link at a file's place in the target is never followed by a tree's
// copy or move: overwriting replaces the link itself with the file, and
// without overwrite the place is taken. Nothing outside the named target
// is written. Fault: the overwriting copy wrote the source file into the
// link's target outside the tree.
TEST_F(DirTreeTarget, ALinkAtAFilesPlaceInTheTargetIsNeverFollowed) {
  const struct {
    const char* name;
    std::function<bool(const std::string& source, const std::string& target)> run;
    const char* place_after;
  } operations[] = {
      {"copy", [](const std::string& s, const std::string& t) { return CDir::DuplicateDir(Ex(s), Ex(t), true, true, true, false); },
       "file:F"},
      {"copy without overwrite",
       [](const std::string& s, const std::string& t) { return CDir::DuplicateDir(Ex(s), Ex(t), false, true, true, false); },
       "->../victim"},
      {"move", [](const std::string& s, const std::string& t) { return CDir::TransferDir(Ex(s), Ex(t), true, true); },
       "file:F"},
  };
  for (const auto& op : operations) {
    SCOPED_TRACE(op.name);
    io_test::temp_dir dir;
    io_test::MakeDir(dir / "src");
    io_test::WriteText(dir / "src/f", "F");
    io_test::WriteText(dir / "victim", "victim");
    io_test::MakeDir(dir / "d");
    GiveToNobody(dir / "d");
    ASSERT_EQ(::symlink("../victim", (dir / "d/f").c_str()), 0);
    GiveToNobody(dir / "d/f");
    try {
      EXPECT_TRUE(op.run(dir / "src", dir / "d"));
    } catch (const dirExp& e) {
      ADD_FAILURE() << Str(e.message);
    }
    EXPECT_EQ(ReadText(dir / "victim"), "victim");
    EXPECT_EQ(KindOf(dir / "d/f"), op.place_after);
  }
}

// The named target of a tree's copy or move is reached as CSysFile::Open
// reaches a path: another user's link in a sticky folder others may write
// (as /tmp) is not followed, and nothing is written. Fault: root's copy and
// move went through nobody's link "shared/out -> ../mine" into root's 0700
// folder.
TEST_F(DirTreeTarget, TheNamedTargetKeepsTheStickyFolderRule) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's link needs root";
  io_test::MakeDir(tmp / "src");
  io_test::WriteText(tmp / "src/f", "root only");
  ASSERT_EQ(::mkdir((tmp / "shared").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((tmp / "shared").c_str(), 01777), 0);
  ASSERT_EQ(::mkdir((tmp / "mine").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("../mine", (tmp / "shared/out").c_str()), 0);
  GiveToNobody(tmp / "shared/out");
  const struct {
    const char* operation;
    int code;
    std::function<void()> run;
  } operations[] = {
      {"CDir::DuplicateDir", 10,
       [&] { CDir::DuplicateDir(Ex(tmp / "src"), Ex(tmp / "shared/out"), true, true, true, false); }},
      {"CDir::TransferDir", 11, [&] { CDir::TransferDir(Ex(tmp / "src"), Ex(tmp / "shared/out"), true, true); }},
  };
  for (const auto& op : operations) {
    SCOPED_TRACE(op.operation);
    const auto refused = Thrown<dirExp>(op.run);
    EXPECT_EQ(refused.code, op.code);
    EXPECT_TRUE(refused.message.starts_with(std::string(op.operation) + " - failed open the target dir\n  target = " +
                                            tmp / "shared/out/\n@ "))
        << refused.message;
    EXPECT_NE(refused.message.find("failed follow a link in a shared sticky folder"), std::string::npos)
        << refused.message;
    EXPECT_EQ(Names(tmp / "mine"), "");
    EXPECT_EQ(ReadText(tmp / "src/f"), "root only");
  }
}

// A copy never opens a FIFO, a device or a socket at its target's name: it
// refuses it (code 15), without waiting and without writing a byte, and
// the entry stays as it was. Fault: with no reader the copy onto another
// user's FIFO waited for ever; with one, that reader got the 0600 source;
// a device took the bytes and the copy reported success.
TEST_F(DirTreeTarget, ACopyRefusesATargetThatIsNoRegularFile) {
  io_test::WriteText(tmp / "src", "root only secret");
  ASSERT_EQ(::chmod((tmp / "src").c_str(), 0600), 0);
  io_test::MakeDir(tmp / "tree");
  io_test::WriteText(tmp / "tree/f", "root only secret");
  const struct {
    const char* name;
    const char* kind;
    bool reader;
  } targets[] = {{"FIFO", "FIFO", false}, {"FIFO with a reader", "FIFO", true}, {"socket", "socket", false},
                 {"device", "character device", false}};
  for (const auto& target : targets) {
    for (const bool tree : {false, true}) {
      SCOPED_TRACE(std::string(target.name) + (tree ? " in a tree" : ""));
      io_test::temp_dir dir;
      io_test::MakeDir(dir / "d");
      const std::string place = dir / "d/f";
      const std::string kind = target.kind;
      if (kind == "FIFO") {
        ASSERT_EQ(::mkfifo(place.c_str(), 0666), 0);
      } else if (kind == "socket") {
        MakeSocketNode(place);
      } else if (::geteuid() != 0 || ::mknod(place.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        continue;  // making a device needs root
      }
      GiveToNobody(place);
      const std::string before = KindOf(place);
      const std::string source = tree ? tmp / "tree" : tmp / "src";
      const std::string expected = "15 CDir::DuplicateFile - error copy file\n  source file       = " +
                                   (tree ? tmp / "tree/f" : tmp / "src") + "\n  destination file  = " + place +
                                   "\n@ CDir::DuplicateFile - the target is no regular file\n  kind = " + kind;
      EXPECT_TRUE(ends_in_time::EndsInChild([&]() -> std::string {
        const int reader = target.reader ? ::open(place.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        std::string result;
        try {
          const bool done = tree ? CDir::DuplicateDir(Ex(source), Ex(dir / "d"), true, true, true, false)
                                 : CDir::DuplicateFile(Ex(source), Ex(place), true, false);
          result = done ? "copied" : "not copied";
        } catch (const dirExp& e) {
          result = std::to_string(e.code) + " " + Str(e.message);
        }
        char byte;
        if (reader >= 0 && ::read(reader, &byte, 1) > 0) result += " [the reader got the source]";
        return result == expected ? "" : result;
      }));
      EXPECT_EQ(KindOf(place), before);
    }
  }
}

// Runs `scenario` in a child that has a mount namespace of its own (mounts
// made there go with it); "skip" where none can be had.
std::string InMountNamespace(const std::function<std::string()>& scenario) {
  return io_test::InChild([&]() -> std::string {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "skip";
    return scenario();
  });
}

// A move to another file system makes a FIFO or a device node anew, with
// its kind and numbers, and reads none; a socket is passed over with a
// Warning, and the move fails naming it, with everything else moved and
// the socket kept. A single file's move does the same; where a node may not
// be made (an unprivileged user and a device) the move fails for it and
// the source stays. The other file system is a 256 KB tmpfs. Fault: the
// device (1,5) was read until the tmpfs was full, and the move failed with
// a partial file left; /dev/null's numbers and the FIFO moved as empty
// regular files, their nodes gone.
TEST_F(DirTreeTarget, MovesToAnotherFileSystemKeepSpecialFiles) {
  const std::string result = InMountNamespace([&]() -> std::string {
    const std::string other = tmp / "other";
    io_test::MakeDir(other);
    if (::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=256k,mode=0777") != 0) return "skip: no tmpfs mount here";
    for (const char* folder : {"tree", "tree/s", "single", "theirs"}) io_test::MakeDir(tmp / folder);
    io_test::WriteText(tmp / "tree/f", "F");
    io_test::WriteText(tmp / "tree/s/g", "G");
    for (const std::string& dir : {tmp / "tree", tmp / "single", tmp / "theirs"}) {
      if (::mknod((dir + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
          ::mknod((dir + "/zero").c_str(), S_IFCHR | 0640, makedev(1, 5)) != 0 || ::mkfifo((dir + "/fifo").c_str(), 0640) != 0)
        return "skip: making device nodes is not permitted here";
    }
    MakeSocketNode(tmp / "tree/sock");
    MakeSocketNode(tmp / "single/sock");
    std::string said;
    log_test::recorded_log log;
    try {
      CDir::TransferDir(Ex(tmp / "tree"), Ex(other + "/moved"), false, true);
      said += "moved; ";
    } catch (const dirExp& e) {
      said += std::to_string(e.code) + " " + Str(e.message) + "; ";
    }
    for (const log_test::record& record : log.records())
      said += std::to_string(record.level) + " " + record.source + " " + record.text + "; ";
    said += "source:";
    for (const char* name : {"f", "null", "zero", "fifo", "sock", "s"}) said += " " + KindOf(tmp / "tree/" + name);
    said += "; target:";
    for (const char* name : {"f", "null", "zero", "fifo", "sock", "s", "s/g"})
      said += " " + KindOf(other + "/moved/" + name);
    // One file at a time.
    said += "; single:";
    for (const char* name : {"null", "zero", "fifo", "sock"}) {
      try {
        said += CDir::TransferFile(Ex(tmp / "single/" + name), Ex(other + "/" + name), false, false, true) ? " moved"
                                                                                                           : " not moved";
      } catch (const dirExp& e) {
        said += " " + std::to_string(e.code) + " " + Str(e.message);
      }
      said += " " + KindOf(tmp / "single/" + name) + " " + KindOf(other + "/" + name) + ";";
    }
    // As a user who may make no device: the FIFO moves, the devices stay.
    for (const char* name : {"", "/null", "/zero", "/fifo"})
      if (::chown((tmp / "theirs" + name).c_str(), nobody_id, nobody_id) != 0) return "no chown";
    if (::chmod(tmp.path().c_str(), 0777) != 0 || ::setgid(nobody_id) != 0 || ::setuid(nobody_id) != 0)
      return said + " [no drop]";
    said += " theirs:";
    try {
      CDir::TransferDir(Ex(tmp / "theirs"), Ex(other + "/theirs"), false, true);
      said += " moved";
    } catch (const dirExp& e) {
      said += " " + std::to_string(e.code) + " " + Str(e.message).substr(0, Str(e.message).find('\n'));
    }
    for (const char* name : {"null", "zero", "fifo"})
      said += " " + KindOf(tmp / "theirs/" + name) + "|" + KindOf(other + "/theirs/" + name);
    return said;
  });
  if (result == "skip") GTEST_SKIP() << "needs root and a mount namespace of its own";
  if (result.starts_with("skip: ")) GTEST_SKIP() << result.substr(6);
  EXPECT_EQ(result,
            "11 CDir::TransferDir - failed transfer dir\n  entry not moved = " + tmp / "tree/sock" +
                "\n  target          = " + tmp / "other/moved/sock" + "; 2 util.dir.move socket passed over in the move\n"
                "  source = " + tmp / "tree/sock" + "; source: missing missing missing missing socket missing; "
                "target: file:F char 1,3 char 1,5 FIFO missing / file:G; single: moved missing char 1,3; moved missing "
                "char 1,5; moved missing FIFO; 16 CDir::TransferFile - socket not moved to another file system\n"
                "  from = " + tmp / "single/sock" + "\n  to   = " + tmp / "other/sock" +
                " socket missing; theirs: 11 CDir::TransferDir - failed transfer dir char 1,3|missing char 1,5|missing "
                "missing|FIFO");
}

}  // namespace
