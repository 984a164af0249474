// CDir: reading and writing whole files through CSysFile.
#include <fcntl.h>

#include <cstdint>

#include "io/dir.h"
#include "io/dir_steps.h"
#include "io/file_data.h"
#include "io/path_walk.h"
#include "io/sysfile.h"
#include "string/error_message.h"
#include "string/unit_modules.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

// The room a whole file of `size` bytes needs: text keeps a terminator,
// and the wide form rounds its 4-byte units down.
template <class T>
std::size_t Room(std::size_t size) {
  if constexpr (std::is_same_v<T, char>) return size + 1;
  if constexpr (std::is_same_v<T, wchar_t>) return size / sizeof(wchar_t) + 2;
  return size;
}

template <class T>
void ReadWhole(const stringEx& name, basic_buffer<T>& out) {
  // A shared block or a borrowed view is let go; a block of its own is kept.
  if (out.is_view() || out.use_count() > 1)
    out = basic_buffer<T>();
  else
    out.clear();
  if (name.empty()) ThrowFixed<dirExp>(2, "CDir::ReadFile - read what ?");
  CSysFile file;
  // Never waits for a FIFO's writer (a FIFO then fails: it has no size).
  IMPL::OpenWalked(file, name, false, O_RDONLY, 0, 1, 0666, 16);
  const auto size = static_cast<std::size_t>(file.GetSize());
  std::size_t done = 0;
  if (size) {
    out.reserve_exact(Room<T>(size));
    // A read may end early (Linux stops one near 2 GiB): read to the size
    // or to the end of the file.
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    while (done < size) {
      const auto count = static_cast<std::size_t>(file.Read(bytes + done, size - done));
      if (count == 0) break;
      done += count;
    }
  }
  file.Close();
  if constexpr (basic_buffer<T>::is_text)
    out.set_length_terminated(done / sizeof(T));
  else
    out.set_length(done);
}

template <class T>
void WriteWhole(const stringEx& name, const basic_buffer<T>& data, bool flush, bool append) {
  if (name.empty()) ThrowFixed<dirExp>(2, "CDir::WriteFile - write what ?");
  CSysFile file;
  // Emptied only once the lock is held, never by a truncating open; the
  // path goes where ReadFile's goes.
  IMPL::OpenWalked(file, name, false, O_WRONLY, O_CREAT, 2, 0666, 0);
  if (append) {
    file.SeekEnd(0);
  } else {
    file.SeekBegin(0);
    file.ResizeToCurrentPos();
  }
  IMPL::WriteComplete(file, data.data(), data.length() * sizeof(T), "CDir::WriteFile");
  if (flush) file.Flush();
  file.Close();
}

}  // namespace

void CDir::ReadFile(const stringEx& name, stringEx& out) { ReadWhole(name, out); }
void CDir::ReadFile(const stringEx& name, wstringEx& out) { ReadWhole(name, out); }
void CDir::ReadFile(const stringEx& name, byteEx& out) { ReadWhole(name, out); }

void CDir::WriteFile(const stringEx& name, const stringEx& data, bool flush, bool append) {
  WriteWhole(name, data, flush, append);
}
void CDir::WriteFile(const stringEx& name, const wstringEx& data, bool flush, bool append) {
  WriteWhole(name, data, flush, append);
}
void CDir::WriteFile(const stringEx& name, const byteEx& data, bool flush, bool append) {
  WriteWhole(name, data, flush, append);
}

void CDir::ReadSubFile(const stringEx& name, stringEx& out) const { ReadFile(IMPL::JoinedPath(*this, name), out); }
void CDir::ReadSubFile(const stringEx& name, wstringEx& out) const { ReadFile(IMPL::JoinedPath(*this, name), out); }
void CDir::ReadSubFile(const stringEx& name, byteEx& out) const { ReadFile(IMPL::JoinedPath(*this, name), out); }

void CDir::WriteSubFile(const stringEx& name, const stringEx& data, bool flush, bool append) const {
  WriteFile(IMPL::JoinedPath(*this, name), data, flush, append);
}
void CDir::WriteSubFile(const stringEx& name, const wstringEx& data, bool flush, bool append) const {
  WriteFile(IMPL::JoinedPath(*this, name), data, flush, append);
}
void CDir::WriteSubFile(const stringEx& name, const byteEx& data, bool flush, bool append) const {
  WriteFile(IMPL::JoinedPath(*this, name), data, flush, append);
}

}  // namespace Velk
