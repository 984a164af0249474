// CDir paths, existence tests and path relations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "failure_test_util.h"
#include "fault_walk.h"
#include "io/dir.h"
#include "io/io_test_util.h"
#include "os/process_context.h"
#include "string/heap_calls.h"

namespace {

using namespace Velk;
using failure_test::Thrown;
using io_test::Ex;
using io_test::Str;

// The working directory and HOME are a fresh folder ("/home/u" of the
// tables below).
class DirPaths : public ::testing::Test {
 protected:
  // Sets both the working directory and HOME to the same folder, so "." and "~/" lead to one
  // place. Tests that need another HOME set it again themselves.
  DirPaths() {
    io_test::cwd_home::Cd(tmp.path());
    io_test::cwd_home::Home(home().c_str());
  }
  // The folder's path without its trailing "/", since tmp.path() ends with one.
  std::string home() const { return tmp.path().substr(0, tmp.path().size() - 1); }
  // Cuts home() before its last "/", so "/tmp/t" would give "/tmp".
  std::string parent() const { return home().substr(0, home().rfind('/')); }

  io_test::temp_dir tmp;
  io_test::cwd_home saved;
};

// ConvToFullPath rewrites its argument in place, so the conversion works on a local text and the
// caller's string is untouched.
std::string Full(std::string path) {
  stringEx text = Ex(path);
  CDir::ConvToFullPath(text);
  return Str(text);
}

TEST_F(DirPaths, FullPathTable) {
  const std::string u = home();
  // A trailing separator survives and none is added: "." gives no "/" at the end and "./" does. In
  // "a//b/./c/../" the empty and "." parts vanish and ".." removes c, leaving a/b/. At the root
  // ".." has nothing to remove. A "~" stands for the home only when a "/" follows, so "~" and
  // "~user/x" are plain names.
  const struct {
    const char* input;
    std::string expected;
  } rows[] = {
      {".", u},          {"./", u + "/"},   {"..", parent()},  {"a//b/./c/../", u + "/a/b/"},
      {"a\\b", u + "/a/b"}, {"/../../x", "/x"}, {"/", "/"},     {"~", u + "/~"},
      {"~/x", u + "/x"}, {"././a", u + "/a"}, {"//", "/"},      {"\\x\\\\", "/x/"},
      {"~user/x", u + "/~user/x"}, {"/a/b/..", "/a"}, {"/a/b/../", "/a/"},
  };
  for (const auto& row : rows) EXPECT_EQ(Full(row.input), row.expected) << row.input;

  // Without HOME the "~" is replaced by nothing and "/x" remains; an empty HOME gives the same.
  io_test::cwd_home::Home(nullptr);
  EXPECT_EQ(Full("~/x"), "/x");
  io_test::cwd_home::Home("");
  EXPECT_EQ(Full("~/x"), "/x");
  // Backslashes that come in from HOME are turned into "/" as well.
  io_test::cwd_home::Home("/h\\o");
  EXPECT_EQ(Full("~/x"), "/h/o/x");

  const auto empty = Thrown<dirExp>([] { Full(""); });
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.message, "CDir::ConvToFullPath - nothing to convert");
}

TEST_F(DirPaths, FullPathKeepsAFullPathWithoutCopying) {
  stringEx path = Ex("/a/b/");
  // The same address after the call shows that a path already in full form keeps its buffer.
  const char* before = path.data();
  CDir::ConvToFullPath(path);
  EXPECT_EQ(path.data(), before);
  EXPECT_EQ(Str(path), "/a/b/");
}

