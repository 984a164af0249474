// C library streams (FILE*) shared between copies the way CSysFile shares a
// descriptor: the last holder closes the stream. Every failing stream call
// becomes a cfileExp naming the operation, errno and the C library's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cwchar>

#include "string/basic_buffer.h"
#include "string/shared_handle.h"

namespace Velk {

namespace IMPL {
// Closes quietly: only for a stream whose count could not be made, or one
// the object lets go while its own failure is under way.
struct CFileStreamTraits {
  using value_type = std::FILE*;
  static constexpr std::FILE* Null() noexcept { return nullptr; }
  static void Release(std::FILE* stream) noexcept { std::fclose(stream); }
};
}  // namespace IMPL

// A C-stream file (FILE*), shared between copies, with the library's errors.
class CCFile {
 public:
  // Holds no stream.
  CCFile() noexcept = default;
  // Another holder of the other's stream.
  CCFile(const CCFile& other) noexcept = default;
  // Takes a share of the other's stream; the stream let go is closed when
  // this was its last holder.
  CCFile& operator=(const CCFile& other);
  // The last holder closes the stream; a failing close (code 6) is raised
  // only when no other exception is propagating.
  ~CCFile() noexcept(false);

  // fopen64; the object then holds the new stream alone, or nothing when
  // the open failed (code 4). The stream it held before is closed when this
  // object was its last holder.
  void Open(const char* path, const char* mode);
  // The path converted to the default multi-byte encoding, the mode cut to
  // 8 bits a character.
  void Open(const wchar_t* path, const wchar_t* mode);
  void OpenPath(const stringEx& path, const stringEx& mode);
  void OpenPath(const wstringEx& path, const wstringEx& mode);
  // fclose of a non-null stream; the stream is released even when fclose
  // fails, and the failure (code 6) is raised only when no other exception
  // is propagating.
  static void __Close(std::FILE* stream);

  // The stream's stdio calls (setvbuf, fread, fwrite, the character reads,
  // pushbacks and writes, the seeks and positions, fflush), one call each;
  // the T forms are the narrow ones. A failure, and a call without a
  // stream ("invalid object"), throws cfileExp with the operation's code:
  // 7 reading, 9 writing, 12 pushing back, 13 seeking, 14 a position, 15
  // flushing, 16 the buffer. A read that reaches the end of the file is no
  // failure: Read returns the shorter count, the character reads EOF/WEOF.
  void SetBufOption(int mode, std::size_t size, char* buffer);
  std::size_t Read(void* buffer, std::size_t length);
  std::size_t Write(const void* data, std::size_t length);
  int GetChar();
  std::wint_t GetWChar();
  int GetTChar();
  void UnGetChar(char c);
  void UnGetWChar(wchar_t c);
  void UnGetTChar(char c);
  void PutChar(char c);
  void PutWChar(wchar_t c);
  void PutTChar(char c);
  void SeekBegin(long offset);
  void SeekCurrent(long offset);
  void SeekEnd(long offset);
  long GetCurrentPos();
  void LargeSeekBegin(std::int64_t position);
  std::int64_t LargeGetCurrentPos();
  void Flush();
  // True also when the object holds no stream.
  bool IsEof() const noexcept;
  // Clears the stream's end and error marks (clearerr); nothing without a
  // stream.
  void ClearError() noexcept;

  // The file's length; the position is where it was afterwards, unless a
  // step failed.
  long GetSize();

  // The stream; null when the object holds none.
  std::FILE* GetStream() const noexcept { return stream_.get(); }

 private:
  // Rows of the table of stream calls (cfile.cpp).
  enum class call : unsigned char;
  // Runs a stream call, tests its result as the call's row says and raises
  // the row's failure: `expected` is what the short-count and push-back
  // tests compare with, `first` and `second` the values of the row's own
  // detail lines.
  template <class Stdio>
  auto Run(call row, Stdio stdio, std::int64_t expected = 0, std::int64_t first = 0, std::uint64_t second = 0);
  [[noreturn]] static void Raise(call row, int error, std::int64_t first, std::uint64_t second);
  // Lets go of this object's share; closes the stream when it was the last.
  void Release();

  CSharedHandle<IMPL::CFileStreamTraits> stream_;
};

}  // namespace Velk
