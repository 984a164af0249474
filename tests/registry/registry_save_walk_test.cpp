// Every write-side call of a registry save failed in turn (the fault
// seam, preloaded): a save by path to a new file and over an old one, the
// save of the last release of a changed tree, and the locked update of one
// file by Save(CSysFile&). The file holds the old image or the new one,
// whole; every failure is reported; nothing is left beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fault_walk.h"
#include "io/io_test_util.h"
#include "io/sysfile.h"
#include "log/global_log.h"
#include "registry/registry.h"
#include "registry_image_test_util.h"
#include "registry_test_access.h"

namespace {

using namespace registry_test;
using fault_walk::attempt;
using fault_walk::fault;
using fault_walk::target_state;
using image_test::Blob;
using image_test::Bytes;
using io_test::ReadText;
using io_test::temp_dir;
using io_test::WriteText;

std::string Image(CFakeRegistry& key) {
  byteEx bytes;
  CFakeRegistry copy = key;
  copy.Save(bytes);
  return Bytes(bytes);
}

// The old tree, small; the new one is the old one with `count` values of
// 1000 bytes more (over several of the save's 8 KiB writes).
void FillOld(CFakeRegistry& key) { key.WriteValue("old", std::uint32_t{7}); }
void FillNew(CFakeRegistry& key, int count) {
  std::string blob(1000, 'v');
  for (int i = 0; i < count; ++i) {
    blob[static_cast<std::size_t>(i) % blob.size()] = static_cast<char>('a' + i % 26);
    key.WriteValue(stringEx(("v" + std::to_string(i)).c_str()), Blob(blob));
  }
}

int Others(const std::string& dir, const std::string& kept) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) count += entry.path().filename() != kept;
  return count;
}

void Empty(const std::string& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(entry.path());
}

class RegistrySaveWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    CFakeRegistry old_tree;
    FillOld(old_tree);
    old_image_ = Image(old_tree);
    CFakeRegistry new_tree;
    FillOld(new_tree);
    FillNew(new_tree, 20);
    new_image_ = Image(new_tree);
  }

  // The image the file holds, whole, or none.
  target_state Check(bool existed) const {
    target_state t;
    const std::string now = ReadText(path_);
    t.is_new = now == new_image_;
    t.is_old = now == (existed ? old_image_ : "<missing>");
    t.left = Others(dir_.path(), "a.reg");
    t.seen = "\n  file of " + std::to_string(now.size()) + " bytes\n  names: " + io_test::Names(dir_.path());
    return t;
  }
  void Prepare(bool existed) const {
    Empty(dir_.path());
    if (existed) WriteText(path_, old_image_);
  }

  temp_dir dir_;
  const std::string path_ = dir_ / "a.reg";
  std::string old_image_, new_image_;
};

void Caught(attempt& a, const vkExp& e, bool right) {
  a.report = Text(e.message);
  a.reported = right;
}

TEST_F(RegistrySaveWalk, SaveByPath) {
  if (!fault_walk::Preloaded()) return;
  for (const bool existed : {false, true}) {
    const auto run = [&](long n, fault f) {
      attempt a;
      CFakeRegistry tree;
      FillOld(tree);
      FillNew(tree, 20);
      fault_walk::Counted(a, n, f, [&] {
        try {
          tree.Save(stringEx(path_.c_str()), 0);
          a.succeeded = true;
        } catch (const regExp& e) {
          Caught(a, e, e.code == 6);
        }
      });
      EXPECT_EQ(tree.HasChanged(false), !a.succeeded);
      return a;
    };
    fault_walk::Walk(existed ? "registry save by path, replace" : "registry save by path, new",
                     [&] { Prepare(existed); }, run, [&](const attempt&) { return Check(existed); });
  }
}

TEST_F(RegistrySaveWalk, LastHandleSave) {
  if (!fault_walk::Preloaded()) return;
  const auto run = [&](long n, fault f) {
    attempt a;
    fault_walk::Counted(a, n, f, [&] {
      try {
        {
          CFakeRegistry key;
          key.Open(stringEx(path_.c_str()), 0);
          FillNew(key, 20);
        }
        a.succeeded = true;
      } catch (const regExp& e) {
        // The open (5) or the save at the release (6).
        Caught(a, e, e.code == 5 || e.code == 6);
      }
    });
    return a;
  };
  fault_walk::Walk("registry last-handle save", [&] { Prepare(true); }, run,
                   [&](const attempt&) { return Check(true); });
}

// Destroyed while it holds its own exclusive access: the release saves as
// any last handle's does. Its body given up during the access (by an
// assignment) is released then too, and a subkey of it whose last handle
// goes saves to its own file; that save's failure is reported as well.
TEST_F(RegistrySaveWalk, ReleaseDuringItsOwnExclusiveAccess) {
  if (!fault_walk::Preloaded()) return;
  for (const bool given_up : {false, true}) {
    const auto run = [&](long n, fault f) {
      attempt a;
      fault_walk::Counted(a, n, f, [&] {
        try {
          {
            CFakeRegistry key;
            if (given_up) {
              CFakeRegistry subkey;
              subkey.Open(stringEx(path_.c_str()), 0);
              FillNew(subkey, 20);
              key.WriteValue("parent", std::uint32_t{1});
              access::Hang(key, "s", subkey);
            } else {
              key.Open(stringEx(path_.c_str()), 0);
            }
            key.BeginExclusiveAccess();
            if (given_up)
              key = CFakeRegistry();
            else
              FillNew(key, 20);
          }
          a.succeeded = true;
        } catch (const regExp& e) {
          // The open (5) or the save at the release (6).
          Caught(a, e, e.code == 5 || e.code == 6);
        }
      });
      return a;
    };
    fault_walk::Walk(given_up ? "registry release during its exclusive access, a subkey of a body given up"
                              : "registry release during its exclusive access",
                     [&] { Prepare(true); }, run, [&](const attempt&) { return Check(true); });
  }
}

