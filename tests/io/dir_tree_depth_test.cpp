// CDir's tree walks at any depth, with few descriptors, and across mounts
// inside the tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "io/dir.h"
#include "io/io_test_util.h"
#include "io/sysfile_posix.h"

namespace {

using namespace Velk;
using io_test::Ex;
using io_test::Exists;
using io_test::Str;

// A chain of `depth` folders "d" under `root`, a file "f" holding "bottom"
// at its end, made level by level from the folder above (no path is ever
// longer than a name).
void MakeChain(const std::string& root, int depth) {
  int at = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0) << root;
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(::mkdirat(at, "d", 0755), 0) << level;
    const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    ASSERT_GE(at = next, 0) << level;
  }
  const int file = ::openat(at, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::write(file, "bottom", 6), 6);
  ::close(file);
  ::close(at);
}

// The levels of the chain under `root`, and whether "bottom" ends it: the
// depth, or -1 when the chain is cut, branches or its file is not there.
int ChainDepth(const std::string& root) {
  int at = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int depth = 0;
  for (; at >= 0; ++depth) {
    const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) break;
    ::close(at);
    at = next;
  }
  if (at < 0) return -1;
  const int file = ::openat(at, "f", O_RDONLY | O_CLOEXEC);
  ::close(at);
  if (file < 0) return -1;
  char text[8] = {};
  const bool whole = ::read(file, text, sizeof text) == 6 && std::string(text) == "bottom";
  ::close(file);
  return whole ? depth : -1;
}

// Removes a chain of folders "d" (and the file "f" at its end) under
// `root`, going down from the folder above and back up by "..": a removal
// by paths would walk the whole path again at every level.
void RemoveChain(const std::string& root) {
  int at = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return;
  int depth = 0;
  for (int next; (next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) >= 0; ++depth) {
    ::close(at);
    at = next;
  }
  ::unlinkat(at, "f", 0);
  for (; depth > 0; --depth) {
    const int up = ::openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    if ((at = up) < 0) return;
    ::unlinkat(at, "d", AT_REMOVEDIR);
  }
  ::close(at);
}

// Runs `body` on a thread of its own with a stack of `stack` bytes, in a
// forked child under a descriptor limit of `descriptors` (0: unchanged);
// its answer, or what ended the child (a crash of the thread ends it).
std::string OnSmallStack(std::size_t stack, rlim_t descriptors, const std::function<std::string()>& body) {
  return io_test::InChild([&]() -> std::string {
    if (descriptors != 0) {
      const rlimit limit{descriptors, descriptors};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "no limit";
    }
    struct run {
      const std::function<std::string()>* body;
      std::string answer;
    } state{&body, {}};
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setstacksize(&attributes, stack);
    pthread_t thread;
    const auto start = [](void* argument) -> void* {
      auto* state = static_cast<run*>(argument);
      try {
        state->answer = (*state->body)();
      } catch (const vkExp& e) {
        state->answer = std::to_string(e.code) + " " + Str(e.message).substr(0, Str(e.message).find('\n'));
      }
      return nullptr;
    };
    if (::pthread_create(&thread, &attributes, start, &state) != 0) return "no thread";
    ::pthread_join(thread, nullptr);
    ::pthread_attr_destroy(&attributes);
    return state.answer;
  });
}

class DirTreeDepth : public ::testing::Test {
 protected:
  io_test::temp_dir tmp;
};

// The tree walks keep their own stack of folders: no call nests per level,
// so a tree of any depth is removed, copied and moved whole on a small
// stack (128 KB here), and their descriptors stay bounded however deep the
// tree is, each level above the few held reached again by "..", checked
// to be the folder it left (64 descriptors here, as `ulimit -n 64`).
// Fault: the removal, the copy and the move called themselves once per
// level and ended the process on the deep tree; under the descriptor limit
// they failed (code 25) with nothing removed, where `rm -rf` removes it.
TEST_F(DirTreeDepth, TreesOfAnyDepthOnASmallStackAndFewDescriptors) {
  const struct {
    const char* name;
    std::size_t stack;
    rlim_t descriptors;
    int depth;
  } limits[] = {{"small stack", 128 * 1024, 0, 700}, {"64 descriptors", 8 * 1024 * 1024, 64, 100}};
  const struct {
    const char* name;
    std::function<void(const std::string& tree, const std::string& other)> run;
    int tree_after;  // -1: gone; 0: the depth made
    bool other_made;
  } operations[] = {
      {"RemoveDir", [](const std::string& t, const std::string&) { CDir::RemoveDir(Ex(t), true, true); }, -1, false},
      {"DuplicateDir",
       [](const std::string& t, const std::string& o) { CDir::DuplicateDir(Ex(t), Ex(o), false, true, true, false); },
       0, true},
      {"TransferDir", [](const std::string& t, const std::string& o) { CDir::TransferDir(Ex(t), Ex(o), false, false); },
       -1, true},
  };
  for (const auto& limit : limits)
    for (const auto& op : operations) {
      SCOPED_TRACE(std::string(op.name) + ", " + limit.name);
      io_test::temp_dir dir("/dev/shm");  // a disk's file system may take its time over a deep removal
      const std::string tree = dir / "tree", other = dir / "other";
      io_test::MakeDir(tree);
      MakeChain(tree, limit.depth);
      const std::string answer = OnSmallStack(limit.stack, limit.descriptors, [&]() -> std::string {
        op.run(tree, other);
        return "done";
      });
      EXPECT_EQ(answer, "done");
      if (op.tree_after < 0) {
        EXPECT_FALSE(Exists(tree));
      } else {
        EXPECT_EQ(ChainDepth(tree), limit.depth);
      }
      if (op.other_made) {
        EXPECT_EQ(ChainDepth(other), limit.depth);
      }
      RemoveChain(tree);
      RemoveChain(other);
    }
}

