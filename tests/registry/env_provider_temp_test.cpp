// The provider's temporary directory: where it is, setting it, purging it,
// and the files and directories made in it, on folders the tests make.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "io/dir.h"
#include "io/env_path.h"
#include "io/io_test_util.h"
#include "io/sysfile.h"
#include "log/global_log.h"
#include "log/log_test_util.h"
#include "registry/env_provider.h"
#include "registry_test_access.h"

namespace {

using namespace registry_test;
using io_test::temp_dir;
namespace fs = std::filesystem;

bool IsDir(const std::string& path) { return fs::is_directory(path); }
bool IsFile(const std::string& path) { return fs::is_regular_file(path); }
bool StartsWith(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

// Purges recorded instead of done: where a faulty purge would remove more
// than the test's own folders.
class purge_recorder {
 public:
  purge_recorder() : previous_(IMPL::SetTempDirPurge(&Record)) { Calls().clear(); }
  ~purge_recorder() { IMPL::SetTempDirPurge(previous_); }
  purge_recorder(const purge_recorder&) = delete;
  purge_recorder& operator=(const purge_recorder&) = delete;

  static std::vector<std::string>& Calls() {
    static std::vector<std::string> calls;
    return calls;
  }

 private:
  static void Record(const stringEx& dir) { Calls().push_back(Text(dir)); }
  IMPL::temp_dir_purge previous_;
};

class EnvProviderTemp : public testing::Test {
 protected:
  temp_dir folder_;
  // The folder without its trailing "/", as a variable would hold it.
  std::string base_ = folder_.path().substr(0, folder_.path().size() - 1);
  scoped_env tmpdir_{"TMPDIR", base_.c_str()};
};

TEST_F(EnvProviderTemp, TheDefaultComesFromTmpdirOnce) {
  CEnvProvider provider("${", "}");
  EXPECT_EQ(Text(provider.GetTempDir()), base_ + "/");
  // Kept: a later TMPDIR is not looked at until the default is asked again.
  fs::create_directory(folder_ / "other");
  ::setenv("TMPDIR", (folder_ / "other").c_str(), 1);
  EXPECT_EQ(Text(provider.GetTempDir()), base_ + "/");
  provider.SetTempDir("", true);
  EXPECT_EQ(Text(provider.GetTempDir()), folder_ / "other/");
  EXPECT_TRUE(IsDir(folder_ / "other"));  // purge is not looked at for ""

  // A relative TMPDIR is made full.
  const io_test::cwd_home cwd;
  io_test::cwd_home::Cd(folder_.path());
  ::setenv("TMPDIR", "rel/./t", 1);
  CEnvProvider relative("${", "}");
  EXPECT_EQ(Text(relative.GetTempDir()), folder_ / "rel/t/");
}

TEST_F(EnvProviderTemp, ThroughTheSlot) {
  EXPECT_EQ(Text(GetTempDir()), "./tmp/");
  SetEnvProvider(CEnvProviderHandle(new CEnvProvider("${", "}")));
  EXPECT_EQ(Text(GetTempDir()), base_ + "/");

  CSysFile file;
  ASSERT_TRUE(CreateTempFileInTempDir(file, "", O_RDWR, 0));
  EXPECT_TRUE(file.IsOpen());
  EXPECT_TRUE(StartsWith(Text(file.GetPath()), folder_.path()));
  EXPECT_TRUE(IsFile(Text(file.GetPath())));
  const std::string name = Text(GenTempFileNameInTempDir("a/b"));
  EXPECT_TRUE(StartsWith(name, folder_ / "a/b/vk")) << name;
  EXPECT_TRUE(IsFile(name));
  const std::string sub = Text(GenTempSubDirInTempDir("a"));
  EXPECT_TRUE(StartsWith(sub, folder_ / "a/")) << sub;
  EXPECT_EQ(sub.back(), '/');
  EXPECT_TRUE(IsDir(sub));
  SetEnvProvider(CEnvProviderHandle());
  file.Close();
}

TEST_F(EnvProviderTemp, SetExpandsAndMakesFull) {
  CEnvProvider provider("${", "}");
  provider.SetVar("X", stringEx(base_.c_str()));
  provider.SetTempDir("${X}/t", false);
  EXPECT_EQ(Text(provider.GetTempDir()), base_ + "/t/");
  EXPECT_FALSE(IsDir(folder_ / "t"));  // made when first needed
  EXPECT_FALSE(provider.GenTempFileName("").empty());
  EXPECT_TRUE(IsDir(folder_ / "t"));

  // The environment's form too, and a relative result made full.
  const io_test::cwd_home cwd;
  io_test::cwd_home::Cd(folder_.path());
  provider.SetVar("R", "rel");
  provider.SetTempDir("${R}/../u/$TMPDIR", false);
  EXPECT_EQ(Text(provider.GetTempDir()), folder_.path() + "u" + base_ + "/");
}

TEST_F(EnvProviderTemp, PurgeRemovesAndTheNextFileMakesItAgain) {
  CEnvProvider provider("${", "}");
  const std::string dir = folder_ / "t";
  fs::create_directories(dir + "/sub");
  io_test::WriteText(dir + "/sub/old", "x");
  provider.SetTempDir(stringEx(dir.c_str()), true);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(Text(provider.GetTempDir()), dir + "/");

  CSysFile file;
  ASSERT_TRUE(provider.CreateTempFile(file, "", O_RDWR, 0));
  EXPECT_TRUE(IsDir(dir));
  EXPECT_TRUE(StartsWith(Text(file.GetPath()), dir + "/vk"));
  EXPECT_EQ(file.Write("abc", 3), 3u);
  // Share mode exclusive: a second exclusive open fails.
  CSysFile other;
  EXPECT_ANY_THROW(other.Open(file.GetPath(), O_RDONLY, 0, 2));
  const std::string name = Text(file.GetPath());
  file.Close();
  EXPECT_EQ(fs::file_size(name), 3u);
}

// The purge never runs after a failed step, nor on the root.
TEST_F(EnvProviderTemp, NoPurgeOfTheRootOrAfterAFailure) {
  const purge_recorder purges;
  CEnvProvider provider("${", "}");
  provider.SetVar("EMPTY", "");
  provider.Registry().WriteValue("N", std::uint32_t{5});
  ASSERT_EQ(::symlink("/", (folder_ / "root").c_str()), 0);

  const struct {
    std::string path;
    std::string kept;
  } rows[] = {
      {"${EMPTY}/", "/"},               // an empty value leaves the root
      {"/..", "/"},                     // the root by its name
      {folder_ / "root", folder_ / "root/"},  // and by a link to it
      {"${N}/t", "${N}/t"},             // the expansion fails: kept as set
      {"${EMPTY}", ""},                 // nothing left to make full
  };
  for (const auto& row : rows) {
    provider.SetTempDir(stringEx(row.path.c_str()), true);
    EXPECT_TRUE(purges.Calls().empty()) << row.path;
    purges.Calls().clear();
    if (!row.kept.empty()) {
      EXPECT_EQ(Text(provider.GetTempDir()), row.kept) << row.path;
    }
  }
  // Nothing kept: the default again.
  EXPECT_EQ(Text(provider.GetTempDir()), base_ + "/");

  provider.SetTempDir(stringEx((folder_ / "t").c_str()), true);
  EXPECT_EQ(purges.Calls(), std::vector<std::string>{folder_ / "t/"});
}

TEST_F(EnvProviderTemp, FailuresGiveFalseOrEmpty) {
  CEnvProvider provider("${", "}");
  io_test::WriteText(folder_ / "file", "x");
  provider.SetTempDir(stringEx((folder_ / "file").c_str()), false);
  CSysFile file;
  file.Open(stringEx((folder_ / "keep").c_str()), O_RDWR, O_CREAT);
  EXPECT_FALSE(provider.CreateTempFile(file, "", O_RDWR, 0));
  EXPECT_FALSE(file.IsOpen());  // closed first
  EXPECT_TRUE(provider.GenTempFileName("").empty());
  EXPECT_TRUE(provider.GenTempSubDir("").empty());

  // A sub-directory that a file holds.
  provider.SetTempDir(stringEx(base_.c_str()), false);
  EXPECT_TRUE(provider.GenTempFileName("file").empty());
  EXPECT_FALSE(provider.GenTempSubDir("").empty());
}

// Fault: a sub-folder another user made first in a shared temporary folder
// was taken as it was: as a link to the caller's folder, the temporary
// names were made there; as that user's folder (or one others may write),
// the user could swap the names for links. Each is refused now, and
// nothing is made in it or through it.
TEST_F(EnvProviderTemp, PlantedSubFoldersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting folders as another user needs root";
  constexpr uid_t nobody = 65534;
  ASSERT_EQ(::chmod(folder_.path().c_str(), 01777), 0);
  fs::create_directory(folder_ / "victim");
  const auto planted = [&](const std::string& name, const std::string& kind) {
    const std::string path = folder_ / name;
    if (kind == "link") {
      ASSERT_EQ(::symlink((folder_ / "victim").c_str(), path.c_str()), 0);
      ASSERT_EQ(::lchown(path.c_str(), nobody, nobody), 0);
      return;
    }
    fs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), kind == "open to all" ? 0777 : 0755), 0);
    if (kind == "root's open to all") {
      ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    } else {
      ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
    }
  };
  planted("link", "link");
  planted("open", "open to all");
  planted("theirs", "theirs");
  planted("shared", "root's open to all");
  fs::create_directory(folder_ / "own");
  planted("own/deeper", "link");
  CEnvProvider provider("${", "}");
  for (const char* sub : {"link", "open", "theirs", "shared", "own/deeper", "link/x"}) {
    SCOPED_TRACE(sub);
    CSysFile file;
    EXPECT_FALSE(provider.CreateTempFile(file, sub, O_RDWR, 0));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(Text(provider.GenTempFileName(sub)), "");
    EXPECT_EQ(Text(provider.GenTempSubDir(sub)), "");
  }
  for (const char* folder : {"victim", "open", "theirs", "shared"})
    EXPECT_TRUE(fs::is_empty(folder_ / folder)) << folder;

  // The refusal names the folder, why, and its owner and mode, in the
  // failure and in a Warning record: the callers above answer only "none".
  const std::string refusal = "CDir::OpenSubDir - refused a temporary sub-folder\n  folder = " + folder_ / "open/" +
                              "\n  reason = another user's\n  owner  = 65534\n  mode   = 0777\n  caller = 0";
  log_test::recorder recorder;
  const LogHandle log(new CLog());
  log->PushLogger(recorder.handle);
  SetGlobalLog(log);
  CDir temp;
  temp.Open(stringEx(folder_.path().c_str()));
  try {
    IMPL::OpenOwnTempSubDir(temp, "open");
    ADD_FAILURE() << "taken";
  } catch (const dirExp& e) {
    EXPECT_EQ(e.code, IMPL::temp_sub_dir_code);
    EXPECT_EQ(Text(e.message), refusal);
  }
  SetGlobalLog(LogHandle());
  ASSERT_EQ(recorder.seen->records.size(), 1u);
  EXPECT_EQ(recorder.seen->records[0].level, 2);
  EXPECT_EQ(recorder.seen->records[0].source, "util.dir.temp");
  EXPECT_EQ(recorder.seen->records[0].text, refusal);

  // The caller's own, and one made on the spot, are used; a level it makes
  // is open to nobody else. No level is left open.
  const int descriptors = io_test::OpenDescriptors();
  const std::string name = Text(provider.GenTempFileName("own"));
  EXPECT_TRUE(StartsWith(name, folder_ / "own/vk")) << name;
  const std::string made = Text(provider.GenTempFileName("new/level"));
  EXPECT_TRUE(StartsWith(made, folder_ / "new/level/vk")) << made;
  EXPECT_EQ(io_test::OpenDescriptors(), descriptors);
  for (const char* level : {"new", "new/level"}) {
    struct stat status;
    ASSERT_EQ(::stat((folder_ / level).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 022, 0u) << level;
  }
}

