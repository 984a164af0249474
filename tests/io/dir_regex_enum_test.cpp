// CDir: the regular-expression collectors of files and sub-directories.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "failure_test_util.h"
#include "heap_walk.h"
#include "io/dir.h"
#include "io/dir_calls.h"
#include "io/io_test_util.h"
#include "regex/rx_string_layer.h"
#include "stopped_search.h"

namespace {

using namespace Velk;
using failure_test::Thrown;
using io_test::Ex;
using io_test::Str;

using names = std::vector<std::string>;

names Sorted(const std::vector<stringEx>& list, std::size_t from = 0) {
  names out;
  for (std::size_t i = from; i < list.size(); ++i) out.push_back(Str(list[i]));
  std::sort(out.begin(), out.end());
  return out;
}

// The sub-folders of a folder in the order readdir gives them.
names SubFolderOrder(const std::string& dir) {
  names order;
  DIR* stream = ::opendir(dir.c_str());
  while (const struct dirent* entry = ::readdir(stream))
    if (entry->d_type == DT_DIR && std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, ".."))
      order.push_back(entry->d_name);
  ::closedir(stream);
  return order;
}

RxHandle Compile(const char* pattern) {
  stringEx text = Ex(pattern);
  return stringEx::regex_compile(text, false, true, RX_EXTENDED, false);
}

class DirRegexEnum : public ::testing::Test {
 protected:
  DirRegexEnum() { dir.Open(Ex(tmp.path())); }

  names Files(const RxHandle& handle, bool recursive = false) {
    std::vector<stringEx> list;
    const std::size_t count = dir.GetAllFilesRegEx(list, handle, recursive, false, false);
    EXPECT_EQ(count, list.size());
    return Sorted(list);
  }
  names Files(const char* pattern, bool case_sensitive, bool recursive = false) {
    std::vector<stringEx> list;
    const std::size_t count = dir.GetAllFilesRegEx(list, Ex(pattern), recursive, false, false, false, case_sensitive);
    EXPECT_EQ(count, list.size());
    return Sorted(list);
  }

  io_test::temp_dir tmp;
  CDir dir;
};

TEST_F(DirRegexEnum, HandleAndTextMatching) {
  for (const char* name : {"a.log", "catalog", "log.txt"}) io_test::WriteText(tmp / name, "");
  io_test::MakeDir(tmp / "logdir");
  const std::string a = tmp / "a.log", cat = tmp / "catalog", txt = tmp / "log.txt";
  EXPECT_EQ(Files(Compile("log")), (names{a, cat, txt}));
  EXPECT_EQ(Files(Compile("^log")), (names{txt}));
  EXPECT_EQ(Files(Compile("\\.log$")), (names{a}));
  // The text forms search with extended syntax, folding case on request.
  EXPECT_EQ(Files("\\.log$", true), (names{a}));
  EXPECT_EQ(Files("LOG", false), (names{a, cat, txt}));
  EXPECT_EQ(Files("LOG", true), names{});
  EXPECT_EQ(Files("^(a|c)[.a]", true), (names{a, cat}));
  // A pattern that does not compile matches nothing, and is no error.
  std::vector<stringEx> list;
  EXPECT_EQ(dir.GetAllFilesRegEx(list, Ex("[a"), true, true, false, false, true), 0u);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(dir.GetAllSubDirsRegEx(list, Ex("(x"), true, true, true, false, false, true), 0u);
  EXPECT_TRUE(list.empty());
}

TEST_F(DirRegexEnum, CountsWhatTheCallAppended) {
  for (const char* name : {"a.log", "b.log", "c.txt"}) io_test::WriteText(tmp / name, "");
  std::vector<stringEx> list = {Ex("x"), Ex("y"), Ex("z")};
  EXPECT_EQ(dir.GetAllFilesRegEx(list, Compile("log$"), false, false, false), 2u);
  EXPECT_EQ(list.size(), 5u);
  EXPECT_EQ(Sorted(list, 3), (names{tmp / "a.log", tmp / "b.log"}));
  io_test::MakeDir(tmp / "d1");
  io_test::MakeDir(tmp / "d2");
  EXPECT_EQ(dir.GetAllSubDirsRegEx(list, Ex("^d"), false, false, false, false, false, true), 2u);
  EXPECT_EQ(list.size(), 7u);
}