// A folder moved out of the tree while the walk is below it: the walk,
// coming back up by "..", finds a folder it did not leave and stops
// there (ESTALE), never acting on the entries of where it came out. The
// move is made the first time the walk opens the deepest folder, 22
// levels down: the folders above the 16 held were let go by then.
TEST_F(DirTreeDepth, AWalkThatComesBackUpElsewhereStops) {
  std::string chain = "tree";
  io_test::MakeDir(tmp / chain);
  for (int level = 1; level <= 20; ++level) {
    chain += "/d" + std::to_string(level);
    io_test::MakeDir(tmp / chain);
  }
  io_test::MakeDir(tmp / chain + "/x");
  io_test::MakeDir(tmp / "tree/d1/d2/d3/d4/e");
  io_test::MakeDir(tmp / "outside");
  io_test::MakeDir(tmp / "outside/e");
  io_test::WriteText(tmp / "outside/e/keep", "kept");
  static std::string moved_from, moved_to;
  moved_from = tmp / "tree/d1/d2/d3/d4/d5";
  moved_to = tmp / "outside/d5";
  IMPL::sysfile_calls.openat = [](int folder, const char* name, int flags, mode_t mode) {
    if ((flags & O_DIRECTORY) && std::string(name) == "x" && !moved_from.empty()) {
      if (::rename(moved_from.c_str(), moved_to.c_str()) != 0) ADD_FAILURE() << "the move failed: " << errno;
      moved_from.clear();
    }
    return IMPL::system_sysfile_calls.openat(folder, name, flags, mode);
  };
  std::string said;
  try {
    CDir::RemoveDir(Ex(tmp / "tree"), true, true);
  } catch (const dirExp& e) {
    said = std::to_string(e.code) + " " + Str(e.message);
  }
  IMPL::sysfile_calls.openat = IMPL::system_sysfile_calls.openat;
  EXPECT_EQ(said, "9 CDir::RemoveDir - failed return to a folder of the walk\n  folder     = " + tmp /
                      "tree/d1/d2/d3/d4\n  error code = 116\n  error desc = the folder was moved away during the walk");
  EXPECT_EQ(io_test::ReadText(tmp / "outside/e/keep"), "kept");
}

// A mount inside the tree is never entered by a removal, a bind mount of a
// folder of the same file system too (the mount is told by its own
// identity, not by its device): the folder bound there keeps its files,
// and the removal fails at the mount point (EBUSY). The mount is made in a
// mount namespace of the test's own. Fault: every file of the folder
// outside the tree was deleted through the bind mount, then the removal
// failed at the mount point.
TEST_F(DirTreeDepth, RemovalNeverEntersABindMount) {
  const std::string result = io_test::InChild([&]() -> std::string {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "skip";
    for (const char* folder : {"outside", "outside/inner", "tree", "tree/sub", "tree/sub/mnt"})
      io_test::MakeDir(tmp / folder);
    io_test::WriteText(tmp / "outside/keep", "kept");
    io_test::WriteText(tmp / "outside/inner/keep", "kept too");
    io_test::WriteText(tmp / "tree/f", "f");
    if (::mount((tmp / "outside").c_str(), (tmp / "tree/sub/mnt").c_str(), nullptr, MS_BIND, nullptr) != 0)
      return "skip";
    std::string said;
    try {
      CDir::RemoveDir(Ex(tmp / "tree"), true, true);
      said = "removed";
    } catch (const dirExp& e) {
      said = Str(e.message);
    }
    ::umount2((tmp / "tree/sub/mnt").c_str(), MNT_DETACH);
    return said + "|" + io_test::ReadText(tmp / "outside/keep") + "|" + io_test::ReadText(tmp / "outside/inner/keep") +
           "|" + (Exists(tmp / "tree/f") ? "f left" : "f gone");
  });
  if (result == "skip") GTEST_SKIP() << "needs root and a mount namespace of its own";
  EXPECT_EQ(result, "CDir::RemoveDir - failed remove specified directory\n  dir to remove     = " + tmp / "tree/sub/mnt" +
                        "\n  remove sub dirs   = true\n  remove sub files  = true\n  error code        = 16"
                        "\n  error desc        = the directory to be removed is currently in use|kept|kept too|f gone");
}

}  // namespace
