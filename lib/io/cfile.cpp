// C library streams shared between copies (see cfile.h).
#include "io/cfile.h"

#include <cerrno>
#include <exception>

#include "string/error_message.h"
#include "string/unit_modules.h"
#include "textconv/text_conversion.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

// How a stream call's result tells a failure.
enum class failure_test : unsigned char {
  non_zero,     // result != 0
  // An end of file leaves this indicator clear, so a short or empty read there is no failure. Once
  // set it stays set until it is cleared, and a read after a failed one raises again unless
  // ClearError came between.
  error_flag,   // the stream's error indicator is set afterwards
  short_count,  // fewer than expected
  eof,          // EOF
  weof,         // WEOF
  minus_one,    // -1
  not_pushed,   // the result is not the character pushed back
};

// The errno lines: label A, label B, and the long form of the large seek.
constexpr const char* error_no = "system error no";
constexpr const char* error_is = "system error is";
constexpr const char* err_desc = "system err desc";
constexpr const char* error_desc = "system error desc";

// One row for each stream call: `test` picks how Run judges the result, and the rest is the text
// and the cfileExp code that Raise reports. The two detail labels pair with Run's `first` and
// `second` values; a null label leaves its value out of the message.
struct stream_call {
  const char* operation;
  const char* what;
  int code;
  failure_test test;
  const char* text_label;
  const char* first_label;   // detail lines before the errno, or null
  const char* second_label;
};

}  // namespace

// Each value is an index into stream_calls, so the two lists must keep the same order:
// `seek_begin` is 12 and row 12 is "CCFile::SeekBegin". Nothing checks this at compile time; a
// value added to one list only shifts the test, text and code of the calls after it.
enum class CCFile::call : unsigned char {
  set_buf, read, write, get_char, get_wchar, get_tchar, unget_char, unget_wchar, unget_tchar,
  put_char, put_wchar, put_tchar, seek_begin, seek_current, seek_end, get_pos, large_seek, large_get_pos, flush,
};

namespace {

using enum failure_test;

// In the order of CCFile::call.
constexpr stream_call stream_calls[] = {
    {"CCFile::SetBufOption", "failed set buffer", 16, non_zero, error_is, "mode", "buf size"},
    {"CCFile::Read", "failed reading file", 7, error_flag, error_is, nullptr, nullptr},
    {"CCFile::Write", "error occur when writing", 9, short_count, error_is, nullptr, nullptr},
    {"CCFile::GetChar", "failed getting char", 7, error_flag, error_is, nullptr, nullptr},
    {"CCFile::GetWChar", "failed getting char", 7, error_flag, error_is, nullptr, nullptr},
    {"CCFile::GetTChar", "failed getting char", 7, error_flag, error_is, nullptr, nullptr},
    {"CCFile::UnGetChar", "failed unget char", 12, eof, err_desc, nullptr, nullptr},
    {"CCFile::UnGetWChar", "failed unget char", 12, not_pushed, err_desc, nullptr, nullptr},
    {"CCFile::UnGetTChar", "failed unget char", 12, eof, err_desc, nullptr, nullptr},
    {"CCFile::PutChar", "failed putting char", 9, eof, err_desc, nullptr, nullptr},
    {"CCFile::PutWChar", "failed putting char", 9, weof, err_desc, nullptr, nullptr},
    {"CCFile::PutTChar", "failed putting char", 9, eof, err_desc, nullptr, nullptr},
    {"CCFile::SeekBegin", "error occur when seeking", 13, non_zero, err_desc, "position", nullptr},
    {"CCFile::SeekCurrent", "error occur when seeking", 13, non_zero, err_desc, "position", nullptr},
    {"CCFile::SeekEnd", "error occur when seeking", 13, non_zero, err_desc, "position", nullptr},
    {"CCFile::GetCurrentPos", "failed get current position", 14, minus_one, err_desc, nullptr, nullptr},
    {"CCFile::LargeSeekBegin", "failed set file position", 13, non_zero, error_desc, "pos from begin of file", nullptr},
    {"CCFile::LargeGetCurrentPos", "failed get current position", 14, non_zero, err_desc, nullptr, nullptr},
    {"CCFile::Flush", "failed flush buffer", 15, eof, err_desc, nullptr, nullptr},
};

const stream_call& Row(auto row) { return stream_calls[static_cast<std::size_t>(row)]; }

// `expected` counts only for short_count and not_pushed, and the stream is asked only for
// error_flag; the other tests look at the result alone.
bool Failed(failure_test test, std::int64_t result, std::int64_t expected, std::FILE* stream) noexcept {
  switch (test) {
    case non_zero: return result != 0;
    case error_flag: return std::ferror(stream) != 0;
    // A write of 10 bytes that returns 7 fails; one of 0 bytes returns 0 and passes.
    case short_count: return result < expected;
    case eof: return result == EOF;
    // WEOF is a wint_t, unsigned with glibc, so it widens to 4294967295 and not to -1. Both sides
    // are widened the same way, which is why EOF's test cannot stand in for this one.
    case weof: return result == static_cast<std::int64_t>(WEOF);
    case minus_one: return result == -1;
    case not_pushed: return result != expected;
  }
  return false;
}

}  // namespace