TEST_F(DirRegexEnum, ArgumentTests) {
  std::vector<stringEx> list = {Ex("kept")};
  const struct {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { dir.GetAllFilesRegEx(list, Ex(""), false, false, false, false, true); },
       "CDir::GetAllFilesRegEx - nothing to find"},
      {[&] { dir.GetAllFilesRegEx(list, RxHandle(), true, false, false); },
       "CDir::GetAllFilesRegEx - invalid regex handle"},
      {[&] { dir.GetAllSubDirsRegEx(list, Ex(""), true, false, false, false, false, true); },
       "CDir::_GetAllSubDirsRegEx - nothing to find"},
      {[&] { dir.GetAllSubDirsRegEx(list, RxHandle(), false, false, false, false); },
       "CDir::_GetAllSubDirsRegEx - invalid regex handle"},
      // A handle whose pattern did not compile is the empty handle.
      {[&] { dir.GetAllFilesRegEx(list, Compile("[a"), false, false, false); },
       "CDir::GetAllFilesRegEx - invalid regex handle"},
  };
  for (const auto& c : cases) {
    const auto thrown = Thrown<dirExp>(c.call);
    EXPECT_EQ(thrown.code, 2);
    EXPECT_EQ(thrown.message, c.message);
  }
  EXPECT_EQ(list.size(), 1u);
}

TEST_F(DirRegexEnum, RecursiveOrderAndHidden) {
  // top: f1, sub s (f2, t (f3)), hidden .h (f4)
  io_test::WriteText(tmp / "f1", "");
  io_test::MakeDir(tmp / "s");
  io_test::WriteText(tmp / "s/f2", "");
  io_test::MakeDir(tmp / "s/t");
  io_test::WriteText(tmp / "s/t/f3", "");
  io_test::MakeDir(tmp / ".h");
  io_test::WriteText(tmp / ".h/f4", "");
  std::vector<stringEx> list;
  EXPECT_EQ(dir.GetAllFilesRegEx(list, Compile("^f"), true, false, false), 3u);
  names got;
  for (const stringEx& path : list) got.push_back(Str(path));
  // A directory's files, then everything below each of its sub-directories.
  EXPECT_EQ(got, (names{tmp / "f1", tmp / "s/f2", tmp / "s/t/f3"}));
  list.clear();
  EXPECT_EQ(dir.GetAllFilesRegEx(list, Ex("F"), true, true, false, false, false), 4u);
  EXPECT_EQ(Str(list.front()), tmp / "f1");

  list.clear();
  EXPECT_EQ(dir.GetAllSubDirsRegEx(list, Compile("."), true, false, false, false), 2u);
  got.clear();
  for (const stringEx& path : list) got.push_back(Str(path));
  EXPECT_EQ(got, (names{tmp / "s", tmp / "s/t"}));  // each before its contents
  list.clear();
  EXPECT_EQ(dir.GetAllSubDirsRegEx(list, Compile("t"), false, true, false, false), 0u);
  EXPECT_EQ(dir.GetAllSubDirsRegEx(list, Compile("t"), true, true, false, false), 1u);
}

TEST_F(DirRegexEnum, DotEntriesListedNotWalked) {
  io_test::MakeDir(tmp / "a");
  io_test::MakeDir(tmp / "a/b");
  std::vector<stringEx> list;
  const std::size_t count = dir.GetAllSubDirsRegEx(list, Ex("^\\.+$"), true, false, true, false, false, true);
  EXPECT_EQ(Sorted(list),
            (names{tmp / ".", tmp / "..", tmp / "a/.", tmp / "a/..", tmp / "a/b/.", tmp / "a/b/.."}));
  EXPECT_EQ(count, 6u);
  list.clear();
  // The handle form, and the always-walking form with suffixes of its own.
  EXPECT_EQ(dir.GetAllSubDirsRegEx(list, Compile("^\\.+$"), false, false, true, false), 2u);
  list.clear();
  EXPECT_EQ(dir._GetAllSubDirsRegEx(list, Compile("^[ab]$"), false, false, false, Ex("/."), Ex("/..")), 2u);
}

// A link back to the folder itself or to an ancestor is listed when it
// matches, but not walked again.
TEST_F(DirRegexEnum, LinksBackAreNotWalked) {
  io_test::MakeDir(tmp / "a");
  io_test::WriteText(tmp / "a/f", "");
  ASSERT_EQ(::symlink(".", (tmp / "a/self").c_str()), 0);
  ASSERT_EQ(::symlink("..", (tmp / "a/up").c_str()), 0);
  std::vector<stringEx> list;
  EXPECT_EQ(dir.GetAllFilesRegEx(list, Compile("f"), true, false, false), 1u);
  EXPECT_EQ(Sorted(list), (names{tmp / "a/f"}));
  list.clear();
  EXPECT_EQ(dir.GetAllSubDirsRegEx(list, Ex("."), true, false, false, false, false, true), 3u);
  EXPECT_EQ(Sorted(list), (names{tmp / "a", tmp / "a/self", tmp / "a/up"}));
}

