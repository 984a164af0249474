// CAtomicFile: what a replaced file keeps of the old one (owner, group,
// mode, access list, extended attributes), the lock folder of a name near
// the longest, and the new file that an append-only folder keeps.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>

#include "append_only_folder.h"
#include "failure_test_util.h"
#include "io/atomic_file.h"
#include "io/io_test_util.h"
#include "io/sysfile_seam.h"

namespace atomic_file_keep {

using namespace Velk;
using failure_test::Thrown;
using io_test::Ex;
using io_test::Names;
using io_test::ReadText;
using io_test::temp_dir;
using io_test::WriteText;
using test_folders::append_only_folder;

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

// An access list in the kernel's form of the attribute: tag, permission
// bits and id of each entry, in the kernel's order.
struct acl_entry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id = static_cast<std::uint32_t>(ACL_UNDEFINED_ID);
};
std::string Acl(std::initializer_list<acl_entry> entries) {
  std::string bytes;
  const auto append = [&](auto value) { bytes.append(reinterpret_cast<const char*>(&value), sizeof value); };
  append(static_cast<std::uint32_t>(POSIX_ACL_XATTR_VERSION));
  for (const acl_entry& entry : entries) {
    append(entry.tag);
    append(entry.perm);
    append(entry.id);
  }
  return bytes;
}
constexpr std::uint32_t daemon_user = 1;

// An attribute's value, "<none>" when the file has none, "<errno N>" when
// it cannot be read.
std::string Attribute(const std::string& path, const char* name) {
  char value[4096];
  const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
  if (n < 0) return errno == ENODATA ? "<none>" : "<errno " + std::to_string(errno) + ">";
  return std::string(value, static_cast<std::size_t>(n));
}
void SetAttribute(const std::string& path, const char* name, const std::string& value) {
  ASSERT_EQ(::setxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << name << " " << std::strerror(errno);
}

// getfacl's text of the file's list (numeric ids, no header): the outside
// reader; nullopt where it is not installed.
std::optional<std::string> Getfacl(const std::string& path) {
  if (::access("/usr/bin/getfacl", X_OK) != 0) return std::nullopt;
  FILE* pipe = ::popen(("/usr/bin/getfacl -cnp '" + path + "' 2>&1").c_str(), "r");
  if (!pipe) return "<popen failed>";
  std::string text;
  char buffer[1024];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  ::pclose(pipe);
  return text;
}

// The file's list as getfacl reads it is `expected`, where getfacl is
// installed.
void ExpectFacl(const std::string& path, const std::string& expected, const std::string& where = "") {
  if (const auto text = Getfacl(path)) {
    EXPECT_EQ(*text, expected) << where;
  }
}

struct stat Status(const std::string& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status;
}
// "owner:group mode", the mode in octal.
std::string OwnerGroupMode(const std::string& path) {
  const struct stat status = Status(path);
  char text[64];
  std::snprintf(text, sizeof text, "%u:%u %04o", status.st_uid, status.st_gid, status.st_mode & 07777);
  return text;
}

// In a forked child: the user nobody, in no group but nogroup.
bool BecomeNobody() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(nogroup) == 0 && ::setuid(nobody) == 0;
}
// What nobody's read of the file gives: "read" or the errno's text.
std::string NobodyReads(const std::string& path) {
  return io_test::InChild([&]() -> std::string {
    if (!BecomeNobody()) return "<could not become nobody>";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    return "read";
  });
}

void Replace(const std::string& path, const std::string& text) {
  CAtomicFile file;
  file.Open(Ex(path));
  ASSERT_EQ(file.GetFile().Write(text.data(), text.size()), static_cast<std::int64_t>(text.size()));
  file.Commit();
}

