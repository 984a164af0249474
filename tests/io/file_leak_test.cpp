// Files opened, written, read, locked, mapped, replaced whole and listed
// over and over, failures among them: no descriptor, mapping or temporary
// file stays, and the heap stays where it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "io/atomic_file.h"
#include "io/dir.h"
#include "io/file_mapping.h"
#include "io/io_test_util.h"
#include "io/sysfile.h"
#include "leak_check.h"
#include "regex/rx_string_layer.h"

// A namespace of its own: the suite's files are compiled together.
namespace file_leak {

using namespace Velk;
using io_test::Ex;
using io_test::ReadText;
using io_test::Str;
using io_test::WriteText;

TEST(FileLeak, SysFilesOpenedWrittenReadAndClosed) {
  const leak_check::scope scope;
  const stringEx path = Ex(scope / "data"), missing = Ex(scope / "missing");
  leak_check::Run(scope, 20, leak_check::Rounds(1000), [&](int round) {
    CSysFile file;
    file.Open(path, O_RDWR, O_CREAT | O_TRUNC, round % 3, 0644);  // no lock, shared, exclusive
    ASSERT_EQ(file.Write("abcdef", 6), 6);
    char back[6] = {};
    ASSERT_EQ(file.ReadPos(back, sizeof back, 0), 6);
    EXPECT_EQ(std::memcmp(back, "abcdef", 6), 0);
    file.Lock(0, 3, F_WRLCK);
    file.Unlock(0, 3);
    {
      CSysFile copy(file);
      CSysFile again = copy.ReOpen(O_RDONLY, 0, 0);
      EXPECT_EQ(again.GetSize(), 6);
    }
    file.Close();
    // Made anew each round: ext4 writes a file emptied by O_TRUNC out at
    // its close.
    ::unlink(Str(path).c_str());
    CSysFile absent;
    EXPECT_THROW(absent.Open(missing, O_RDONLY), sysfileExp);
  });
}

TEST(FileLeak, MappingsAndTheirViews) {
  const leak_check::scope scope;
  const std::string path = scope / "mapped";
  WriteText(path, std::string(64 * 1024, 'a'));
  leak_check::Run(scope, 20, leak_check::Rounds(2000), [&](int round) {
    CFileMapping mapping(Ex(path), PROT_READ | PROT_WRITE);
    CFileMapping::CView shared(mapping, 4096 + round % 100, 8192, PROT_READ | PROT_WRITE);
    static_cast<char*>(shared.address)[0] = 'b';
    if (round % 100 == 0) shared.Flush();  // to the device: slow
    {
      const CFileMapping::CView copy(shared);
      const CFileMapping::CView own(mapping, 0, 100, CFileMapping::private_copy);
      static_cast<char*>(own.address)[0] = 'c';
      EXPECT_EQ(static_cast<const char*>(copy.address)[0], 'b');
    }
    const CSharedFileMapping handle(mapping);
    const CFileMapping::CView other(*handle, 0, 4096, PROT_READ);
    EXPECT_EQ(static_cast<const char*>(other.address)[0], 'a');
    shared._Release();
  });
}

// Commits and abandons, on a target that exists and on one that does not
// (which takes a lock folder beside it), and a replacement dropped by the
// destructor.
TEST(FileLeak, AtomicFilesCommittedAndAbandoned) {
  const leak_check::scope scope;
  const std::string existing = scope / "existing", fresh = scope / "fresh";
  std::string existing_content = "old";
  WriteText(existing, existing_content);
  leak_check::Run(scope, 20, leak_check::Rounds(600), [&](int round) {
    const bool exists = round % 2 == 0;
    const std::string& path = exists ? existing : fresh;
    const std::string content = "new " + std::to_string(round);
    {
      CAtomicFile file;
      file.Open(Ex(path));
      ASSERT_EQ(file.GetFile().Write(content.data(), content.size()), static_cast<std::int64_t>(content.size()));
      switch (round / 2 % 3) {
        case 0:
          file.Commit(round % 20 == 0);  // durable now and then: slow
          break;
        case 1:
          file.Abandon();
          break;
        default:
          break;  // the destructor abandons it
      }
    }
    const bool committed = round / 2 % 3 == 0;
    if (committed && exists) existing_content = content;
    EXPECT_EQ(ReadText(path), exists ? existing_content : committed ? content : "<missing>");
    if (!exists) ::unlink(path.c_str());
  });
}

// Listings whole and broken off, by wildcard and by regex, and temporary
// names made in the test's TMPDIR and removed.
TEST(FileLeak, DirectoriesListedAndTemporaryNamesMade) {
  const leak_check::scope scope;
  for (const char* dir : {"tree", "tree/a", "tree/b", "tree/a/c"}) io_test::MakeDir(scope / dir);
  for (const char* file : {"tree/1.log", "tree/2.txt", "tree/a/3.log", "tree/a/c/4.log", "tree/b/5.log"})
    WriteText(scope / file, "x");
  const CDir tree(Ex(scope.folder()), stringEx("tree"), false);
  leak_check::Run(scope, 20, leak_check::Rounds(500), [&](int) {
    std::vector<stringEx> files, dirs, matched;
    EXPECT_EQ(tree.GetAllFiles(files, stringEx("*.log"), true, false, false), 4u);
    EXPECT_EQ(tree.GetAllSubDirs(dirs, stringEx("*"), true, false, false, false), 3u);
    EXPECT_EQ(tree.GetAllFilesRegEx(matched, stringEx("^[0-9]\\.log$"), true, false, false, false, true), 4u);
    {
      CDirCookie cookie;
      stringEx name;
      EXPECT_TRUE(tree.FindNextFile(cookie, name, false));  // the rest never read
    }
    const stringEx temp = CDir::GenTempFileNameInSysTempDir();
    EXPECT_EQ(Str(temp).rfind(scope.folder(), 0), 0u) << Str(temp);
    CDir::RemoveFile(temp);
    const CDir sub = CDir::GenTempSubDirInSysTempDir();
    CDir::RemoveDir(sub.GetPath(), false, false);
  });
}

}  // namespace file_leak