// --- Failures through the directory seam ------------------------------------------

// Reading a chosen folder fails: from its first read, or once it has given
// a name starting with "f".
struct failing_folder {
  static inline std::string path;
  static inline bool after_first_file = false;
  static inline std::map<DIR*, bool> streams;  // the chosen folder's, and whether it gave a file
  static inline bool failed = false;           // a read of the chosen folder has failed
  static inline int close_error = 0;           // then fails the close of every other stream
  static DIR* Opendir(const char* name) {
    DIR* stream = ::opendir(name);
    if (stream && path == name) streams[stream] = false;
    return stream;
  }
  static struct dirent* Readdir(DIR* stream) {
    const auto it = streams.find(stream);
    if (it != streams.end() && (!after_first_file || it->second)) {
      failed = true;
      errno = EIO;
      return nullptr;
    }
    struct dirent* entry = ::readdir(stream);
    if (entry && it != streams.end() && entry->d_name[0] == 'f') it->second = true;
    return entry;
  }
  static int Closedir(DIR* stream) {
    const bool chosen = streams.erase(stream) != 0;
    const int result = ::closedir(stream);
    if (result == 0 && failed && close_error && !chosen) {
      errno = close_error;
      return -1;
    }
    return result;
  }
  failing_folder(const std::string& folder, bool after_file) {
    path = folder;
    after_first_file = after_file;
    streams.clear();
    failed = false;
    close_error = 0;
    IMPL::dir_calls = {&Opendir, &Readdir, &Closedir};
  }
  ~failing_folder() { IMPL::dir_calls = IMPL::system_dir_calls; }
};

TEST_F(DirRegexEnum, IgnoreErrors) {
  for (const char* sub : {"s1", "s2", "s3"}) {
    io_test::MakeDir(tmp / sub);
    io_test::MakeDir(tmp / sub + "/deep");
    for (const char* file : {"/f1", "/f2", "/deep/f3"}) io_test::WriteText(tmp / sub + file, "");
  }
  io_test::WriteText(tmp / "f0", "");
  const names order = SubFolderOrder(tmp.path());
  ASSERT_EQ(order.size(), 3u);
  const std::string first = tmp / order[0] + "/", second = tmp / order[1] + "/", third = tmp / order[2] + "/";

  {
    // Files: the second folder fails after its first file; the run of
    // this directory's sub-directories ends there.
    failing_folder seam(second, true);
    std::vector<stringEx> list;
    const std::size_t count = dir.GetAllFilesRegEx(list, Compile("^f"), true, false, true);
    EXPECT_EQ(count, list.size());
    const names got = Sorted(list);
    ASSERT_EQ(got.size(), 5u);  // f0, the first tree's three, the second's first file
    for (const std::string& file : {first + "f1", first + "f2", first + "deep/f3", tmp / "f0"})
      EXPECT_TRUE(std::count(got.begin(), got.end(), file)) << file;
    for (const std::string& path : got) EXPECT_NE(path.rfind(third, 0), 0u) << path;
    const auto thrown = Thrown<dirExp>([&] { dir.GetAllFilesRegEx(list, Compile("^f"), true, false, false); });
    EXPECT_EQ(thrown.code, 18);
    EXPECT_EQ(thrown.message.rfind("PosixReadDir - error enum entries in the directory\n  error code = 5\n", 0), 0u);
  }
  {
    // Nor is the close of this directory's sub-directory listing that
    // the ignored failure ended.
    failing_folder seam(second, true);
    failing_folder::close_error = EBADF;
    std::vector<stringEx> list;
    EXPECT_EQ(dir.GetAllFilesRegEx(list, Compile("^f"), true, false, true), 5u);
  }
  {
    // A failing first read counts the folder's files as empty; its own
    // sub-directory run then fails and ends quietly.
    failing_folder seam(second, false);
    std::vector<stringEx> list;
    EXPECT_EQ(dir.GetAllFilesRegEx(list, Ex("^f"), true, false, false, true, true), 7u);
  }
  {
    // Sub-directories: the failing one is listed, skipped, and the walk
    // goes on with the next.
    failing_folder seam(second, false);
    std::vector<stringEx> list;
    EXPECT_EQ(dir.GetAllSubDirsRegEx(list, Compile("."), true, false, false, true), 5u);
    names expected = {tmp / order[0], first + "deep", tmp / order[1], tmp / order[2], third + "deep"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Sorted(list), expected);
    list.clear();
    const auto thrown =
        Thrown<dirExp>([&] { dir.GetAllSubDirsRegEx(list, Ex("."), true, false, false, false, false, true); });
    EXPECT_EQ(thrown.code, 18);
    // The folder's own reading always fails the call.
    failing_folder root(tmp.path(), false);
    EXPECT_EQ(Thrown<dirExp>([&] { dir.GetAllSubDirsRegEx(list, Compile("."), true, false, false, true); }).code,
              18);
  }
}