// Each case runs with unnamed new files, and again with named ones (the
// seam refuses O_TMPFILE as a file system without it does). As root, in a
// folder others may enter, on a file system that takes access lists.
class AtomicFileKeep : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of other users and groups";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    const std::string probe = dir_ / "probe";
    WriteText(probe, "");
    const std::string acl =
        Acl({{ACL_USER_OBJ, 6}, {ACL_USER, 0, nobody}, {ACL_GROUP_OBJ, 4}, {ACL_MASK, 4}, {ACL_OTHER, 4}});
    if (::setxattr(probe.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
      GTEST_SKIP() << "the file system of " << dir_.path() << " takes no access list: " << std::strerror(errno);
    ::unlink(probe.c_str());
    if (GetParam()) {
      seam_.emplace();
      sysfile_seam::seen.refuse_open_with = O_TMPFILE & ~O_DIRECTORY;
    }
  }

  temp_dir dir_;

 private:
  std::optional<sysfile_seam::scope> seam_;
};

constexpr const char* access_list = "system.posix_acl_access";

// The list stays, and so do the group bits that its mask sets: nobody's
// refused read stays refused, and the group gains no write.
TEST_P(AtomicFileKeep, TheAccessListStays) {
  const struct {
    const char* name;
    mode_t mode;
    std::string acl;
    const char* mode_after;  // the mode with the list on it
    const char* getfacl;
    const char* nobody_reads;
  } cases[] = {
      {"refused.csv", 0644,
       Acl({{ACL_USER_OBJ, 6}, {ACL_USER, 0, nobody}, {ACL_GROUP_OBJ, 4}, {ACL_MASK, 4}, {ACL_OTHER, 4}}), "0:0 0644",
       "user::rw-\nuser:65534:---\ngroup::r--\nmask::r--\nother::r--\n\n", "Permission denied"},
      {"granted.csv", 0640,
       Acl({{ACL_USER_OBJ, 6}, {ACL_USER, 6, nobody}, {ACL_GROUP_OBJ, 4}, {ACL_MASK, 6}, {ACL_OTHER, 0}}), "0:0 0660",
       "user::rw-\nuser:65534:rw-\ngroup::r--\nmask::rw-\nother::---\n\n", "read"},
  };
  for (const auto& c : cases) {
    const std::string path = dir_ / c.name;
    WriteText(path, "old rows");
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    SetAttribute(path, access_list, c.acl);
    ASSERT_EQ(OwnerGroupMode(path), c.mode_after);
    ExpectFacl(path, c.getfacl);
    Replace(path, "new rows");
    EXPECT_EQ(ReadText(path), "new rows");
    EXPECT_EQ(Attribute(path, access_list), c.acl) << c.name;
    EXPECT_EQ(OwnerGroupMode(path), c.mode_after) << c.name;
    ExpectFacl(path, c.getfacl, c.name);
    EXPECT_EQ(NobodyReads(path), c.nobody_reads) << c.name;
  }
  EXPECT_EQ(Names(dir_.path()), "granted.csv;refused.csv;");
}

// A folder's default list gives the new file one: a file that had none
// has none after, one that had its own keeps it.
TEST_P(AtomicFileKeep, AFoldersDefaultListGivesTheNewFileNothing) {
  const std::string folder = dir_ / "shared";
  io_test::MakeDir(folder);
  SetAttribute(folder, "system.posix_acl_default",
               Acl({{ACL_USER_OBJ, 7}, {ACL_USER, 7, nobody}, {ACL_GROUP_OBJ, 5}, {ACL_MASK, 7}, {ACL_OTHER, 5}}));
  const std::string plain = folder + "/plain.csv", own = folder + "/own.csv";
  const std::string own_acl =
      Acl({{ACL_USER_OBJ, 6}, {ACL_USER, 0, nobody}, {ACL_GROUP_OBJ, 4}, {ACL_MASK, 4}, {ACL_OTHER, 4}});
  for (const std::string& path : {plain, own}) {
    WriteText(path, "old rows");
    ASSERT_EQ(::removexattr(path.c_str(), access_list), 0) << "the folder's default list was not inherited";
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  }
  SetAttribute(own, access_list, own_acl);
  for (const std::string& path : {plain, own}) Replace(path, "new rows");
  EXPECT_EQ(Attribute(plain, access_list), "<none>");
  EXPECT_EQ(OwnerGroupMode(plain), "0:0 0644");
  ExpectFacl(plain, "user::rw-\ngroup::r--\nother::r--\n\n");
  EXPECT_EQ(Attribute(own, access_list), own_acl);
  EXPECT_EQ(OwnerGroupMode(own), "0:0 0644");
  ExpectFacl(own, "user::rw-\nuser:65534:---\ngroup::r--\nmask::r--\nother::r--\n\n");
  EXPECT_EQ(NobodyReads(own), "Permission denied");
  EXPECT_EQ(ReadText(plain), "new rows");
  EXPECT_EQ(Names(folder), "own.csv;plain.csv;");
}

