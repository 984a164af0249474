// CDir: removing, copying and moving directory trees, links included.
#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "failure_test_util.h"
#include "fault_walk.h"
#include "io/dir.h"
#include "io/io_test_util.h"
#include "os/process_context.h"
#include "others_can_run.h"
#include "test_again.h"

namespace {

using namespace Velk;
using failure_test::Thrown;
using io_test::Ex;
using io_test::Exists;
using io_test::Str;

// Every entry below a folder as "path" (files with ":content", folders
// with "/", links with "->text"), sorted; links are not followed.
std::string Tree(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string path = it->path().string().substr(root.size());
    if (it->is_symlink())
      lines.push_back(path + "->" + fs::read_symlink(it->path()).string());
    else if (it->is_directory())
      lines.push_back(path + "/");
    else
      lines.push_back(path + ":" + io_test::ReadText(it->path()));
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + " ";
  return text;
}

class DirTree : public ::testing::Test {
 protected:
  // Folders (ending with "/"), files ("name:content") and links
  // ("name->text") under `root`.
  static void Make(const std::string& root, std::initializer_list<std::string> entries) {
    for (const std::string& entry : entries) {
      if (const auto arrow = entry.find("->"); arrow != std::string::npos)
        ASSERT_EQ(::symlink(entry.substr(arrow + 2).c_str(), (root + entry.substr(0, arrow)).c_str()), 0) << entry;
      else if (entry.back() == '/')
        io_test::MakeDir(root + entry);
      else
        io_test::WriteText(root + entry.substr(0, entry.find(':')), entry.substr(entry.find(':') + 1));
    }
  }