TEST_F(DirRegexEnum, FolderGoneListsEmpty) {
  io_test::MakeDir(tmp / "s");
  io_test::WriteText(tmp / "s/f", "");
  CDir gone;
  gone.Open(Ex(tmp / "s"));
  ASSERT_EQ(::unlink((tmp / "s/f").c_str()), 0);
  ASSERT_EQ(::rmdir((tmp / "s").c_str()), 0);
  // A folder that is gone has nothing to read: an empty listing.
  std::vector<stringEx> list;
  EXPECT_EQ(gone.GetAllFilesRegEx(list, Compile("f"), true, false, false), 0u);
  EXPECT_EQ(gone.GetAllSubDirsRegEx(list, Compile("f"), true, false, false, false), 0u);
}

// The self and parent suffixes are the caller's: a result that is one of
// them whole is a dot entry too, and is not walked ("." is on the walk's
// path already, and ".." is marked by the other suffix). Fault: a result
// had to be longer than its suffix to end with it.
TEST_F(DirRegexEnum, AResultEqualToASuffixIsNotWalked) {
  io_test::MakeDir(tmp / "a");
  io_test::MakeDir(tmp / "a/b");
  std::vector<stringEx> list;
  EXPECT_EQ(dir._GetAllSubDirsRegEx(list, Compile("^[ab]$"), true, false, true, false, Ex(tmp / "a"), Ex("/..")), 1u);
  EXPECT_EQ(dir._GetAllSubDirsRegEx(list, Ex("^[ab]$"), true, false, true, false, false, true, Ex("/.."), Ex(tmp / "a")),
            1u);
  EXPECT_EQ(Sorted(list), (names{tmp / "a", tmp / "a"}));
}

// A folder "x\y" beside the look-alike "x/y" (each with a sub-folder of
// its own), a file "p\q.log" beside "p/q.log": every collector, the
// wildcard ones as the regex ones, lists each once, from where it is.
// Fault: the regex collectors opened "x\y" as "x/y", so what it holds
// never came and the look-alike's came twice (and without the look-alike
// the walk failed).
TEST_F(DirRegexEnum, EveryCollectorWalksANameWithABackslashAsListed) {
  for (const char* folder : {"x\\y", "x\\y/w", "x", "x/y", "x/y/z", "p"}) io_test::MakeDir(tmp / folder);
  for (const char* file : {"x\\y/f.log", "x/y/g.log", "p\\q.log", "p/q.log"}) io_test::WriteText(tmp / file, "");
  const std::string root = tmp.path();
  const names files = {root + "p/q.log", root + "p\\q.log", root + "x/y/g.log", root + "x\\y/f.log"};
  const names folders = {root + "p", root + "x", root + "x/y", root + "x/y/z", root + "x\\y", root + "x\\y/w"};
  const RxHandle log_handle = Compile("\\.log$");
  const RxHandle any_handle = Compile(".");
  ASSERT_TRUE(log_handle && any_handle);
  struct collector {
    const char* name;
    std::function<void(std::vector<stringEx>&)> run;
    const names& expected;
  };
  const collector collectors[] = {
      {"GetAllFiles", [&](auto& list) { dir.GetAllFiles(list, Ex("*.log"), true, true, false); }, files},
      {"GetAllFiles with unreadable",
       [&](auto& list) {
         std::vector<DIR_UNREADABLE> unreadable;
         dir.GetAllFiles(list, Ex("*.log"), true, true, false, true, unreadable);
         EXPECT_TRUE(unreadable.empty());
       },
       files},
      {"GetAllSubDirs", [&](auto& list) { dir.GetAllSubDirs(list, Ex("*"), true, true, false, false); }, folders},
      {"GetAllFilesRegEx handle", [&](auto& list) { dir.GetAllFilesRegEx(list, log_handle, true, true, false); }, files},
      {"GetAllFilesRegEx text",
       [&](auto& list) { dir.GetAllFilesRegEx(list, Ex("\\.log$"), true, true, false, false, true); }, files},
      {"GetAllSubDirsRegEx handle",
       [&](auto& list) { dir.GetAllSubDirsRegEx(list, any_handle, true, true, false, false); }, folders},
      {"GetAllSubDirsRegEx text",
       [&](auto& list) { dir.GetAllSubDirsRegEx(list, Ex("."), true, true, false, false, false, true); }, folders},
  };
  for (const collector& c : collectors) {
    std::vector<stringEx> list;
    try {
      c.run(list);
    } catch (const vkExp& e) {
      ADD_FAILURE() << c.name << " threw " << e.code << ": " << Str(e.message);
      continue;
    }
    EXPECT_EQ(Sorted(list), c.expected) << c.name;
  }
}