void CCFile::Raise(call row, int error, std::int64_t first, std::uint64_t second) {
  const stream_call& c = Row(row);
  CErrorMessage message(c.operation, c.what);
  if (c.first_label) message.Detail(c.first_label, first);
  if (c.second_label) message.Detail(c.second_label, second);
  message.Errno(error_no, c.text_label, error).Throw<cfileExp>(c.code);
}

// Every stream call but the indicator ones goes through here: it fetches the stream, makes the
// call, judges the result by the row's test and raises or returns it in the C function's own type.
template <class Stdio>
auto CCFile::Run(call row, Stdio stdio, std::int64_t expected, std::int64_t first, std::uint64_t second) {
  std::FILE* stream = stream_.get();
  // An object without a stream throws under the same code as a failure of the call itself: 7 for
  // Read, 9 for Write. The C function is never handed a null stream.
  if (!stream) CErrorMessage(Row(row).operation, "invalid object").Throw<cfileExp>(Row(row).code);
  const auto result = stdio(stream);
  // Taken at once, since building the message may change errno.
  const int error = errno;
  if (Failed(Row(row).test, static_cast<std::int64_t>(result), expected, stream)) Raise(row, error, first, second);
  return result;
}

// --- Opening and closing ---------------------------------------------------------

void CCFile::__Close(std::FILE* stream) {
  // fclose ends the stream even when it fails, so a failed close must not be tried again.
  if (!stream || std::fclose(stream) == 0) return;
  const int error = errno;
  // While another exception unwinds, a throw out of the destructor would end the program, so the
  // close failure is dropped.
  if (std::uncaught_exceptions() > 0) return;
  CErrorMessage("CCFile::__Close", "failed close file").Errno(error_no, error_is, error).Throw<cfileExp>(6);
}

void CCFile::Release() {
  if (std::FILE* last = stream_.drop_share()) __Close(last);
}

CCFile::~CCFile() noexcept(false) { Release(); }

// Two objects on the same stream, or both without one, are left alone. Otherwise the new share is
// in place before the old stream is closed: when that close throws, the assignment has still taken
// effect.
CCFile& CCFile::operator=(const CCFile& other) {
  if (other.stream_.get() == stream_.get()) return *this;
  CSharedHandle<IMPL::CFileStreamTraits> taken = other.stream_;
  stream_.swap(taken);
  if (std::FILE* last = taken.drop_share()) __Close(last);
  return *this;
}

// The old stream is given up whether or not the new one opens: after a failed open the object
// holds none. Should closing the old one fail as well, that failure (code 6) is thrown in place of
// the open's (code 4).
void CCFile::Open(const char* path, const char* mode) {
  std::FILE* opened = fopen64(path, mode);
  // Kept before the old stream is closed, which may set errno anew.
  const int error = errno;
  // A newly opened stream differs from the one still held, so the two are equal only when both are
  // null and there is nothing to swap or close.
  if (opened != stream_.get()) {
    CSharedHandle<IMPL::CFileStreamTraits> fresh(opened);
    stream_.swap(fresh);
    try {
      if (std::FILE* last = fresh.drop_share()) __Close(last);
    } catch (...) {
      stream_.reset();  // holds no stream after a failed close, and leaks none
      throw;
    }
  }
  if (opened) return;
  CErrorMessage("CCFile::Open", "failed open file")
      .Detail("file name", path ? path : "")
      .Detail("opening mode", mode ? mode : "")
      .Errno(error_no, error_is, error)
      .Throw<cfileExp>(4);
}

void CCFile::OpenPath(const stringEx& path, const stringEx& mode) {
  // Terminated copies: either may be a view into a longer text.
  const stringEx terminated_path(path.data(), path.length());
  const stringEx terminated_mode(mode.data(), mode.length());
  Open(terminated_path.c_str(), terminated_mode.c_str());
}

// A null path or mode is taken as empty text, which the C library then refuses, so the caller gets
// the usual code 4 failure.
void CCFile::Open(const wchar_t* path, const wchar_t* mode) {
  const stringEx narrow_path = ToMbcs(wstringEx(path ? path : L""));
  const stringEx narrow_mode = wstringEx(mode ? mode : L"").to_narrow();
  Open(narrow_path.c_str(), narrow_mode.c_str());
}

void CCFile::OpenPath(const wstringEx& path, const wstringEx& mode) {
  // Terminated copies: either may be a view into a longer text.
  const wstringEx terminated_path(path.data(), path.length());
  const wstringEx terminated_mode(mode.data(), mode.length());
  Open(terminated_path.c_str(), terminated_mode.c_str());
}

// --- Stream calls ------------------------------------------------------------------

