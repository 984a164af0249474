// qorma-log2csv replacing an old CSV: the system calls that keep the old
// file's access list and attributes, as a trace of the run sees them; a
// list the new CSV cannot take fails the run with the old CSV kept; and
// the new CSV that an append-only folder keeps is said.
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "append_only_folder.h"
#include "io/io_test_util.h"
#include "tool/tool_test_util.h"
#include "tool/traced_run.h"

namespace log2csv_keep {

using namespace tool_test;
using io_test::Names;
using io_test::ReadText;
using io_test::temp_dir;
using io_test::WriteText;

constexpr const char* access_list = "system.posix_acl_access";

// An access list in the kernel's form: the owner rw-, nobody ---, the
// group and its mask r--, others r-- (mode 0644).
std::string NobodyRefused() {
  std::string bytes;
  const auto append = [&](auto value) { bytes.append(reinterpret_cast<const char*>(&value), sizeof value); };
  append(std::uint32_t{2});
  const struct {
    std::uint16_t tag, perm;
    std::uint32_t id;
  } entries[] = {
      {0x01, 6, UINT32_MAX}, {0x02, 0, 65534}, {0x04, 4, UINT32_MAX}, {0x10, 4, UINT32_MAX}, {0x20, 4, UINT32_MAX},
  };
  for (const auto& entry : entries) {
    append(entry.tag);
    append(entry.perm);
    append(entry.id);
  }
  return bytes;
}

std::string Attribute(const std::string& path, const char* name) {
  char value[4096];
  const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? "<errno " + std::to_string(errno) + ">" : std::string(value, static_cast<std::size_t>(n));
}

#if defined(__x86_64__)
// The name of an extended attribute call, null for any other call.
const char* XattrCall(unsigned long long number) {
  switch (number) {
    case SYS_flistxattr: return "flistxattr";
    case SYS_fgetxattr: return "fgetxattr";
    case SYS_fsetxattr: return "fsetxattr";
    case SYS_fremovexattr: return "fremovexattr";
    case SYS_listxattr: case SYS_llistxattr: return "listxattr";
    case SYS_getxattr: case SYS_lgetxattr: return "getxattr";
    case SYS_setxattr: case SYS_lsetxattr: return "setxattr";
    case SYS_removexattr: case SYS_lremovexattr: return "removexattr";
    default: return nullptr;
  }
}

// The file a descriptor of the run holds: "old" for the output, "new" for
// any other (the new file, unnamed or named).
std::string Held(pid_t pid, unsigned long long descriptor, const std::string& output) {
  char target[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(descriptor);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n > 0 && std::string(target, static_cast<std::size_t>(n)) == output ? "old" : "new";
}
#endif

class Log2CsvKeep : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(dir_ / "a.log", WorkedExampleLog);
    io_test::MakeDir(dir_ / "out");
    WriteText(output_, "old rows");
  }

  temp_dir dir_;
  const std::string output_ = dir_ / "out/out.csv";
};

// An old CSV without attributes costs one listing of them, and a look for
// a list the folder's default one may have given the new file (removed
// only where there is one): no other call of the kind, no change.
TEST_F(Log2CsvKeep, AnOldCsvWithoutAttributesCostsOneListing) {
#if defined(__x86_64__)
  const pid_t pid = TracedTool({"a.log", "-o=" + output_}, dir_.path(), dir_ / "stdout", {}, dir_ / "stderr");
  ASSERT_GT(pid, 0);
  syscall_stops stops(pid);
  std::string calls;
  user_regs_struct regs;
  bool entry = false;
  while (stops.Next(regs, entry)) {
    if (const char* name = XattrCall(regs.orig_rax); name && entry)
      calls += std::string(name) + " " + Held(pid, regs.rdi, output_) + ";";
  }
  EXPECT_TRUE(WIFEXITED(stops.Ended()) && WEXITSTATUS(stops.Ended()) == 0) << ReadText(dir_ / "stderr");
  EXPECT_EQ(calls, "flistxattr old;fgetxattr new;");
  EXPECT_EQ(ReadText(output_), WorkedExampleRow);
#else
  GTEST_SKIP() << "reads the registers of x86-64's system calls";
#endif
}

