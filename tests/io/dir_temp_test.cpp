// CDir temporary files and directories, with the random source and the
// candidate folders fixed by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "failure_test_util.h"
#include "io/dir.h"
#include "io/dir_temp_sources.h"
#include "io/io_test_util.h"
#include "io/sysfile.h"

namespace {

using namespace Velk;
using failure_test::Thrown;
using io_test::Ex;
using io_test::Str;

// The bits the random hook gives, and how often it was read.
std::uint64_t fixed_bits = 0;
int time_reads = 0;
std::uint64_t FixedTime() noexcept {
  ++time_reads;
  return fixed_bits;
}

std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string Base36(std::uint32_t value) {
  std::string digits;
  do digits.insert(digits.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[value % 36]);
  while (value /= 36);
  return digits;
}

bool IsEmptyFile(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0;
}

class DirTemp : public ::testing::Test {
 protected:
  DirTemp() {
    io_test::cwd_home::Cd(tmp.path());
    candidates = {(tmp / "c1/"), (tmp / "c2/"), (tmp / "c3/")};
    IMPL::temp_name_sources.candidates[0] = candidates[0].c_str();
    IMPL::temp_name_sources.candidates[1] = candidates[1].c_str();
    IMPL::temp_name_sources.candidates[2] = candidates[2].c_str();
  }
  ~DirTemp() override { IMPL::temp_name_sources = IMPL::system_temp_name_sources; }
  void FixClocks(std::uint64_t value) {
    fixed_bits = value;
    time_reads = 0;
    IMPL::temp_name_sources.random = &FixedTime;
  }

  io_test::temp_dir tmp;
  io_test::cwd_home saved_cwd;
  io_test::env_var tmpdir{"TMPDIR"};
  std::array<std::string, 3> candidates;
};

TEST_F(DirTemp, TheChooser) {
  tmpdir.Set("relative/missing");
  EXPECT_EQ(Str(CDir::GetSysTempDir()), "relative/missing");
  tmpdir.Set("");
  EXPECT_EQ(Str(CDir::GetSysTempDir()), "./tmp/");
  tmpdir.Unset();
  EXPECT_EQ(Str(CDir::GetSysTempDir()), "./tmp/");
  // The subsystem's own candidates reach "./tmp/" only after the others.
  for (int i = 2; i >= 0; --i) {
    io_test::MakeDir(candidates[static_cast<std::size_t>(i)]);
    EXPECT_EQ(Str(CDir::GetSysTempDir()), candidates[static_cast<std::size_t>(i)]);
  }
  EXPECT_EQ(IMPL::system_temp_name_sources.candidates[0], std::string("/tmp/"));
  EXPECT_EQ(IMPL::system_temp_name_sources.candidates[3], std::string("./tmp/"));
}

TEST_F(DirTemp, FilesInTheSystemTempDir) {
  tmpdir.Set(tmp / "t");
  io_test::MakeDir(tmp / "t");
  const std::string first = Str(CDir::GenTempFileNameInSysTempDir());
  const std::string second = Str(CDir::GenTempFileNameInSysTempDir());
  for (const std::string& name : {first, second}) {
    ASSERT_TRUE(name.starts_with(tmp / "t/vk") && name.ends_with(".tmp")) << name;
    const std::string digits = name.substr((tmp / "t/vk").size(), name.size() - (tmp / "t/vk").size() - 4);
    EXPECT_EQ(digits.find_first_not_of("0123456789ABCDEF"), std::string::npos) << name;
    EXPECT_TRUE(IsEmptyFile(name)) << name;
  }
  EXPECT_NE(first, second);

  // A TMPDIR that is missing: the creation's failure is the cause.
  tmpdir.Set(tmp / "missing");
  const auto missing = Thrown<dirExp>([] { CDir::GenTempFileNameInSysTempDir(); });
  EXPECT_EQ(missing.code, 6);
  EXPECT_TRUE(missing.message.starts_with("CDir::GenTempFileNameInSysTempDir - error generate unique temp file "
                                          "name\n  temp dir = " + tmp / "missing/" +
                                          "\n@ CSysFile/PosixOpenFile - failed open specified file\n"))
      << missing.message;
}

TEST_F(DirTemp, FilesInADirectory) {
  io_test::MakeDir(tmp / "base");
  CDir base;
  base.Open(Ex(tmp / "base"));
  const std::string name = Str(base.GenTempFileName());
  EXPECT_TRUE(name.starts_with(tmp / "base/vk")) << name;
  EXPECT_TRUE(IsEmptyFile(name));

  std::filesystem::remove_all(tmp / "base");
  for (const CDir& dir : {base, CDir()}) {
    const auto gone = Thrown<dirExp>([&] { dir.GenTempFileName(); });
    EXPECT_EQ(gone.code, 1);
    EXPECT_EQ(gone.message, "CDir::GenTempFileName - invalid obj, or the base dir has been removed\n  base dir = " +
                                Str(dir.GetPath()));
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "base"));
}

