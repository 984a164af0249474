// Registry saves by path under real faults: a full file system, a kill at
// any moment, a read-only mount. The file holds the old image or the new
// one, whole, never a cut or empty one; and several processes updating one
// file through a locked CSysFile keep every update.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "io/sysfile.h"
#include "registry/registry.h"
#include "registry_image_test_util.h"
#include "registry_test_access.h"
#include "small_tmpfs.h"

namespace {

using namespace registry_test;
using image_test::Bytes;

class RegistrySaveFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velk_regsave_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    ::umount2(dir_.c_str(), MNT_DETACH);  // a mount left by a failed test
    std::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 public:
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

 protected:
  std::string Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    std::string all;
    for (const std::string& name : names) all += name + ";";
    return all;
  }

  std::string dir_;
};

// `count` blob values of `size` bytes each, every one different.
void Fill(CFakeRegistry& key, int count, std::size_t size, char seed) {
  std::string blob(size, seed);
  for (int i = 0; i < count; ++i) {
    blob[i % size] = static_cast<char>(blob[i % size] + 1);
    key.WriteValue(stringEx(("v" + std::to_string(i)).c_str()), image_test::Blob(blob));
  }
}

std::string Image(CFakeRegistry& key) {
  byteEx bytes;
  CFakeRegistry copy = key;
  copy.Save(bytes);
  return Bytes(bytes);
}

// The old image in the file: a small tree with one value.
std::string OldImage(const std::string& path) {
  CFakeRegistry old;
  old.WriteValue("old", std::uint32_t{7});
  old.Save(stringEx(path.c_str()), 0);
  return Image(old);
}

// Opens the file as a registry: its value count, or -1 when it fails.
int OpenedValues(const std::string& path) {
  try {
    CFakeRegistry key;
    key.Open(stringEx(path.c_str()), 0);
    return static_cast<int>(key.GetValueCount());
  } catch (const regExp&) {
    return -1;
  }
}

int RegCode(const std::function<void()>& call) {
  try {
    call();
  } catch (const regExp& e) {
    return e.code;
  }
  return 0;
}

TEST_F(RegistrySaveFaults, AFullFileSystemLeavesTheOldImage) {
  const small_tmpfs mounted(dir_, "256k");
  if (!mounted) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::string path = Path("a.reg");
  const std::string old_image = OldImage(path);
  CFakeRegistry big;
  Fill(big, 600, 1000, 'a');  // about 600 KB: never fits
  EXPECT_EQ(RegCode([&] { big.Save(stringEx(path.c_str()), 0); }), 6);
  EXPECT_TRUE(big.HasChanged(false));
  EXPECT_EQ(Read(path), old_image);
  EXPECT_EQ(OpenedValues(path), 1);
  EXPECT_EQ(Names(), "a.reg;");

  // Filled to every level first, the file system refuses the new image at
  // each stage of its writing, or takes it: old or new, never anything else.
  CFakeRegistry mid;
  Fill(mid, 100, 1000, 'b');  // about 100 KB
  const std::string new_image = Image(mid);
  int refused = 0, taken = 0;
  for (std::size_t filler = 0; filler <= 240 * 1024; filler += 12 * 1024) {
    Write(Path("filler"), std::string(filler, 'f'));
    const int code = RegCode([&] { mid.Save(stringEx(path.c_str()), 0); });
    const std::string now = Read(path);
    if (code == 0) {
      ++taken;
      EXPECT_EQ(now, new_image) << filler;
      Write(path, old_image);
    } else {
      ++refused;
      EXPECT_EQ(code, 6) << filler;
      EXPECT_EQ(now, old_image) << filler;
    }
    EXPECT_EQ(Names(), "a.reg;filler;") << filler;
    std::filesystem::remove(Path("filler"));
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(taken, 0);
}

TEST_F(RegistrySaveFaults, TheLastHandleSaveOnAFullFileSystemLeavesTheOldImage) {
  const small_tmpfs mounted(dir_, "256k");
  if (!mounted) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::string path = Path("auto.reg");
  const std::string old_image = OldImage(path);
  const int code = RegCode([&] {
    CFakeRegistry key;
    key.Open(stringEx(path.c_str()), 0);
    Fill(key, 600, 1000, 'c');
  });
  EXPECT_EQ(code, 6);
  EXPECT_EQ(Read(path), old_image);
  EXPECT_EQ(OpenedValues(path), 1);
  EXPECT_EQ(Names(), "auto.reg;");
}

TEST_F(RegistrySaveFaults, AReadOnlyMountRefusesAndKeepsTheFile) {
  const small_tmpfs mounted(dir_, "256k");
  if (!mounted) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::string path = Path("a.reg");
  const std::string old_image = OldImage(path);
  ASSERT_EQ(::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=256k"), 0);
  CFakeRegistry key;
  key.WriteValue("new", std::uint32_t{1});
  try {
    key.Save(stringEx(path.c_str()), 0);
    ADD_FAILURE() << "saved on a read-only mount";
  } catch (const regExp& e) {
    EXPECT_EQ(e.code, 6);
    EXPECT_EQ(Text(e.message).rfind("CFakeRegistry::Save - failed open file\n  file name = " + path + "\n@ ", 0), 0u)
        << Text(e.message);
  }
  EXPECT_EQ(Read(path), old_image);
}

// Runs `save` in a child killed after each delay; every file left opens as
// exactly the old or the new image. The delays spread over the save's own
// time, measured first on a scratch file.
void KillDuringSaves(const std::string& path, const std::string& old_image, const std::string& new_image,
                     const std::function<void(const std::string&)>& save) {
  const auto started = std::chrono::steady_clock::now();
  save(path + ".probe");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(RegistrySaveFaults::Read(path + ".probe"), new_image);
  std::filesystem::remove(path + ".probe");
  constexpr int kills = 24;
  int old_left = 0, new_left = 0;
  for (int round = 0; round < kills; ++round) {
    RegistrySaveFaults::Write(path, old_image);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        save(path);
      } catch (...) {
        _exit(3);
      }
      _exit(0);
    }
    // The child's save runs slower than the probe (its tree is copied on
    // write): the delays run to twice the probe's time.
    std::this_thread::sleep_for(took * 2 * round / (kills - 4));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0) << round;
    const std::string bytes = RegistrySaveFaults::Read(path);
    if (bytes == old_image) {
      ++old_left;
      EXPECT_EQ(OpenedValues(path), 1) << round;
    } else if (bytes == new_image) {
      ++new_left;
      EXPECT_GT(OpenedValues(path), 1) << round;
    } else {
      ADD_FAILURE() << "round " << round << ": a file of " << bytes.size() << " bytes, opened as "
                    << OpenedValues(path) << " values";
    }
  }
  EXPECT_EQ(old_left + new_left, kills);
  EXPECT_GT(old_left, 0) << "no kill came before the end of the save";
  std::cout << "kills: " << old_left << " left the old image, " << new_left << " the new one\n";
}

