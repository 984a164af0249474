// CDir: the file systems that hold paths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "failure_test_util.h"
#include "io/dir.h"
#include "io/dir_mount_sources.h"
#include "io/io_test_util.h"

namespace {

using namespace Velk;
using failure_test::Thrown;
using io_test::Ex;
using io_test::Str;

// The expected values come from statvfs on the same folder. The variables start at 0, 0 and true,
// so on a writable file system a call that filled nothing in would fail the checks.
TEST(DirVolume, StorageTopologyIsTheFileSystemsStatistics) {
  io_test::temp_dir tmp;
  struct statvfs info;
  ASSERT_EQ(::statvfs(tmp.path().c_str(), &info), 0);
  std::uint32_t fragment = 0, block = 0;
  bool read_only = true;
  CDir::GetStorageTopology(Ex(tmp.path()), fragment, block, &read_only);
  EXPECT_EQ(fragment, info.f_frsize);
  EXPECT_EQ(block, info.f_bsize);
  EXPECT_EQ(read_only, (info.f_flag & ST_RDONLY) != 0);
  // Cleared so that the second call has to fill them again. The read-only flag is optional, and a
  // null pointer for it is accepted.
  fragment = block = 0;
  CDir::GetStorageTopology(Ex(tmp.path()), fragment, block, nullptr);
  EXPECT_EQ(fragment, info.f_frsize);

  const std::string missing = tmp / "missing";
  const auto thrown = Thrown<dirExp>([&] { CDir::GetStorageTopology(Ex(missing), fragment, block, nullptr); });
  EXPECT_EQ(thrown.code, 21);
  // The failure has two parts joined by "@ ": the method's own line, then the PosixStat failure
  // that caused it with its path and error. Code 2 is ENOENT.
  EXPECT_EQ(thrown.message, "CDir::GetStorageTopology - failed retrieve storage's topology info\n@ PosixStat - failed "
                            "retrive the status of giving path\n  path       = " + missing +
                                "\n  error code = 2\n  error desc = path does not exists");
  // A 0 byte inside the path: missing, not the shorter path.
  const auto nul = Thrown<dirExp>([&] { CDir::GetStorageTopology(Ex(tmp.path() + std::string("\0", 1)), fragment, block, nullptr); });
  EXPECT_NE(nul.message.find("  error code = 2\n"), std::string::npos);
}

TEST(DirVolume, SpaceInfoIsTheFileSystemsStatistics) {
  io_test::temp_dir tmp;
  struct statvfs info;
  ASSERT_EQ(::statvfs(tmp.path().c_str(), &info), 0);
  std::uint64_t available = 0, total = 0;
  CDir::GetSpaceInfo(Ex(tmp.path()), available, total);
  // statvfs counts blocks in units of f_frsize, not f_bsize. The size is widened to 64 bits before
  // the multiplication, so that a large file system cannot overflow it.
  EXPECT_EQ(total, std::uint64_t{info.f_frsize} * info.f_blocks);
  // Free space moves with other users of the file system.
  EXPECT_NEAR(static_cast<double>(available), static_cast<double>(std::uint64_t{info.f_frsize} * info.f_bavail),
              64.0 * 1024 * 1024);

  // A failed call leaves both outputs as they were: 7 + 7 is still 14 at the end, where clearing
  // them would give 0.
  available = total = 7;
  const std::string missing = tmp / "missing";
  const auto thrown = Thrown<dirExp>([&] { CDir::GetSpaceInfo(Ex(missing), available, total); });
  EXPECT_EQ(thrown.code, 21);
  EXPECT_EQ(thrown.message, "CDir::GetSpaceInfo - failed retrieve space info\n@ PosixStat - failed retrive the "
                            "status of giving path\n  path       = " + missing +
                                "\n  error code = 2\n  error desc = path does not exists");
  EXPECT_EQ(available + total, 14u);
}

// The machine's own table: Debian links /etc/mtab to /proc/mounts.
TEST(DirVolume, TheRealMountTable) {
  std::vector<MOUNT_ENTRY> table(3);
  EXPECT_GT(CDir::_ReadMountTable(table), 0);
  EXPECT_FALSE(table.empty());
  stringEx root = Ex("/");
  // GetPathVolume works in place: the path goes in and the mount point comes out in the same
  // string.
  CDir::GetPathVolume(root);
  EXPECT_EQ(Str(root), "/");
  EXPECT_TRUE(CDir::IsSameVolume(Ex("/"), Ex("/.")));
  EXPECT_EQ(Thrown<dirExp>([] {
              stringEx empty;
              CDir::GetPathVolume(empty);
            }).message,
            "CDir::ConvToFullPath - nothing to convert");
}

// The table read from files the test writes.
class DirMountTable : public ::testing::Test {
 protected:
  // The table sources hold bare pointers into the three strings, so these must not be reassigned
  // while the sources are in use. None of the files exists yet, and the command's name is one that
  // should not be found, so a test starts with no table at all and never falls back to the
  // machine's own.
  DirMountTable() {
    sources.files[0] = (mtab = tmp / "mtab").c_str();
    sources.files[1] = (mounts = tmp / "mounts").c_str();
    sources.files[2] = (mnttab = tmp / "mnttab").c_str();
    sources.command = "velk-no-such-mount-command";
    IMPL::mount_table_sources = sources;
  }
  // The sources are global to the process. This body runs before the members are destroyed, so the
  // global never points at freed strings and the next test gets the system's sources back.
  ~DirMountTable() override { IMPL::mount_table_sources = IMPL::system_mount_table_sources; }