// Random absolute paths against std::filesystem's lexical normal form. The
// two differ only in the trailing "/": ours ends with one exactly when the
// input does (or for the root).
TEST(DirPathsDifferential, FullPathMatchesLexicallyNormal) {
  // The fixed seed gives the same inputs in every run, so a failing round can be repeated.
  std::mt19937 random(20240611);
  const char* parts[] = {"a", "bb", ".", "..", ""};
  for (int round = 0; round < 5000; ++round) {
    std::string input = "/";
    input += parts[random() % 2];  // no "//" at the start: a root name there
    // Adds up to six more parts. An empty part produces a doubled "/" or, when it comes last, a
    // trailing one.
    for (int n = static_cast<int>(random() % 7); n > 0; --n) input += std::string("/") + parts[random() % 5];
    std::string ours = Full(input);
    std::string theirs = std::filesystem::path(input).lexically_normal().string();
    const bool trailing = ours.size() > 1 && ours.back() == '/';
    // The trailing "/" is judged here, before it is cut from both results. For "/a/b/.." the
    // standard library gives "/a/" and ours is "/a", which must count as equal below.
    EXPECT_EQ(trailing, input.back() == '/' && ours != "/") << input;
    if (ours.size() > 1 && ours.back() == '/') ours.pop_back();
    if (theirs.size() > 1 && theirs.back() == '/') theirs.pop_back();
    // A mismatch ends the test here, so one difference is not repeated over thousands of rounds.
    ASSERT_EQ(ours, theirs) << input;
  }
}

TEST_F(DirPaths, DirectoryAndFileNameParts) {
  // This folder makes "name" a directory in the table, with an empty file part, while "missing" is
  // taken as a file in "./".
  io_test::MakeDir(tmp / "name");
  const struct {
    const char* input;
    const char* dir;
    const char* file;
  } rows[] = {
      {"a/b/", "a/b/", ""},     {"/", "/", ""},       {"a/b.txt", "a/", "b.txt"}, {"/x", "/", "x"},
      {"missing", "./", "missing"}, {"name", "name/", ""}, {"a\\b\\c", "a/b/", "c"}, {"a//", "a/", ""},
  };
  for (const auto& row : rows) {
    // Both helpers change their argument, so each gets its own copy of the input.
    stringEx dir = Ex(row.input), file = Ex(row.input);
    CDir::GetPathDir(dir);
    CDir::GetPathFilename(file);
    EXPECT_EQ(Str(dir), row.dir) << row.input;
    EXPECT_EQ(Str(file), row.file) << row.input;
  }
  const auto no_dir = Thrown<dirExp>([] {
    stringEx empty;
    CDir::GetPathDir(empty);
  });
  EXPECT_EQ(no_dir.code, 2);
  EXPECT_EQ(no_dir.message, "CDir::GetPathDir - nothing to match");
  const auto no_file = Thrown<dirExp>([] {
    stringEx empty;
    CDir::GetPathFilename(empty);
  });
  EXPECT_EQ(no_file.code, 2);
  EXPECT_EQ(no_file.message, "CDir::GetPathFilename - nothing to match");
}