// A level that cannot be opened names the open's own cause (descriptors
// running out here), whether it was there ("it exists" is no cause) or
// was just made (nothing failed there).
TEST_F(EnvProviderTemp, ALevelThatCannotBeOpenedNamesWhy) {
  fs::create_directory(folder_ / "there");
  for (const char* level : {"there", "made"}) {
    const std::string said = io_test::InChild([&]() -> std::string {
      CDir temp;
      temp.Open(stringEx(folder_.path().c_str()));
      // Room for one more descriptor: the walk's first folder takes it.
      int free_number = 0;
      while (::fcntl(free_number, F_GETFD) != -1) ++free_number;
      rlimit old{};
      if (::getrlimit(RLIMIT_NOFILE, &old) != 0) return "no limit";
      const rlimit limit{static_cast<rlim_t>(free_number + 1), old.rlim_max};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "no limit";
      std::string text = "opened";
      try {
        IMPL::OpenOwnTempSubDir(temp, level);
      } catch (...) {
        // The limit back first: the sanitizer's checks of the exception
        // need descriptors of their own.
        ::setrlimit(RLIMIT_NOFILE, &old);
        try {
          throw;
        } catch (const dirExp& e) {
          text = e.message.c_str();
        }
      }
      return text;
    });
    EXPECT_EQ(said, "CDir::OpenSubDir - refused a temporary sub-folder\n  folder     = " + folder_ / level +
                        "/\n  reason     = cannot be opened\n  caller     = " + std::to_string(::geteuid()) +
                        "\n  error code = 24\n  error desc = unexpect system error: Too many open files");
  }
}

}  // namespace