  // The table as one line: the count returned, then each entry as [mount point|device], such as
  // "1: [/home/|/dev/sda1]". The count comes from the call and the entries from the vector, so a
  // disagreement between them shows.
  static std::string Table() {
    std::vector<MOUNT_ENTRY> table;
    std::string text = std::to_string(CDir::_ReadMountTable(table)) + ":";
    for (const MOUNT_ENTRY& entry : table) text += " [" + Str(entry.mount_point) + "|" + Str(entry.device) + "]";
    return text;
  }
  static std::string Volume(const std::string& path) {
    stringEx text = Ex(path);
    CDir::GetPathVolume(text);
    return Str(text);
  }

  io_test::temp_dir tmp;
  std::string mtab, mounts, mnttab;
  IMPL::MOUNT_TABLE_SOURCES sources{};
};

TEST_F(DirMountTable, LinesAndFields) {
  // An escape needs three octal digits that fit in a byte: \040 is 32, a space. \04, \9 and \400
  // (256) are not decoded, and their backslash then turns into a slash, as in /a/04/. Decoding
  // comes before that step, so \134, itself a backslash, also ends as a slash: /t\134u gives
  // /t/u/.
  const struct {
    std::string text, table;
  } rows[] = {
      {"/dev/sda1 /home ext4 rw 0 0\n", "1: [/home/|/dev/sda1]"},
      {"/dev/sda1\t/home \t  ext4\trw 0 0\r\n", "1: [/home/|/dev/sda1]"},
      {"  single\n\n/dev/a /\n/dev/b c:\\d\\\\ x\nnone /x//\n", "3: [/|/dev/a] [c:/d/|/dev/b] [/x/|none]"},
      // Octal escapes of the files are decoded; cut-off ones stay.
      {"/dev/x /mnt/my\\040disk a\n/dev/y /a\\04 b\n/dev/z /b\\9\\400 c\n/dev\\011t /t\\134u d",
       "4: [/mnt/my disk/|/dev/x] [/a/04/|/dev/y] [/b/9/400/|/dev/z] [/t/u/|/dev\tt]"},
      {"\xff\xfe /\xe9t\xc3\xa9 x\n", "1: [/\xe9t\xc3\xa9/|\xff\xfe]"},
      {"", "0:"},
      {"one\ntwo\n", "0:"},
      {std::string(100000, 'a') + " " + std::string(100000, 'b') + "\n", "1: [" + std::string(100000, 'b') + "/|" +
                                                                                std::string(100000, 'a') + "]"},
  };
  for (const auto& row : rows) {
    io_test::WriteText(mtab, row.text);
    // Cut to 80 characters, since one row is over 200,000 bytes long.
    EXPECT_EQ(Table(), row.table) << row.text.substr(0, 80);
  }
}

TEST_F(DirMountTable, TheFirstSourceWithText) {
  EXPECT_EQ(Table(), "0:");
  io_test::WriteText(mnttab, "/dev/c /from-mnttab x\n");
  EXPECT_EQ(Table(), "1: [/from-mnttab/|/dev/c]");
  // An empty first file counts as no table, so the search goes on to the later ones.
  io_test::WriteText(mtab, "");
  EXPECT_EQ(Table(), "1: [/from-mnttab/|/dev/c]");
  // The process's table comes before the last file, when the first is
  // missing or empty.
  io_test::WriteText(mounts, "/dev/m /from-mounts x\n");
  EXPECT_EQ(Table(), "1: [/from-mounts/|/dev/m]");
  ASSERT_EQ(::unlink(mtab.c_str()), 0);
  EXPECT_EQ(Table(), "1: [/from-mounts/|/dev/m]");
  io_test::WriteText(mounts, "");
  EXPECT_EQ(Table(), "1: [/from-mnttab/|/dev/c]");
  // Must outlive its use below, as the sources keep a pointer into it until files[0] is set back.
  const std::string folder = mtab + ".d";
  io_test::MakeDir(folder);
  sources.files[0] = folder.c_str();  // a folder is no table file
  IMPL::mount_table_sources = sources;
  EXPECT_EQ(Table(), "1: [/from-mnttab/|/dev/c]");
  io_test::WriteText(mtab, "/dev/a /from-mtab x\n");
  sources.files[0] = mtab.c_str();
  IMPL::mount_table_sources = sources;
  EXPECT_EQ(Table(), "1: [/from-mtab/|/dev/a]");
}

// The "mount" command's lines: the mount point in the third field, no
// escapes decoded.
TEST(DirMountCommand, OutputLines) {
  // The lines read "device on place type ...", so a line needs only two fields to make an entry
  // and a missing third leaves the place empty. An undecoded \040 keeps its digits, and its
  // backslash becomes a slash: /mnt/my/040disk/.
  const struct {
    std::string text, table;
  } rows[] = {
      {"/dev/sda1 on /home type ext4 (rw)\n", "1: [/home/|/dev/sda1]"},
      {"/dev/sda1\ton  /home\ttype ext4 (rw)\r\nproc on /proc type proc (rw)", "2: [/home/|/dev/sda1] [/proc/|proc]"},
      {"single\ntwo fields\n", "1: [|two]"},  // an empty mount point, which covers nothing
      {"/dev/x on /mnt/my\\040disk type y\n", "1: [/mnt/my/040disk/|/dev/x]"},
  };
  for (const auto& row : rows) {
    // One entry is there beforehand. The count returned covers the new entries alone: the first
    // row expects 1, though the vector then holds 2.
    std::vector<MOUNT_ENTRY> table(1, MOUNT_ENTRY{Ex("kept/"), Ex("kept")});
    stringEx text = Ex(row.text);
    std::string got = std::to_string(IMPL::ParseMountTable(text, true, table)) + ":";
    ASSERT_EQ(Str(table.front().device), "kept");  // appended after what was there
    for (std::size_t i = 1; i < table.size(); ++i)
      got += " [" + Str(table[i].mount_point) + "|" + Str(table[i].device) + "]";
    EXPECT_EQ(got, row.table) << row.text;
  }
}

// Of the mount points that cover a path, these rows expect the deepest: "/" covers /home/my disk/f
// too, but loses to /home/my disk/. The final slash makes whole names match, so /homes/x is not
// under /home/. The path is resolved first, else /h/../home/u would be found under /h/.
TEST_F(DirMountTable, Volumes) {
  io_test::WriteText(mtab, "rootfs / x\n/dev/b /home x\n/dev/c /home/ y\n/dev/d /home/my\\040disk z\n/dev/e /h x\n");
  const struct {
    const char *path, *volume;
  } rows[] = {
      {"/", "/"},           {"/etc/x", "/"},      {"/home/u", "/home/"}, {"/home", "/"},  // no trailing "/": the parent's
      {"/home/", "/home/"}, {"/homes/x", "/"},    {"/home/my disk/f", "/home/my disk/"}, {"/home/my", "/home/"},
      {"/h/../home/u", "/home/"},
  };
  for (const auto& row : rows) EXPECT_EQ(Volume(row.path), row.volume) << row.path;
  EXPECT_TRUE(CDir::IsSameVolume(Ex("/home/a"), Ex("/home/b/c")));
  EXPECT_FALSE(CDir::IsSameVolume(Ex("/home/a"), Ex("/h/a")));

  // The table is read afresh at each call, so rewriting the file is enough. Without an entry for
  // "/", a path outside /home has no volume, which is an error and not an empty result.
  io_test::WriteText(mtab, "/dev/b /home x\n");
  const auto none = Thrown<dirExp>([] { Volume("/etc"); });
  EXPECT_EQ(none.code, 21);
  EXPECT_EQ(none.message, "CDir::GetPathVolume - volume not found");
}

// The last source: a command's output, when every table file is missing or
// empty. The command is found through PATH with the test's folder first.
class DirMountCommandSource : public DirMountTable {
 protected:
  DirMountCommandSource() {
    const char* path = std::getenv("PATH");
    if (path) old_path = path;
    // Kept apart from the text, because a PATH that was unset must be unset again and not left
    // empty.
    had_path = path != nullptr;
    ::setenv("PATH", (tmp.path() + ":" + old_path).c_str(), 1);
  }
  ~DirMountCommandSource() override {
    if (had_path)
      ::setenv("PATH", old_path.c_str(), 1);
    else
      ::unsetenv("PATH");
  }
  // A shell script named `name` in the test's folder.
  void Script(const char* name, const std::string& body) {
    const std::string file = tmp / name;
    io_test::WriteText(file, "#!/bin/sh\n" + body);
    ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
    // Only the pointer is kept, so the name has to outlive the test's use of it; the callers pass
    // literals.
    sources.command = name;
    IMPL::mount_table_sources = sources;
  }