  io_test::temp_dir tmp;
};

std::string RemoveDirFailure(const std::string& dir, bool sub_dirs, bool sub_files, int error, const std::string& text) {
  return "CDir::RemoveDir - failed remove specified directory\n  dir to remove     = " + dir +
         "\n  remove sub dirs   = " + (sub_dirs ? "true" : "false") + "\n  remove sub files  = " +
         (sub_files ? "true" : "false") + "\n  error code        = " + std::to_string(error) +
         "\n  error desc        = " + text;
}

TEST_F(DirTree, RemoveDir) {
  Make(tmp.path(), {"d/", "d/f:1", "d/.h:2", "d/s/", "d/s/g:3", "d/.hs/", "d/.hs/x:4"});
  CDir::RemoveDir(Ex(tmp / "missing"), true, true);
  // A path that names no directory is nothing to remove: a file stays.
  CDir::RemoveDir(Ex(tmp / "d/f"), true, true);
  EXPECT_EQ(io_test::ReadText(tmp / "d/f"), "1");
  EXPECT_EQ(Thrown<dirExp>([] { CDir::RemoveDir(stringEx(), true, true); }).message,
            "CDir::RemoveDir - nothing to remove");

  auto failure = Thrown<dirExp>([&] { CDir::RemoveDir(Ex(tmp / "d//"), false, false); });
  EXPECT_EQ(failure.code, 9);
  EXPECT_EQ(failure.message, RemoveDirFailure(tmp / "d", false, false, ENOTEMPTY, "not an empty directory"));
  // Files only: they go, then the sub-directories stop the removal.
  failure = Thrown<dirExp>([&] { CDir::RemoveDir(Ex(tmp / "d"), true, false); });
  EXPECT_EQ(failure.message, RemoveDirFailure(tmp / "d", false, true, ENOTEMPTY, "not an empty directory"));
  EXPECT_EQ(Tree(tmp / "d"), "/.hs/ /.hs/x:4 /s/ /s/g:3 ");
  CDir::RemoveDir(Ex(tmp / "d/"), true, true);
  EXPECT_FALSE(Exists(tmp / "d"));

  CDir dir;
  dir.Open(Ex(tmp.path()));
  Make(tmp.path(), {"e/", "e/f:1"});
  dir.RemoveSubDir(Ex("e"), true, true);
  EXPECT_EQ(Tree(tmp.path()), "");
}

// Fault: removal went through links, deleting files outside the tree, and
// a dangling link made its folder impossible to remove.
TEST_F(DirTree, RemoveDirNeverGoesThroughLinks) {
  Make(tmp.path(), {"outside/", "outside/keep:k", "outfile:o", "d/", "d/s/", "d/to-folder->../outside",
                    "d/s/to-file->" + tmp / "outfile", "d/dangling->nowhere", "d/s/loop->.."});
  CDir::RemoveDir(Ex(tmp / "d"), true, true);
  EXPECT_EQ(Tree(tmp.path()), "outfile:o outside/ outside/keep:k ");
}

TEST_F(DirTree, DuplicateDir) {
  Make(tmp.path(), {"src/", "src/f:1", "src/.h:2", "src/s/", "src/s/g:3", "src/s/deep/", "src/s/deep/x:4", "old/"});
  const auto missing = Thrown<dirExp>([&] { CDir::DuplicateDir(Ex(tmp / "none"), Ex(tmp / "old"), true, true, true, false); });
  EXPECT_EQ(missing.code, 10);
  EXPECT_EQ(missing.message, "CDir::DuplicateDir - source dir doesn't exist\n  source dir = " + tmp / "none" + "\n");
  // A path holding a 0 byte names no folder (never its shorter part, nor
  // anything a descriptor of the process is).
  const std::string zero = tmp / std::string("src\0x", 5);
  EXPECT_EQ(Thrown<dirExp>([&] { CDir::DuplicateDir(Ex(zero), Ex(tmp / "old"), true, true, true, false); }).code, 10);
  EXPECT_EQ(Tree(tmp / "src"), "/.h:2 /f:1 /s/ /s/deep/ /s/deep/x:4 /s/g:3 ");

  EXPECT_FALSE(CDir::DuplicateDir(Ex(tmp / "src"), Ex(tmp / "old"), false, true, false, false));
  EXPECT_EQ(Tree(tmp / "old"), "");

  // Neither levels nor files: the folder alone is made.
  EXPECT_TRUE(CDir::DuplicateDir(Ex(tmp / "src"), Ex(tmp / "bare"), false, false, false, false));
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "bare"));
  EXPECT_EQ(Tree(tmp / "bare"), "");
  EXPECT_TRUE(CDir::DuplicateDir(Ex(tmp / "src"), Ex(tmp / "levels/one"), false, true, false, false));
  EXPECT_EQ(Tree(tmp / "levels"), "/one/ /one/s/ ");
  EXPECT_TRUE(CDir::DuplicateDir(Ex(tmp / "src"), Ex(tmp / "top"), false, false, true, false));
  EXPECT_EQ(Tree(tmp / "top"), "/.h:2 /f:1 ");
  EXPECT_TRUE(CDir::DuplicateDir(Ex(tmp / "src/"), Ex(tmp / "all"), false, true, true, true));
  EXPECT_EQ(Tree(tmp / "all"), Tree(tmp / "src"));

  // Files that exist are kept without overwrite, replaced with it.
  Make(tmp.path(), {"src/f:new"});
  EXPECT_TRUE(CDir::DuplicateDir(Ex(tmp / "src"), Ex(tmp / "all"), false, true, true, false));
  EXPECT_EQ(io_test::ReadText(tmp / "all/f"), "1");
  CDir dir;
  dir.Open(Ex(tmp.path()));
  EXPECT_TRUE(dir.DuplicateSubDir(Ex("src"), Ex("all"), true, true, true, false));
  EXPECT_EQ(io_test::ReadText(tmp / "all/f"), "new");
}