// A name whose search stops at the bound fails the listing, named as an
// entry whose status cannot be read for want of memory is, whatever
// ignore_errors says: listed or left out, it would be an answer. What was
// listed before stays.
TEST_F(DirRegexEnum, ANameWhoseSearchStopsFailsTheListing) {
  const std::string runaway = stopped_search::Text(stopped_search::name_length);
  io_test::WriteText(tmp / "aa", "");
  io_test::MakeDir(tmp / "s");
  io_test::WriteText(tmp / ("s/" + runaway), "");
  io_test::MakeDir(tmp / "t");
  io_test::MakeDir(tmp / ("t/" + runaway));
  stringEx text = Ex(stopped_search::pattern);
  const RxHandle handle = stringEx::regex_compile(text, false, true, stopped_search::cflags, false);
  ASSERT_TRUE(handle);
  const stringEx directed = Ex(stopped_search::directed_pattern);

  const stopped_search::forced_stop stop;
  std::vector<stringEx> list;
  const struct {
    std::function<void()> call;
    const char* operation;
    std::string entry;
  } cases[] = {
      {[&] { dir.GetAllFilesRegEx(list, handle, true, false, true); }, "CDir::GetAllFilesRegEx", tmp / ("s/" + runaway)},
      {[&] { dir.GetAllFilesRegEx(list, directed, true, false, false, true, true); }, "CDir::GetAllFilesRegEx",
       tmp / ("s/" + runaway)},
      {[&] { dir.GetAllSubDirsRegEx(list, handle, true, false, false, true); }, "CDir::_GetAllSubDirsRegEx",
       tmp / ("t/" + runaway)},
      {[&] { dir.GetAllSubDirsRegEx(list, directed, true, false, false, false, true, true); },
       "CDir::_GetAllSubDirsRegEx", tmp / ("t/" + runaway)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    list.clear();
    const auto thrown = Thrown<dirExp>(c.call);
    EXPECT_EQ(thrown.code, 27);
    EXPECT_EQ(thrown.message, std::string(c.operation) + " - search stopped at its bound\n  entry = " + c.entry);
  }
  // The files collector lists this folder's files first.
  EXPECT_EQ(Files(handle, false), (names{tmp / "aa"}));
}

// Memory running out in a name's search fails the listing (std::bad_alloc,
// or code 25 for a status read): it never leaves the name out as one that
// does not match.
TEST_F(DirRegexEnum, MemoryRunningOutInASearchFailsTheListing) {
  io_test::WriteText(tmp / "ab.log", "");
  // A fresh compilation for each run: its search builds its automaton.
  RxHandle handle;
  std::vector<stringEx> list;
  const auto prepare = [&] {
    list.clear();
    handle = Compile("^(a|b)*[.]log$");
  };
  const auto op = [&] {
    try {
      dir.GetAllFilesRegEx(list, handle, false, false, false);
      return heap_walk::outcome::done;
    } catch (const std::bad_alloc&) {
      return heap_walk::outcome::failed;
    } catch (const dirExp& e) {
      if (e.code != 25) throw;
      return heap_walk::outcome::failed;
    }
  };
  const auto check = [&](heap_walk::outcome got) {
    if (got == heap_walk::outcome::done) {
      EXPECT_EQ(Sorted(list), (names{tmp / "ab.log"}));
    }
  };
  heap_walk::Report("CDir::GetAllFilesRegEx, handle",
                    heap_walk::Walk("CDir::GetAllFilesRegEx, handle", prepare, op, check));
}

}  // namespace
