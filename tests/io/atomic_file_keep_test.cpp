// CAtomicFile: what a replaced file keeps of the old one (owner, group,
// mode, access list, extended attributes), the lock folder of a name near
// the longest, and the new file that an append-only folder keeps.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "append_only_folder.h"
#include "failure_test_util.h"
#include "fault_walk.h"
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

// A writer that may not give the old owner (nobody, over daemon's file)
// but is in the old group gives that group: the file is the writer's own,
// in the old group, with the old mode. Fault: without the group's own
// change the group too was lost, and its bits cut to others'.
TEST_P(AtomicFileKeep, AGroupTheWriterIsInIsGivenWithoutTheOwner) {
  constexpr gid_t shared_group = 4242;
  const std::string folder = dir_ / "shared";
  io_test::MakeDir(folder);
  ASSERT_EQ(::chown(folder.c_str(), nobody, nogroup), 0);
  const std::string path = folder + "/out.csv";
  WriteText(path, "old rows");
  ASSERT_EQ(::chown(path.c_str(), daemon_user, shared_group), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
  const std::string by_nobody = io_test::InChild([&]() -> std::string {
    const gid_t groups[] = {nogroup, shared_group};
    if (::setgroups(2, groups) != 0 || ::setgid(nogroup) != 0 || ::setuid(nobody) != 0) return "<could not become nobody>";
    Replace(path, "nobody's rows");
    return "replaced";
  });
  EXPECT_EQ(by_nobody, "replaced");
  EXPECT_EQ(ReadText(path), "nobody's rows");
  EXPECT_EQ(OwnerGroupMode(path), "65534:4242 0664");
  EXPECT_EQ(Names(folder), "out.csv;");
}

INSTANTIATE_TEST_SUITE_P(NewFile, AtomicFileKeep, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Named" : "Unnamed"; });

// --- A file system that refuses attribute changes ------------------------------

// A file system whose attributes are read-only (a FUSE mount's, EACCES or
// EPERM to every set and removal) still replaces a file that has nothing
// to be put: no attribute change is made that is not needed, and a user.*
// one the file system refuses is passed over. Where the old list must go
// on, or the one the folder's default list gave must go, the open fails,
// the old file as it was. Fault: the inherited list's removal was tried on
// every replacement and its refusal failed them all.
TEST(AtomicFileRefusedAttributes, OnlyWhatMustChangeFails) {
  if (!fault_walk::Preloaded()) return;
  temp_dir dir;
  const std::string shared = dir / "shared";
  io_test::MakeDir(shared);
  const std::string list =
      Acl({{ACL_USER_OBJ, 6}, {ACL_USER, 4, daemon_user}, {ACL_GROUP_OBJ, 4}, {ACL_MASK, 4}, {ACL_OTHER, 0}});
  if (::setxattr(shared.c_str(), "system.posix_acl_default", list.data(), list.size(), 0) != 0)
    GTEST_SKIP() << "the file system of " << dir.path() << " takes no access list: " << std::strerror(errno);
  const struct {
    const char* name;
    bool listed;        // the old file has an access list
    const char* user;   // a user.* attribute of the old file; none when null
    const char* failure;  // the open's, where it fails
  } cases[] = {
      {"plain.csv", false, nullptr, nullptr},
      {"tagged.csv", false, "host-a", nullptr},
      {"listed.csv", true, nullptr, "failed give the new file the old one's access list"},
      {"shared/plain.csv", false, nullptr, "failed remove the access list the folder gave the new file"},
  };
  for (const bool named : {false, true}) {
    for (const char* error : {"EACCES", "EPERM"}) {
      const std::string plan = std::string("fsetxattr@1+:") + error + ",fremovexattr@1+:" + error;
      for (const auto& c : cases) {
        const std::string path = dir / c.name;
        const std::string where = std::string(c.name) + (named ? " named " : " unnamed ") + error;
        WriteText(path, "old rows");
        ::removexattr(path.c_str(), access_list);  // the folder's default list gave it one
        ASSERT_EQ(::chmod(path.c_str(), 0641), 0);
        if (c.listed) SetAttribute(path, access_list, list);
        if (c.user && ::setxattr(path.c_str(), "user.origin", c.user, std::strlen(c.user), 0) != 0) {
          std::cout << "no user.* attribute on " << dir.path() << ": " << std::strerror(errno) << "\n";
          continue;
        }
        const std::string before = OwnerGroupMode(path);
        std::optional<sysfile_seam::scope> seam;
        if (named) {
          seam.emplace();
          sysfile_seam::seen.refuse_open_with = O_TMPFILE & ~O_DIRECTORY;
        }
        std::string failure = "replaced";
        fault_walk::Planned(plan.c_str(), [&] {
          try {
            Replace(path, "new rows");
          } catch (const sysfileExp& e) {
            failure = io_test::Str(e.message);
          }
        });
        seam.reset();
        if (!c.failure) {
          EXPECT_EQ(failure, "replaced") << where;
          EXPECT_EQ(ReadText(path), "new rows") << where;
          EXPECT_EQ(Attribute(path, "user.origin"), "<none>") << where;
        } else {
          EXPECT_EQ(failure.substr(0, failure.find('\n')), std::string("CAtomicFile::Open - ") + c.failure) << where;
          EXPECT_NE(failure.find(std::string("error code = ") + std::to_string(error[1] == 'A' ? EACCES : EPERM)),
                    std::string::npos)
              << where << "\n" << failure;
          EXPECT_EQ(ReadText(path), "old rows") << where;
        }
        EXPECT_EQ(OwnerGroupMode(path), before) << where;
        EXPECT_EQ(Attribute(path, access_list), c.listed ? list : "<none>") << where;
      }
      EXPECT_EQ(Names(dir.path()), "listed.csv;plain.csv;shared;tagged.csv;");
      EXPECT_EQ(Names(shared), "plain.csv;");
    }
  }
  // Where the new file's list cannot be looked at for want of attributes
  // (EOPNOTSUPP), it has none: no removal is tried.
  const std::string plain = dir / "plain.csv";
  WriteText(plain, "old rows");
  std::string failure = "replaced";
  EXPECT_TRUE(fault_walk::Planned("fgetxattr@1:EOPNOTSUPP,fremovexattr@1+:EACCES", [&] {
    try {
      Replace(plain, "new rows");
    } catch (const sysfileExp& e) {
      failure = io_test::Str(e.message);
    }
  }));
  EXPECT_EQ(failure, "replaced");
  EXPECT_EQ(ReadText(plain), "new rows");
}

// An old attribute whose read fails other than by a refusal (EIO) fails
// the open, the old file as it was: nothing is put with a value not read.
TEST(AtomicFileRefusedAttributes, AFailedReadOfAnOldAttributeFailsTheOpen) {
  if (!fault_walk::Preloaded()) return;
  temp_dir dir;
  const std::string path = dir / "out.csv";
  WriteText(path, "old rows");
  if (::setxattr(path.c_str(), "user.origin", "host-a", 6, 0) != 0)
    GTEST_SKIP() << "no user.* attribute on " << dir.path() << ": " << std::strerror(errno);
  std::string failure = "replaced";
  EXPECT_TRUE(fault_walk::Planned("fgetxattr@1:EIO", [&] {
    try {
      Replace(path, "new rows");
    } catch (const sysfileExp& e) {
      failure = io_test::Str(e.message);
    }
  }));
  EXPECT_EQ(failure.substr(0, failure.find('\n')), "CAtomicFile::Open - failed read the old file's attributes");
  EXPECT_NE(failure.find("  call       = fgetxattr user.origin\n"), std::string::npos) << failure;
  EXPECT_EQ(ReadText(path), "old rows");
  EXPECT_EQ(Attribute(path, "user.origin"), "host-a");
  EXPECT_EQ(Names(dir.path()), "out.csv;");
}

// --- No moment of wider access ----------------------------------------------------

// A writer stopped after each change of the new file's owner, attributes
// and mode (the seam's "stop"); killed and collected if a test ends early.
class stopped_writer {
 public:
  explicit stopped_writer(pid_t pid) : pid_(pid) {}
  stopped_writer(const stopped_writer&) = delete;
  stopped_writer& operator=(const stopped_writer&) = delete;
  ~stopped_writer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // True at a stop; false once the writer ended, its status in `status`.
  bool Next(int& status) {
    if (::waitpid(pid_, &status, WUNTRACED) != pid_) return false;
    if (WIFSTOPPED(status)) return true;
    pid_ = -1;
    return false;
  }
  bool Continue() const { return ::kill(pid_, SIGCONT) == 0; }

 private:
  pid_t pid_;
};

// The named new file (a file system without unnamed files) is watched by a
// member of the owning group whom the old list gives nothing, after each
// change of the new file's owner, attributes and mode: the writer stops
// after each, and the member tries to open the file. The list goes on
// first, then the set-id bits, and only where there are some. Fault: the
// old mode, whose group bits are the list's mask, went on before the list,
// and the member opened the new file in between.
TEST(AtomicFileNoWiderMoment, ADeniedGroupMemberNeverOpensTheNewFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a file of root's in another group, and a member of it";
  if (!fault_walk::Preloaded()) return;
  temp_dir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir / "out.csv";
  // The group gets nothing; the mask lets daemon in.
  const struct {
    mode_t mode;
    std::uint16_t other;
    const char* steps;  // at each stop: the new file's mode, "listed" once the list is on, the member's open
  } cases[] = {
      {06770, 0,
       "0600 Permission denied;"          // given root and nogroup
       "0770 listed Permission denied;"   // the list, which sets the permission bits
       "6770 listed Permission denied;"},  // the set-id bits
      {07775, 5, "0600 Permission denied;0775 listed Permission denied;7775 listed Permission denied;"},
      {0770, 0, "0600 Permission denied;0770 listed Permission denied;"},
  };
  for (const auto& c : cases) {
    char shown[16];
    std::snprintf(shown, sizeof shown, "0:65534 %04o", c.mode);
    WriteText(path, "old rows");
    ASSERT_EQ(::chown(path.c_str(), 0, nogroup), 0);
    const std::string list =
        Acl({{ACL_USER_OBJ, 7}, {ACL_USER, 7, daemon_user}, {ACL_GROUP_OBJ, 0}, {ACL_MASK, 7}, {ACL_OTHER, c.other}});
    if (::setxattr(path.c_str(), access_list, list.data(), list.size(), 0) != 0)
      GTEST_SKIP() << "the file system of " << dir.path() << " takes no access list: " << std::strerror(errno);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    ASSERT_EQ(OwnerGroupMode(path), shown);
    ASSERT_EQ(NobodyReads(path), "Permission denied");  // nobody is in nogroup
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      sysfile_seam::scope seam;
      sysfile_seam::seen.refuse_open_with = O_TMPFILE & ~O_DIRECTORY;
      int status = 1;
      fault_walk::Planned("fchown@1+:stop,fremovexattr@1+:stop,fsetxattr@1+:stop,fchmod@1+:stop", [&] {
        try {
          CAtomicFile file;
          file.Open(Ex(path));
          if (file.GetFile().Write("new rows", 8) == 8) {
            file.Commit();
            status = 0;
          }
        } catch (...) {
        }
      });
      ::_exit(status);
    }
    stopped_writer writer(pid);
    std::string steps;
    int status = 0;
    while (writer.Next(status)) {
      std::string fresh;
      for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().filename().string().starts_with(".vk-move-")) fresh = entry.path();
      if (fresh.empty()) {
        steps += "<no new file>;";
      } else {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", Status(fresh).st_mode & 07777);
        steps += std::string(mode) + (Attribute(fresh, access_list) == list ? " listed " : " ") + NobodyReads(fresh) +
                 ";";
      }
      ASSERT_TRUE(writer.Continue());
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(steps, c.steps) << shown;
    EXPECT_EQ(ReadText(path), "new rows");
    EXPECT_EQ(OwnerGroupMode(path), shown);
    EXPECT_EQ(Attribute(path, access_list), list) << shown;
    EXPECT_EQ(NobodyReads(path), "Permission denied") << shown;
    EXPECT_EQ(Names(dir.path()), "out.csv;");
  }
}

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
  // The hash is tied down (FNV-1a, 64 bits): a writer of another build of
  // the library meets the same folder.
  for (const auto& [name, lock] :
       {std::pair{std::string(251, 'a'), std::string(233, 'a') + "~032fd0337586c62a.lock"},
        std::pair{std::string(233, 'a') + std::string(22, 'b'), std::string(233, 'a') + "~acc16db34cd8d7c8.lock"}}) {
    CAtomicFile file;
    file.Open(Ex(dir / name));
    EXPECT_EQ(io_test::Str(file.GetLockDirPath()), dir / lock);
  }
  EXPECT_EQ(Names(dir.path()), "");
}