// With the bits fixed, each attempt shifts the mask of the digits one bit
// to the left; when every name is taken, the attempts run out.
TEST_F(DirTemp, TakenNamesAreDrawnAgainUntilTheAttemptsRunOut) {
  constexpr std::int64_t time = 0x5555555555555555;  // each window of bits differs from its neighbours
  FixClocks(time);
  CDir base;
  base.Open(Ex(tmp.path()));
  // The name of each attempt: masks of 24 bits shifted 0 to 63 times, then
  // again from the start.
  std::vector<std::string> names;
  for (int shift = 0; shift < 64; ++shift) names.push_back(tmp / ("vk" + Hex(time & (0xFFFFFFull << shift)) + ".tmp"));
  ASSERT_EQ(std::find(names.begin(), names.begin() + 5, names[5]), names.begin() + 5);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] != names[5]) io_test::WriteText(names[i], "x");
  EXPECT_EQ(Str(base.GenTempFileName()), names[5]);
  EXPECT_EQ(time_reads, 6);

  io_test::WriteText(names[5], "x");
  time_reads = 0;
  auto failure = Thrown<dirExp>([&] { base.GenTempFileName(); });
  EXPECT_EQ(failure.code, 6);
  EXPECT_EQ(failure.message, "CDir::GenTempFileName - error generate unique temp file name\n  base dir = " +
                                 tmp.path() + "\n  error    = too many retry time");
  EXPECT_EQ(time_reads, 1000);

  tmpdir.Set(tmp.path());
  time_reads = 0;
  failure = Thrown<dirExp>([] { CDir::GenTempFileNameInSysTempDir(); });
  EXPECT_EQ(failure.message, "CDir::GenTempFileNameInSysTempDir - error generate unique temp file name\n"
                             "  temp dir = " + tmp.path() + "\n  error    = too many retry time");
  EXPECT_EQ(time_reads, 10000);
  for (const std::string& name : names) EXPECT_EQ(io_test::ReadText(name), "x");
}

// Fault: a name taken by a link that leads nowhere, a link to a folder or a
// folder failed the call (code 6) instead of drawing another.
TEST_F(DirTemp, AnyTakenNameIsDrawnAgain) {
  constexpr std::uint64_t bits = 0x5555555555555555;
  const std::string first = tmp / ("vk" + Hex(bits & 0xFFFFFF) + ".tmp");
  const std::string second = tmp / ("vk" + Hex(bits & (0xFFFFFFull << 1)) + ".tmp");
  CDir base;
  base.Open(Ex(tmp.path()));
  io_test::MakeDir(tmp / "folder");
  for (const std::string kind : {"dangling link", "link to a folder", "folder"}) {
    SCOPED_TRACE(kind);
    std::filesystem::remove_all(first);
    std::filesystem::remove_all(second);
    if (kind == "folder")
      io_test::MakeDir(first);
    else
      ASSERT_EQ(::symlink(kind == "dangling link" ? (tmp / "nowhere").c_str() : (tmp / "folder").c_str(),
                          first.c_str()),
                0);
    FixClocks(bits);
    EXPECT_EQ(Str(base.GenTempFileName()), second);
    EXPECT_EQ(time_reads, 2);
    EXPECT_TRUE(IsEmptyFile(second));
    EXPECT_FALSE(std::filesystem::exists(tmp / "nowhere"));
  }
}

// The names come from a random source, not a clock, whose high bits
// stay the same over a run: nobody can foresee them.
TEST_F(DirTemp, NamesAreDrawnAtRandom) {
  std::set<std::uint64_t> draws, high;
  for (int i = 0; i < 16; ++i) {
    const std::uint64_t bits = IMPL::system_temp_name_sources.random();
    draws.insert(bits);
    high.insert(bits >> 40);
  }
  EXPECT_EQ(draws.size(), 16u);
  EXPECT_GT(high.size(), 1u);
}