TEST_F(DirPaths, JoinAndRelativePaths) {
  CDir d;
  // The check is switched off because /d/ need not exist: joining works on the text alone.
  d.Open(Ex("/d/"), false, true);
  const auto join = [&](const char* input) {
    stringEx path = Ex(input);
    d.JoinPath(path);
    return Str(path);
  };
  EXPECT_EQ(join("x/../y"), "/d/y");
  // An absolute path comes back untouched, with its "." still in it, whereas a joined relative
  // path is resolved. A leading backslash makes a path absolute too.
  EXPECT_EQ(join("/abs/./p"), "/abs/./p");
  EXPECT_EQ(join("\\abs"), "\\abs");
  EXPECT_EQ(join(""), "");
  EXPECT_EQ(join("a/"), "/d/a/");

  CDir x;
  // This directory is not checked for existence either; the table depends on its three levels.
  x.Open(Ex("/x/a/b/"), false, true);
  const auto relative = [&](const char* input) {
    stringEx path = Ex(input);
    x.ConvToRelativePath(path);
    return Str(path);
  };
  // For "/x/a/c/f" the shared part is /x/a/, so one "../" leaves b and "c/f" follows. The root
  // shares nothing below "/" and needs three steps up. The directory itself gives an empty text,
  // with or without its trailing "/", and relative or empty input stays as it was.
  const struct {
    const char* input;
    const char* expected;
  } rows[] = {
      {"/x/a/b/c/d", "c/d"}, {"/x/a/b/", ""},  {"/x/a/c/f", "../c/f"}, {"/x/a", "../"},
      {"/y/z", "../../../y/z"}, {"/x/a/b", ""}, {"a/b", "a/b"},          {"", ""},
      {"\\x\\a\\b\\c", "c"},   {"/", "../../../"},
  };
  for (const auto& row : rows) EXPECT_EQ(relative(row.input), row.expected) << row.input;

  // The shared part is cut after a whole level, so b and c leave /x/a/.
  EXPECT_EQ(Str(CDir::GetCommonPath(Ex("/x/a/b/"), Ex("/x/a/c"))), "/x/a/");
  // When one path is wholly contained in the other it is returned as given, here without a
  // trailing "/".
  EXPECT_EQ(Str(CDir::GetCommonPath(Ex("/x/a/b/"), Ex("/x/a"))), "/x/a");
  EXPECT_EQ(Str(CDir::GetCommonPath(Ex("/x/"), Ex("/x/a/b"))), "/x/");
  EXPECT_EQ(Str(CDir::GetCommonPath(Ex("/x/"), Ex("/y"))), "/");
}

TEST_F(DirPaths, TextHelpers) {
  // An empty path is neither relative nor absolute, so one answer cannot be had by negating the
  // other.
  EXPECT_FALSE(CDir::IsRelativePath(Ex("")));
  EXPECT_FALSE(CDir::IsAbsolutePath(Ex("")));
  EXPECT_TRUE(CDir::IsAbsolutePath(Ex("\\x")));
  EXPECT_FALSE(CDir::IsRelativePath(Ex("\\x")));
  EXPECT_TRUE(CDir::IsRelativePath(Ex("x/")));
  EXPECT_EQ(CDir::GetSeparatorChar(), '/');

  // Separators doubled at the end shrink to one, while the pair inside "a//b" stays. Removing the
  // trailing separator goes one step further and turns "//" into an empty text.
  const struct {
    const char* input;
    const char* normalised;
    const char* no_trailing;
  } separators[] = {
      {"a\\b\\\\", "a/b/", "a/b"}, {"//", "/", ""}, {"a//b", "a//b", "a//b"}, {"", "", ""}, {"x/", "x/", "x"},
  };
  for (const auto& row : separators) {
    EXPECT_EQ(Str(CDir::NormaliseSeparators(Ex(row.input))), row.normalised) << row.input;
    stringEx path = Ex(row.input);
    CDir::RemoveTrailingSeparator(path);
    EXPECT_EQ(Str(path), row.no_trailing) << row.input;
  }

  // The folder must exist: it makes "d.ir" a directory name, which has no extension and gains a
  // trailing "/".
  io_test::MakeDir(tmp / "d.ir");
  // Only the last dot of the file name matters, so "a.tar.gz" loses ".gz" and the dot in "a.b/c"
  // does not count. A name such as ".profile" is all extension and becomes empty. "x." loses its
  // dot although it is said to have no extension.
  const struct {
    const char* input;
    const char* expected;
    bool has_extension;
  } extensions[] = {
      {"a/b.txt", "a/b", true}, {"a.b/c", "a.b/c", false}, {".profile", "", true}, {"dir/.name", "dir/", true},
      {"x.", "x", false},       {"d.ir", "d.ir/", false},   {"a.tar.gz", "a.tar", true},
  };
  for (const auto& row : extensions) {
    stringEx path = Ex(row.input);
    CDir::RemoveFileExtension(path);
    EXPECT_EQ(Str(path), row.expected) << row.input;
    EXPECT_EQ(CDir::HasFileExtension(Ex(row.input)), row.has_extension) << row.input;
  }
  // Removing an extension accepts an empty path, while asking for one throws code 2.
  stringEx empty;
  CDir::RemoveFileExtension(empty);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(Thrown<dirExp>([] { CDir::HasFileExtension(Ex("")); }).code, 2);
}