// --- A failed status read ----------------------------------------------------------

// A status read of the replacement of an existing file that fails fails
// the open, the old file as it was; the new file's read is among them.
// Fault: the new file's failed read went on with a status never read.
TEST(AtomicFileStatus, AFailedStatusReadFailsTheOpen) {
  if (!fault_walk::Preloaded()) return;
  temp_dir dir;
  const std::string path = dir / "out.csv";
  std::string failures;
  for (int n = 1; n < 100; ++n) {
    WriteText(path, "old rows");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const std::string plan = "fstat@" + std::to_string(n) + ":EIO";
    std::string failure;
    const bool reached = fault_walk::Planned(plan.c_str(), [&] {
      try {
        Replace(path, "new rows");
      } catch (const vkExp& e) {
        failure = io_test::Str(e.message);
      }
    });
    EXPECT_EQ(ReadText(path), failure.empty() ? "new rows" : "old rows") << plan << "\n" << failure;
    EXPECT_EQ(OwnerGroupMode(path).substr(OwnerGroupMode(path).find(' ')), " 0640") << plan;
    EXPECT_EQ(Names(dir.path()), "out.csv;") << plan;
    if (!reached) break;
    if (!failure.empty()) failures += failure.substr(0, failure.find('\n')) + ";";
  }
  EXPECT_NE(failures.find("CAtomicFile::Open - failed read the new file's status;"), std::string::npos) << failures;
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
