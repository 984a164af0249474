// CDir: the mount table, volumes and file-system information.
#include <sys/statvfs.h>

#include <atomic>
#include <string_view>

#include "io/cfile.h"
#include "io/dir.h"
#include "io/dir_mount_sources.h"
#include "string/error_message.h"
#include "string/unit_modules.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

constexpr IMPL::MOUNT_TABLE_SOURCES system_sources = {{"/etc/mtab", "/proc/mounts", "/etc/mnttab"}, "mount"};

// The largest read of a table file.
constexpr std::size_t read_chunk = 1024;
// The first read of the process's table.
constexpr std::size_t proc_table_initial_size = 8192;

constinit std::atomic<const IMPL::MOUNT_TABLE_READERS*> installed_readers{nullptr};

// A table file read whole through the C stream; false, with nothing kept,
// when it is missing, fails or is empty.
bool ReadTableFile(const char* path, stringEx& text) noexcept {
  try {
    const stringEx name = stringEx::view(path);
    if (!CDir::IsFileExist(name)) return false;
    CCFile file;
    file.OpenPath(name, stringEx::view("rb", 2));
    char chunk[read_chunk];
    while (const std::size_t count = file.Read(chunk, sizeof chunk)) text.append(chunk, count);
  } catch (...) {
    text.clear();
  }
  return !text.empty();
}

// The process's table (the second file) through the installed /proc
// reader, or as the other files without one.
bool ReadProcTable(const char* path, stringEx& text) noexcept {
  const IMPL::MOUNT_TABLE_READERS* readers = installed_readers.load(std::memory_order_acquire);
  if (!readers || !readers->read_proc_file) return ReadTableFile(path, text);
  try {
    const stringEx name = stringEx::view(path);
    if (!CDir::IsFileExist(name)) return false;
    readers->read_proc_file(text, name, proc_table_initial_size);
  } catch (...) {
    text.clear();
  }
  return !text.empty();
}

// The command's output; false, with nothing kept, when no runner is
// installed, or the command cannot run or writes nothing.
bool ReadCommandOutput(const char* command, stringEx& text) noexcept {
  const IMPL::MOUNT_TABLE_READERS* readers = installed_readers.load(std::memory_order_acquire);
  if (!readers || !readers->run_command || !command || !*command) return false;
  try {
    readers->run_command(command, text);
  } catch (...) {
    text.clear();
  }
  return !text.empty();
}

int OctalDigit(char c) noexcept { return c >= '0' && c <= '7' ? c - '0' : -1; }

// "\ooo" (three octal digits, at most 0377) becomes its byte: the table
// files write blanks, tabs, line feeds and backslashes of their fields so.
// Anything else, a cut-off escape included, stays as it is.
void DecodeOctalEscapes(stringEx& field) {
  const std::string_view text(field.data(), field.length());
  if (text.find('\\') == std::string_view::npos) return;
  stringEx decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const int a = OctalDigit(text[i + 1]), b = OctalDigit(text[i + 2]), c = OctalDigit(text[i + 3]);
      if (a >= 0 && a <= 3 && b >= 0 && c >= 0) {
        decoded.push_back(static_cast<char>(a * 64 + b * 8 + c));
        i += 3;
        continue;
      }
    }
    decoded.push_back(text[i]);
  }
  field = std::move(decoded);
}

}  // namespace

