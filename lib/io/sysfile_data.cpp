// CSysFile: reads, writes, positions, size and flushing. One system call
// each, repeated only when interrupted; nothing is allocated unless a call
// fails.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "io/sysfile.h"
#include "io/sysfile_posix.h"
#include "io/uninterrupted.h"
#include "string/error_message.h"
#include "string/unit_modules.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

// The descriptions of the four data calls, put together from the rows they
// share: at the current position and at an offset.
template <std::size_t... N>
constexpr auto Rows(const std::array<SysErrorText, N>&... parts) {
  // The result is as long as all the parts together, and `at` is where the next part starts. The
  // fold over the comma operator runs from left to right: copy one part, then step past it. For
  // read_texts the parts of 5, 4 and 1 rows land at 0, 5 and 9 and fill all 10 rows.
  std::array<SysErrorText, (N + ...)> rows{};
  std::size_t at = 0;
  ((std::copy(parts.begin(), parts.end(), rows.begin() + at), at += N), ...);
  return rows;
}

// Rows that read the same for all four calls. An errno whose wording depends on the direction or
// on the offset, such as EIO or EINVAL, belongs in one of the narrower tables below.
constexpr std::array<SysErrorText, 5> shared_rows = {{
    {ENXIO, "device not exist, or the request was outside the capabilities of the device"},
    {EBADF, "invalid file descriptor"},
    {EAGAIN, "the thread would be delayed in non block mode"},
    {ENOMEM, "insufficient memory was available to fulfill the request"},
    {ENOBUFS, "insufficient resources were available in the system to perform the operation"},
}};
constexpr std::array<SysErrorText, 4> read_rows = {{
    {EIO, "physical io error, or background process attempt to read from console terminal"},
    {EISDIR, "the file refers to a directory"},
    {EBADMSG, "reading control message on a stream file"},
    {EOVERFLOW, "offset or length is out-of-range"},
}};
constexpr std::array<SysErrorText, 5> write_rows = {{
    {EIO, "physical io error, or background process attempt to write to its console terminal"},
    {EFBIG, "no room for write, or offset out-of-range"},
    {ENOSPC, "there was no free space remaining on the device containing the file"},
    {EPIPE, "error writing pipe, pipe has been broken"},
    {ERANGE, "the transfer request size was outside the range supported by the streams file"},
}};
constexpr std::array<SysErrorText, 1> at_position_rows = {{
    {EINVAL, "the stream is linked (directly or indirectly) downstream from a multiplexer"},
}};
constexpr std::array<SysErrorText, 2> at_offset_rows = {{
    {EINVAL,
     "the stream is linked (directly or indirectly) downstream from a multiplexer, or the resulting file offset "
     "would be negative for the file"},
    {ESPIPE, "the fildes argument is associated with a pipe, fifo, or socket"},
}};
// Kept apart from at_offset_rows because read_rows already has an EOVERFLOW row: put there, it
// would give read_pos_texts two rows for one errno.
constexpr std::array<SysErrorText, 1> offset_overflow_rows = {{{EOVERFLOW, "the new file offset is too big"}}};

constexpr auto read_texts = Rows(shared_rows, read_rows, at_position_rows);
constexpr auto read_pos_texts = Rows(shared_rows, read_rows, at_offset_rows);
constexpr auto write_texts = Rows(shared_rows, write_rows, at_position_rows);
// The one table of four parts: 5 + 5 + 2 + 1 = 13 rows.
constexpr auto write_pos_texts = Rows(shared_rows, write_rows, at_offset_rows, offset_overflow_rows);

constexpr SysErrorText flush_texts[] = {
    {EBADF, "invalid file descriptor"},
    {EINVAL, "the file is not support this operation"},
    {EFBIG, "size too big"},
    {EIO, "io error occurred to the file system"},
};