void CCFile::SetBufOption(int mode, std::size_t size, char* buffer) {
  // setvbuf belongs before any other operation on the stream. A buffer passed in stays the
  // caller's and must live until the stream is closed.
  Run(call::set_buf, [&](std::FILE* f) { return std::setvbuf(f, buffer, mode, size); }, 0, mode, size);
}

std::size_t CCFile::Read(void* buffer, std::size_t length) {
  // With elements of 1 byte the result is a byte count. Fewer than `length` means the end of the
  // file; a read error throws and the count is lost.
  return Run(call::read, [&](std::FILE* f) { return std::fread(buffer, 1, length, f); });
}

std::size_t CCFile::Write(const void* data, std::size_t length) {
  Run(call::write, [&](std::FILE* f) { return std::fwrite(data, 1, length, f); },
      static_cast<std::int64_t>(length));
  return length;
}

int CCFile::GetChar() {
  // EOF is returned at the end of the file, and is no failure.
  return Run(call::get_char, [](std::FILE* f) { return std::fgetc(f); });
}

std::wint_t CCFile::GetWChar() {
  return Run(call::get_wchar, [](std::FILE* f) { return std::fgetwc(f); });
}

int CCFile::GetTChar() {
  return Run(call::get_tchar, [](std::FILE* f) { return std::fgetc(f); });
}

// The byte goes to the C library as unsigned char: as a plain char, 0xFF
// would arrive as EOF and be refused.
void CCFile::UnGetChar(char c) {
  Run(call::unget_char, [c](std::FILE* f) { return std::ungetc(static_cast<unsigned char>(c), f); });
}

void CCFile::UnGetWChar(wchar_t c) {
  Run(call::unget_wchar, [c](std::FILE* f) { return std::ungetwc(static_cast<std::wint_t>(c), f); },
      static_cast<std::wint_t>(c));
}

void CCFile::UnGetTChar(char c) {
  Run(call::unget_tchar, [c](std::FILE* f) { return std::ungetc(static_cast<unsigned char>(c), f); });
}

void CCFile::PutChar(char c) {
  // fputc returns the byte as an unsigned char, 0xFF as 255, so EOF (-1) can only mean a failure.
  Run(call::put_char, [c](std::FILE* f) { return std::fputc(static_cast<unsigned char>(c), f); });
}

void CCFile::PutWChar(wchar_t c) {
  Run(call::put_wchar, [c](std::FILE* f) { return std::fputwc(c, f); });
}

void CCFile::PutTChar(char c) {
  Run(call::put_tchar, [c](std::FILE* f) { return std::fputc(static_cast<unsigned char>(c), f); });
}

void CCFile::SeekBegin(long offset) {
  Run(call::seek_begin, [offset](std::FILE* f) { return std::fseek(f, offset, SEEK_SET); }, 0, offset);
}

void CCFile::SeekCurrent(long offset) {
  Run(call::seek_current, [offset](std::FILE* f) { return std::fseek(f, offset, SEEK_CUR); }, 0, offset);
}

void CCFile::SeekEnd(long offset) {
  Run(call::seek_end, [offset](std::FILE* f) { return std::fseek(f, offset, SEEK_END); }, 0, offset);
}

long CCFile::GetCurrentPos() {
  return Run(call::get_pos, [](std::FILE* f) { return std::ftell(f); });
}

void CCFile::LargeSeekBegin(std::int64_t position) {
  Run(call::large_seek,
      [position](std::FILE* f) {
        // fpos64_t is glibc's structure, filled by hand here instead of by fgetpos64, so this
        // depends on its `__pos` member being the byte offset.
        fpos64_t at{};  // byte offset, initial conversion state
        at.__pos = position;
        return fsetpos64(f, &at);
      },
      0, position);
}

std::int64_t CCFile::LargeGetCurrentPos() {
  fpos64_t at{};
  Run(call::large_get_pos, [&at](std::FILE* f) { return fgetpos64(f, &at); });
  // Only the offset is handed out; the conversion state fgetpos64 also stored is dropped, and
  // LargeSeekBegin starts from the initial one.
  return at.__pos;
}

void CCFile::Flush() {
  // fflush(nullptr) would flush every open output stream of the process; Run's check for a missing
  // stream keeps that from happening.
  Run(call::flush, [](std::FILE* f) { return std::fflush(f); });
}

// No stream counts as the end, so a loop that reads until IsEof stops. Otherwise it turns true
// only after a read has met the end: a freshly opened empty file still gives false.
bool CCFile::IsEof() const noexcept {
  std::FILE* stream = stream_.get();
  return !stream || std::feof(stream) != 0;
}

void CCFile::ClearError() noexcept {
  if (std::FILE* stream = stream_.get()) std::clearerr(stream);
}

// Measured by moving the stream shared with the copies: at position 3 of a 10-byte file it goes to
// the end, reads 10 and returns to 3. A stream that cannot tell its position throws before
// anything moves; a failure after SeekEnd leaves the position where it was then.
long CCFile::GetSize() {
  const long position = GetCurrentPos();
  SeekEnd(0);
  const long size = GetCurrentPos();
  SeekBegin(position);
  return size;
}

}  // namespace Velk