// The update under a lock that several processes take in turn: the file is
// written in place, by the caller's descriptor. A failure puts the old
// image back; a size the caller fails to set after a save of a smaller
// image leaves stale bytes after the new image, which a reader ignores (the
// failure is reported).
TEST_F(RegistrySaveWalk, LockedUpdateThroughAnOpenFile) {
  if (!fault_walk::Preloaded()) return;
  for (const bool grows : {true, false}) {
    CFakeRegistry from, to;
    FillOld(from);
    FillOld(to);
    FillNew(grows ? to : from, 20);
    const std::string from_image = Image(from), to_image = Image(to);
    const auto run = [&](long n, fault f) {
      attempt a;
      fault_walk::Counted(a, n, f, [&] {
        try {
          CSysFile file;
          file.Open(stringEx(path_.c_str()), O_RDWR, O_CREAT);
          file.Lock(0, 0, F_WRLCK);
          CFakeRegistry key;
          key.Open(file);
          if (grows)
            FillNew(key, 20);
          else
            for (int i = 0; i < 20; ++i) key.RemoveValue(stringEx(("v" + std::to_string(i)).c_str()));
          file.SeekBegin(0);
          key.Save(file);
          file.ResizeToCurrentPos();
          file.Unlock(0, 0);
          file.Close();
          a.succeeded = true;
        } catch (const regExp& e) {
          Caught(a, e, e.code == 5 || e.code == 6);
        } catch (const sysfileExp& e) {
          Caught(a, e, e.code == 4 || e.code == 6 || e.code == 23);
        }
      });
      return a;
    };
    const auto check = [&](const attempt& a) {
      target_state t;
      const std::string now = ReadText(path_);
      t.is_new = now == to_image || (!a.succeeded && now.size() > to_image.size() &&
                                     now.compare(0, to_image.size(), to_image) == 0 &&
                                     now.compare(to_image.size(), std::string::npos, from_image,
                                                 to_image.size(), std::string::npos) == 0);
      t.is_old = now == from_image;
      t.left = Others(dir_.path(), "a.reg");
      t.seen = "\n  file of " + std::to_string(now.size()) + " bytes";
      return t;
    };
    fault_walk::Walk(grows ? "registry locked update by Save(CSysFile&), growing"
                           : "registry locked update by Save(CSysFile&), shrinking",
                     [&] {
                       Empty(dir_.path());
                       WriteText(path_, from_image);
                     },
                     run, check);
  }
}

}  // namespace

namespace {

// The records of the global log, kept.
class kept_records : public ILogger {
 public:
  void Write(const CTime&, int level, const stringEx& source, const stringEx& text) override {
    lines.push_back(std::to_string(level) + " (" + Text(source) + ") " + Text(text));
  }
  void Flush() override {}
  std::vector<std::string> lines;
};

// A lock folder whose removal fails three times stays beside a file saved
// whole: the save succeeds, says so in a Warning, and the next save takes
// the folder over.
TEST_F(RegistrySaveWalk, ALockFolderThatStaysIsLogged) {
  if (!fault_walk::Preloaded()) return;
  auto* kept = new kept_records;
  const LogHandle log(new CLog());
  log->PushLogger(LoggerHandle(kept));
  SetGlobalLog(log);
  CFakeRegistry tree;
  FillOld(tree);
  attempt counted;
  fault_walk::Counted(counted, 0, fault::none, [&] { tree.Save(stringEx(path_.c_str()), 0); });
  ASSERT_EQ(counted.names.back(), "unlinkat");  // the lock folder, relative to its folder
  std::filesystem::remove(path_);
  const long last = counted.calls;
  attempt a;
  fault_walk::Counted(a, last, fault::eio, [&] { tree.Save(stringEx(path_.c_str()), 0); },
                      {{last + 1, fault::eio}, {last + 2, fault::eio}});
  SetGlobalLog(LogHandle());
  EXPECT_EQ(ReadText(path_), old_image_);
  EXPECT_EQ(io_test::Names(dir_.path()), "a.reg;a.reg.lock;");
  ASSERT_EQ(kept->lines.size(), 1u);
  EXPECT_EQ(kept->lines[0], "2 (util.registry) CFakeRegistry::Save - failed remove the lock folder\n"
                            "  folder path = " + path_ + ".lock\n"
                            "  error code  = 5\n"
                            "  error desc  = unexpect system error: Input/output error");
  std::filesystem::remove(path_);
  tree.Save(stringEx(path_.c_str()), 0);
  EXPECT_EQ(io_test::Names(dir_.path()), "a.reg;");
}

}  // namespace