// Takes the errno as a value, since building the message may itself change errno. `code` is the
// number the sysfileExp carries: 7 for the reads, 9 or 34 for the writes, 15 for a flush.
[[noreturn]] void RaiseData(const char* operation, const char* what, const stringEx& path, int error,
                            std::span<const SysErrorText> texts, int code) {
  CErrorMessage(operation, what).Detail("file path", path).SysError(error, texts).Throw<sysfileExp>(code);
}

// A broken pipe has a code of its own, for callers to tell it apart.
[[noreturn]] void RaiseWrite(const stringEx& path, int error, std::span<const SysErrorText> texts) {
  // Both Write overloads report under the same operation name, so only the table of texts differs
  // between them. EPIPE gives code 34, any other errno 9.
  RaiseData("CSysFile::Write", "failed writing file", path, error, texts, error == EPIPE ? 34 : 9);
}

// The call made while interrupted; -1 with the errno in `error`.
template <class Call>
ssize_t UninterruptedCount(Call call, int& error) {
  const ssize_t result = IMPL::Uninterrupted(call);
  // Set on failure only. The callers leave their `error` uninitialised and may read it only after
  // a negative count. It is taken straight after the call, before anything else can overwrite
  // errno.
  if (result < 0) error = errno;
  return result;
}

}  // namespace

// Returns the new position counted from the start of the file. It knows only a descriptor, so its
// error names no path; the CSysFile methods run it inside Wrapped, with their own operation name,
// message and code.
std::int64_t IMPL::PosixSeekFile(int descriptor, std::int64_t offset, int whence) {
  const off64_t position = ::lseek64(descriptor, offset, whence);
  if (position != -1) return position;
  const int error = errno;
  CErrorMessage("CSysFile/PosixSeekFile", "error seek file pointer")
      .SysError("sys error", error,
                {{EINVAL, "invalide argument, or the resulting file offset would be negative for the file"},
                 {EBADF, "invalid file descriptor"},
                 {ESPIPE, "the fildes argument is associated with a pipe, fifo, or socket"},
                 {EOVERFLOW, "the new file offset is too big"}})
      .Throw<sysfileExp>(13);
}

// Reads at the current position and moves it by the count returned. The count may be smaller than
// `size`, and 0 means the end of the file (or a `size` of 0), so a caller that needs the whole
// buffer has to loop.
std::int64_t CSysFile::Read(void* buffer, std::size_t size) {
  int error;
  const ssize_t count = UninterruptedCount([&] { return ::read(Descriptor(), buffer, size); }, error);
  if (count < 0) RaiseData("CSysFile::Read", "failed reading file", path_, error, read_texts, 7);
  return count;
}

// Reads at `offset` and leaves the current position where it was, so it can be mixed with Read
// without any seeking. This needs a file that can seek: a pipe or socket fails with ESPIPE.
std::int64_t CSysFile::ReadPos(void* buffer, std::size_t size, std::int64_t offset) {
  int error;
  const ssize_t count = UninterruptedCount([&] { return ::pread64(Descriptor(), buffer, size, offset); }, error);
  if (count < 0) RaiseData("CSysFile::ReadPos", "failed reading file", path_, error, read_pos_texts, 7);
  return count;
}

// The write without the exception: on failure it returns -1 and hands the errno back in `error`,
// which lets it be noexcept. The Write at the current position is built on it and adds the
// raising.
ssize_t IMPL::PosixWrite(int descriptor, const void* data, std::size_t size, int& error) noexcept {
  return UninterruptedCount([&] { return ::write(descriptor, data, size); }, error);
}

// A short write is no error here: the count is returned as it came, and writing the rest is up to
// the caller.
std::int64_t CSysFile::Write(const void* buffer, std::size_t size) {
  int error;
  const ssize_t count = IMPL::PosixWrite(Descriptor(), buffer, size, error);
  if (count < 0) RaiseWrite(path_, error, write_texts);
  return count;
}

