// CDir backups: names, pruning, restoring, and the Debug records of what
// could not be removed or restored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "failure_test_util.h"
#include "io/dir.h"
#include "io/io_test_util.h"
#include "log/log_test_util.h"
#include "time/time_base.h"

namespace {

using namespace Velk;
using failure_test::Thrown;
using io_test::Ex;
using io_test::Names;
using io_test::Str;

using log_test::recorded_log;

class DirBackup : public ::testing::Test {
 protected:
  DirBackup() {
    io_test::MakeDir(tmp / "bak");
    backups.Open(Ex(tmp / "bak"));
  }
  std::string Bak(const std::string& name) const { return tmp / ("bak/" + name); }
  void Write(const std::string& path, const std::string& text) const { io_test::WriteText(path, text); }

  io_test::temp_dir tmp;
  CDir backups;
};

TEST_F(DirBackup, NameParts) {
  const struct {
    const char *path, *base, *extension;
  } rows[] = {
      {"app.log", "app", "log"}, {"a.tar.gz", "a.tar", "gz"}, {"README", "README", ""}, {".profile", "", "profile"},
      {"x/y.z/name.", "name", ""}, {"d\\e.f", "e", "f"},       {"dir/", "", ""},
  };
  for (const auto& row : rows) {
    stringEx base = Ex(row.path), extension = Ex(row.path);
    CDir::GetPathBaseName(base);
    CDir::GetPathExtension(extension);
    EXPECT_EQ(Str(base), row.base) << row.path;
    EXPECT_EQ(Str(extension), row.extension) << row.path;
  }
  EXPECT_EQ(Thrown<dirExp>([] {
              stringEx empty;
              CDir::GetPathExtension(empty);
            }).code,
            2);
}

// keep 3 over three older days: the new one and the two newest stay; the
// backups of other files, and names that only look alike, are untouched.
TEST_F(DirBackup, KeepsTheNewest) {
  Write(tmp / "app.log", "now");
  const char* others[] = {"app@20240101_000000.txt", "application@20240101_000000.log", "app@notes.log",
                          "app@2024010_0000000.log", "xapp@20240101_000000.log", "app@20240101-000000.log"};
  for (const char* name : others) Write(Bak(name), "other");
  for (const char* day : {"20240101", "20240102", "20240103"}) Write(Bak(std::string("app@") + day + "_120000.log"), day);
  io_test::MakeDir(Bak("app@20230101_000000.log"));  // a folder is no backup

  backups.BackupFile(Ex(tmp / "app.log"), 3, 0);
  std::vector<std::string> mine;
  for (const auto& entry : std::filesystem::directory_iterator(tmp / "bak")) {
    const std::string name = entry.path().filename();
    if (std::regex_match(name, std::regex("app@[0-9]{8}_[0-9]{6}\\.log"))) mine.push_back(name);
  }
  std::sort(mine.begin(), mine.end());
  ASSERT_EQ(mine.size(), 4u);
  EXPECT_EQ(mine[0], "app@20230101_000000.log");
  EXPECT_EQ(mine[1], "app@20240102_120000.log");
  EXPECT_EQ(mine[2], "app@20240103_120000.log");
  EXPECT_EQ(io_test::ReadText(Bak(mine[3])), "now");
  EXPECT_EQ(io_test::ReadText(tmp / "app.log"), "now");  // copied
  for (const char* name : others) EXPECT_EQ(io_test::ReadText(Bak(name)), "other") << name;

  // keep 0: none made, every backup of the file removed.
  backups.BackupFile(Ex(tmp / "app.log"), 0, 0);
  EXPECT_EQ(Names(tmp / "bak"),
            "app@20230101_000000.log;app@20240101-000000.log;app@20240101_000000.txt;app@2024010_0000000.log;"
            "app@notes.log;application@20240101_000000.log;xapp@20240101_000000.log;");
}

// Fault: the wildcard of a base name holding '*' or '?' took other files'
// backups for its own.
TEST_F(DirBackup, WildcardCharactersAreLiteral) {
  Write(tmp / "a*b?.log", "x");
  for (const char* name : {"a*b?@20240101_000000.log", "aXbY@20240101_000000.log", "a*bb?@20240101_000000.log"})
    Write(Bak(name), "");
  backups.BackupFile(Ex(tmp / "a*b?.log"), 0, 0);
  EXPECT_EQ(Names(tmp / "bak"), "a*bb?@20240101_000000.log;aXbY@20240101_000000.log;");
}

TEST_F(DirBackup, NamesWithoutExtensionAndTheModes) {
  Write(tmp / "README", "r");
  Write(Bak("README@20200101_000000."), "old");
  // Start at a fresh second, so that the second backup below falls in the
  // same one even on a loaded machine.
  for (const std::time_t now = std::time(nullptr); std::time(nullptr) == now;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  backups.BackupFile(Ex(tmp / "README"), 1, 1);
  const std::string names = Names(tmp / "bak");
  ASSERT_EQ(names.size(), std::string("README@20240101_000000.;").size()) << names;
  EXPECT_TRUE(names.starts_with("README@") && names.ends_with(".;")) << names;
  // The same second: the name is taken, nothing is copied over it.
  Write(tmp / "README", "changed");
  backups.BackupFile(Ex(tmp / "README"), 5, 0);
  EXPECT_EQ(Names(tmp / "bak"), names);
  EXPECT_EQ(io_test::ReadText(Bak(names.substr(0, names.size() - 1))), "r");

  // Mode 2 (and any mode above 3) moves.
  Write(tmp / "m.txt", "m");
  backups.BackupFile(Ex(tmp / "m.txt"), 2, 7);
  EXPECT_FALSE(std::filesystem::exists(tmp / "m.txt"));
  const std::string after_move = Names(tmp / "bak");
  EXPECT_EQ(std::count(after_move.begin(), after_move.end(), ';'), 2) << after_move;

  // A failing copy passes on, and nothing is pruned.
  Write(Bak("gone@20200101_000000.x"), "");
  Write(Bak("gone@20200102_000000.x"), "");
  EXPECT_EQ(Thrown<dirExp>([&] { backups.BackupFile(Ex(tmp / "gone.x"), 1, 0); }).code, 15);
  EXPECT_TRUE(std::filesystem::exists(Bak("gone@20200101_000000.x")));
}

// The stamp is the local time; compared with date(1) under the same zone.
TEST_F(DirBackup, StampInLocalTime) {
  Write(tmp / "s.log", "");
  const std::string result = io_test::InChild([&] {
    ::setenv("TZ", "XYZ-5:30", 1);
    ::tzset();
    RefreshLocalZoneMinutes();
    const auto date = [] {
      std::string text;
      if (FILE* out = ::popen("date +%Y%m%d_%H%M%S", "r")) {
        char line[64] = {};
        if (std::fgets(line, sizeof line, out)) text = line;
        ::pclose(out);
      }
      return text.substr(0, 15);
    };
    const std::string before = date();
    backups.BackupFile(Ex(tmp / "s.log"), 1, 0);
    const std::string after = date();
    const std::string name = Names(tmp / "bak");
    const std::string stamp = name.substr(2, 15);
    return stamp == before || stamp == after ? std::string("ok") : name + " " + before + " " + after;
  });
  EXPECT_EQ(result, "ok");
}

TEST_F(DirBackup, Restore) {
  Write(tmp / "app.log", "current");
  EXPECT_FALSE(backups.RestoreBackup(Ex(tmp / "app.log")));
  EXPECT_EQ(io_test::ReadText(tmp / "app.log"), "current");

  Write(Bak("app@20240101_000000.log"), "older");
  Write(Bak("app@20240102_000000.log"), "newer");
  EXPECT_TRUE(backups.RestoreBackup(Ex(tmp / "app.log")));
  EXPECT_EQ(io_test::ReadText(tmp / "app.log"), "newer");
  EXPECT_EQ(Names(tmp / "bak"), "app@20240101_000000.log;");
  std::filesystem::remove(tmp / "app.log");
  EXPECT_TRUE(backups.RestoreBackup(Ex(tmp / "app.log")));  // a missing target is no obstacle
  EXPECT_EQ(io_test::ReadText(tmp / "app.log"), "older");
}

// Fault: the target was deleted before any backup was known to move. A
// backup in a memory file system under an exclusive lock cannot be copied
// across: it is logged and the next older one is used; with none left the
// original stays.
TEST_F(DirBackup, AnUnmovableBackupIsLoggedAndTheOriginalKept) {
  io_test::temp_dir shm("/dev/shm");
  if (io_test::OnOneFileSystem(tmp.path(), shm.path())) GTEST_SKIP() << "/dev/shm and /tmp share a file system";
  CDir remote;
  remote.Open(Ex(shm.path()));
  const std::string newer = shm / "app@20240102_000000.log", older = shm / "app@20240101_000000.log";
  Write(newer, "newer");
  Write(tmp / "app.log", "current");
  const int holder = ::open(newer.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  recorded_log log;
  EXPECT_FALSE(remote.RestoreBackup(Ex(tmp / "app.log")));
  EXPECT_EQ(io_test::ReadText(tmp / "app.log"), "current");

  Write(older, "older");
  EXPECT_TRUE(remote.RestoreBackup(Ex(tmp / "app.log")));
  EXPECT_EQ(io_test::ReadText(tmp / "app.log"), "older");
  ::close(holder);
  EXPECT_EQ(Names(shm.path()), "app@20240102_000000.log;");

  ASSERT_EQ(log.records().size(), 2u);
  for (const log_test::record& record : log.records()) {
    EXPECT_EQ(record.level, 0);
    EXPECT_EQ(record.source, "util.dir.restore");
    EXPECT_TRUE(record.text.starts_with("failed restore the backup file\n  from = " + newer + "\n  to   = " +
                                        tmp / "app.log" +
                                        "\n@ CDir::TransferFile - error copy file to the target\n"
                                        "@ CDir::DuplicateFile - error copy file\n"))
        << record.text;
  }
}

// Pruning in folders the user may not write: its own gets owner write and
// search for the time of the retry; another's cannot be changed, and each
// failure is logged.
TEST_F(DirBackup, PruningRetriesAndLogsWhatStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root";
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  // The user's own backups, in a folder another user owns.
  for (const char* day : {"20240101", "20240102"}) {
    Write(Bak(std::string("app@") + day + "_000000.log"), "");
    ASSERT_EQ(::chown(Bak(std::string("app@") + day + "_000000.log").c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod((tmp / "bak").c_str(), 0755), 0);
  const std::string result = io_test::InChild([&] {
    if (!io_test::DropPrivileges()) return std::string("skip");
    recorded_log log;
    backups.BackupFile(Ex(tmp / "app.log"), 0, 0);  // root's folder
    std::string text;
    for (const log_test::record& record : log.records()) text += record.source + "|" + record.text + "\n";

    io_test::MakeDir(tmp / "own");
    io_test::WriteText(tmp / "own/app@20240101_000000.log", "");
    ::chmod((tmp / "own").c_str(), 0500);
    CDir own;
    own.Open(Ex(tmp / "own"));
    own.BackupFile(Ex(tmp / "app.log"), 0, 0);
    struct stat status;
    ::stat((tmp / "own").c_str(), &status);
    return text + Names(tmp / "own") + std::to_string(status.st_mode & 07777);
  });
  if (result == "skip") GTEST_SKIP() << "cannot drop to an unprivileged user";
  const std::string record = "util.dir.backup|failed remove backup file\n@ CDir::SetAttributes - failed set path "
                             "attributes\n  path       = " + tmp / "bak/" + "\n  error code = 1\n  error desc = permission denied\n";
  EXPECT_EQ(result, record + record + std::to_string(0500));
  EXPECT_EQ(Names(tmp / "bak"), "app@20240101_000000.log;app@20240102_000000.log;");
}


// Fault: the backups were sorted by name and all but the newest `keep`
// removed, the one just made included: a name from the future (a clock
// set back, another zone, a name someone chose) took its place, and in
// move mode the file was then gone.
TEST_F(DirBackup, TheNewBackupIsKeptOverANameFromTheFuture) {
  for (const int mode : {0, 2}) {
    SCOPED_TRACE(mode);
    std::filesystem::remove_all(tmp / "bak");
    io_test::MakeDir(tmp / "bak");
    Write(tmp / "f.txt", "the only copy");
    Write(Bak("f@20990101_000000.txt"), "from the future");
    backups.BackupFile(Ex(tmp / "f.txt"), 1, mode);
    const std::string names = Names(tmp / "bak");
    ASSERT_EQ(names.size(), std::string("f@20240101_000000.txt;").size()) << names;
    EXPECT_NE(names, "f@20990101_000000.txt;");
    EXPECT_EQ(io_test::ReadText(Bak(names.substr(0, names.size() - 1))), "the only copy");
    EXPECT_EQ(std::filesystem::exists(tmp / "f.txt"), mode == 0);
  }
}

// Only names that are times of the calendar are backups, ordered by the
// time they give: month 13, day 32, February 30, hour 24 are other files.
TEST_F(DirBackup, OnlyRealTimesAreBackups) {
  const char* not_times[] = {"f@20201301_000000.txt", "f@20200001_000000.txt", "f@20200132_000000.txt",
                             "f@20230229_000000.txt", "f@20200230_000000.txt", "f@20200101_240000.txt",
                             "f@20200101_006000.txt", "f@20200101_000060.txt", "f@00000101_000000.txt"};
  for (const char* name : not_times) Write(Bak(name), "other");
  EXPECT_FALSE(backups.RestoreBackup(Ex(tmp / "f.txt")));
  EXPECT_FALSE(std::filesystem::exists(tmp / "f.txt"));

  Write(Bak("f@20240229_235959.txt"), "leap day");
  Write(Bak("f@20231231_235959.txt"), "older");
  EXPECT_TRUE(backups.RestoreBackup(Ex(tmp / "f.txt")));
  EXPECT_EQ(io_test::ReadText(tmp / "f.txt"), "leap day");
  backups.BackupFile(Ex(tmp / "f.txt"), 1, 0);
  for (const char* name : not_times) EXPECT_EQ(io_test::ReadText(Bak(name)), "other") << name;
  EXPECT_FALSE(std::filesystem::exists(Bak("f@20231231_235959.txt")));
}

// Fault: another user's link in a shared backup folder was restored as the
// newest backup (the file became that user's link to a file of theirs
// choosing), and another user's entries were counted and removed. Neither
// a link nor an entry another user owns is a backup.
TEST_F(DirBackup, LinksAndOtherUsersEntriesAreNoBackups) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting entries as another user needs root";
  constexpr uid_t nobody = 65534;
  ASSERT_EQ(::chmod((tmp / "bak").c_str(), 01777), 0);
  Write(tmp / "victim", "victim");
  Write(tmp / "f.txt", "current");
  Write(Bak("f@20200101_000000.txt"), "own backup");
  const std::string link = Bak("f@20990101_000000.txt"), planted = Bak("f@20980101_000000.txt"),
                    own_link = Bak("f@20970101_000000.txt");
  ASSERT_EQ(::symlink((tmp / "victim").c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), nobody, nobody), 0);
  Write(planted, "planted");
  ASSERT_EQ(::chown(planted.c_str(), nobody, nobody), 0);
  ASSERT_EQ(::symlink((tmp / "victim").c_str(), own_link.c_str()), 0);  // a link is none, whoever owns it

  EXPECT_TRUE(backups.RestoreBackup(Ex(tmp / "f.txt")));
  EXPECT_EQ(io_test::ReadText(tmp / "f.txt"), "own backup");
  struct stat status;
  ASSERT_EQ(::lstat((tmp / "f.txt").c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_FALSE(backups.RestoreBackup(Ex(tmp / "f.txt")));

  // Never counted, never removed: keep 1 keeps the new backup alone of
  // the caller's, and leaves the others' entries.
  Write(Bak("f@20200102_000000.txt"), "old");
  backups.BackupFile(Ex(tmp / "f.txt"), 1, 0);
  EXPECT_FALSE(std::filesystem::exists(Bak("f@20200102_000000.txt")));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::is_symlink(own_link));
  EXPECT_EQ(io_test::ReadText(planted), "planted");
  EXPECT_EQ(io_test::ReadText(tmp / "victim"), "victim");
  const std::string names = Names(tmp / "bak");
  EXPECT_EQ(std::count(names.begin(), names.end(), ';'), 4) << names;
}

// Fault: another user's links at the names of the next seconds' backups,
// in a shared backup folder, made a copy return with no backup made: the
// name looked taken (a link to a file) or the exclusive copy found it taken
// (a link to nothing), and nothing said so. Such a backup fails now, the
// name and what holds it said; nothing is written through the link and
// nothing is pruned.
TEST_F(DirBackup, ABackupWhoseNameAnotherUserTookFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting entries as another user needs root";
  constexpr uid_t nobody = 65534;
  ASSERT_EQ(::chmod((tmp / "bak").c_str(), 01777), 0);
  Write(tmp / "f.txt", "current");
  Write(tmp / "victim", "victim");
  Write(Bak("f@20200101_000000.txt"), "old backup");
  // Every second from just before this one to two minutes on.
  std::vector<std::string> names;
  const std::time_t now = std::time(nullptr);
  for (std::time_t second = now - 1; second <= now + 120; ++second) {
    std::tm local{};
    ::localtime_r(&second, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    names.push_back(Bak(std::string("f@") + stamp + ".txt"));
  }
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "links to nothing" : "links to a file");
    for (const std::string& name : names) {
      ::unlink(name.c_str());
      ASSERT_EQ(::symlink((tmp / (dangling ? "made" : "victim")).c_str(), name.c_str()), 0);
      ASSERT_EQ(::lchown(name.c_str(), nobody, nobody), 0);
    }
    for (const int mode : {0, 1}) {
      const auto failure = Thrown<dirExp>([&] { backups.BackupFile(Ex(tmp / "f.txt"), 1, mode); });
      EXPECT_EQ(failure.code, 15) << mode;
      EXPECT_EQ(failure.message.rfind("CDir::BackupFile - failed make the backup: its name is taken\n"
                                      "  file   = " + tmp / "f.txt" + "\n"
                                      "  backup = " + tmp / "bak/f@",
                                      0),
                0u)
          << failure.message;
      EXPECT_NE(failure.message.find("\n  entry  = a link of uid 65534"), std::string::npos) << failure.message;
      EXPECT_EQ(io_test::ReadText(tmp / "victim"), "victim");
      EXPECT_FALSE(std::filesystem::exists(tmp / "made"));
      EXPECT_EQ(io_test::ReadText(Bak("f@20200101_000000.txt")), "old backup");
    }
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(tmp / "bak")) ++entries;
  EXPECT_EQ(entries, names.size() + 1);
  EXPECT_EQ(io_test::ReadText(tmp / "f.txt"), "current");
}

// A backup the file's owner owns is the file's own: a privileged caller
// that moves another user's file still counts and restores it.
TEST_F(DirBackup, TheFilesOwnerOwnsItsBackupsToo) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
  constexpr uid_t nobody = 65534;
  Write(tmp / "g.txt", "theirs");
  ASSERT_EQ(::chown((tmp / "g.txt").c_str(), nobody, nobody), 0);
  Write(Bak("g@20200101_000000.txt"), "old");
  ASSERT_EQ(::chown(Bak("g@20200101_000000.txt").c_str(), nobody, nobody), 0);
  backups.BackupFile(Ex(tmp / "g.txt"), 1, 2);
  const std::string names = Names(tmp / "bak");
  ASSERT_EQ(std::count(names.begin(), names.end(), ';'), 1) << names;
  EXPECT_NE(names, "g@20200101_000000.txt;");
  EXPECT_FALSE(std::filesystem::exists(tmp / "g.txt"));
  Write(tmp / "g.txt", "new");
  ASSERT_EQ(::chown((tmp / "g.txt").c_str(), nobody, nobody), 0);
  EXPECT_TRUE(backups.RestoreBackup(Ex(tmp / "g.txt")));
  EXPECT_EQ(io_test::ReadText(tmp / "g.txt"), "theirs");
}

}  // namespace