TEST_F(DirPaths, PathRelations) {
  const stringEx ab = Ex("/a/b"), a = Ex("/a"), empty;
  // PathAny holds for this pair although the two paths differ.
  EXPECT_TRUE(CDir::PathAny(a, ab));
  EXPECT_TRUE(CDir::PathEqual(ab, Ex("/a/b")));
  EXPECT_FALSE(CDir::PathEqual(a, ab));
  EXPECT_TRUE(CDir::PathNotEqual(a, ab));
  EXPECT_TRUE(CDir::PathIsPrefix(a, ab));
  // An empty path is a prefix of another one.
  EXPECT_TRUE(CDir::PathIsPrefix(empty, ab));
  EXPECT_FALSE(CDir::PathIsPrefix(ab, a));
  // The "Has" forms take the longer path first, the reverse of the "Is" forms.
  EXPECT_TRUE(CDir::PathHasPrefix(ab, a));
  EXPECT_TRUE(CDir::PathIsProperPrefix(a, ab));
  // A path is its own prefix but not its own proper prefix; the next line shows the plain form
  // accepting it.
  EXPECT_FALSE(CDir::PathIsProperPrefix(ab, ab));
  EXPECT_TRUE(CDir::PathIsPrefix(ab, ab));
  EXPECT_TRUE(CDir::PathHasProperPrefix(ab, a));
  EXPECT_FALSE(CDir::PathHasProperPrefix(a, a));
}

TEST_F(DirPaths, WorkingHomeAndConfigDirectories) {
  EXPECT_EQ(Str(CDir::GetPwd()), tmp.path());
  // The folder h is not created, so the home comes from HOME without a test that it exists, and a
  // trailing "/" is added.
  io_test::cwd_home::Home((tmp / "h").c_str());
  EXPECT_EQ(Str(CDir::GetHomeDir()), tmp / "h/");
  // Without HOME the working directory takes its place.
  io_test::cwd_home::Home(nullptr);
  EXPECT_EQ(Str(CDir::GetHomeDir()), tmp.path());
  EXPECT_EQ(Str(CDir::GetSysConfigDir()), "/etc/");
}

TEST_F(DirPaths, WorkingDirectoryRemoved) {
  const std::string gone = tmp / "gone";
  // The steps run in this order because the directory has to be current before it is removed;
  // after that the system cannot name it and reports error 2, ENOENT. The text "setup" tells a
  // failed preparation from a GetPwd that did not throw.
  const std::string result = io_test::InChild([&] {
    if (::mkdir(gone.c_str(), 0755) != 0 || ::chdir(gone.c_str()) != 0 || ::rmdir(gone.c_str()) != 0) return std::string("setup");
    try {
      CDir::GetPwd();
    } catch (const dirExp& e) {
      return std::to_string(e.code) + " " + Str(e.message);
    }
    return std::string("no failure");
  });
  EXPECT_EQ(result, "12 CDir::GetPwd - failed getting current working dir\n  error code = 2\n"
                    "  error desc = unexpect system error: " + Str(GetErrnoText(ENOENT)));
}

// With neither HOME nor a working directory the home is "./", two bytes.
TEST_F(DirPaths, HomeWithoutHomeOrWorkingDirectory) {
  const std::string gone = tmp / "gone";
  const std::string result = io_test::InChild([&] {
    if (::mkdir(gone.c_str(), 0755) != 0 || ::chdir(gone.c_str()) != 0 || ::rmdir(gone.c_str()) != 0) return std::string("setup");
    io_test::cwd_home::Home(nullptr);
    const stringEx home = CDir::GetHomeDir();
    // The length is reported beside the bytes, so an extra 0 byte at the end would show as a 3.
    return std::to_string(home.length()) + " " + std::string(home.data(), home.length());
  });
  EXPECT_EQ(result, "2 ./");
}