// Writes at `offset` without moving the current position. On Linux a file opened with O_APPEND
// takes the data at its end, whatever the offset.
std::int64_t CSysFile::Write(const void* buffer, std::size_t size, std::int64_t offset) {
  int error;
  const ssize_t count = UninterruptedCount([&] { return ::pwrite64(Descriptor(), buffer, size, offset); }, error);
  if (count < 0) RaiseWrite(path_, error, write_pos_texts);
  return count;
}

std::int64_t CSysFile::SeekBegin(const std::int64_t& offset) {
  return Wrapped("CSysFile::SeekBegin", "failed seeking in file", 13,
                 [&] { return IMPL::PosixSeekFile(Descriptor(), offset, SEEK_SET); });
}

// `delta` may be negative as long as the result is not: from position 100, -40 gives 60, while
// -200 fails with EINVAL and the position stays at 100.
std::int64_t CSysFile::SeekCurrent(const std::int64_t& delta) {
  return Wrapped("CSysFile::SeekCurrent", "failed seeking in file", 13,
                 [&] { return IMPL::PosixSeekFile(Descriptor(), delta, SEEK_CUR); });
}

// A positive `delta` puts the position past the end. That alone does not make the file longer;
// only a later write or ResizeToCurrentPos does.
std::int64_t CSysFile::SeekEnd(const std::int64_t& delta) {
  return Wrapped("CSysFile::SeekEnd", "failed seeking in file", 13,
                 [&] { return IMPL::PosixSeekFile(Descriptor(), delta, SEEK_END); });
}

// A seek by 0 from the current position moves nothing and returns where it is. Pipes and sockets
// have no position and raise here.
std::int64_t CSysFile::GetCurrentPos() {
  return Wrapped("CSysFile::GetCurrentPos", "failed get current position", 14,
                 [&] { return IMPL::PosixSeekFile(Descriptor(), 0, SEEK_CUR); });
}

std::int64_t CSysFile::GetSize() {
  return Wrapped("CSysFile::GetSize", "failed retrive file size", 17, [&] {
    // The size is found by seeking to the end, so the position is saved first and put back last.
    // At position 100 in a file of 4096 bytes the three calls return 100, 4096 and 100. Until the
    // last one the position is at the end, also for every duplicate that shares it, so nothing
    // else may read or write at the current position meanwhile.
    const std::int64_t saved = IMPL::PosixSeekFile(Descriptor(), 0, SEEK_CUR);
    const std::int64_t size = IMPL::PosixSeekFile(Descriptor(), 0, SEEK_END);
    IMPL::PosixSeekFile(Descriptor(), saved, SEEK_SET);
    return size;
  });
}

// Cuts or extends the file to the current position, which itself does not move. With 4096 bytes
// and position 100 the file ends up 100 bytes long; with position 5000 it grows and the added
// bytes read as zero. A failure to get the position raises from GetCurrentPos, before the file is
// touched.
void CSysFile::ResizeToCurrentPos() {
  const std::int64_t position = GetCurrentPos();
  if (IMPL::Uninterrupted([&] { return ::ftruncate64(Descriptor(), position); }) != 0) {
    const int error = errno;
    CErrorMessage("CSysFile::ResizeToCurrentPos", "failed set the size of the file")
        .Detail("file path", path_)
        .Detail("resize to", position)
        .SysError(error, {{EIO, "io error to the file system"},
                          {EBADF, "invalid file descriptor"},
                          {EINVAL, "invalid size or there is no write permission"},
                          {EFBIG, "size too big"},
                          {EROFS, "the file resides on a read-only file system"}})
        .Throw<sysfileExp>(23);
  }
}

void CSysFile::Flush() {
  // fsync returns once the system has passed the file's data and metadata to the device. errno is
  // read while the arguments are formed, before any part of the message is built.
  if (IMPL::Uninterrupted([&] { return ::fsync(Descriptor()); }) != 0)
    RaiseData("CSysFile::Flush", "failed flush the file", path_, errno, flush_texts, 15);
}

}  // namespace Velk