TEST_F(RegistrySaveFaults, AKilledSaveLeavesTheOldOrTheNewImage) {
  const std::string path = Path("big.reg");
  const std::string old_image = OldImage(path);
  CFakeRegistry big;
  Fill(big, 8000, 1000, 'd');  // about 8 MB
  const std::string new_image = Image(big);
  KillDuringSaves(path, old_image, new_image, [&](const std::string& target) {
    CFakeRegistry copy = big;
    copy.Save(stringEx(target.c_str()), 0);
  });
}

TEST_F(RegistrySaveFaults, AKilledLastHandleSaveLeavesTheOldOrTheNewImage) {
  const std::string path = Path("auto.reg");
  const std::string old_image = OldImage(path);
  // The new tree: the old one's value, then the big fill, as the child
  // makes it on the opened file.
  CFakeRegistry expected;
  expected.WriteValue("old", std::uint32_t{7});
  Fill(expected, 6000, 1000, 'e');
  const std::string new_image = Image(expected);
  KillDuringSaves(path, old_image, new_image, [&](const std::string& target) {
    CFakeRegistry key;
    key.Open(stringEx(target.c_str()), 0);
    if (key.GetValueCount() == 0) key.WriteValue("old", std::uint32_t{7});  // the probe's new file
    Fill(key, 6000, 1000, 'e');
  });
}

TEST_F(RegistrySaveFaults, PermissionBitsAndLinkTargetsAreKept) {
  const std::string real = Path("real.reg");
  const std::string link = Path("link.reg");
  OldImage(real);
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  ASSERT_EQ(::symlink("real.reg", link.c_str()), 0);
  CFakeRegistry key;
  key.WriteValue("n", std::uint32_t{1});
  key.Save(stringEx(link.c_str()), 0);
  EXPECT_EQ(Text(key.GetWorkingFile()), link);
  {
    // The last release saves through the link as well.
    CFakeRegistry opened;
    opened.Open(stringEx(link.c_str()), 0);
    opened.WriteValue("m", std::uint32_t{2});
  }
  struct stat status;
  ASSERT_EQ(::lstat(link.c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  ASSERT_EQ(::stat(real.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(OpenedValues(real), 2);
  EXPECT_EQ(Names(), "link.reg;real.reg;");
}

// Two processes add 1 to one value 200 times each, holding the file
// locked from its reading to its writing: all 400 increments stay.
TEST_F(RegistrySaveFaults, TwoProcessesUpdatingOneLockedFileKeepEveryIncrement) {
  const std::string path = Path("count.reg");
  constexpr int rounds = 200;
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        for (int round = 0; round < rounds; ++round) {
          CSysFile file;
          file.Open(stringEx(path.c_str()), O_RDWR, O_CREAT);
          file.Lock(0, 0, F_WRLCK);
          CFakeRegistry key;
          key.Open(file);
          std::uint32_t count = 0;
          key.ReadValue("count", count, std::uint32_t{0});
          key.WriteValue("count", count + 1);
          file.SeekBegin(0);
          key.Save(file);
          file.ResizeToCurrentPos();
          file.Unlock(0, 0);
          file.Close();
        }
      } catch (...) {
        _exit(3);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  CFakeRegistry key;
  key.Open(stringEx(path.c_str()), 0);
  std::uint32_t count = 0;
  key.ReadValue("count", count);
  EXPECT_EQ(count, 2u * rounds);
}

}  // namespace