// The user's attributes stay, an empty one too, and root's trusted ones.
TEST_P(AtomicFileKeep, ExtendedAttributesStay) {
  const std::string path = dir_ / "out.csv";
  WriteText(path, "old rows");
  SetAttribute(path, "user.origin", "host-a");
  SetAttribute(path, "user.empty", "");
  SetAttribute(path, "trusted.note", "root's");
  Replace(path, "new rows");
  EXPECT_EQ(Attribute(path, "user.origin"), "host-a");
  EXPECT_EQ(Attribute(path, "user.empty"), "");
  EXPECT_EQ(Attribute(path, "trusted.note"), "root's");
  EXPECT_EQ(Attribute(path, access_list), "<none>");
  EXPECT_EQ(ReadText(path), "new rows");
}

// A writer that may write the old file but not read it cannot read its
// user.* attributes: those are passed over, and the replacement goes on
// with the owner and mode kept. Fault: the refused read failed the open,
// and a file its owner could write could not be replaced.
TEST_P(AtomicFileKeep, AnAttributeTheWriterMayNotReadIsPassedOver) {
  const std::string folder = dir_ / "nobodys";
  io_test::MakeDir(folder);
  const std::string path = folder + "/out.csv";
  WriteText(path, "old rows");
  SetAttribute(path, "user.origin", "host-a");
  ASSERT_EQ(::chown(folder.c_str(), nobody, nogroup), 0);
  ASSERT_EQ(::chown(path.c_str(), nobody, nogroup), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0200), 0);  // its owner may write it, not read it
  const std::string got = io_test::InChild([&]() -> std::string {
    if (!BecomeNobody()) return "<could not become nobody>";
    CAtomicFile file;
    file.Open(Ex(path));
    if (file.GetFile().Write("new rows", 8) != 8) return "<short write>";
    file.Commit();
    return "replaced";
  });
  EXPECT_EQ(got, "replaced");
  EXPECT_EQ(ReadText(path), "new rows");
  EXPECT_EQ(OwnerGroupMode(path), "65534:65534 0200");
  EXPECT_EQ(Attribute(path, "user.origin"), "<none>");
  EXPECT_EQ(Names(folder), "out.csv;");
}

// In a set-group-id folder the new file gets the folder's group: the old
// file's is given back, and its mode (a set-group-id bit too, which the
// change of group clears).
TEST_P(AtomicFileKeep, ASetGroupIdFolderLeavesTheGroupAsItWas) {
  const std::string folder = dir_ / "setgid";
  io_test::MakeDir(folder);
  ASSERT_EQ(::chown(folder.c_str(), 0, nogroup), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 02775), 0);
  const struct {
    const char* name;
    mode_t mode;
  } cases[] = {{"out.csv", 0660}, {"setid.csv", 02750}};
  for (const auto& c : cases) {
    const std::string path = folder + "/" + c.name;
    WriteText(path, "old rows");
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const std::string before = OwnerGroupMode(path);
    Replace(path, "new rows");
    EXPECT_EQ(OwnerGroupMode(path), before) << c.name;
    EXPECT_EQ(ReadText(path), "new rows");
  }
}