// Permissions bind only an unprivileged user: a child drops to one.
TEST_F(DirTemp, ANonWritableBaseFailsAtOnce) {
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  const std::string result = io_test::InChild([&] {
    if (!io_test::DropPrivileges()) return std::string("skip");
    io_test::MakeDir(tmp / "ro");
    ::chmod((tmp / "ro").c_str(), 0555);
    CDir base;
    base.Open(Ex(tmp / "ro"));
    time_reads = 0;
    IMPL::temp_name_sources.random = &FixedTime;
    try {
      base.GenTempFileName();
    } catch (const dirExp& e) {
      return std::to_string(time_reads) + " " + std::to_string(e.code) + " " + Str(e.message);
    }
    return std::string("made");
  });
  if (result == "skip") GTEST_SKIP() << "cannot drop to an unprivileged user";
  EXPECT_TRUE(result.starts_with("1 6 CDir::GenTempFileName - error generate unique temp file name\n  base dir = " +
                                 tmp / "ro/" + "\n@ CSysFile/PosixOpenFile - failed open specified file\n"))
      << result;
  EXPECT_NE(result.find("permission denied"), std::string::npos) << result;
}

// Under the usual creation mask a temporary file and folder are still
// their owner's alone, as mkstemp's and mkdtemp's are; names the caller
// gives keep the mask's say.
TEST_F(DirTemp, PrivateUnderTheUsualCreationMask) {
  const mode_t old_mask = ::umask(022);
  io_test::MakeDir(tmp / "p");
  CDir parent;
  parent.Open(Ex(tmp / "p"));
  tmpdir.Set(tmp / "p");
  const std::string files[] = {Str(parent.GenTempFileName()), Str(CDir::GenTempFileNameInSysTempDir())};
  const std::string dirs[] = {Str(parent.GenTempSubDir().GetPath()), Str(CDir::GenTempSubDirInSysTempDir().GetPath())};
  CSysFile named;
  named.Open(Ex(tmp / "p/named"), O_WRONLY, O_CREAT);
  named.Close();
  CDir::MakeDir(Ex(tmp / "p/named_dir"), false);
  ::umask(old_mask);
  const auto mode = [](const std::string& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
  };
  for (const std::string& file : files) EXPECT_EQ(mode(file), 0600u) << file;
  for (const std::string& dir : dirs) EXPECT_EQ(mode(dir), 0700u) << dir;
  EXPECT_EQ(mode(tmp / "p/named"), 0644u);
  EXPECT_EQ(mode(tmp / "p/named_dir"), 0755u);
}

TEST_F(DirTemp, SubDirectories) {
  constexpr std::uint32_t tick = 0x12345678;
  FixClocks(0x7700000000 | tick);  // only the low 32 bits count
  const std::uint32_t n = ((tick << 16) | 0xDEADu) ^ tick;
  io_test::MakeDir(tmp / "p");
  CDir parent;
  parent.Open(Ex(tmp / "p"));
  CDir made = parent.GenTempSubDir();
  EXPECT_EQ(Str(made.GetPath()), tmp / ("p/" + Base36(n) + "/"));
  made = parent.GenTempSubDir();  // that name is taken now
  EXPECT_EQ(Str(made.GetPath()), tmp / ("p/" + Base36(n + 1) + "/"));
  EXPECT_TRUE(CDir::IsDirExist(made.GetPath()));

  // Through the chooser: TMPDIR, else the first candidate that exists, else
  // "./tmp/", made when missing.
  tmpdir.Unset();
  made = CDir::GenTempSubDirInSysTempDir();
  EXPECT_EQ(Str(made.GetPath()), tmp / ("tmp/" + Base36(n) + "/"));
  io_test::MakeDir(candidates[1]);
  EXPECT_EQ(Str(CDir::GenTempSubDirInSysTempDir().GetPath()), candidates[1] + Base36(n) + "/");
  tmpdir.Set(tmp / "fromenv");
  EXPECT_EQ(Str(CDir::GenTempSubDirInSysTempDir().GetPath()), tmp / ("fromenv/" + Base36(n) + "/"));

  std::filesystem::remove_all(tmp / "p");
  const auto failure = Thrown<dirExp>([&] { parent.GenTempSubDir(); });
  EXPECT_EQ(failure.code, 8);
  EXPECT_EQ(failure.message, "CDir::GenTempSubDir - failed making directory\n  dir to create = " +
                                 tmp / ("p/" + Base36(n)) +
                                 "\n  error code    = 2\n  error desc    = a component of the dir prefix specified by "
                                 "path does not name an existing directory");
}

}  // namespace