// Where /proc is not there for it (a container may have none, or hide a
// process's descriptors), a file in a folder held open is reached by the
// folder's path instead: trees copy and move whole all the same. The run is
// this test again, started as nobody in a mount namespace of its own with
// its /proc/<pid>/fd covered by a folder nobody may enter.
TEST_F(DirTree, TreesCopyAndMoveWithoutTheProcessesDescriptorFolder) {
  if (std::getenv("VELK_TEST_FD_FOLDER_HIDDEN")) {
    ASSERT_NE(::access("/proc/self/fd", X_OK), 0) << "the folder is not hidden";
    Make(tmp.path(), {"src/", "src/f:1", "src/s/", "src/s/g:2"});
    EXPECT_TRUE(CDir::DuplicateDir(Ex(tmp / "src"), Ex(tmp / "copy"), false, true, true, false));
    EXPECT_EQ(Tree(tmp / "copy"), "/f:1 /s/ /s/g:2 ");
    EXPECT_TRUE(CDir::TransferDir(Ex(tmp / "copy"), Ex(tmp / "moved"), false, true));
    EXPECT_EQ(Tree(tmp / "moved"), "/f:1 /s/ /s/g:2 ");
    EXPECT_FALSE(Exists(tmp / "copy"));
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  // Its program by a path nobody can reach: nobody may not follow
  // /proc/self/exe.
  const test_paths::for_others& self = test_paths::ForOthers(std::filesystem::read_symlink("/proc/self/exe"));
  if (self.path.empty()) GTEST_SKIP() << self.why;
  test_again::command again(test_again::ThisTest(), {}, {}, {"VELK_TEST_FD_FOLDER_HIDDEN=1"});
  again.argv[0] = const_cast<char*>(self.path.c_str());
  const pid_t child = ::fork();
  if (child == 0) {
    // The link leads to this process's own folder, which the program
    // started below keeps.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc/self/fd", "tmpfs", 0, "mode=0") != 0)
      ::_exit(77);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
    ::execve(again.argv[0], again.argv.data(), again.envp.data());
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of its own for a child here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the run without the folder failed (its output above)";
}

TEST_F(DirTree, DuplicateDirIntoItself) {
  Make(tmp.path(), {"src/", "src/f:1", "src/s/"});
  const auto nested = Thrown<dirExp>([&] { CDir::DuplicateDir(Ex(tmp / "src"), Ex(tmp / "src/s/copy"), true, true, true, false); });
  EXPECT_EQ(nested.code, 10);
  const std::string head = "CDir::DuplicateDir - dir nesting found in recursive copy mode\n  dir to copy         = " +
                           tmp / "src" + "\n  dir to copy to      = " + tmp / "src/s/copy" +
                           "\n  current working dir = " + Str(CDir::GetPwd()) +
                           "\n  overwrite exist     = true\n  copy sub files      = true\n  system error no     = ";
  ASSERT_TRUE(nested.message.starts_with(head)) << nested.message;
  const std::string rest = nested.message.substr(head.size());
  const int error = std::stoi(rest);
  EXPECT_EQ(rest, std::to_string(error) + "\n  system error desc   = " + Str(GetErrnoText(error)));
  EXPECT_EQ(Tree(tmp / "src"), "/f:1 /s/ /s/copy/ ");  // the target was made, nothing copied

  EXPECT_TRUE(CDir::DuplicateDir(Ex(tmp / "src"), Ex(tmp / "src/s/copy"), true, false, true, false));
  EXPECT_EQ(Tree(tmp / "src"), "/f:1 /s/ /s/copy/ /s/copy/f:1 ");
}

// Copies follow links, but a folder copied already is not copied again: a
// link back up the walk, or a second link to one folder, is made as a link.
TEST_F(DirTree, DuplicateDirFollowsLinksOnce) {
  Make(tmp.path(), {"outside/", "outside/o:o", "src/", "src/s/", "src/s/up->..", "src/s/self->.", "src/out->../outside",
                    "src/file->out/o", "src/dangling->nowhere", "src/again->s"});
  EXPECT_TRUE(CDir::DuplicateDir(Ex(tmp / "src"), Ex(tmp / "copy"), false, true, true, false));
  EXPECT_EQ(Tree(tmp / "copy"), "/again->s /file:o /out/ /out/o:o /s/ /s/self->. /s/up->.. ");
  // Copied again over it: the links made the first time are left as they are.
  EXPECT_TRUE(CDir::DuplicateDir(Ex(tmp / "src"), Ex(tmp / "copy"), true, true, true, false));
  EXPECT_EQ(Tree(tmp / "copy"), "/again->s /file:o /out/ /out/o:o /s/ /s/self->. /s/up->.. ");
}

// The folders of the first level are each made on their own, in the
// target made first: a failure names that folder alone.
TEST_F(DirTree, DuplicateDirFirstLevelFailureNamesTheFolder) {
  if (!fault_walk::Preloaded()) return;
  Make(tmp.path(), {"src/", "src/s/", "made/"});
  const auto failure = Thrown<dirExp>([&] {
    fault_walk::Planned("1:EIO", [&] { CDir::DuplicateDir(Ex(tmp / "src"), Ex(tmp / "made"), true, true, false, false); });
  });
  EXPECT_EQ(failure.code, 8);
  EXPECT_EQ(failure.message.substr(0, failure.message.find("\n  error desc")),
            "CDir::MakeDir - failed making directory\n  dir to create = " + tmp / "made/s" +
                "\n  is recursive  = false\n  error code    = 5");
}

// A link in a folder its owner may not write is taken out all the same,
// through the owner's write access added for the while.
TEST_F(DirTree, RemoveDirTakesLinksOutOfAFolderItsOwnerMayNotWrite) {
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  const std::string result = io_test::InChild([&] {
    if (!io_test::DropPrivileges()) return std::string("skip");
    io_test::MakeDir(tmp / "ro");
    if (::symlink("nowhere", (tmp / "ro/link").c_str()) != 0 || ::chmod((tmp / "ro").c_str(), 0500) != 0)
      return std::string("setup failed");
    try {
      CDir::RemoveDir(Ex(tmp / "ro"), true, true);
    } catch (const dirExp& e) {
      return Str(e.message);
    }
    return std::string(Exists(tmp / "ro") ? "still there" : "");
  });
  if (result == "skip") GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(result, "");
}

// Memory running out as a copy reads an entry's status fails the copy:
// the entry is never left out of a copy reported as made. Fault: the
// entry was passed over like a dangling link, and the copy returned true.
TEST_F(DirTree, DuplicateDirFailsWhenAnEntrysStatusReadRunsOutOfMemory) {
  if (!fault_walk::Preloaded()) return;
  Make(tmp.path(), {"src/", "src/only"});
  const auto failure = Thrown<dirExp>([&] {
    fault_walk::Planned("fstatat@1:ENOMEM",
                        [&] { CDir::DuplicateDir(Ex(tmp / "src"), Ex(tmp / "copy"), false, true, true, false); });
  });
  EXPECT_EQ(failure.code, 25);
  EXPECT_EQ(failure.message, "CDir::DuplicateDir - failed read the status of an entry\n  entry      = " +
                                 tmp / "src/only" + "\n  error code = 12\n  error desc = insufficient memory");
  EXPECT_EQ(Tree(tmp / "copy"), "");
}

TEST_F(DirTree, TransferDir) {
  Make(tmp.path(), {"src/", "src/f:1", "src/.h:2", "src/s/", "src/s/g:3", "dst/", "dst/f:old", "dst/keep:k"});
  const auto missing = Thrown<dirExp>([&] { CDir::TransferDir(Ex(tmp / "none"), Ex(tmp / "x"), true, true); });
  EXPECT_EQ(missing.code, 11);
  EXPECT_EQ(missing.message, "CDir::TransferDir - source dir doesn't exist\n  source dir = " + tmp / "none" + "\n");

  for (const auto& [overwrite, allow_copy] : {std::pair{false, false}, {true, false}, {false, true}})
    EXPECT_FALSE(CDir::TransferDir(Ex(tmp / "src"), Ex(tmp / "dst"), overwrite, allow_copy));
  EXPECT_EQ(Tree(tmp / "dst"), "/f:old /keep:k ");

  const std::string moved = Tree(tmp / "src");
  EXPECT_TRUE(CDir::TransferDir(Ex(tmp / "src"), Ex(tmp / "whole/new"), false, false));
  EXPECT_FALSE(Exists(tmp / "src"));
  EXPECT_EQ(Tree(tmp / "whole/new"), moved);

  CDir dir;
  dir.Open(Ex(tmp.path()));
  EXPECT_TRUE(dir.TransferSubDir(Ex("whole/new"), Ex("dst"), true, true));  // merged
  EXPECT_EQ(Tree(tmp / "dst"), "/.h:2 /f:1 /keep:k /s/ /s/g:3 ");
  EXPECT_EQ(Tree(tmp / "whole"), "");

  const auto nested = Thrown<dirExp>([&] { CDir::TransferDir(Ex(tmp / "dst"), Ex(tmp / "dst/s/in"), true, true); });
  EXPECT_EQ(nested.code, 11);
  EXPECT_EQ(nested.message, "CDir::TransferDir - dir nesting found in recursive copy mode\n  dir to copy         = " +
                                tmp / "dst" + "\n  dir to copy to      = " + tmp / "dst/s/in" +
                                "\n  current working dir = " + Str(CDir::GetPwd()));
}

// Fault: moves went through links and removed what they had not moved.
TEST_F(DirTree, TransferDirMovesLinksAsLinks) {
  Make(tmp.path(), {"outside/", "outside/o:o", "src/", "src/s/", "src/s/rel->../../outside/o",
                    "src/to-folder->" + tmp / "outside", "src/dangling->nowhere\\x//", "dst/", "dst/dangling:old"});
  EXPECT_TRUE(CDir::TransferDir(Ex(tmp / "src"), Ex(tmp / "dst"), true, true));
  EXPECT_EQ(Tree(tmp / "dst"), "/dangling->nowhere\\x// /s/ /s/rel->../../outside/o /to-folder->" + tmp / "outside" + " ");
  EXPECT_EQ(Tree(tmp / "outside"), "/o:o ");
  EXPECT_FALSE(Exists(tmp / "src"));
}

// A file that cannot move fails the move with the source tree kept.
TEST_F(DirTree, TransferDirKeepsWhatDidNotMove) {
  io_test::temp_dir shm("/dev/shm");
  if (io_test::OnOneFileSystem(tmp.path(), shm.path())) GTEST_SKIP() << "/dev/shm and /tmp share a file system";
  Make(shm.path(), {"src/", "src/f:1", "src/s/", "src/s/g:2"});
  const std::string before = Tree(shm / "src");
  const auto failure = Thrown<dirExp>([&] { CDir::TransferDir(Ex(shm / "src"), Ex(tmp / "dst"), false, false); });
  EXPECT_EQ(failure.code, 11);
  EXPECT_EQ(failure.message,
            "CDir::TransferDir - failed transfer dir\n@ CDir::TransferFile - error link file to the target path\n"
            "  from                = " + shm / "src/s/g" + "\n  to                  = " + tmp / "dst/s/g" +
                "\n  error code          = 18\n  allow copy & delete = false\n"
                "  error description   = the source and destination are on different file systems");
  EXPECT_EQ(Tree(shm / "src"), before);
  EXPECT_TRUE(CDir::TransferDir(Ex(shm / "src"), Ex(tmp / "dst"), true, true));
  EXPECT_EQ(Tree(tmp / "dst"), before);
}

// A file whose place in the target is taken (overwrite off) fails the move,
// named with its place; it stays in the source, and the file in its place
// stays as it was. The target is reached through a link and "..": the
// status read through the link shows no folder there, and the full form,
// with ".." taken back by name, is the "dst" that holds "f". Fault: the
// file was left behind in silence, and the removal of the source folder
// failed instead, naming no file. A sub-folder whose place is a folder
// already is named the same way, and nothing of it moves.
TEST_F(DirTree, TransferDirNamesAFileWhosePlaceIsTaken) {
  const struct {
    const char* name;
    std::vector<std::string> made;
    const char* source_after;
    const char* target_after;
  } cases[] = {
      {"f", {"src/f:new", "dst/f:old"}, "/f:new ", "/f:old "},
      {"s", {"src/s/", "src/s/g:new", "dst/s/"}, "/s/ /s/g:new ", "/s/ "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io_test::temp_dir dir;
    Make(dir.path(), {"far/", "far/in/", "in->far/in", "src/", "dst/"});
    for (const std::string& entry : c.made) Make(dir.path(), {entry});
    const auto failure =
        Thrown<dirExp>([&] { CDir::TransferDir(Ex(dir / "src"), Ex(dir / "in/../dst"), false, false); });
    EXPECT_EQ(failure.code, 11);
    EXPECT_EQ(failure.message, "CDir::TransferDir - failed transfer dir\n  entry not moved = " + dir / "src" + "/" +
                                   c.name + "\n  target          = " + dir / "dst" + "/" + c.name);
    EXPECT_EQ(Tree(dir / "src"), c.source_after);
    EXPECT_EQ(Tree(dir / "dst"), c.target_after);
  }
}

// A file whose source folder cannot be written stays where it was, and the
// move fails before any removal.
TEST_F(DirTree, TransferDirWithAnUnremovableFile) {
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  const std::string result = io_test::InChild([&] {
    if (!io_test::DropPrivileges()) return std::string("skip");
    Make(tmp.path(), {"src/", "src/a:1", "src/ro/", "src/ro/f:2"});
    ::chmod((tmp / "src/ro").c_str(), 0500);
    try {
      CDir::TransferDir(Ex(tmp / "src"), Ex(tmp / "dst"), false, false);
    } catch (const dirExp& e) {
      return std::to_string(e.code) + " " + Str(e.message) + "|" + Tree(tmp / "src");
    }
    return std::string("moved");
  });
  if (result == "skip") GTEST_SKIP() << "cannot drop to an unprivileged user";
  EXPECT_EQ(result, "11 CDir::TransferDir - failed transfer dir\n@ CDir::TransferFile - error remove (unlink) the "
                    "source\n@ CDir::RemoveFile - failed remove file\n  file       = " +
                        tmp / "src/ro/f" +
                        "\n  error code = 13\n  error desc = unexpect system error: Permission denied|/a:1 /ro/ /ro/f:2 ");
}

// The tree operations act on what they listed, byte for byte. The source
// holds a file "..\keep" (which the conversion would make the file "keep"
// beside the source), a folder "x\y" beside the look-alike "x/y", a file
// "p\q" beside "p/q" and a link "l\k" to "x\y". Fault: the removal deleted
// "keep" outside the tree and then failed; the copies and the move took
// the look-alikes for the listed names, or failed.
TEST_F(DirTree, ListedNamesAreActedOnByteForByte) {
  const std::string source = "..\\keep:0 l\\k->x\\y p/ p/q:Q p\\q:PQ x/ x/y/ x/y/g:G x\\y/ x\\y/f:F ";
  const struct {
    const char* name;
    std::function<void(const std::string& root)> run;
    std::string tree;  // of the root afterwards
  } operations[] = {
      {"RemoveDir", [](const std::string& root) { CDir::RemoveDir(Ex(root + "src"), true, true); }, "keep:kept "},
      {"DuplicateDir",
       [](const std::string& root) {
         EXPECT_TRUE(CDir::DuplicateDir(Ex(root + "src"), Ex(root + "dst"), false, true, true, false));
       },
       "dst/ dst/..\\keep:0 dst/l\\k->x\\y dst/p/ dst/p/q:Q dst/p\\q:PQ dst/x/ dst/x/y/ dst/x/y/g:G "
       "dst/x\\y/ dst/x\\y/f:F keep:kept src/ src/..\\keep:0 src/l\\k->x\\y src/p/ src/p/q:Q src/p\\q:PQ src/x/ "
       "src/x/y/ src/x/y/g:G src/x\\y/ src/x\\y/f:F "},
      {"DuplicateDir folders only",
       [](const std::string& root) {
         EXPECT_TRUE(CDir::DuplicateDir(Ex(root + "src"), Ex(root + "dst"), false, true, false, false));
       },
       "dst/ dst/l\\k/ dst/p/ dst/x/ dst/x\\y/ keep:kept src/ src/..\\keep:0 src/l\\k->x\\y src/p/ src/p/q:Q "
       "src/p\\q:PQ src/x/ src/x/y/ src/x/y/g:G src/x\\y/ src/x\\y/f:F "},
      {"TransferDir",
       [](const std::string& root) { EXPECT_TRUE(CDir::TransferDir(Ex(root + "src"), Ex(root + "dst"), false, false)); },
       "dst/ dst/..\\keep:0 dst/l\\k->x\\y dst/p/ dst/p/q:Q dst/p\\q:PQ dst/x/ dst/x/y/ dst/x/y/g:G dst/x\\y/ "
       "dst/x\\y/f:F keep:kept "},
  };
  int round = 0;
  for (const auto& op : operations) {
    const std::string root = tmp / std::to_string(round++) + "/";
    io_test::MakeDir(root);
    Make(root, {"keep:kept", "src/", "src/..\\keep:0", "src/x\\y/", "src/x\\y/f:F", "src/x/", "src/x/y/",
                "src/x/y/g:G", "src/p\\q:PQ", "src/p/", "src/p/q:Q", "src/l\\k->x\\y"});
    ASSERT_EQ(Tree(root + "src/"), source);
    try {
      op.run(root);
    } catch (const vkExp& e) {
      ADD_FAILURE() << op.name << " threw " << e.code << ": " << Str(e.message);
    }
    EXPECT_EQ(Tree(root), op.tree) << op.name;
  }
}

}  // namespace