// The new CSV's list, or a user.* attribute, cannot be set (the trace
// makes the kernel's answer ENOSPC, as a full file system gives): the run
// fails and names the call, and the old CSV stays with what it had;
// nothing is left beside it. Fault (the attribute): a failure other than a
// refusal was passed over, and the new CSV lost the attribute in silence.
TEST_F(Log2CsvKeep, AnAttributeTheNewCsvCannotTakeFailsTheRun) {
#if defined(__x86_64__)
  const struct {
    const char* name;
    std::string value;
    const char* what;
  } cases[] = {
      {access_list, NobodyRefused(), "failed give the new file the old one's access list"},
      {"user.origin", "host-a", "failed give the new file the old one's attributes"},
  };
  for (const auto& c : cases) {
    WriteText(output_, "old rows");
    if (::setxattr(output_.c_str(), c.name, c.value.data(), c.value.size(), 0) != 0)
      GTEST_SKIP() << "the file system takes no " << c.name << " here: " << std::strerror(errno);
    const pid_t pid = TracedTool({"a.log", "-o=" + output_}, dir_.path(), dir_ / "stdout", {}, dir_ / "stderr");
    ASSERT_GT(pid, 0);
    syscall_stops stops(pid);
    user_regs_struct regs;
    bool entry = false, refused = false;
    while (stops.Next(regs, entry)) {
      if (regs.orig_rax == SYS_fsetxattr && entry && stops.ReadText(regs.rsi) == c.name) {
        regs.orig_rax = static_cast<unsigned long long>(-1);  // not made
        ::ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
        ASSERT_TRUE(stops.Next(regs, entry) && !entry);
        regs.rax = static_cast<unsigned long long>(-ENOSPC);
        ::ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
        refused = true;
      }
    }
    EXPECT_TRUE(refused) << c.name;
    EXPECT_TRUE(WIFEXITED(stops.Ended()) && WEXITSTATUS(stops.Ended()) == 255) << stops.Ended();
    EXPECT_EQ(ReadText(dir_ / "stderr"), FatalLine(std::string("CAtomicFile::Open - ") + c.what + "\n"
                                                   "  file path  = " + output_ + "\n"
                                                   "  call       = fsetxattr " + c.name + "\n"
                                                   "  error code = 28\n"
                                                   "  error desc = unexpect system error: No space left on device"));
    EXPECT_EQ(ReadText(output_), "old rows");
    EXPECT_EQ(Attribute(output_, c.name), c.value);
    EXPECT_EQ(Names(dir_ / "out"), "out.csv;");
    for (const std::string& path : {output_, dir_ / "stdout", dir_ / "stderr"}) ::unlink(path.c_str());
  }
#else
  GTEST_SKIP() << "writes the registers of x86-64's system calls";
#endif
}

// An append-only folder takes the new CSV's name but not the rename over
// the old one, nor the removal of the name: the run fails, and says where
// the new rows stay and why.
TEST_F(Log2CsvKeep, TheNewCsvThatAnAppendOnlyFolderKeepsIsSaid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the append-only flag";
  test_folders::append_only_folder flag(dir_ / "out");
  if (const std::string why = flag.Set(); !why.empty()) GTEST_SKIP() << why;
  const run_result run = RunTool({"a.log", "-o=" + output_}, dir_.path());
  const std::string names = Names(dir_ / "out");
  flag.Clear();
  ASSERT_EQ(names.substr(0, 9), ".vk-move-") << names;
  const std::string left = dir_ / ("out/" + names.substr(0, names.find(';')));
  EXPECT_EQ(names, left.substr(left.rfind('/') + 1) + ";out.csv;");
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "qorma-log2csv: the new CSV stays as \"" + left +
                         "\": it could not be removed: Operation not permitted\n" +
                         FatalLine("CAtomicFile::Commit - failed put the new file in place\n"
                                   "  file path  = " + output_ + "\n"
                                   "  error code = 1\n"
                                   "  error desc = unexpect system error: Operation not permitted"));
  EXPECT_EQ(ReadText(output_), "old rows");
  EXPECT_EQ(ReadText(left), WorkedExampleRow);
}

}  // namespace log2csv_keep