  std::string old_path;
  bool had_path = false;
};

TEST_F(DirMountCommandSource, TheCommandsOutputParsed) {
  // The text is unescaped twice, by C++ and then by the shell's printf: four backslashes here are
  // two in the script and one in the output, which gives \040.
  Script("velk-fake-mount",
         "printf '/dev/sda1 on /home type ext4 (rw)\\nproc\\ton  /proc type proc (rw)\\r\\nsingle\\n"
         "/dev/x on /mnt/my\\\\040disk type y\\n'\n");
  io_test::WriteText(mounts, "");  // the files missing or empty
  EXPECT_EQ(Table(), "3: [/home/|/dev/sda1] [/proc/|proc] [/mnt/my/040disk/|/dev/x]");
  EXPECT_EQ(Volume("/home/u/f"), "/home/");
  // A table file with text comes first.
  io_test::WriteText(mnttab, "/dev/c /from-mnttab x\n");
  EXPECT_EQ(Table(), "1: [/from-mnttab/|/dev/c]");
}

TEST_F(DirMountCommandSource, LongOutputIsReadToItsEnd) {
  // The 400 lines come to 10,980 bytes, so a reader that stopped after its first 4 or 8 KiB would
  // return fewer entries.
  Script("velk-fake-mount", "i=0\nwhile [ $i -lt 400 ]; do echo \"dev$i on /m$i type x (rw)\"; i=$((i+1)); done\n");
  std::vector<MOUNT_ENTRY> table;
  ASSERT_EQ(CDir::_ReadMountTable(table), 400);
  EXPECT_EQ(Str(table[0].mount_point), "/m0/");
  EXPECT_EQ(Str(table[399].mount_point), "/m399/");
  EXPECT_EQ(Str(table[399].device), "dev399");
}

TEST_F(DirMountCommandSource, FailingCommands) {
  // The script works, so if a shell split "velk-fake-mount;echo" at the semicolon, the entry for
  // /a would appear.
  Script("velk-fake-mount", "echo '/dev/a on /a type x (rw)'\n");
  // Missing, empty, or taken as one name that no shell reads.
  for (const char* command : {"velk-no-such-mount-command", "", "velk-fake-mount;echo"}) {
    sources.command = command;
    IMPL::mount_table_sources = sources;
    EXPECT_EQ(Table(), "0:") << command;
  }
  // Script also sets the command back to this name after the loop. A command that fails without
  // output gives an empty table, not an exception.
  Script("velk-fake-mount", "exit 3\n");
  EXPECT_EQ(Table(), "0:");
}

TEST_F(DirMountCommandSource, WithoutTheReadersTheCommandFails) {
  Script("velk-fake-mount", "echo '/dev/a on /a type x (rw)'\n");
  // Shows that the script works while the readers are installed, so the empty table below is due
  // to their absence.
  ASSERT_EQ(Table(), "1: [/a/|/dev/a]");
  // The call returns the readers it replaces. They are global to the process, so they must be put
  // back before the test ends.
  const IMPL::MOUNT_TABLE_READERS* installed = IMPL::SetMountTableReaders(nullptr);
  ASSERT_NE(installed, nullptr);  // the process layer's, from its start-up
  EXPECT_EQ(Table(), "0:");
  // The process's table is still read, as the other files.
  io_test::WriteText(mounts, "/dev/m /from-mounts x\n");
  EXPECT_EQ(Table(), "1: [/from-mounts/|/dev/m]");
  EXPECT_EQ(IMPL::SetMountTableReaders(installed), nullptr);
  EXPECT_FALSE(IMPL::InstallMountTableReaders(nullptr));  // some are installed
}

// The second table file goes through the installed /proc reader from 8,192
// bytes on.
std::string proc_reads;
// Notes each call as path@size and returns a fixed line, so a result of /from-proc/ proves that
// the text came from here and not from the file.
void FakeProcRead(stringEx& text, const stringEx& path, std::size_t initial_size) {
  proc_reads += Str(path) + "@" + std::to_string(initial_size) + ";";
  text = Ex("/dev/p /from-proc x\n");
}

TEST_F(DirMountTable, TheProcessTableThroughTheProcReader) {
  // Static, because the global keeps a pointer to it.
  static const IMPL::MOUNT_TABLE_READERS fake = {&FakeProcRead, nullptr};
  const IMPL::MOUNT_TABLE_READERS* installed = IMPL::SetMountTableReaders(&fake);
  proc_reads.clear();
  EXPECT_EQ(Table(), "0:");  // no such file: not read
  EXPECT_EQ(proc_reads, "");
  // An empty file is enough for the reader to be called: files under /proc report size 0 even when
  // they have text, so the size cannot rule one out.
  io_test::WriteText(mounts, "");
  EXPECT_EQ(Table(), "1: [/from-proc/|/dev/p]");
  EXPECT_EQ(proc_reads, mounts + "@8192;");
  IMPL::SetMountTableReaders(installed);
  // The installed reader reads the file whole.
  io_test::WriteText(mounts, std::string(3000, 'd') + " /big x\n/dev/n /n y\n");
  std::vector<MOUNT_ENTRY> table;
  ASSERT_EQ(CDir::_ReadMountTable(table), 2);
  EXPECT_EQ(Str(table[1].mount_point), "/n/");
}

// The machine's own "mount" program, when it is installed.
TEST_F(DirMountTable, TheRealMountCommand) {
  bool found = false;
  const char* path = std::getenv("PATH");
  for (std::string rest = path ? path : ""; !found;) {
    const std::size_t end = rest.find(':');
    const std::string folder = rest.substr(0, end);
    found = !folder.empty() && ::access((folder + "/mount").c_str(), X_OK) == 0;
    // Must come before the erase: with no colon left, end + 1 wraps to 0, nothing would be erased
    // and the loop would not end.
    if (end == std::string::npos) break;
    rest.erase(0, end + 1);
  }
  if (!found) GTEST_SKIP() << "no mount program in PATH";
  sources.command = "mount";
  IMPL::mount_table_sources = sources;
  std::vector<MOUNT_ENTRY> table;
  EXPECT_GT(CDir::_ReadMountTable(table), 0);
  bool root = false;
  // The root's entry may stand anywhere in the output, so the whole table is searched.
  for (const MOUNT_ENTRY& entry : table) root = root || Str(entry.mount_point) == "/";
  EXPECT_TRUE(root);
  EXPECT_EQ(Volume("/"), "/");
}

}  // namespace