// A system that cannot tell the length a working directory may reach
// fails the look-up with its own error, before any is read.
TEST_F(DirPaths, WorkingDirectoryLengthRefused) {
  // Without the preloaded fault support the failure cannot be produced, and the test ends without
  // checking anything.
  if (!fault_walk::Preloaded()) return;
  failure_test::failure f;
  // The failure is stored in f inside the planned run, so that its code and text can be compared
  // after the fault is over.
  EXPECT_TRUE(fault_walk::Planned("pathconf@1:EACCES", [&] { f = Thrown<dirExp>([] { CDir::GetPwd(); }); }));
  EXPECT_EQ(f.code, 12);
  EXPECT_EQ(f.message,
            "CDir::GetPwd - error get the path length of current working dir\n  system error no   = 13\n  system error "
            "desc = " + Str(GetErrnoText(EACCES)));
}

TEST_F(DirPaths, ExistenceTests) {
  io_test::MakeDir(tmp / "dir");
  io_test::WriteText(tmp / "file", "x");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("dir", (tmp / "to-dir").c_str()), 0);
  // The link's target does not exist. The tests follow links, so the table expects no for all
  // three questions.
  ASSERT_EQ(::symlink("nothing", (tmp / "dangling").c_str()), 0);
  // Sets the mode outright, whatever the umask was, so that the file has no execute bit.
  ASSERT_EQ(::chmod((tmp / "file").c_str(), 0644), 0);
  // The file test means "there and not a directory", so a fifo and /dev/null pass it. For a
  // directory the executable answer is yes here. The last row holds a 0 byte after the name of an
  // existing folder and must not be cut down to that folder.
  const struct {
    std::string path;
    bool dir, file, executable;
  } rows[] = {
      {tmp / "dir", true, false, true},     {tmp / "file", false, true, false},  {tmp / "fifo", false, true, false},
      {tmp / "to-dir", true, false, true},  {tmp / "dangling", false, false, false},
      {"", false, false, false},            {"/dev/null", false, true, false},   {"dir\\", true, false, true},
      {std::string(tmp / "dir") + std::string("\0x", 2), false, false, false},
  };
  for (const auto& row : rows) {
    const stringEx path = Ex(row.path);
    EXPECT_EQ(CDir::IsDirExist(path), row.dir) << row.path;
    EXPECT_EQ(CDir::IsFileExist(path), row.file) << row.path;
    EXPECT_EQ(CDir::IsExecutable(path), row.executable) << row.path;
  }

  CDir d;
  d.Open(Ex(tmp.path()));
  EXPECT_TRUE(d.IsSubDirExist(Ex("dir")));
  // Leading and trailing separators are accepted, and the name is still looked up below d.
  EXPECT_TRUE(d.IsSubDirExist(Ex("/dir/")));
  EXPECT_TRUE(d.IsSubDirExist(Ex("..\\")));
  EXPECT_TRUE(d.IsSubDirExist(Ex(".")));
  EXPECT_FALSE(d.IsSubDirExist(Ex("file")));
  EXPECT_FALSE(d.IsSubDirExist(Ex("")));
  // The path asked about need not exist; it is enough that it lies below d.
  EXPECT_TRUE(d.ContainsPath(Ex("dir/x")));
  // The ".." is resolved before the comparison, which leaves tmp/b.
  EXPECT_TRUE(d.ContainsPath(Ex(tmp / "a/../b")));
  EXPECT_FALSE(d.ContainsPath(Ex("/etc")));
  EXPECT_FALSE(d.ContainsPath(Ex("")));
  // A CDir that was never opened contains nothing, not even the root.
  EXPECT_FALSE(CDir().ContainsPath(Ex("/")));
  CDir gone;
  // Opened without a check, this object holds a path that does not exist. The answer is no even
  // though the text of the other path starts with it.
  gone.Open(Ex(tmp / "not-there"), false, true);
  EXPECT_FALSE(gone.ContainsPath(Ex(tmp / "not-there/x")));
}

