// File mappings and their views on real files: windows at offsets, private
// and shared views, sharing among copies, the file name from the map list,
// each failure's message, and the descriptor's close-on-exec.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ends_in_time.h"
#include "fault_walk.h"
#include "io/file_mapping.h"
#include "io/io_test_util.h"
#include "io/procfs.h"
#include "io/sysfile_seam.h"

using namespace Velk;
using io_test::Ex;
using io_test::Str;

namespace {

const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// Bytes whose value tells their offset.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

std::string Bytes(const CFileMapping::CView& view) { return std::string(static_cast<const char*>(view.address), view.size); }

// The file is listed in this process's map list.
bool Mapped(const std::string& path) {
  std::vector<MAPPED_REGION> regions;
  ReadProcMaps(regions, getpid());
  for (const MAPPED_REGION& region : regions)
    if (Str(region.path) == path) return true;
  return false;
}

template <class Call>
std::string Failure(Call call) {
  try {
    call();
  } catch (const fmppExp& e) {
    return std::to_string(e.code) + " " + Str(e.message);
  }
  return "no failure";
}

class FileMapping : public ::testing::Test {
 protected:
  void SetUp() override { io_test::WriteText(path, content); }
  io_test::temp_dir dir;
  const std::string path = dir / "data";
  const std::string content = Pattern(3 * page + 123);
};

TEST_F(FileMapping, ViewAtAnOffset) {
  CFileMapping mapping(Ex(path), PROT_READ);
  const CFileMapping::CView view(mapping, 5000, 100, PROT_READ);
  EXPECT_EQ(view.page_offset, static_cast<std::int64_t>(5000 % page));
  if (page == 4096) {
    EXPECT_EQ(view.page_offset, 904);
  }
  EXPECT_EQ(view.size, 100u);
  EXPECT_EQ((reinterpret_cast<std::uintptr_t>(view.address) - static_cast<std::uintptr_t>(view.page_offset)) % page, 0u);
  EXPECT_EQ(Bytes(view), content.substr(5000, 100));
  EXPECT_EQ(IMPL::SharedCount::Value(view.count), 1);
}

TEST_F(FileMapping, PrivateCopyNeverReachesTheFile) {
  CFileMapping mapping(path.c_str(), PROT_READ | PROT_WRITE);
  CFileMapping::CView view(mapping, 0, 64, CFileMapping::private_copy);
  std::memcpy(view.address, "private", 7);
  view.Flush();
  EXPECT_EQ(Bytes(view).substr(0, 7), "private");
  EXPECT_EQ(io_test::ReadText(path), content);
}

TEST_F(FileMapping, SharedViewWritesTheFile) {
  CFileMapping mapping(Ex(path), PROT_READ | PROT_WRITE);
  CFileMapping::CView view(mapping, page + 10, 6, PROT_READ | PROT_WRITE);
  std::memcpy(view.address, "shared", 6);
  view.Flush();
  std::string expected = content;
  expected.replace(page + 10, 6, "shared");
  EXPECT_EQ(io_test::ReadText(path), expected);
}

TEST_F(FileMapping, CopiesShareThePagesAndTheLastUnmaps) {
  auto* first = new CFileMapping::CView(CFileMapping(Ex(path), PROT_READ), 0, 200, PROT_READ);
  CFileMapping::CView copy(*first);
  EXPECT_EQ(IMPL::SharedCount::Value(copy.count), 2);
  delete first;
  // The mapping object and the first view are gone; the pages stay.
  EXPECT_EQ(Bytes(copy), content.substr(0, 200));
  EXPECT_TRUE(Mapped(path));
  copy._Release();
  EXPECT_EQ(copy.address, nullptr);
  EXPECT_EQ(copy.count, nullptr);
  copy._Release();  // an empty view has nothing to let go
  EXPECT_FALSE(Mapped(path));
}

TEST_F(FileMapping, Assignment) {
  CFileMapping mapping(Ex(path), PROT_READ);
  CFileMapping::CView a(mapping, 0, 10, PROT_READ);
  CFileMapping::CView b(mapping, page, 10, PROT_READ);
  void* const a_address = a.address;
  const CFileMapping::CView& same = a;
  a = same;
  EXPECT_EQ(a.address, a_address);
  EXPECT_EQ(IMPL::SharedCount::Value(a.count), 1);
  CFileMapping::CView c(a);
  a = c;  // the same address and size: nothing happens
  EXPECT_EQ(IMPL::SharedCount::Value(a.count), 2);
  a = b;
  EXPECT_EQ(a.address, b.address);
  EXPECT_EQ(IMPL::SharedCount::Value(b.count), 2);
  EXPECT_EQ(IMPL::SharedCount::Value(c.count), 1);
  EXPECT_EQ(Bytes(c), content.substr(0, 10));
  EXPECT_EQ(Bytes(a), content.substr(page, 10));
}

TEST_F(FileMapping, FileNameOfARelativePath) {
  io_test::cwd_home scope;
  io_test::cwd_home::Cd(dir.path());
  CFileMapping mapping(Ex("data"), PROT_READ);
  EXPECT_EQ(Str(CFileMapping::GetFileName(mapping)), path);
  EXPECT_FALSE(Mapped(path));  // the temporary view is gone
  const CSharedFileMapping shared(mapping);
  EXPECT_NE(shared->GetHandle(), mapping.GetHandle());
  EXPECT_EQ(Str(CFileMapping::GetFileName(*shared)), path);
}

TEST_F(FileMapping, FileNameFailures) {
  // A removed file is listed as "<path> (deleted)": no path to give.
  CFileMapping mapping(Ex(path), PROT_READ);
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(Failure([&] { CFileMapping::GetFileName(mapping); }),
            "31 CFileMapping::GetFileName - failed get file name of current mapping\n  self pid   = " +
                std::to_string(getpid()) + "\n  error desc = mapping not found\n");
  // The temporary view's failure passes unchanged.
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const CFileMapping from_pipe(pipe_ends[0]);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  EXPECT_EQ(Failure([&] { CFileMapping::GetFileName(from_pipe); }).substr(0, 50),
            "27 CSysFile/SetupMapView - failed create file view");
}

TEST_F(FileMapping, WidePaths) {
  const wstringEx wide_path(std::wstring(path.begin(), path.end()).c_str());
  CFileMapping from_string(wide_path, PROT_READ);
  CFileMapping from_pointer(wide_path.c_str(), PROT_READ | PROT_EXEC);
  EXPECT_EQ(Bytes(CFileMapping::CView(from_pointer, 3, 4, PROT_READ)), content.substr(3, 4));
  EXPECT_EQ(fcntl(from_string.GetHandle(), F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_EQ(Failure([] { CFileMapping(static_cast<const wchar_t*>(nullptr), PROT_READ); }).substr(0, 3), "25 ");
}

TEST_F(FileMapping, AccessFromTheProtection) {
  const struct {
    int protection, access;
  } cases[] = {{PROT_READ, O_RDONLY}, {PROT_READ | PROT_EXEC, O_RDONLY}, {PROT_WRITE, O_WRONLY},
               {PROT_READ | PROT_WRITE, O_RDWR}, {PROT_NONE, O_RDWR}, {CFileMapping::private_copy, O_RDWR}};
  for (const auto& c : cases) {
    CFileMapping mapping(Ex(path), c.protection);
    EXPECT_EQ(fcntl(mapping.GetHandle(), F_GETFL) & O_ACCMODE, c.access) << c.protection;
    EXPECT_EQ(fcntl(mapping.GetHandle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
}

// A mapping takes no lock: a file another open holds exclusively still
// maps, and a mapping keeps no other open from locking it.
TEST_F(FileMapping, TakesNoLock) {
  const int holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  {
    CFileMapping mapping(Ex(path), PROT_READ);
    EXPECT_GE(mapping.GetHandle(), 0);
  }
  ::close(holder);
  CFileMapping mapping(Ex(path), PROT_READ | PROT_WRITE);
  const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

TEST_F(FileMapping, OpenFailures) {
  const std::string head = "25 CFileMapping::CFileMapping - error open file mapping\n  file path = ";
  const std::string inner = "\n@ CSysFile/PosixOpenFile - failed open specified file\n  file path  = ";
  EXPECT_EQ(Failure([] { CFileMapping(static_cast<const char*>(nullptr), PROT_READ); }),
            head + inner + "\n  error code = 2\n  error desc = file dose not exists or can't be created");
  const std::string missing = dir / "missing";
  const std::string message = Failure([&] { CFileMapping(Ex(missing), PROT_READ); });
  EXPECT_EQ(message.rfind(head + missing + inner + missing + "\n  error code = 2\n", 0), 0u) << message;
  // A 0 byte inside the path would open "<dir>/data".
  EXPECT_EQ(Failure([&] { CFileMapping(Ex(path + std::string("\0x", 2)), PROT_READ); }).substr(0, 3), "25 ");

  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string denied = io_test::InChild([&] {
    if (!io_test::DropPrivileges()) return std::string("skip");
    CFileMapping readable(Ex(path), PROT_READ);
    return Failure([&] { CFileMapping(Ex(path), PROT_READ | PROT_WRITE); });
  });
  if (denied == "skip") GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(denied.rfind(head + path + inner + path + "\n  error code = 13\n", 0), 0u) << denied;
  EXPECT_TRUE(denied.ends_with("\n  error desc = permission denied or confilct flags compination")) << denied;
}

// A FIFO whose writer never comes is opened at once: the open does not
// wait for a writer (a hang fails the test after its bound).
TEST_F(FileMapping, AFifoWithoutAWriterIsOpenedAtOnce) {
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(ends_in_time::EndsInChild(
      [&]() -> std::string {
        CFileMapping mapping(Ex(fifo), PROT_READ);
        return "";
      },
      std::chrono::seconds(60)));
}

TEST_F(FileMapping, ViewFailures) {
  CFileMapping mapping(Ex(path), PROT_READ);
  EXPECT_EQ(Failure([&] { CFileMapping::CView(mapping, 0, 0, PROT_READ); }),
            "27 CSysFile/SetupMapView - failed create file view\n  size       = 0\n  address    = (nil)\n"
            "  offset     = 0\n  protection = 0x1\n  flags      = 0x1\n  error code = 22\n"
            "  error desc = invalid size, address, or flags argument");
  // Writing through a shared view needs a descriptor open for writing.
  const std::string denied = Failure([&] { CFileMapping::CView(mapping, 2 * page + 5, 1, PROT_READ | PROT_WRITE); });
  EXPECT_EQ(denied, "27 CSysFile/SetupMapView - failed create file view\n  size       = 1\n  address    = (nil)\n"
                    "  offset     = " + std::to_string(2 * page) + "\n  protection = 0x3\n  flags      = 0x1\n"
                    "  error code = 13\n  error desc = access denied");
  // A negative offset would put the view before its mapping.
  const std::string negative = Failure([&] { CFileMapping::CView(mapping, -1, 10, PROT_READ); });
  EXPECT_NE(negative.find("\n  error code = 22\n"), std::string::npos) << negative;
  // A length that would wrap past the address space.
  const std::string huge = Failure([&] { CFileMapping::CView(mapping, 7, SIZE_MAX, CFileMapping::private_copy); });
  EXPECT_NE(huge.find("  protection = 0x3\n  flags      = 0x2\n  error code = 12\n  error desc = insufficient memory"),
            std::string::npos)
      << huge;
}

// A view must lie inside its file when made: one past the end would end
// the process at its first read (SIGBUS) instead of failing here.
TEST_F(FileMapping, AViewPastTheEndIsRefused) {
  const std::string empty = dir / "empty";
  io_test::WriteText(empty, "");
  const auto refused = [](const std::string& file, std::size_t file_size, std::int64_t offset, std::size_t size) {
    return "27 CSysFile/SetupMapView - failed create file view: the view passes the end of the file\n"
           "  file path = " + file + "\n  file size = " + std::to_string(file_size) + "\n  offset    = " +
           std::to_string(offset) + "\n  size      = " + std::to_string(size);
  };
  CFileMapping mapping(Ex(path), PROT_READ), nothing(Ex(empty), PROT_READ);
  const std::size_t end = content.size();
  EXPECT_EQ(Failure([&] { CFileMapping::CView(nothing, 0, 1, PROT_READ); }), refused(empty, 0, 0, 1));
  EXPECT_EQ(Failure([&] { CFileMapping::CView(mapping, 0, end + 1, PROT_READ); }), refused(path, end, 0, end + 1));
  EXPECT_EQ(Failure([&] { CFileMapping::CView(mapping, static_cast<std::int64_t>(4 * page), 1, PROT_READ); }),
            refused(path, end, static_cast<std::int64_t>(4 * page), 1));
  // Up to the last byte, and the name of an empty file, stay.
  EXPECT_EQ(Bytes(CFileMapping::CView(mapping, 7, end - 7, PROT_READ)), content.substr(7));
  EXPECT_EQ(Str(CFileMapping::GetFileName(nothing)), empty);
}

// What "%p" makes of an address.
std::string Printed(const void* address) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", address);
  return text;
}

// Unmaps what is left of the file in this process's map list.
void UnmapLeft(const std::string& path) {
  std::vector<MAPPED_REGION> regions;
  ReadProcMaps(regions, getpid());
  for (const MAPPED_REGION& region : regions)
    if (Str(region.path) == path)
      ::munmap(reinterpret_cast<void*>(region.start), static_cast<std::size_t>(region.end - region.start));
}

// The system's refusals, through the fault seam. A refused mapping reports
// its cause and leaves nothing mapped, the mapping object usable; a
// refused unmapping reports its cause, the count cell freed (the
// sanitizer's leak check) and the pages left mapped, the call having
// failed. GetFileName passes its temporary view's failures on, the
// unmapping's on its normal path too.
TEST_F(FileMapping, RefusedMappingsAndUnmappingsReportTheirCause) {
  if (!fault_walk::Preloaded()) return;
  CFileMapping mapping(Ex(path), PROT_READ);
  const int descriptors = fault_walk::Descriptors();
  const auto refused = [&](std::size_t size, std::size_t offset, int error, const std::string& description) {
    return "27 CSysFile/SetupMapView - failed create file view\n  size       = " + std::to_string(size) +
           "\n  address    = (nil)\n  offset     = " + std::to_string(offset) +
           "\n  protection = 0x1\n  flags      = 0x1\n  error code = " + std::to_string(error) +
           "\n  error desc = " + description;
  };
  const struct {
    const char* plan;
    int error;
    std::string description;
  } rows[] = {
      {"mmap@1:ENOMEM", ENOMEM, "insufficient memory"},
      {"mmap@1:EAGAIN", EAGAIN, "mapping could not be locked in memory due to a lack of resources"},
      {"mmap@1:EMFILE", EMFILE, "too many mapped regions"},
      {"mmap@1:ENODEV", ENODEV, "the device of the file does not support memory mapping"},
      {"mmap@1:EPERM", EPERM, std::string("unexpect system error: ") + std::strerror(EPERM)},
  };
  for (const auto& r : rows) {
    std::string failure;
    EXPECT_TRUE(fault_walk::Planned(r.plan, [&] {
      failure = Failure([&] { CFileMapping::CView(mapping, page + 5, 10, PROT_READ); });
    })) << r.plan;
    EXPECT_EQ(failure, refused(10, page, r.error, r.description)) << r.plan;
    EXPECT_FALSE(Mapped(path)) << r.plan;
    EXPECT_EQ(fault_walk::Descriptors(), descriptors) << r.plan;
  }
  auto* view = new CFileMapping::CView(mapping, page + 5, 10, PROT_READ);
  EXPECT_EQ(Bytes(*view), content.substr(page + 5, 10));
  const void* const address = view->address;
  std::string failure;
  EXPECT_TRUE(fault_walk::Planned("munmap@1:EINVAL", [&] { failure = Failure([&] { delete view; }); }));
  EXPECT_EQ(failure, "28 CFileMapping::CView::_Release - failed unmap file view\n  address    = " + Printed(address) +
                         "\n  size       = 10\n  error code = 22\n  error desc = invalid address or size");
  EXPECT_TRUE(Mapped(path));
  UnmapLeft(path);
  EXPECT_FALSE(Mapped(path));

  const auto name = [&] { failure = Failure([&] { CFileMapping::GetFileName(mapping); }); };
  EXPECT_TRUE(fault_walk::Planned("mmap@1:ENOMEM", name));
  EXPECT_EQ(failure, refused(1, 0, ENOMEM, "insufficient memory"));
  EXPECT_TRUE(fault_walk::Planned("munmap@1:EINVAL", name));
  EXPECT_EQ(failure.substr(0, 60), "28 CFileMapping::CView::_Release - failed unmap file view\n  ");
  EXPECT_TRUE(failure.ends_with("\n  size       = 1\n  error code = 22\n  error desc = invalid address or size")) << failure;
  UnmapLeft(path);
  EXPECT_EQ(Str(CFileMapping::GetFileName(mapping)), path);
  EXPECT_FALSE(Mapped(path));
  EXPECT_EQ(fault_walk::Descriptors(), descriptors);
}

TEST_F(FileMapping, DescriptorConstructor) {
  const int fd = ::open(path.c_str(), O_RDONLY);  // inheritable
  ASSERT_GE(fd, 0);
  {
    CFileMapping mapping(fd);
    EXPECT_NE(mapping.GetHandle(), fd);
    EXPECT_EQ(fcntl(mapping.GetHandle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(Bytes(CFileMapping::CView(mapping, 1, 2, PROT_READ)), content.substr(1, 2));
  }
  {
    // A kernel without F_DUPFD_CLOEXEC: the flag is set afterwards.
    sysfile_seam::scope seam;
    sysfile_seam::seen.refuse_dupfd_cloexec = true;
    CFileMapping mapping(fd);
    EXPECT_EQ(fcntl(mapping.GetHandle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  ::close(fd);
  EXPECT_EQ(Failure([] { CFileMapping mapping(-1); }),
            "26 CFileMapping::CFileMapping - failed create file mapping\n  error code = 9\n"
            "  error desc = invalid file descriptor");
}

TEST_F(FileMapping, CloseFailure) {
  sysfile_seam::scope seam;
  EXPECT_EQ(Failure([&] {
              CFileMapping mapping(Ex(path), PROT_READ);
              sysfile_seam::seen.close_calls = 0;  // the walk's folders, closed once the file is open
              sysfile_seam::seen.close_error = EIO;
            }),
            "29 CSysFile::__Close - error close file descriptor\n  sys error  = 5\n  error desc = io error occurred");
  EXPECT_EQ(sysfile_seam::seen.close_calls, 1);
  // While another failure propagates, the close failure is dropped.
  EXPECT_EQ(Failure([&] {
              CFileMapping mapping(Ex(path), PROT_READ);
              CFileMapping::CView(mapping, 0, 0, PROT_READ);
            }).substr(0, 3),
            "27 ");
  // The shared handle's release has nowhere to report it.
  {
    sysfile_seam::seen.close_error = 0;
    CFileMapping mapping(Ex(path), PROT_READ);
    sysfile_seam::seen.close_error = EIO;
    CSharedFileMapping shared(mapping);
    const CSharedFileMapping copy = shared;
    EXPECT_EQ(copy.use_count(), 2);
    sysfile_seam::seen.close_error = 0;
  }
}

}  // namespace
