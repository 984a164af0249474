// Readers of /proc files (see procfs.h).
#include "io/procfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>

#include "io/dir.h"
#include "io/sys_path.h"
#include "io/sysfile.h"
#include "string/error_message.h"
#include "string/unit_modules.h"

namespace Velk {

namespace {

const IMPL::time_unit_modules modules;

constexpr std::size_t min_chunk = 128;
constexpr std::size_t maps_initial_size = 24576;

// /proc files report a size of 0, so the content is read until the end.
// Room is made through the buffer's rounded growth: reallocating to the
// exact need before every read would copy a large file over and over.
template <class T>
void ReadWhole(basic_buffer<T>& content, const stringEx& path, std::size_t initial_size) {
  constexpr std::size_t terminator = std::is_same_v<T, char> ? 1 : 0;
  content.clear();
  if (content.is_view()) content = basic_buffer<T>();  // a borrowed block is not ours to write

  CSysFile file;
  file.OpenPath(path, O_RDONLY, 0, 0, 0666, 0);

  if (initial_size > content.max_size() - terminator) throw std::bad_alloc();
  std::size_t length = 0;
  // The text's zero goes behind the content once, however the reading
  // ends: a store behind every read would touch each new page from user
  // space before the kernel fills it, a fault of its own per page.
  struct terminate_at_end {
    basic_buffer<T>& content;
    ~terminate_at_end() {
      if constexpr (terminator) {
        try {
          content.set_length_terminated(content.length());
        } catch (...) {  // the room is reserved: never taken
        }
      }
    }
  } terminate{content};
  const auto read_behind = [&](std::size_t count) {
    content.reserve(length + count + terminator);
    const std::int64_t got = file.Read(content.data() + length, count);
    length += static_cast<std::size_t>(got);
    content.set_length(length);
    return got;
  };

  read_behind(initial_size);
  const std::size_t chunk = length / 2 >= min_chunk ? length / 2 : min_chunk;
  while (read_behind(chunk) != 0) {
    if (length > proc_file_size_limit)
      CErrorMessage("ReadProcFile", "failed read specified proc file")
          .Line("size too big")
          .Detail("buffer size", length)
          .Detail("file path", path)  // narrow text is in the multi-byte encoding already
          .Throw<fileExp>(7);
  }
}

constexpr SysErrorText read_link_texts[] = {
    {ENOENT, "path does not exits"},
    {EIO, "i/o error"},
    {EACCES, "permission denied"},
    {ENOTDIR, "a component of the path prefix is not a directory"},
    {ENAMETOOLONG, "path name is too long"},
    {ELOOP, "loop exists in path"},
};

// One line of a maps list: "start-end perms offset dev inode   path".
struct maps_line {
  std::string_view range, perms, last;

  explicit maps_line(std::string_view line) {
    const std::size_t first_blank = line.find(' ');
    range = line.substr(0, first_blank);
    if (first_blank != std::string_view::npos) {
      const std::string_view rest = line.substr(first_blank + 1);
      perms = rest.substr(0, rest.find(' '));
    }
    const std::size_t last_blank = line.rfind(' ');
    last = last_blank == std::string_view::npos ? line : line.substr(last_blank + 1);
  }

  // An address that is not a hexadecimal number reads as 0.
  static std::uint64_t Hex(std::string_view text) {
    return text.empty() ? 0 : stringEx::view(text.data(), text.size()).to_uint(0, stringEx::npos, 16);
  }
  std::uint64_t Start() const { return Hex(range.substr(0, range.find('-'))); }
  std::uint64_t End() const {
    const std::size_t dash = range.find('-');
    return dash == std::string_view::npos ? 0 : Hex(range.substr(dash + 1));
  }
  std::int32_t Protection() const {
    std::int32_t protection = 0;
    for (const char c : perms) protection |= c == 'r' ? 1 : c == 'w' ? 2 : c == 'x' ? 4 : 0;
    return protection;
  }
};

// A maps list split at line feeds; the empty remainder behind the last
// line feed is no line. `prepare` learns the number of lines.
template <class Prepare, class Each>
void ForEachMapsLine(const stringEx& text, Prepare prepare, Each each) {
  range_vector lines;
  text.split(lines, stringEx::view("\n"));
  if (!lines.empty() && lines.back().second == 0) lines.pop_back();
  prepare(lines.size());
  for (const range_pair& line : lines) each(maps_line(std::string_view(text.data() + line.first, line.second)));
}

stringEx ReadMapsOf(int pid) {
  stringEx text;
  ReadProcFile(text, IMPL::ProcPath(pid, "/maps"), maps_initial_size);
  return text;
}

}  // namespace

stringEx IMPL::ProcPath(std::int32_t pid, const char* leaf) {
  stringEx path("/proc/");
  path.append_int(pid);
  path.append(leaf);
  return path;
}

void ReadProcFile(stringEx& content, const stringEx& path, std::size_t initial_size) {
  ReadWhole(content, path, initial_size);
}

void ReadProcFile(byteEx& content, const stringEx& path, std::size_t initial_size) {
  ReadWhole(content, path, initial_size);
}

void PosixReadLink(stringEx& target, const stringEx& link_path) {
  target.clear();
  constexpr std::size_t buffer_size = 4096;
  char buffer[buffer_size + 1];  // readlink writes no terminating 0
  const IMPL::sys_path link(link_path);
  // A path holding a 0 byte would name a shorter path: it names no link.
  const ssize_t got = link.get() ? ::readlink(link.get(), buffer, buffer_size) : (errno = ENOENT, -1);
  if (got < 0) {
    const int error = errno;
    CErrorMessage("PosixReadLink", "failed retrieve the symbol link's origin path")
        .SysError(error, read_link_texts)
        .Throw<fileExp>(35);
  }
  buffer[got] = '\0';
  target.assign(buffer, std::strlen(buffer));
  if (CDir::IsRelativePath(target) && !CDir::IsFileExist(target)) target = CDir::FindInPath(target);
  CDir::ConvToFullPath(target);
}

void IMPL::ParseProcMaps(const stringEx& text, std::vector<MAPPED_REGION>& regions) {
  regions.clear();
  ForEachMapsLine(text, [](std::size_t) {}, [&](const maps_line& line) {
    if (line.last.empty() || line.last.front() != '/') return;
    regions.push_back({line.Start(), line.End(), stringEx(line.last.data(), line.last.size())});
  });
}

void IMPL::ParseProcMaps(const stringEx& text, std::vector<MEMORY_REGION>& regions) {
  regions.clear();
  ForEachMapsLine(
      text, [&](std::size_t lines) { regions.reserve(lines); },
      [&](const maps_line& line) { regions.push_back({line.Start(), line.End(), line.Protection()}); });
}

void ReadProcMaps(std::vector<MAPPED_REGION>& regions, int pid) {
  regions.clear();
  IMPL::ParseProcMaps(ReadMapsOf(pid), regions);
}

void ReadProcMaps(std::vector<MEMORY_REGION>& regions, int pid) {
  regions.clear();
  IMPL::ParseProcMaps(ReadMapsOf(pid), regions);
}

}  // namespace Velk