namespace IMPL {
constinit const MOUNT_TABLE_SOURCES system_mount_table_sources = system_sources;
constinit MOUNT_TABLE_SOURCES mount_table_sources = system_sources;

int ParseMountTable(stringEx& text, bool command_output, std::vector<MOUNT_ENTRY>& table) {
  const stringEx blank = stringEx::view(" ", 1);
  const int point_field = command_output ? 2 : 1;
  text.replace_runs_of(stringEx::view(" \t", 2), blank, 0, true);
  range_vector lines;
  text.split(lines, stringEx::view("\n", 1));
  int count = 0;
  for (const range_pair& range : lines) {
    const stringEx line = stringEx::view(text.data() + range.first, range.second).trim_left_view().trim_right_view();
    if (line.empty() || line.field_count(blank) < 2) continue;
    MOUNT_ENTRY entry{line.field(blank, point_field), line.field(blank, 0)};
    // A blank in a mount point is written "\040" in the files: undecoded,
    // its backslash would turn into a separator and the entry would cover
    // no path under the real mount point.
    if (!command_output) {
      DecodeOctalEscapes(entry.mount_point);
      DecodeOctalEscapes(entry.device);
    }
    entry.mount_point = CDir::NormaliseSeparators(entry.mount_point);
    if (!entry.mount_point.empty() && entry.mount_point.back() != '/') entry.mount_point.push_back('/');
    table.push_back(std::move(entry));
    ++count;
  }
  return count;
}

const MOUNT_TABLE_READERS* SetMountTableReaders(const MOUNT_TABLE_READERS* readers) noexcept {
  return installed_readers.exchange(readers, std::memory_order_acq_rel);
}

bool InstallMountTableReaders(const MOUNT_TABLE_READERS* readers) noexcept {
  const MOUNT_TABLE_READERS* expected = nullptr;
  return installed_readers.compare_exchange_strong(expected, readers, std::memory_order_acq_rel) ||
         expected == readers;
}

}  // namespace IMPL

int CDir::_ReadMountTable(std::vector<MOUNT_ENTRY>& table) noexcept {
  table.clear();
  const IMPL::MOUNT_TABLE_SOURCES& sources = IMPL::mount_table_sources;
  stringEx text;
  // The files first, then the command, whose output names its mount points
  // in another field.
  const bool found = ReadTableFile(sources.files[0], text) || ReadProcTable(sources.files[1], text) ||
                     ReadTableFile(sources.files[2], text);
  const bool from_command = !found && ReadCommandOutput(sources.command, text);
  if (!found && !from_command) return 0;
  try {
    return IMPL::ParseMountTable(text, from_command, table);
  } catch (...) {
    table.clear();
    return 0;
  }
}

void CDir::GetPathVolume(stringEx& path) {
  ConvToFullPath(path);
  std::vector<MOUNT_ENTRY> table;
  _ReadMountTable(table);
  const MOUNT_ENTRY* best = nullptr;
  for (const MOUNT_ENTRY& entry : table) {
    // An empty mount point covers nothing.
    if (entry.mount_point.empty() || !path.starts_with(entry.mount_point)) continue;
    if (!best || entry.mount_point.length() > best->mount_point.length()) best = &entry;
  }
  if (!best) ThrowFixed<dirExp>(21, "CDir::GetPathVolume - volume not found");
  path = best->mount_point;
}

bool CDir::IsSameVolume(const stringEx& a, const stringEx& b) {
  stringEx first = a, second = b;
  GetPathVolume(first);
  GetPathVolume(second);
  return first == second;
}

void CDir::GetSpaceInfo(const stringEx& path, std::uint64_t& available, std::uint64_t& total) {
  struct statvfs info;
  try {
    PosixStat(path, info);
  } catch (const dirExp& inner) {
    CErrorMessage("CDir::GetSpaceInfo", "failed retrieve space info").Cause(inner).Throw<dirExp>(21);
  }
  available = static_cast<std::uint64_t>(info.f_frsize) * info.f_bavail;
  total = static_cast<std::uint64_t>(info.f_frsize) * info.f_blocks;
}

void CDir::GetStorageTopology(const stringEx& path, std::uint32_t& fragment_size, std::uint32_t& block_size,
                              bool* read_only) {
  struct statvfs info;
  try {
    PosixStat(path, info);
  } catch (const dirExp& inner) {
    CErrorMessage("CDir::GetStorageTopology", "failed retrieve storage's topology info")
        .Cause(inner)
        .Throw<dirExp>(21);
  }
  fragment_size = static_cast<std::uint32_t>(info.f_frsize);
  block_size = static_cast<std::uint32_t>(info.f_bsize);
  if (read_only) *read_only = (info.f_flag & ST_RDONLY) != 0;
}

}  // namespace Velk
