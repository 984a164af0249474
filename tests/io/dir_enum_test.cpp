// CDir: enumeration steps and the wildcard collectors.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "failure_test_util.h"
#include "fault_walk.h"
#include "io/dir.h"
#include "io/dir_calls.h"
#include "io/io_test_util.h"
#include "io/sysfile_posix.h"

namespace {

using namespace Velk;
using failure_test::Thrown;
using io_test::Ex;
using io_test::Str;

using names = std::vector<std::string>;

// The names of a directory in the order readdir gives them, "." and ".."
// left out.
names ReaddirOrder(const std::string& dir) {
  names order;
  DIR* stream = ::opendir(dir.c_str());
  if (!stream) return order;
  while (const struct dirent* entry = ::readdir(stream))
    if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, "..")) order.push_back(entry->d_name);
  ::closedir(stream);
  return order;
}

bool IsDir(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Our own walk: readdir, stat and fnmatch; each directory's files in
// readdir order, then its sub-directories one after the other; a directory
// already on the walk's path is not entered again.
void OracleFiles(const std::string& dir, const std::string& wildcard, bool hidden, bool recursive, names& out,
                 std::set<std::pair<dev_t, ino_t>>* walked = nullptr) {
  // Each folder is walked once, by the first way met.
  std::set<std::pair<dev_t, ino_t>> own;
  if (!walked) walked = &own;
  struct stat self;
  if (::stat(dir.c_str(), &self) != 0 || !walked->emplace(self.st_dev, self.st_ino).second) return;
  names subdirs;
  for (const std::string& name : ReaddirOrder(dir)) {
    if (name[0] == '.' && !hidden) continue;
    struct stat status;
    if (::stat((dir + name).c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      if (recursive) subdirs.push_back(dir + name + "/");
    } else if (::fnmatch(wildcard.c_str(), name.c_str(), FNM_PERIOD * 0) == 0) {
      out.push_back(dir + name);
    }
  }
  for (const std::string& sub : subdirs) OracleFiles(sub, wildcard, hidden, recursive, out, walked);
}

class DirEnum : public ::testing::Test {
 protected:
  DirEnum() {
    io_test::cwd_home::Cd(tmp.path());
    dir.Open(Ex("."));
  }

  names Files(const std::string& pattern, bool recursive = false, bool hidden = false, bool regular_only = false) {
    std::vector<stringEx> list;
    dir.GetAllFiles(list, Ex(pattern), recursive, hidden, false, regular_only);
    names out;
    for (const stringEx& path : list) out.push_back(Str(path));
    return out;
  }
  names SubDirs(const std::string& pattern, bool recursive, bool hidden = false, bool dots = false) {
    std::vector<stringEx> list;
    dir.GetAllSubDirs(list, Ex(pattern), recursive, hidden, dots, false);
    names out;
    for (const stringEx& path : list) out.push_back(Str(path));
    return out;
  }
  // The files of a folder of tmp in readdir order, filtered.
  names InOrder(const std::string& folder, std::function<bool(const std::string&)> keep) {
    names out;
    for (const std::string& name : ReaddirOrder(tmp / folder))
      if (keep(name) && !IsDir(tmp / folder + name)) out.push_back(tmp / folder + name);
    return out;
  }

  io_test::temp_dir tmp;
  io_test::cwd_home saved;
  CDir dir;
};

TEST_F(DirEnum, WildcardTable) {
  for (const char* name : {"b", "a", ".c", "x.log", "x.log.log", "x.log.1", "a.log", "ab.log"})
    io_test::WriteText(tmp / name, "");
  io_test::MakeDir(tmp / "sub");
  io_test::WriteText(tmp / "sub/s.log", "");
  io_test::WriteText(tmp / "sub/t", "");
  io_test::MakeDir(tmp / "sub.log");

  const auto with = [](std::initializer_list<const char*> wanted) {
    return [wanted](const std::string& name) {
      return std::find_if(wanted.begin(), wanted.end(), [&](const char* w) { return name == w; }) != wanted.end();
    };
  };
  const auto visible = [](const std::string& name) { return name[0] != '.'; };
  const auto any = [](const std::string&) { return true; };
  EXPECT_EQ(Files("*"), InOrder("", visible));
  EXPECT_EQ(Files(""), InOrder("", visible));
  EXPECT_EQ(Files("*", false, true), InOrder("", any));
  EXPECT_EQ(Files("*.LOG"), names{});
  EXPECT_EQ(Files("?.log"), InOrder("", with({"x.log", "a.log"})));
  EXPECT_EQ(Files("*.log"), InOrder("", with({"x.log", "x.log.log", "a.log", "ab.log"})));
  EXPECT_EQ(Files("a*"), InOrder("", with({"a", "a.log", "ab.log"})));
  EXPECT_EQ(Files("./x.log"), Files("x.log"));
  EXPECT_EQ(Files("x.log"), names{tmp / "x.log"});
  EXPECT_EQ(Files("sub"), InOrder("sub/", any));
  EXPECT_EQ(Files("sub/"), InOrder("sub/", any));
  EXPECT_EQ(Files(tmp / "sub/*.log"), names{tmp / "sub/s.log"});
  EXPECT_EQ(Files("sub\\?"), names{tmp / "sub/t"});

  const auto missing = Thrown<dirExp>([&] { Files("nowhere/*.log"); });
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(missing.message, "CDir::Open - error open dir, not exist\n  dir to open         = " + tmp / "nowhere/" +
                                 "\n  current working dir = " + tmp.path() + "\n");
  EXPECT_EQ(Thrown<dirExp>([&] { Files(std::string("sub\0/x", 6)); }).code, 3);

  // The list is appended to.
  std::vector<stringEx> list;
  EXPECT_EQ(dir.GetAllFiles(list, Ex("*.log"), false, false, false), 4u);
  EXPECT_EQ(dir.GetAllFiles(list, Ex("*.log"), false, false, false), 8u);

  names subdirs = SubDirs("*", false);
  std::sort(subdirs.begin(), subdirs.end());
  EXPECT_EQ(subdirs, (names{tmp / "sub", tmp / "sub.log"}));
}

TEST_F(DirEnum, NeverOpened) {
  std::vector<stringEx> list;
  const auto thrown = Thrown<dirExp>([&] { CDir().GetAllFiles(list, Ex("*"), false, true, false); });
  EXPECT_EQ(thrown.code, 19);
  EXPECT_EQ(thrown.message, "CDir::GetAllFiles - failed find files\n  base dir = \n@ CDir::Open - nothing to open");
  list.emplace_back("kept");
  EXPECT_EQ(CDir().GetAllSubDirs(list, Ex("*"), true, true, true, false), 1u);
}

TEST_F(DirEnum, RootListsItsFiles) {
  CDir root;
  root.Open(Ex("/"));
  std::vector<stringEx> list;
  root.GetAllFiles(list, Ex("*"), false, true, false);
  names expected, got;
  OracleFiles("/", "*", true, false, expected);
  for (const stringEx& path : list) got.push_back(Str(path));
  EXPECT_EQ(got, expected);
}

TEST_F(DirEnum, RecursiveDepthFirst) {
  for (const char* folder : {"s1", "s1/t", "s2", ".hidden", "s2/.h2"}) io_test::MakeDir(tmp / folder);
  for (const char* file : {"f.log", "s1/g.log", "s1/t/h.log", "s2/k.log", ".hidden/z.log", "s2/.h2/y.log", "s1/no"})
    io_test::WriteText(tmp / file, "");
  for (const bool hidden : {false, true}) {
    names expected;
    OracleFiles(tmp.path(), "*.log", hidden, true, expected);
    EXPECT_EQ(Files("*.log", true, hidden), expected) << hidden;
    EXPECT_EQ(expected.size(), hidden ? 6u : 4u);
  }
  EXPECT_EQ(Files("s1/*.log", true), (names{tmp / "s1/g.log", tmp / "s1/t/h.log"}));

  // Sub-directories: each before its contents.
  const names all = SubDirs("*", true, true);
  ASSERT_EQ(all.size(), 5u);
  for (std::size_t i = 0; i < all.size(); ++i)
    for (std::size_t j = i + 1; j < all.size(); ++j) EXPECT_FALSE(all[i].starts_with(all[j] + "/")) << all[i];
  EXPECT_EQ(SubDirs("t", true), names{tmp / "s1/t"});
  const names with_dots = SubDirs("*", false, false, true);
  EXPECT_EQ(std::count(with_dots.begin(), with_dots.end(), tmp / "."), 1);
  EXPECT_EQ(std::count(with_dots.begin(), with_dots.end(), tmp / ".."), 1);
  // "." is listed at each level walked (the root, s1, t and s2), never
  // walked itself.
  const names one_letter = SubDirs("?", true, false, true);
  EXPECT_EQ(one_letter.size(), 5u);
  EXPECT_EQ(std::count_if(one_letter.begin(), one_letter.end(), [](const std::string& p) { return p.ends_with("/."); }), 4);
  EXPECT_EQ(std::count(one_letter.begin(), one_letter.end(), tmp / "s1/t"), 1);
}

TEST_F(DirEnum, StepsAndCookies) {
  io_test::WriteText(tmp / "one", "");
  io_test::MakeDir(tmp / "sub");
  CDirCookie cookie;
  stringEx name;
  ASSERT_TRUE(dir.FindNextFile(cookie, name, false));
  EXPECT_EQ(Str(name), tmp / "one");
  EXPECT_TRUE(cookie.IsOpen());
  {
    CDirCookie copy = cookie;  // shares the stream
    EXPECT_FALSE(dir.FindNextFile(copy, name, false));
    EXPECT_TRUE(name.empty());
    EXPECT_FALSE(copy.IsOpen());
  }
  EXPECT_TRUE(cookie.IsOpen());
  {
    // Assigned, a cookie shares the stream as well; the stream it held
    // goes with its last holder.
    CDirCookie other;
    ASSERT_TRUE(dir.FindNextFile(other, name, false));
    const int open = io_test::OpenDescriptors();
    other = cookie;
    EXPECT_EQ(io_test::OpenDescriptors(), open - 1);
    EXPECT_EQ(other.GetStream(), cookie.GetStream());
    other = CDirCookie();
    EXPECT_FALSE(other.IsOpen());
    EXPECT_TRUE(cookie.IsOpen());
    EXPECT_EQ(io_test::OpenDescriptors(), open - 1);
  }
  cookie.Release();
  EXPECT_FALSE(cookie.IsOpen());
  // After the end, a step starts over.
  ASSERT_TRUE(dir.FindNextFile(cookie, name, false));
  EXPECT_FALSE(dir.FindNextFile(cookie, name, false));
  ASSERT_TRUE(dir.FindNextFile(cookie, name, false));
  cookie.Release();

  names subdirs;
  while (dir.FindNextSubDir(cookie, name, false, true)) subdirs.push_back(Str(name));
  std::sort(subdirs.begin(), subdirs.end());
  EXPECT_EQ(subdirs, (names{tmp / ".", tmp / "..", tmp / "sub"}));

  CDir missing;
  missing.Open(Ex("gone"), false, true);
  EXPECT_FALSE(missing.FindNextFile(cookie, name, true));
  EXPECT_FALSE(cookie.IsOpen());
}

// Links: to a file it is a file, to a folder a folder; a dangling one is
// left out; one back to "." or to an ancestor is listed, not walked again.
TEST_F(DirEnum, LinksAreFollowedOnce) {
  io_test::MakeDir(tmp / "d");
  io_test::MakeDir(tmp / "d/e");
  io_test::WriteText(tmp / "d/e/f.log", "");
  io_test::WriteText(tmp / "top.log", "");
  ASSERT_EQ(::symlink("top.log", (tmp / "to-file.log").c_str()), 0);
  ASSERT_EQ(::symlink("d", (tmp / "to-dir").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (tmp / "dangling.log").c_str()), 0);
  ASSERT_EQ(::symlink(".", (tmp / "d/e/self").c_str()), 0);
  ASSERT_EQ(::symlink("../..", (tmp / "d/e/up").c_str()), 0);

  const names files = Files("*.log", true);
  std::multiset<std::string> seen(files.begin(), files.end());
  EXPECT_EQ(seen.count(tmp / "top.log"), 1u);
  EXPECT_EQ(seen.count(tmp / "to-file.log"), 1u);
  EXPECT_EQ(seen.count(tmp / "dangling.log"), 0u);
  // d is walked once, by the first of its two ways the system lists (d
  // itself or to-dir): its file is listed once, under that way.
  EXPECT_EQ(seen.count(tmp / "d/e/f.log") + seen.count(tmp / "to-dir/e/f.log"), 1u);
  EXPECT_EQ(files.size(), 3u);

  const names subdirs = SubDirs("*", true);
  std::multiset<std::string> dirs(subdirs.begin(), subdirs.end());
  const std::string way = dirs.count(tmp / "d/e") ? tmp / "d" : tmp / "to-dir";
  EXPECT_EQ(dirs.count(way + "/e/self"), 1u);
  EXPECT_EQ(dirs.count(way + "/e/up"), 1u);
  EXPECT_EQ(dirs.count(way + "/e/self/e"), 0u);
  EXPECT_EQ(subdirs.size(), 5u);  // d, to-dir; the first way's e, self, up
}

TEST_F(DirEnum, RegularFilesOnly) {
  io_test::WriteText(tmp / "file", "");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/null", (tmp / "null").c_str()), 0);
  ASSERT_EQ(::symlink("file", (tmp / "link").c_str()), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string sock_path = tmp / "sock";
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
  ::close(sock);

  names all = Files("*"), regular = Files("*", false, false, true);
  std::sort(all.begin(), all.end());
  std::sort(regular.begin(), regular.end());
  EXPECT_EQ(all, (names{tmp / "fifo", tmp / "file", tmp / "link", tmp / "null", tmp / "sock"}));
  EXPECT_EQ(regular, (names{tmp / "file", tmp / "link"}));

  CDirCookie cookie;
  stringEx name;
  names stepped;
  while (dir.FindNextFile(cookie, name, false, true)) stepped.push_back(Str(name));
  std::sort(stepped.begin(), stepped.end());
  EXPECT_EQ(stepped, regular);
}

// A walk that reopens "<sub>/<wildcard>" by splitting it again would take
// an entry named like the wildcard for the directory to walk.
// (A pattern that itself names a directory lists that directory: only the
// walk below it is at stake here.)
TEST_F(DirEnum, WildcardNamedEntriesDoNotReplaceTheirParent) {
  for (const char* folder : {"x", "x/2024", "x/2024/2024", "x/y", "x/y/2024", "w", "w/*", "w/*/d", "w/b"})
    io_test::MakeDir(tmp / folder);
  for (const char* file : {"w/*/a.log", "w/*/d/e.log", "w/b/c.log", "w/f.log", "x/y/2024/z.log"})
    io_test::WriteText(tmp / file, "");
  names years = SubDirs("2024", true);
  std::sort(years.begin(), years.end());
  EXPECT_EQ(years, (names{tmp / "x/2024", tmp / "x/2024/2024", tmp / "x/y/2024"}));

  for (const char* pattern : {"*", "*.log"}) {
    names expected;
    OracleFiles(tmp.path(), pattern, false, true, expected);
    EXPECT_EQ(Files(pattern, true), expected) << pattern;
  }
}

TEST(DirEnumDifferential, RecursiveListingMatchesAWalkOfOurOwn) {
  io_test::temp_dir tmp;
  std::mt19937 random(97531);
  const char* names_pool[] = {"a", "b.log", ".h", "c.txt", "dd.log", "e", ".log", "f.log.1", "g?", "[x]"};
  std::vector<std::string> folders{tmp.path()};
  for (int i = 0; i < 300; ++i) {
    const std::string parent = folders[random() % folders.size()];
    const std::string name = std::string(names_pool[random() % std::size(names_pool)]) + std::to_string(i % 7);
    const std::string path = parent + name;
    if (::access(path.c_str(), F_OK) == 0) continue;
    if (random() % 4 == 0 && folders.size() < 40) {
      if (::mkdir(path.c_str(), 0755) == 0) folders.push_back(path + "/");
    } else {
      io_test::WriteText(path, "");
    }
  }
  ASSERT_EQ(::symlink(folders[1 % folders.size()].c_str(), (tmp / "link-to-folder").c_str()), 0);
  CDir root;
  root.Open(Ex(tmp.path()));
  for (const char* pattern : {"*", "*.log", "?.*", "*[*", "*0"}) {
    std::vector<stringEx> list;
    root.GetAllFiles(list, Ex(pattern), true, true, false);
    std::multiset<std::string> ours, theirs;
    for (const stringEx& path : list) ours.insert(Str(path));
    names oracle;
    // fnmatch takes '[' as a class; ours has no classes: escape it.
    std::string escaped;
    for (const char* p = pattern; *p; ++p) escaped += *p == '[' ? std::string("[[]") : std::string(1, *p);
    OracleFiles(tmp.path(), escaped, true, true, oracle);
    theirs.insert(oracle.begin(), oracle.end());
    EXPECT_EQ(ours, theirs) << pattern;
  }
}

TEST_F(DirEnum, DeepTree) {
  // 2,000 levels of one-letter folders stay within PATH_MAX; in memory,
  // for speed.
  io_test::temp_dir shm("/dev/shm");
  dir.Open(Ex(shm.path()));
  std::string deep = shm.path();
  for (int level = 0; level < 2000; ++level) {
    deep += "d/";
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0) << level;
  }
  io_test::WriteText(deep + "bottom.log", "");
  EXPECT_EQ(Files("*.log", true), names{deep + "bottom.log"});
  EXPECT_EQ(SubDirs("*", true).size(), 2000u);
  // Taken down level by level from the inside: removing by full paths
  // would walk every path again.
  io_test::cwd_home::Cd(deep);
  ASSERT_EQ(::unlink("bottom.log"), 0);
  for (int level = 0; level < 2000; ++level) ASSERT_TRUE(::chdir("..") == 0 && ::rmdir("d") == 0) << level;
}

TEST_F(DirEnum, LargeFolder) {
  io_test::temp_dir big("/dev/shm");
  for (int i = 0; i < 100000; ++i) {
    std::string leaf = "f";
    leaf += std::to_string(i);
    const std::string name = big / leaf;
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  CDir folder;
  folder.Open(Ex(big.path()));
  std::vector<stringEx> list;
  EXPECT_EQ(folder.GetAllFiles(list, Ex("f4242"), true, false, false), 1u);
  EXPECT_EQ(list.capacity(), 1u);
}

// --- Through the seam: stream failures the machine does not give on demand --------

// The folders a walk passed over, "path errno;" each.
std::string Reported(const std::vector<DIR_UNREADABLE>& unreadable) {
  std::string text;
  for (const DIR_UNREADABLE& folder : unreadable) text += Str(folder.path) + " " + std::to_string(folder.error) + ";";
  return text;
}

struct dir_seam {
  static inline int readdir_error = 0;
  static inline int closedir_error = 0;
  static inline int closedir_calls = 0;
  static struct dirent* Readdir(DIR* stream) {
    if (readdir_error) {
      errno = readdir_error;
      return nullptr;
    }
    return ::readdir(stream);
  }
  static int Closedir(DIR* stream) {
    ++closedir_calls;
    const int result = ::closedir(stream);
    if (result == 0 && closedir_error) {
      errno = closedir_error;
      return -1;
    }
    return result;
  }
  dir_seam() {
    readdir_error = closedir_error = closedir_calls = 0;
    IMPL::dir_calls = {IMPL::system_dir_calls.opendir, &Readdir, &Closedir};
  }
  ~dir_seam() { IMPL::dir_calls = IMPL::system_dir_calls; }
};

TEST_F(DirEnum, ReadFailure) {
  io_test::WriteText(tmp / "f", "");
  dir_seam seam;
  dir_seam::readdir_error = EBADF;
  CDirCookie cookie;
  stringEx name;
  const auto thrown = Thrown<dirExp>([&] { dir.FindNextFile(cookie, name, true); });
  EXPECT_EQ(thrown.code, 18);
  EXPECT_EQ(thrown.message,
            "PosixReadDir - error enum entries in the directory\n  error code = 9\n  error desc = the argument does "
            "not refer to an open directory stream");
  EXPECT_TRUE(cookie.IsOpen());
  dir_seam::readdir_error = 0;
  // GetAllFiles counts a directory whose first read fails as empty;
  // GetAllSubDirs reports it.
  dir_seam::readdir_error = EOVERFLOW;
  std::vector<stringEx> list;
  EXPECT_EQ(dir.GetAllFiles(list, Ex("*"), false, true, false), 0u);
  // A caller that asks is told the folder with the read's own errno.
  std::string folder = tmp.path();
  if (folder.ends_with('/')) folder.pop_back();
  for (const int error : {EOVERFLOW, EPERM, EIO}) {
    dir_seam::readdir_error = error;
    std::vector<DIR_UNREADABLE> unreadable;
    EXPECT_EQ(dir.GetAllFiles(list, Ex("*"), false, true, false, false, unreadable), 0u);
    EXPECT_EQ(Reported(unreadable), folder + " " + std::to_string(error) + ";");
  }
  // The stream's close failing after that read is not the failure to tell.
  dir_seam::readdir_error = EIO;
  dir_seam::closedir_error = EBADF;
  {
    std::vector<DIR_UNREADABLE> unreadable;
    EXPECT_EQ(dir.GetAllFiles(list, Ex("*"), false, true, false, false, unreadable), 0u);
    EXPECT_EQ(Reported(unreadable), folder + " " + std::to_string(EIO) + ";");
  }
  dir_seam::closedir_error = 0;
  dir_seam::readdir_error = EOVERFLOW;
  const auto subdirs = Thrown<dirExp>([&] { dir.GetAllSubDirs(list, Ex("*"), false, true, false, false); });
  EXPECT_EQ(subdirs.code, 20);
  EXPECT_EQ(subdirs.message.substr(0, subdirs.message.find('@')),
            "CDir::GetAllSubDirs - failed find subdirs\n  base dir = " + tmp.path() + "\n");
  dir_seam::readdir_error = 0;
}

// A folder that opens but whose reading fails after its first entries (a
// failing device or a network file system answering EIO; here the fault
// seam fails the folder's third read, after "." and "..") is named in
// `unreadable` with that errno, whatever ignore_errors, and the walk goes
// on: the other folders' files are listed. The pattern's own folder is
// named the same way. The forms without `unreadable` are as they were.
// Fault: with ignore_errors the folder was dropped and named nowhere;
// without, the whole listing failed (code 19), and the tool wrote no row.
TEST_F(DirEnum, AFolderWhoseReadingFailsPartWayIsNamed) {
  if (!fault_walk::Preloaded()) return;
  io_test::MakeDir(tmp / "bad");
  io_test::WriteText(tmp / "a.log", "");
  std::string top = tmp.path();
  top.pop_back();
  // The top folder's five reads (".", "..", "a.log", "bad" and its end),
  // then the sub-folder's "." and "..".
  const struct {
    const char* plan;
    const char* listed;
    std::string named;
  } cases[] = {{"readdir@8:EIO", "a.log;", tmp / "bad 5;"}, {"readdir@3:EIO", "", top + " 5;"}};
  for (const auto& c : cases) {
    for (const bool ignore : {true, false}) {
      SCOPED_TRACE(std::string(c.plan) + (ignore ? ", errors ignored" : ""));
      std::vector<stringEx> list;
      std::vector<DIR_UNREADABLE> unreadable;
      try {
        EXPECT_TRUE(fault_walk::Planned(
            c.plan, [&] { dir.GetAllFiles(list, Ex("*.log"), true, true, ignore, true, unreadable); }));
      } catch (const dirExp& e) {
        ADD_FAILURE() << Str(e.message);
      }
      std::string listed;
      for (const stringEx& path : list) listed += Str(path).substr(tmp.path().size()) + ";";
      EXPECT_EQ(listed, c.listed);
      EXPECT_EQ(Reported(unreadable), c.named);
    }
  }
  // Without the list of them, a failure is the listing's, as it was.
  std::vector<stringEx> list;
  const auto failure = Thrown<dirExp>(
      [&] { fault_walk::Planned("readdir@8:EIO", [&] { dir.GetAllFiles(list, Ex("*.log"), true, true, false); }); });
  EXPECT_EQ(failure.code, 19);
}

TEST_F(DirEnum, CloseFailures) {
  io_test::WriteText(tmp / "f", "");
  dir_seam seam;
  dir_seam::closedir_error = EINTR;
  std::vector<stringEx> list;
  EXPECT_EQ(dir.GetAllFiles(list, Ex("*"), false, true, false), 1u);
  EXPECT_EQ(dir_seam::closedir_calls, 1);

  dir_seam::closedir_error = EBADF;
  const auto thrown = Thrown<dirExp>([&] { dir.GetAllFiles(list, Ex("*"), false, true, false); });
  EXPECT_EQ(thrown.code, 19);
  EXPECT_EQ(thrown.message, "CDir::GetAllFiles - failed find files\n  base dir = " + tmp.path() +
                                "\n@ CDir::__ReleaseCookie - error release cookie\n  error code = 9\n  error desc = "
                                "invalid dir descriptor");
  // A cookie destroyed while another exception propagates stays silent.
  try {
    CDirCookie cookie;
    stringEx name;
    dir.FindNextFile(cookie, name, true);
    throw 7;
  } catch (int value) {
    EXPECT_EQ(value, 7);
  }
}

// A directory whose reading fails after its first entry: the stream that
// opendir gives for a path whose last component is `name` fails its read
// number `at` with EIO.
struct failing_dir {
  static inline std::string name;
  static inline int at = 0;
  static inline DIR* stream = nullptr;
  static inline int reads = 0;
  static DIR* Opendir(const char* path) {
    DIR* opened = ::opendir(path);
    std::string text(path);
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (opened && text.substr(text.rfind('/') + 1) == name) {
      stream = opened;
      reads = 0;
    }
    return opened;
  }
  static struct dirent* Readdir(DIR* from) {
    if (from == stream && ++reads == at) {
      errno = EIO;
      return nullptr;
    }
    return ::readdir(from);
  }
  failing_dir(const std::string& failing, int read) {
    name = failing;
    at = read;
    stream = nullptr;
    IMPL::dir_calls = {&Opendir, &Readdir, IMPL::system_dir_calls.closedir};
  }
  ~failing_dir() { IMPL::dir_calls = IMPL::system_dir_calls; }
};

// With errors ignored, a sub-directory that fails to read is left, and the
// walk goes on; the rest of the walk is as it would be (a link to the
// failing directory, walked after it, is walked whole: a folder passed over
// counts as not walked). The top directory's failure is reported all the
// same. Four trees: each name of the pair the failing one, each made
// first, so that in some of them the failing one is read first.
TEST_F(DirEnum, AnIgnoredSubdirectoryFailureLeavesTheRestOfTheWalk) {
  const std::string eio = "PosixReadDir - error enum entries in the directory\n  error code = 5\n  error desc = "
                          "unexpect system error: " + std::string(std::strerror(EIO));
  int tree = 0;
  for (const bool x_fails : {true, false}) {
    for (const bool link_first : {false, true}) {
      const std::string root = tmp / ("t" + std::to_string(tree++)) + "/";
      const std::string failing = x_fails ? "x" : "y", linked = x_fails ? "y" : "x";
      io_test::MakeDir(root);
      const auto link = [&] { ASSERT_EQ(::symlink(failing.c_str(), (root + linked).c_str()), 0); };
      if (link_first) link();
      io_test::MakeDir(root + failing);
      if (!link_first) link();
      io_test::MakeDir(root + failing + "/deep");
      io_test::WriteText(root + failing + "/deep/w", "");
      io_test::WriteText(root + "f", "");
      CDir top;
      top.Open(Ex(root));
      std::vector<stringEx> list;
      {
        failing_dir seam(failing, 2);
        top.GetAllFiles(list, Ex("*"), true, false, true);
      }
      names got;
      for (const stringEx& path : list) got.push_back(Str(path));
      std::sort(got.begin(), got.end());
      names want = {root + "f", root + linked + "/deep/w"};
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want) << root;
      list.clear();
      {
        failing_dir seam(failing, 2);
        top.GetAllSubDirs(list, Ex("*"), true, false, false, true);
      }
      got.clear();
      for (const stringEx& path : list) got.push_back(Str(path));
      std::sort(got.begin(), got.end());
      want = {root + "x", root + "y", root + linked + "/deep"};
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want) << root;

      // Not ignored: the failure with every level it leaves, where the
      // failing name is listed first. Where the link is, the folder is
      // walked whole through it and not read again by its failing name.
      const names order = ReaddirOrder(root);
      if (std::find(order.begin(), order.end(), linked) < std::find(order.begin(), order.end(), failing)) {
        failing_dir seam(failing, 2);
        list.clear();
        EXPECT_EQ(top.GetAllFiles(list, Ex("*"), true, false, false), 2u) << root;
        continue;
      }
      {
        failing_dir seam(failing, 2);
        const auto files = Thrown<dirExp>([&] { top.GetAllFiles(list, Ex("*"), true, false, false); });
        EXPECT_EQ(files.code, 19);
        EXPECT_EQ(files.message, "CDir::GetAllFiles - failed find files\n  base dir = " + root + "\n@ " + eio);
      }
      {
        failing_dir seam(failing, 2);
        const auto subdirs = Thrown<dirExp>([&] { top.GetAllSubDirs(list, Ex("*"), true, false, false, false); });
        EXPECT_EQ(subdirs.code, 20);
        EXPECT_EQ(subdirs.message, "CDir::GetAllSubDirs - failed find subdirs\n  base dir = " + root +
                                       "\n@ CDir::GetAllSubDirs - failed find subdirs\n  base dir = " + root +
                                       failing + "/\n@ " + eio);
      }
    }
  }
  // The top directory's own failure is no sub-directory's: ignoring errors
  // does not drop it.
  const std::string root = tmp / "t0/";
  CDir top;
  top.Open(Ex(root));
  std::vector<stringEx> list;
  failing_dir seam("t0", 2);
  const auto files = Thrown<dirExp>([&] { top.GetAllFiles(list, Ex("*"), true, false, true); });
  EXPECT_EQ(files.code, 19);
  EXPECT_EQ(files.message, "CDir::GetAllFiles - failed find files\n  base dir = " + root + "\n@ " + eio);
  const auto subdirs = Thrown<dirExp>([&] { top.GetAllSubDirs(list, Ex("*"), true, false, false, true); });
  EXPECT_EQ(subdirs.code, 20);
  EXPECT_EQ(subdirs.message, "CDir::GetAllSubDirs - failed find subdirs\n  base dir = " + root + "\n@ " + eio);
}

// Permissions bind only an unprivileged user: a child drops to one (root's
// child), or stays the folders' owner, whom their modes bind too. A folder
// that cannot be opened, or read but not searched, lists as empty; the
// form with a list of them names each, the pattern's own too, with the
// errno.
TEST_F(DirEnum, UnreadableFoldersListAsEmpty) {
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  for (const char* folder : {"open", "locked", "unsearchable"}) io_test::MakeDir(tmp / folder);
  for (const char* file : {"open/a", "locked/b", "unsearchable/c"}) io_test::WriteText(tmp / file, "");
  ASSERT_EQ(::chmod((tmp / "locked").c_str(), 0), 0);
  ASSERT_EQ(::chmod((tmp / "unsearchable").c_str(), 0644), 0);
  const std::string result = io_test::InChild([&] {
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return std::string("skip");
    if (::geteuid() == 0) return std::string("skip");
    CDir root;
    root.Open(Ex(tmp.path()));
    std::vector<stringEx> list;
    root.GetAllFiles(list, Ex("*"), true, false, false);
    std::string text;
    for (const stringEx& path : list) text += Str(path) + ";";
    std::vector<DIR_UNREADABLE> unreadable;
    list.clear();
    root.GetAllFiles(list, Ex("*"), true, false, false, false, unreadable);
    std::sort(unreadable.begin(), unreadable.end(),
              [](const DIR_UNREADABLE& a, const DIR_UNREADABLE& b) { return a.path.compare(b.path) < 0; });
    text += std::to_string(list.size()) + " listed;";
    for (const DIR_UNREADABLE& folder : unreadable) text += Str(folder.path) + " " + std::to_string(folder.error) + ";";
    unreadable.clear();
    list.clear();
    root.GetAllFiles(list, Ex("locked/*"), false, false, false, false, unreadable);
    for (const DIR_UNREADABLE& folder : unreadable) text += Str(folder.path) + " " + std::to_string(folder.error) + ";";
    CDirCookie cookie;
    stringEx name;
    CDir locked;
    locked.Open(Ex(tmp / "locked"));
    text += locked.FindNextFile(cookie, name, true) ? "locked listed" : "locked empty";
    return text;
  });
  if (result == "skip") GTEST_SKIP() << "cannot drop to an unprivileged user";
  const std::string denied = " " + std::to_string(EACCES) + ";";
  EXPECT_EQ(result, tmp / "open/a" + ";1 listed;" + tmp / "locked" + denied + tmp / "unsearchable" + denied +
                        tmp / "locked" + denied + "locked empty");
}

names Listed(const std::vector<stringEx>& list) {
  names out;
  for (const stringEx& path : list) out.push_back(Str(path));
  return out;
}

// A pattern folder under a folder that cannot be searched is there, only
// out of reach: the form with the list names it (EACCES) and returns; the
// plain form and CDir::Open fail with the status failure; a missing one is
// still CDir::Open's code 3. Permissions bind only an unprivileged user: a
// child drops to one. Fault: it failed as a folder that does not exist.
TEST_F(DirEnum, APatternFolderOutOfReachIsNoMissingOne) {
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  for (const char* folder : {"tree", "tree/nosearch", "tree/nosearch/sub"}) io_test::MakeDir(tmp / folder);
  io_test::WriteText(tmp / "tree/nosearch/sub/f.log", "");
  ASSERT_EQ(::chmod((tmp / "tree/nosearch").c_str(), 0644), 0);
  const std::string sub = tmp / "tree/nosearch/sub";
  const std::string result = io_test::InChild([&] {
    if (!io_test::DropPrivileges()) return std::string("skip: cannot drop to an unprivileged user");
    struct stat status;
    if (::stat(sub.c_str(), &status) == 0 || errno != EACCES)
      return std::string("skip: permissions are not enforced here");
    const auto failure = [](const std::function<void()>& call) {
      try {
        call();
        return std::string("no failure;");
      } catch (const dirExp& e) {
        return std::to_string(e.code) + " " + Str(e.message) + ";";
      }
    };
    CDir root;
    root.Open(Ex(tmp.path()));
    std::vector<stringEx> list;
    std::vector<DIR_UNREADABLE> unreadable;
    std::string text = failure([&] { root.GetAllFiles(list, Ex("tree/nosearch/sub/*.log"), true, true, false, true, unreadable); });
    text += std::to_string(list.size()) + " listed;" + Reported(unreadable);
    text += failure([&] { root.GetAllFiles(list, Ex("tree/nosearch/sub/*.log"), true, true, false, true); });
    text += failure([&] { CDir(root).Open(Ex(sub)); });
    text += failure([&] { root.GetAllFiles(list, Ex("tree/missing/*.log"), true, true, false, true, unreadable); });
    return text;
  });
  if (result.starts_with("skip: ")) GTEST_SKIP() << result.substr(6);
  const std::string out_of_reach = "21 CDir::Open - error open dir, cannot read its status\n  dir to open = " + sub +
                                   "/\n  error code  = 13\n  error desc  = search permission is denied for a "
                                   "component of the path prefix\n;";
  EXPECT_EQ(result, "no failure;0 listed;" + sub + " 13;" + out_of_reach + out_of_reach +
                        "3 CDir::Open - error open dir, not exist\n  dir to open         = " + tmp / "tree/missing/" +
                        "\n  current working dir = " + tmp.path() + "\n;");
}

// The pattern's folder: a relative one lies below the CDir's own folder
// (not the working directory), an absolute one is made full. Both
// collectors fail for it as CDir::Open does, unwrapped: code 3 when it is
// missing, code 21 when it is out of reach (a file in its path); the form
// of GetAllFiles with a list names the latter by its full path instead.
TEST_F(DirEnum, PatternFoldersOfBothCollectors) {
  for (const char* folder : {"s1", "s1/t", "s1/t/u"}) io_test::MakeDir(tmp / folder);
  io_test::WriteText(tmp / "s1/t/h.log", "");
  io_test::WriteText(tmp / "file", "");
  CDir s1;
  s1.Open(Ex(tmp / "s1"));
  std::vector<stringEx> list;
  s1.GetAllFiles(list, Ex("t/*.log"), false, false, false);
  EXPECT_EQ(Listed(list), names{tmp / "s1/t/h.log"});
  list.clear();
  s1.GetAllSubDirs(list, Ex("t/*"), false, false, false, false);
  EXPECT_EQ(Listed(list), names{tmp / "s1/t/u"});

  const auto missing = Thrown<dirExp>([&] { s1.GetAllSubDirs(list, Ex("nowhere/*"), true, false, false, false); });
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(missing.message, "CDir::Open - error open dir, not exist\n  dir to open         = " + tmp / "s1/nowhere/" +
                                 "\n  current working dir = " + tmp.path() + "\n");
  const auto out_of_reach = Thrown<dirExp>([&] { s1.GetAllSubDirs(list, Ex("../file/sub/*"), true, false, false, true); });
  EXPECT_EQ(out_of_reach.code, 21);
  EXPECT_EQ(out_of_reach.message, "CDir::Open - error open dir, cannot read its status\n  dir to open = " +
                                      tmp / "file/sub/" + "\n  error code  = " + std::to_string(ENOTDIR) +
                                      "\n  error desc  = a component of the path prefix is not a directory\n");
  std::vector<DIR_UNREADABLE> unreadable;
  list.clear();
  EXPECT_EQ(s1.GetAllFiles(list, Ex(tmp / "s1/../file/sub/*.log"), true, false, false, true, unreadable), 0u);
  EXPECT_EQ(Reported(unreadable), tmp / "file/sub " + std::to_string(ENOTDIR) + ";");
}

// A tree deeper than a path can name, built and taken down through
// descriptors one level at a time: `levels` folders `name`, a file at the
// bottom.
class deep_tree {
 public:
  deep_tree(const std::string& root, const std::string& name, int levels, const char* file)
      : root_(root), name_(name), file_(file) {
    int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (; made_ < levels && dir >= 0 && ::mkdirat(dir, name.c_str(), 0755) == 0; ++made_) {
      const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(dir);
      dir = next;
    }
    if (dir >= 0 && made_ == levels) {
      const int fd = ::openat(dir, file, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      has_file_ = fd >= 0;
      if (has_file_) ::close(fd);
    }
    if (dir >= 0) ::close(dir);
  }
  deep_tree(const deep_tree&) = delete;
  deep_tree& operator=(const deep_tree&) = delete;
  ~deep_tree() {
    int dir = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < made_ && dir >= 0; ++level) {
      const int next = ::openat(dir, name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(dir);
      dir = next;
    }
    if (dir >= 0 && has_file_) ::unlinkat(dir, file_, 0);
    for (int level = 0; level < made_ && dir >= 0; ++level) {
      const int parent = ::openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(dir);
      dir = parent;
      if (dir >= 0) ::unlinkat(dir, name_.c_str(), AT_REMOVEDIR);
    }
    if (dir >= 0) ::close(dir);
  }
  bool Whole() const noexcept { return has_file_; }

 private:
  std::string root_, name_;
  const char* file_;
  int made_ = 0;
  bool has_file_ = false;
};

// Counts the directory streams open at once.
struct open_streams {
  static inline int open = 0, most = 0;
  static DIR* Opendir(const char* path) {
    DIR* opened = ::opendir(path);
    if (opened) most = std::max(most, ++open);
    return opened;
  }
  static int Closedir(DIR* stream) {
    --open;
    return ::closedir(stream);
  }
  open_streams() {
    open = most = 0;
    IMPL::dir_calls = {&Opendir, IMPL::system_dir_calls.readdir, &Closedir};
  }
  ~open_streams() { IMPL::dir_calls = IMPL::system_dir_calls; }
};

// 1,200 folders of 13 letters: the bottom log's path is some 16,800 bytes.
// The walk names the first folder it cannot reach by its path, with the
// errno, and lists the rest, one directory stream open at a time. Fault:
// the folder was left out in silence.
TEST_F(DirEnum, AFolderDeeperThanAPathCanNameIsNamed) {
  io_test::temp_dir shm("/dev/shm");
  io_test::WriteText(shm / "top.log", "");
  const std::string level(13, 'd');
  const deep_tree tree(shm.path(), level, 1200, "deep.log");
  ASSERT_TRUE(tree.Whole());
  CDir root;
  root.Open(Ex(shm.path()));
  std::vector<stringEx> list;
  std::vector<DIR_UNREADABLE> unreadable;
  {
    const open_streams streams;
    root.GetAllFiles(list, Ex("*.log"), true, true, false, true, unreadable);
    EXPECT_EQ(open_streams::most, 1);
  }
  EXPECT_EQ(Listed(list), names{shm / "top.log"});
  ASSERT_EQ(unreadable.size(), 1u) << Reported(unreadable);
  EXPECT_EQ(unreadable[0].error, ENAMETOOLONG);
  // The deepest folder a path can name holds it.
  const std::string named = Str(unreadable[0].path);
  std::string parent = shm.path();
  while (parent.size() + level.size() < named.size()) parent += level + "/";
  EXPECT_EQ(named, parent + level);
  struct stat status;
  EXPECT_EQ(::stat(parent.c_str(), &status), 0);
  EXPECT_EQ(::stat(named.c_str(), &status), -1);
}

// A folder removed after its parent was read, before the walk enters it:
// the stream of the folder `parent` (as opened) removes `removed` as it
// closes.
struct removed_after_read {
  static inline std::string parent, removed;
  static inline DIR* stream = nullptr;
  static DIR* Opendir(const char* path) {
    DIR* opened = ::opendir(path);
    if (opened && parent == path) stream = opened;
    return opened;
  }
  static int Closedir(DIR* closing) {
    if (closing == stream) {
      stream = nullptr;
      ::rmdir(removed.c_str());
    }
    return ::closedir(closing);
  }
  removed_after_read(const std::string& in, const std::string& gone) {
    parent = in;
    removed = gone;
    stream = nullptr;
    IMPL::dir_calls = {&Opendir, IMPL::system_dir_calls.readdir, &Closedir};
  }
  ~removed_after_read() { IMPL::dir_calls = IMPL::system_dir_calls; }
};

// No folder of the walk is passed over in silence: one gone between being
// listed and being entered is named (ENOENT); so is an entry whose status
// cannot be read where it could be a folder to walk or a file that
// matches (a link into a folder that cannot be searched: EACCES, as an
// unprivileged user). Entries that name nothing stay silent: a dangling
// link, a link through a file, a loop of links. The plain form stays
// silent too. Fault: all of them were left out in silence.
TEST_F(DirEnum, EveryFolderTheWalkCannotEnterIsNamed) {
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  for (const char* folder : {"gone", "kept", "locked", "locked/inner"}) io_test::MakeDir(tmp / folder);
  io_test::WriteText(tmp / "kept/k.log", "");
  io_test::WriteText(tmp / "file", "");
  for (const auto& [target, link] : {std::pair{"loop", "kept/loop"}, std::pair{"nowhere", "kept/dangling"},
                                     std::pair{"../file/x", "kept/through.log"}, std::pair{"../locked/inner", "kept/into"}})
    ASSERT_EQ(::symlink(target, (tmp / link).c_str()), 0) << link;
  ASSERT_EQ(::chmod((tmp / "locked").c_str(), 0600), 0);
  std::vector<stringEx> list;
  std::vector<DIR_UNREADABLE> unreadable;
  {
    const removed_after_read seam(tmp.path(), tmp / "gone");
    dir.GetAllFiles(list, Ex("*.log"), true, true, false, true, unreadable);
  }
  EXPECT_EQ(Listed(list), names{tmp / "kept/k.log"});
  const bool privileged = ::access((tmp / "locked/inner").c_str(), F_OK) == 0;
  std::sort(unreadable.begin(), unreadable.end(),
            [](const DIR_UNREADABLE& a, const DIR_UNREADABLE& b) { return a.path.compare(b.path) < 0; });
  if (!privileged) {
    EXPECT_EQ(Reported(unreadable), tmp / "gone 2;" + tmp / "kept/into 13;" + tmp / "locked 13;");
  } else {
    EXPECT_EQ(Reported(unreadable), tmp / "gone 2;");
  }
  list.clear();
  EXPECT_EQ(dir.GetAllFiles(list, Ex("*.log"), true, true, false, true), 1u);

  // The link into the folder that cannot be searched, as a user bound by
  // its mode: named where it could be a folder or a matching file.
  const std::string result = io_test::InChild([&] {
    if (!io_test::DropPrivileges()) return std::string("skip");
    CDir root;
    root.Open(Ex(tmp.path()));
    std::string text;
    for (const auto& [pattern, recursive] : {std::pair{"kept/*.log", true}, std::pair{"kept/*.log", false},
                                             std::pair{"kept/in*", false}}) {
      std::vector<stringEx> found;
      std::vector<DIR_UNREADABLE> passed_over;
      root.GetAllFiles(found, Ex(pattern), recursive, true, false, true, passed_over);
      text += std::to_string(found.size()) + " " + Reported(passed_over) + "|";
    }
    return text;
  });
  if (result == "skip") GTEST_SKIP() << "cannot drop to an unprivileged user";
  const std::string into = tmp / "kept/into 13;";
  EXPECT_EQ(result, "1 " + into + "|1 |0 " + into + "|");
}

// The folder of one name (whatever its path's ending) failing to open with
// one errno, by its path (opendir) or as a folder held open (openat of a
// folder); every other folder opens.
struct refused_folder {
  static inline std::string name;
  static inline int error = 0;
  static bool Refused(const char* path) {
    std::string text(path);
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text.substr(text.rfind('/') + 1) == name;
  }
  static DIR* Opendir(const char* path) {
    if (Refused(path)) {
      errno = error;
      return nullptr;
    }
    return ::opendir(path);
  }
  static int Openat(int folder, const char* path, int flags, mode_t mode) {
    if ((flags & O_DIRECTORY) && Refused(path)) {
      errno = error;
      return -1;
    }
    return IMPL::system_sysfile_calls.openat(folder, path, flags, mode);
  }
  refused_folder(const std::string& folder, int refusal) {
    name = folder;
    error = refusal;
    IMPL::dir_calls = {&Opendir, IMPL::system_dir_calls.readdir, IMPL::system_dir_calls.closedir};
    IMPL::sysfile_calls.openat = &Openat;
  }
  ~refused_folder() {
    IMPL::dir_calls = IMPL::system_dir_calls;
    IMPL::sysfile_calls.openat = IMPL::system_sysfile_calls.openat;
  }
};

// Memory or descriptors running out as a folder is opened is a failure of
// the call, never a folder that lists as empty: dirExp 25 naming the folder
// and the errno, as each caller passes its failures on (the wildcard
// collectors wrap it, ignore_errors or not; the regex collectors and the
// tree operations pass it unchanged); the form with a list names the
// folder last. A folder refused for its mode still lists as empty. Fault: such a folder counted as one that cannot be read,
// its files were dropped, and a run reading the listing said "Cannot
// allocate memory" of the folder and went on.
TEST_F(DirEnum, RunningOutOfMemoryOrDescriptorsFailsTheListing) {
  io_test::WriteText(tmp / "top.log", "");
  io_test::MakeDir(tmp / "sub");
  io_test::MakeDir(tmp / "sub/deep");
  io_test::WriteText(tmp / "sub/f.log", "");
  CDir sub;
  sub.Open(Ex(tmp / "sub"));
  const std::string root = tmp.path();
  const std::string files_wrapper = "CDir::GetAllFiles - failed find files\n  base dir = " + root + "\n@ ";
  const std::string subdirs_wrapper = "CDir::GetAllSubDirs - failed find subdirs\n  base dir = " + root +
                                      "\n@ CDir::GetAllSubDirs - failed find subdirs\n  base dir = " + root +
                                      "sub/\n@ ";
  struct call {
    const char* name;
    std::function<void()> run;
    int code;
    std::string wrapper;  // before the cause
    bool named = false;   // the folder is named in `unreadable`
    // Who opened the folder: the tree operations hold it open.
    const char* opener = "CDir::_ReadEntry";
  };
  std::vector<stringEx> list;
  std::vector<DIR_UNREADABLE> unreadable;
  CDirCookie cookie;
  stringEx found;
  const call calls[] = {
      {"FindNextFile", [&] { sub.FindNextFile(cookie, found, true); }, 25, ""},
      {"FindNextSubDir", [&] { sub.FindNextSubDir(cookie, found, true, true); }, 25, ""},
      {"GetAllFiles", [&] { dir.GetAllFiles(list, Ex("*.log"), true, true, false); }, 19, files_wrapper},
      {"GetAllFiles, errors ignored", [&] { dir.GetAllFiles(list, Ex("*.log"), true, true, true); }, 19, files_wrapper},
      {"GetAllFiles naming the unread",
       [&] { dir.GetAllFiles(list, Ex("*.log"), true, true, false, true, unreadable); }, 19, files_wrapper, true},
      {"GetAllFiles of the folder's own pattern",
       [&] { dir.GetAllFiles(list, Ex("sub/*.log"), false, true, false, true, unreadable); }, 19,
       "CDir::GetAllFiles - failed find files\n  base dir = " + root + "sub/\n@ ", true},
      {"GetAllSubDirs, errors ignored", [&] { dir.GetAllSubDirs(list, Ex("*"), true, true, false, true); }, 20,
       subdirs_wrapper},
      {"GetAllFilesRegEx, errors ignored",
       [&] { dir.GetAllFilesRegEx(list, Ex("log"), true, true, false, true, true); }, 25, ""},
      {"GetAllSubDirsRegEx, errors ignored",
       [&] { dir.GetAllSubDirsRegEx(list, Ex("."), true, true, false, false, true, true); }, 25, ""},
      {"RemoveDir", [&] { CDir::RemoveDir(Ex(tmp / "sub"), true, true); }, 25, "", false, "CDir::RemoveDir"},
      {"DuplicateDir", [&] { CDir::DuplicateDir(Ex(tmp / "sub"), Ex(tmp / "copy"), true, true, true, false); }, 25,
       "", false, "CDir::DuplicateDir"},
      {"TransferDir", [&] { CDir::TransferDir(Ex(tmp / "sub"), Ex(tmp / "moved"), true, true); }, 11,
       "CDir::TransferDir - failed transfer dir\n@ ", false, "CDir::TransferDir"},
  };
  const struct {
    int error;
    const char* text;
  } errors[] = {{ENOMEM, "insufficient memory"},
                {EMFILE, "the maximum file descriptors are currently open in the calling process"},
                {ENFILE, "the maximum allowable number of files is currently open in the system"}};
  for (const auto& e : errors) {
    for (const call& c : calls) {
      const std::string cause = std::string(c.opener) + " - failed open the directory\n  dir to open = " + root +
                                "sub/\n  error code  = " + std::to_string(e.error) + "\n  error desc  = " + e.text;
      list.clear();
      unreadable.clear();
      cookie = CDirCookie();
      const refused_folder refused("sub", e.error);
      const auto failure = Thrown<dirExp>(c.run);
      EXPECT_EQ(failure.code, c.code) << c.name << " " << e.error;
      EXPECT_EQ(failure.message, c.wrapper + cause) << c.name << " " << e.error;
      EXPECT_EQ(Reported(unreadable), c.named ? tmp / "sub " + std::to_string(e.error) + ";" : "") << c.name;
    }
  }
  // Nothing of the source went.
  EXPECT_TRUE(io_test::Exists(tmp / "sub/f.log"));
  EXPECT_TRUE(IsDir(tmp / "sub/deep"));
  // Refused for its mode, it lists as empty, named where asked.
  {
    const refused_folder refused("sub", EACCES);
    list.clear();
    dir.GetAllFiles(list, Ex("*.log"), true, true, false, true, unreadable);
    EXPECT_EQ(Listed(list), names{tmp / "top.log"});
    EXPECT_EQ(Reported(unreadable), tmp / "sub 13;");
  }

  // For real: a child whose descriptor limit leaves it none to open.
  const std::string result = io_test::InChild([&] {
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowest < 0) return std::string("no descriptor");
    ::close(lowest);
    const rlimit limit{static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("no limit");
    std::vector<stringEx> found;
    std::vector<DIR_UNREADABLE> passed_over;
    dir.GetAllFiles(found, Ex("*.log"), true, true, false, true, passed_over);
    return "listed " + std::to_string(found.size()) + " " + Reported(passed_over);
  });
  EXPECT_EQ(result, "<vkExp 19> " + files_wrapper +
                        "CDir::_ReadEntry - failed open the directory\n  dir to open = " + root +
                        "\n  error code  = 24\n  error desc  = the maximum file descriptors are currently open in "
                        "the calling process");
}

// Memory running out as the status of an entry is read (the seam fails
// fstatat for a link, whose type its folder's listing does not tell, or
// stat for a sub-folder the walk is about to enter) says nothing of the
// entry: dirExp 25 naming it, as each caller passes its failures on,
// ignore_errors or not; the form with a list names the entry last, as the
// name its report holds. Any other failure of the read still names the
// entry and the call goes on. Fault: the entry was named as one that
// could not be read and dropped (the steps and the regex collectors
// skipped it in silence), and the call returned.
TEST_F(DirEnum, RunningOutOfMemoryReadingAnEntrysStatusFailsTheListing) {
  if (!fault_walk::Preloaded()) return;
  io_test::WriteText(tmp / "top.log", "");
  io_test::MakeDir(tmp / "sub");
  ASSERT_EQ(::symlink("../top.log", (tmp / "sub/link.log").c_str()), 0);
  CDir sub;
  sub.Open(Ex(tmp / "sub"));
  const std::string root = tmp.path();
  const std::string link = root + "sub/link.log";
  const auto cause = [](const std::string& operation, const std::string& entry) {
    return operation + " - failed read the status of an entry\n  entry      = " + entry +
           "\n  error code = 12\n  error desc = insufficient memory";
  };
  const std::string files_wrapper = "CDir::GetAllFiles - failed find files\n  base dir = " + root + "\n@ ";
  const std::string subdirs_wrapper = "CDir::GetAllSubDirs - failed find subdirs\n  base dir = " + root + "\n@ ";
  std::vector<stringEx> list;
  std::vector<DIR_UNREADABLE> unreadable;
  CDirCookie cookie;
  stringEx found;
  const struct {
    const char* name;
    // The first fstatat is the link's. Before the sub-folder's stat come
    // two of the pattern's split, the folder's opening (GetAllFiles only)
    // and the folder's identity.
    const char* plan;
    std::function<void()> run;
    int code;
    std::string message;
    std::string named;  // in `unreadable`
  } calls[] = {
      {"FindNextFile", "fstatat@1:ENOMEM", [&] { sub.FindNextFile(cookie, found, true); }, 25,
       cause("CDir::FindNextFile", link), ""},
      {"FindNextSubDir", "fstatat@1:ENOMEM", [&] { sub.FindNextSubDir(cookie, found, true, false); }, 25,
       cause("CDir::FindNextSubDir", link), ""},
      {"GetAllFiles", "fstatat@1:ENOMEM", [&] { dir.GetAllFiles(list, Ex("*.log"), true, true, false); }, 19,
       files_wrapper + cause("CDir::GetAllFiles", link), ""},
      {"GetAllFiles, errors ignored", "fstatat@1:ENOMEM",
       [&] { dir.GetAllFiles(list, Ex("*.log"), true, true, true); }, 19,
       files_wrapper + cause("CDir::GetAllFiles", link), ""},
      {"GetAllFiles naming the unread", "fstatat@1:ENOMEM",
       [&] { dir.GetAllFiles(list, Ex("*.log"), true, true, false, true, unreadable); }, 19,
       files_wrapper + cause("CDir::GetAllFiles", link), link + " 12;"},
      {"GetAllFiles of the folder's own pattern", "fstatat@1:ENOMEM",
       [&] { dir.GetAllFiles(list, Ex("sub/*.log"), false, true, false, true, unreadable); }, 19,
       "CDir::GetAllFiles - failed find files\n  base dir = " + root + "sub/\n@ " +
           cause("CDir::GetAllFiles", link),
       link + " 12;"},
      {"GetAllSubDirs, errors ignored", "fstatat@1:ENOMEM",
       [&] { dir.GetAllSubDirs(list, Ex("*"), true, true, false, true); }, 20,
       subdirs_wrapper + "CDir::GetAllSubDirs - failed find subdirs\n  base dir = " + root + "sub/\n@ " +
           cause("CDir::GetAllSubDirs", link),
       ""},
      {"GetAllFilesRegEx, errors ignored", "fstatat@1:ENOMEM",
       [&] { sub.GetAllFilesRegEx(list, Ex("log"), true, true, false, true, true); }, 25,
       cause("CDir::FindNextFile", link), ""},
      {"GetAllSubDirsRegEx, errors ignored", "fstatat@1:ENOMEM",
       [&] { sub.GetAllSubDirsRegEx(list, Ex("."), true, true, false, false, true, true); }, 25,
       cause("CDir::FindNextSubDir", link), ""},
      {"GetAllFiles entering the sub-folder", "stat@5:ENOMEM",
       [&] { dir.GetAllFiles(list, Ex("*.log"), true, true, true, true, unreadable); }, 19,
       files_wrapper + cause("CDir::GetAllFiles", root + "sub"), root + "sub 12;"},
      {"GetAllSubDirs entering the sub-folder", "stat@4:ENOMEM",
       [&] { dir.GetAllSubDirs(list, Ex("*"), true, true, false, true); }, 20,
       subdirs_wrapper + cause("CDir::GetAllSubDirs", root + "sub"), ""},
  };
  for (const auto& c : calls) {
    list.clear();
    unreadable.clear();
    cookie = CDirCookie();
    failure_test::failure failure;
    EXPECT_TRUE(fault_walk::Planned(c.plan, [&] { failure = Thrown<dirExp>(c.run); })) << c.name;
    EXPECT_EQ(failure.code, c.code) << c.name;
    EXPECT_EQ(failure.message, c.message) << c.name;
    EXPECT_EQ(Reported(unreadable), c.named) << c.name;
  }

  // Another failure names the entry, and the listing goes on.
  list.clear();
  unreadable.clear();
  EXPECT_TRUE(fault_walk::Planned(
      "fstatat@1:EIO", [&] { dir.GetAllFiles(list, Ex("*.log"), true, true, false, true, unreadable); }));
  EXPECT_EQ(Listed(list), names{tmp / "top.log"});
  EXPECT_EQ(Reported(unreadable), link + " 5;");
}

// Each status read by path in a walk three levels deep (the folder's own,
// its identity, each sub-folder's), failed in turn with ENOMEM, fails the
// walk whatever ignore_errors says: memory running out at a deeper level
// is never skipped as that level's own failure would be, and the folder
// its report names is named last in the list. (An empty pattern is split
// without a status read.)
TEST_F(DirEnum, RunningOutOfMemoryAtAnyDepthIsNeverIgnored) {
  if (!fault_walk::Preloaded()) return;
  io_test::MakeDir(tmp / "a");
  io_test::MakeDir(tmp / "a/b");
  io_test::MakeDir(tmp / "a/b/c");
  io_test::WriteText(tmp / "a/b/c/x.log", "");
  CDir dir;
  dir.Open(Ex(tmp.path()));
  int reached = 0;
  for (int call = 1;; ++call) {
    const std::string plan = "stat@" + std::to_string(call) + ":ENOMEM";
    std::vector<stringEx> list;
    std::vector<DIR_UNREADABLE> unreadable;
    bool returned = false;
    const bool made = fault_walk::Planned(plan.c_str(), [&] {
      try {
        dir.GetAllFiles(list, stringEx(), true, true, true, false, unreadable);
        returned = true;
      } catch (const dirExp& e) {
        EXPECT_EQ(e.code, 19) << plan;
        const std::string message = Str(e.message), label = "\n  entry      = ";
        if (const std::size_t at = message.find(label); at != std::string::npos) {
          const std::size_t from = at + label.size();
          std::string entry = message.substr(from, message.find('\n', from) - from);
          if (entry.ends_with('/')) entry.pop_back();  // a folder is listed without it
          ASSERT_FALSE(unreadable.empty()) << plan;
          EXPECT_EQ(Str(unreadable.back().path) + " " + std::to_string(unreadable.back().error), entry + " 12") << plan;
        }
      }
    });
    if (!made) break;
    ++reached;
    EXPECT_FALSE(returned) << plan << " was ignored";
  }
  EXPECT_GE(reached, 4);  // the folder's, its identity and each sub-folder's
}

}  // namespace