// A test that cannot make its copy of the path (the heap call fails) says
// no, and throws nothing: no path is taken to exist on a failure.
TEST_F(DirPaths, AnExistenceTestWithoutMemorySaysNo) {
  const stringEx missing = Ex("nowhere\\x");  // its separator is rewritten in a copy
  const std::function<bool(const stringEx&)> tests[] = {&CDir::IsDirExist, &CDir::IsFileExist, &CDir::IsExecutable};
  for (const auto& test : tests) {
    // The first heap call after this point fails. The count is read before disarming and must be
    // 1: the path is missing anyway, so the answer no alone would not show that the copy was
    // attempted and failed.
    IMPL::ArmHeapFault(1);
    const bool said = test(missing);
    EXPECT_EQ(IMPL::HeapFaultsMade(), 1u);
    IMPL::DisarmHeapFault();
    EXPECT_FALSE(said);
  }
}

TEST_F(DirPaths, StatusFailures) {
  const std::string missing = tmp / "missing";
  const auto thrown = Thrown<dirExp>([&] {
    struct stat status;
    PosixStat(missing.c_str(), status);
  });
  EXPECT_EQ(thrown.code, 21);
  EXPECT_EQ(thrown.message, "PosixStat - failed retrive the status of giving path\n  path       = " + missing +
                                "\n  error code = 2\n  error desc = path does not exists");

  // One byte more than a single name may have, so the system refuses it by length before asking
  // whether it exists.
  const std::string long_name(NAME_MAX + 1, 'n');
  const auto too_long = Thrown<dirExp>([&] {
    struct stat status;
    PosixStat((tmp / long_name).c_str(), status);
  });
  EXPECT_NE(too_long.message.find("\n  error code = 36\n  error desc = path name is too long"), std::string::npos);

  io_test::WriteText(tmp / "file", "x");
  // The parent of "x" is a regular file, which is reported differently from a missing path.
  const auto not_dir = Thrown<dirExp>([&] {
    struct stat status;
    PosixStat((tmp / "file/x").c_str(), status);
  });
  EXPECT_NE(not_dir.message.find("error desc = a component of the path prefix is not a directory"), std::string::npos);
}

// Names the shell would mind come back byte for byte; a path longer than
// the system takes is only text to the path helpers.
TEST_F(DirPaths, AwkwardNamesAndLongPaths) {
  // The blank in "\xff\xfe bad" also ends the hex escape; without it the letters b, a and d would
  // be read as further hex digits.
  for (const std::string& name : {std::string("line\nfeed"), std::string(" blank "), std::string("\xff\xfe bad"),
                                 std::string("-leading")}) {
    EXPECT_EQ(Full(name), tmp / name);
    // Here the awkward name is a folder part, and the file part after it must still be found.
    stringEx path = Ex(tmp / name + "/x.log");
    CDir::GetPathFilename(path);
    EXPECT_EQ(Str(path), "x.log");
  }
  std::string deep = "/";
  while (deep.size() <= PATH_MAX + 10) deep += "abcdefghij/";
  // The closing ".." removes x and leaves no trailing "/", so one byte is cut from deep; the next
  // line ends with "/" and gives deep unchanged.
  EXPECT_TRUE(Full(deep + "./x/..") == deep.substr(0, deep.size() - 1));
  EXPECT_TRUE(Full(deep + "./x/../") == deep);
  // The system refuses a path of this length, and the existence test answers no instead of
  // throwing.
  EXPECT_FALSE(CDir::IsDirExist(Ex(deep)));
}

}  // namespace
