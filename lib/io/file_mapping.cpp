// Files mapped into memory (see file_mapping.h).
#include "io/file_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "io/procfs.h"
#include "io/path_walk.h"
#include "io/sysfile.h"
#include "io/sysfile_posix.h"
#include "os/os_info.h"
#include "string/error_message.h"
#include "textconv/text_conversion.h"

namespace Velk {

namespace {

constexpr SysErrorText map_texts[] = {
    {EBADF, "invalid descriptor"},
    {EAGAIN, "mapping could not be locked in memory due to a lack of resources"},
    {ENOMEM, "insufficient memory"},
    {EACCES, "access denied"},
    {ENODEV, "the device of the file does not support memory mapping"},
    {EINVAL, "invalid size, address, or flags argument"},
    {EMFILE, "too many mapped regions"},
    {EOPNOTSUPP, "the request flags does not supported in this system"},
};

int AccessOf(int protection) {
  switch (protection) {
    case PROT_READ:
    case PROT_READ | PROT_EXEC:
      return O_RDONLY;
    case PROT_WRITE:
      return O_WRONLY;
    default:
      return O_RDWR;
  }
}

stringEx Pointer(const void* address) { return stringEx().format("%p", address); }
stringEx Hex(int value) { return stringEx().format("%#x", static_cast<unsigned>(value)); }

}  // namespace

// --- The mapping object ---------------------------------------------------------------

CFileMapping::CFileMapping(const stringEx& path, int protection) { OpenPath(ToMbcs(path), protection); }

CFileMapping::CFileMapping(const wstringEx& path, int protection) { OpenPath(ToMbcs(path), protection); }

CFileMapping::CFileMapping(const char* path, int protection) {
  OpenPath(path ? stringEx::view(path) : stringEx(), protection);
}

CFileMapping::CFileMapping(const wchar_t* path, int protection) {
  OpenPath(ToMbcs(path ? wstringEx::view(path) : wstringEx()), protection);
}

void CFileMapping::OpenPath(const stringEx& path, int protection) {
  try {
    // No share mode, advice or direct I/O: the file must exist (mode 0).
    // The open never waits (a FIFO without a writer: its view fails).
    descriptor_ =
        IMPL::OpenWalkedDescriptor(path, "CSysFile/PosixOpenFile", AccessOf(protection), 0, 0, 0, 16);
  } catch (const sysfileExp& lower) {
    CErrorMessage("CFileMapping::CFileMapping", "error open file mapping")
        .Detail("file path", path)
        .Cause(lower)
        .Throw<fmppExp>(25);
  }
}

CFileMapping::CFileMapping(int descriptor) {
  // With close-on-exec, unlike the system's plain dup: a program spawned
  // later must not inherit a descriptor to the mapped file.
  int error = 0;
  bool setting_options = false;
  descriptor_ = IMPL::PosixDupFile(descriptor, false, error, setting_options);
  if (descriptor_ < 0)
    CErrorMessage("CFileMapping::CFileMapping", "failed create file mapping")
        .SysError(error, {{EBADF, "invalid file descriptor"},
                          {EMFILE, "the number of file descriptors in use by this process would exceed"}})
        .Throw<fmppExp>(26);
}

CFileMapping::~CFileMapping() noexcept(false) {
  try {
    CSysFile::__Close(descriptor_);  // once; raises only when not unwinding
  } catch (const sysfileExp& failure) {
    throw fmppExp(29, failure.message);
  }
}

// --- Views ------------------------------------------------------------------------------

void IMPL::SetupMapView(CFileMapping::CView& view, int descriptor, std::int64_t offset, std::size_t size,
                        int protection, void* hint) {
  const auto page_size = static_cast<std::int64_t>(GetOsInfo().page_size);
  const std::int64_t page_offset = offset % page_size;
  view.page_offset = page_offset;
  const bool private_copy = protection == CFileMapping::private_copy;
  const int system_protection = private_copy ? PROT_READ | PROT_WRITE : protection;
  const int flags = private_copy ? MAP_PRIVATE : MAP_SHARED;

  void* start = MAP_FAILED;
  int error;
  if (offset < 0) {
    // A negative remainder would put the view before its mapping.
    error = EINVAL;
  } else if (size > std::numeric_limits<std::size_t>::max() - static_cast<std::size_t>(page_offset)) {
    error = ENOMEM;  // the length would wrap to a short mapping
  } else {
    start = ::mmap(hint, static_cast<std::size_t>(page_offset) + size, system_protection, flags, descriptor,
                   offset - page_offset);
    error = errno;
  }
  if (start == MAP_FAILED)
    CErrorMessage("CSysFile/SetupMapView", "failed create file view")
        .Detail("size", size)
        .Detail("address", Pointer(hint))
        .Detail("offset", offset - page_offset)
        .Detail("protection", Hex(system_protection))
        .Detail("flags", Hex(flags))
        .SysError(error, map_texts)
        .Throw<fmppExp>(27);

  try {
    view.count = IMPL::SharedCount::Make();
  } catch (...) {
    ::munmap(start, static_cast<std::size_t>(page_offset) + size);
    throw;
  }
  view.address = static_cast<char*>(start) + page_offset;
  view.size = size;
}

namespace {

// A view of a regular file lies inside it when made: a page past the end
// is no page of the file, and its first touch would end the process
// (SIGBUS). Other kinds (devices) are the system's to judge.
void RefusePastTheEnd(int descriptor, std::int64_t offset, std::size_t size) {
  // A negative offset or a length that would wrap are refused as such.
  if (offset < 0 || size > std::numeric_limits<std::size_t>::max() - GetOsInfo().page_size) return;
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return;
  const auto end = static_cast<std::uint64_t>(status.st_size);
  if (static_cast<std::uint64_t>(offset) <= end && size <= end - static_cast<std::uint64_t>(offset)) return;
  stringEx path;
  try {
    PosixReadLink(path, stringEx().format("/proc/self/fd/%d", descriptor));
  } catch (const vkExp&) {  // the sizes still say what is wrong
  }
  CErrorMessage("CSysFile/SetupMapView", "failed create file view: the view passes the end of the file")
      .Detail("file path", path)
      .Detail("file size", end)
      .Detail("offset", offset)
      .Detail("size", size)
      .Throw<fmppExp>(27);
}

}  // namespace

CFileMapping::CView::CView(const CFileMapping& mapping, const std::int64_t& offset, std::size_t size, int protection,
                           void* hint) {
  if (size > 0) RefusePastTheEnd(mapping.GetHandle(), offset, size);
  IMPL::SetupMapView(*this, mapping.GetHandle(), offset, size, protection, hint);
}

CFileMapping::CView::CView(const CFileMapping& mapping, peek_tag) {
  IMPL::SetupMapView(*this, mapping.GetHandle(), 0, 1, PROT_READ, nullptr);
}

CFileMapping::CView::CView(const CView& other) noexcept
    : address(other.address), size(other.size), count(other.count), page_offset(other.page_offset) {
  if (count) IMPL::SharedCount::AddRef(count);
}

CFileMapping::CView& CFileMapping::CView::operator=(const CView& other) {
  if (address == other.address && size == other.size) return *this;
  _Release();
  if (other.count) IMPL::SharedCount::AddRef(other.count);
  address = other.address;
  size = other.size;
  count = other.count;
  page_offset = other.page_offset;
  return *this;
}

CFileMapping::CView::~CView() noexcept(false) {
  if (std::uncaught_exceptions() > 0) {
    try {
      _Release();
    } catch (...) {  // another failure is already on its way
    }
    return;
  }
  _Release();
}

void CFileMapping::CView::_Release() {
  if (!count) return;
  void* const view_address = std::exchange(address, nullptr);
  const std::uint64_t view_size = std::exchange(size, 0);
  const std::int64_t view_page_offset = std::exchange(page_offset, 0);
  if (!IMPL::SharedCount::Release(std::exchange(count, nullptr))) return;
  if (::munmap(static_cast<char*>(view_address) - view_page_offset,
               static_cast<std::size_t>(view_page_offset) + view_size) == 0)
    return;
  const int error = errno;
  CErrorMessage("CFileMapping::CView::_Release", "failed unmap file view")
      .Detail("address", Pointer(view_address))
      .Detail("size", view_size)
      .SysError(error, {{EINVAL, "invalid address or size"}})
      .Throw<fmppExp>(28);
}

void CFileMapping::CView::Flush() {
  if (::msync(static_cast<char*>(address) - page_offset, static_cast<std::size_t>(page_offset) + size, MS_SYNC) == 0)
    return;
  const int error = errno;
  CErrorMessage("CFileMapping::CView::Flush", "failed flush view to file")
      .Detail("view addr", Pointer(address))
      .Detail("view size", size)
      .Detail("sys error code", error)
      .Detail("sys error desc", CErrorMessage::DescribeError(error, {{EBUSY, "some or all of the addresses range are locked"},
                                                                    {EINVAL, "invalid address or size"},
                                                                    {ENOMEM, "address space out-of-range"}}))
      .Throw<fmppExp>(30);
}

// --- The file behind a mapping -----------------------------------------------------------

stringEx CFileMapping::GetFileName(const CFileMapping& mapping) {
  // A page that is only looked up in the map list, never touched: an
  // empty file has one too. Its failure passes unchanged.
  CView view(mapping, CView::peek_tag{});
  const int pid = static_cast<int>(::getpid());
  stringEx path;
  try {
    std::vector<MAPPED_REGION> regions;
    ReadProcMaps(regions, pid);
    const auto at = reinterpret_cast<std::uint64_t>(view.address);
    const auto found = std::find_if(regions.begin(), regions.end(),
                                    [at](const MAPPED_REGION& region) { return region.start <= at && at < region.end; });
    if (found == regions.end())
      CErrorMessage("CFileMapping::GetFileName", "failed get file name of current mapping")
          .Detail("self pid", pid)
          .Detail("error desc", "mapping not found")
          .FinalLineFeed()
          .Throw<fmppExp>(31);
    path = found->path;
  } catch (const fmppExp&) {
    throw;
  } catch (const vkExp& lower) {
    CErrorMessage("CFileMapping::GetFileName", "failed get file name of current mapping")
        .Detail("self pid", pid)
        .Cause(lower)
        .Throw<fmppExp>(31);
  }
  // Released before the result is made: a result already built when a
  // local's destructor throws on the way out is not always freed (clang++
  // 14 left this one, as g++ before 13 leaves some).
  view._Release();
  return path;
}

}  // namespace Velk