// A writer that may not give the old group (nobody, not in root's group)
// gives the group its new file got no more than the old file gave others;
// in the list too, whose owning group's entry is cut the same way.
TEST_P(AtomicFileKeep, AGroupThatCannotBeGivenGetsNoMoreThanOthers) {
  const std::string folder = dir_ / "nobodys";
  io_test::MakeDir(folder);
  ASSERT_EQ(::chown(folder.c_str(), nobody, nogroup), 0);
  const struct {
    const char* name;
    mode_t mode;
    std::string acl;  // none when empty
    const char* after;
    const char* getfacl;  // after
  } cases[] = {
      {"own.csv", 0640, "", "65534:65534 0640", "user::rw-\ngroup::r--\nother::---\n\n"},
      {"rootgroup.csv", 0664, "", "65534:65534 0644", "user::rw-\ngroup::r--\nother::r--\n\n"},
      {"closed.csv", 0660, "", "65534:65534 0600", "user::rw-\ngroup::---\nother::---\n\n"},
      {"listed.csv", 0660,
       Acl({{ACL_USER_OBJ, 6}, {ACL_USER, 4, daemon_user}, {ACL_GROUP_OBJ, 6}, {ACL_MASK, 6}, {ACL_OTHER, 0}}),
       "65534:65534 0660", "user::rw-\nuser:1:r--\ngroup::---\nmask::rw-\nother::---\n\n"},
  };
  for (const auto& c : cases) {
    const std::string path = folder + "/" + c.name;
    WriteText(path, "old rows");
    ASSERT_EQ(::chown(path.c_str(), nobody, std::string(c.name) == "own.csv" ? nogroup : 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (!c.acl.empty()) SetAttribute(path, access_list, c.acl);
    const std::string by_nobody = io_test::InChild([&]() -> std::string {
      if (!BecomeNobody()) return "<could not become nobody>";
      Replace(path, "nobody's rows");
      return "replaced";
    });
    EXPECT_EQ(by_nobody, "replaced") << c.name;
    EXPECT_EQ(ReadText(path), "nobody's rows") << c.name;
    EXPECT_EQ(OwnerGroupMode(path), c.after) << c.name;
    ExpectFacl(path, c.getfacl, c.name);
  }
  EXPECT_EQ(Names(folder), "closed.csv;listed.csv;own.csv;rootgroup.csv;");
}

INSTANTIATE_TEST_SUITE_P(NewFile, AtomicFileKeep, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Named" : "Unnamed"; });

// --- The lock folder of a long name ------------------------------------------------

// A missing file whose name is up to 255 bytes (NAME_MAX) long is made:
// "<name>.lock" while it fits, else the start of the name, "~", a hash of
// the whole name and ".lock", 255 bytes, the same for each writer of the
// name and another for another name; a character is not cut.
TEST(AtomicFileLockName, ALongNameTakesALockFolderThatFits) {
  temp_dir dir;
  const std::string e_acute = "\xc3\xa9";
  std::string accented;
  for (int i = 0; i < 126; ++i) accented += e_acute;  // 252 bytes
  const struct {
    std::string name;
    std::size_t kept;  // the bytes of the name that start the lock's; all when it is "<name>.lock"
  } cases[] = {
      {std::string(250, 'a'), 250},
      {std::string(251, 'a'), 233},
      {std::string(255, 'a'), 233},
      {std::string(233, 'a') + std::string(22, 'b'), 233},
      {accented, 232},
  };
  std::string locks;
  for (const auto& c : cases) {
    CAtomicFile file;
    file.Open(Ex(dir / c.name));
    const std::string lock = io_test::Str(file.GetLockDirPath());
    ASSERT_EQ(lock.substr(0, dir.path().size()), dir.path());
    const std::string name = lock.substr(dir.path().size());
    EXPECT_LE(name.size(), 255u);
    if (c.kept == c.name.size()) {
      EXPECT_EQ(name, c.name + ".lock");
    } else {
      EXPECT_EQ(name.size(), c.kept + 1 + 16 + 5) << name;
      EXPECT_EQ(name.substr(0, c.kept + 1), c.name.substr(0, c.kept) + "~");
      EXPECT_EQ(name.substr(c.kept + 1 + 16), ".lock");
      EXPECT_EQ(name.substr(c.kept + 1, 16).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    }
    EXPECT_EQ(locks.find(name), std::string::npos) << "another name's lock";
    locks += name + ";";
    EXPECT_TRUE(io_test::Exists(lock));
    // Another writer of the name meets the same lock.
    CAtomicFile second;
    const auto failure = Thrown<sysfileExp>([&] { second.Open(Ex(dir / c.name)); });
    EXPECT_EQ(failure.code, 4);
    EXPECT_NE(failure.message.find("  file path    = " + lock + "\n"), std::string::npos) << failure.message;
    ASSERT_EQ(file.GetFile().Write("rows", 4), 4);
    file.Commit();
    EXPECT_EQ(ReadText(dir / c.name), "rows");
    EXPECT_FALSE(io_test::Exists(lock));
    ::unlink((dir / c.name).c_str());
  }
  EXPECT_EQ(Names(dir.path()), "");
}

// --- An append-only folder --------------------------------------------------------

// An append-only folder takes new names but lets none go: the rename over
// the old file fails, and so does the removal of the new file's name. The
// new file is said with the errno that kept it, and no longer taken for a
// file this object removes, until the next Open.
TEST(AtomicFileAppendOnly, TheNewFileThatStaysIsSaid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the append-only flag";
  for (const bool named : {false, true}) {
    temp_dir dir;
    const std::string folder = dir / "out";
    io_test::MakeDir(folder);
    WriteText(folder + "/out.csv", "old rows");
    append_only_folder flag(folder);
    if (const std::string why = flag.Set(); !why.empty()) GTEST_SKIP() << why;
    std::optional<sysfile_seam::scope> seam;
    if (named) {
      seam.emplace();
      sysfile_seam::seen.refuse_open_with = O_TMPFILE & ~O_DIRECTORY;
    }
    CAtomicFile file;
    file.Open(Ex(folder + "/out.csv"));
    ASSERT_EQ(file.GetFile().Write("new rows", 8), 8);
    const auto failure = Thrown<sysfileExp>([&] { file.Commit(true); });
    EXPECT_EQ(failure.code, 9);
    EXPECT_EQ(failure.message, "CAtomicFile::Commit - failed put the new file in place\n"
                               "  file path  = " + folder + "/out.csv\n"
                               "  error code = 1\n"
                               "  error desc = unexpect system error: Operation not permitted");
    EXPECT_EQ(ReadText(folder + "/out.csv"), "old rows");
    const std::string left = io_test::Str(file.GetLeftTempPath());
    const std::string tag = folder + "/.vk-move-" + std::to_string(::getpid()) + "-";
    EXPECT_EQ(left.substr(0, tag.size()), tag) << left;
    EXPECT_EQ(file.GetLeftTempError(), EPERM);
    EXPECT_TRUE(file.GetTempPath().empty());
    EXPECT_EQ(ReadText(left), "new rows");
    EXPECT_EQ(Names(folder), left.substr(folder.size() + 1) + ";out.csv;");
    // Said until the next Open.
    file.Abandon();
    EXPECT_EQ(io_test::Str(file.GetLeftTempPath()), left);
    flag.Clear();
    file.Open(Ex(dir / "other.csv"));
    EXPECT_TRUE(file.GetLeftTempPath().empty());
    EXPECT_EQ(file.GetLeftTempError(), 0);
    file.Abandon();
    EXPECT_EQ(Names(folder), left.substr(folder.size() + 1) + ";out.csv;");
  }
}

// A named new file that someone else removed before the abandon is gone,
// not left: nothing is said of it. Fault: the removal's ENOENT was kept as
// the reason a new file stays, and a file that no longer exists was named.
TEST(AtomicFileLeftover, ANewFileRemovedByAnotherIsNotSaidAsLeft) {
  temp_dir dir;
  WriteText(dir / "out.csv", "old rows");
  sysfile_seam::scope seam;
  sysfile_seam::seen.refuse_open_with = O_TMPFILE & ~O_DIRECTORY;
  CAtomicFile file;
  file.Open(Ex(dir / "out.csv"));
  const std::string temp = io_test::Str(file.GetTempPath());
  ASSERT_FALSE(temp.empty());
  ASSERT_EQ(::unlink(temp.c_str()), 0);
  file.Abandon();
  EXPECT_TRUE(file.GetLeftTempPath().empty()) << io_test::Str(file.GetLeftTempPath());
  EXPECT_EQ(file.GetLeftTempError(), 0);
  EXPECT_EQ(ReadText(dir / "out.csv"), "old rows");
  EXPECT_EQ(Names(dir.path()), "out.csv;");
}

}  // namespace atomic_file_keep
