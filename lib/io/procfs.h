// Readers of the kernel's /proc files: whole files whose size cannot be
// asked in advance, symbolic links such as /proc/self/exe, and a process's
// list of mapped regions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "string/basic_buffer.h"

namespace Velk {

// A region of a process's maps list that maps a file.
struct MAPPED_REGION {
  std::uint64_t start;  // first address
  std::uint64_t end;    // first address after the region
  stringEx path;        // the mapped file's path as the list gives it
};

// Any region of a process's maps list, with its access.
struct MEMORY_REGION {
  std::uint64_t start;  // first address
  std::uint64_t end;    // first address after the region
  std::int32_t protection;  // 1 readable, 2 writable, 4 executable
};

// Content larger than this is refused (fileExp 7).
inline constexpr std::size_t proc_file_size_limit = std::size_t{128} << 20;

// Replaces content with the whole file at path (opened as given): a first
// read of initial_size bytes, then chunks of half what it gave (at least
// 128) until the end. Open, read and close failures are sysfileExp; past
// proc_file_size_limit, fileExp 7. Content keeps what was read when it
// throws.
void ReadProcFile(stringEx& content, const stringEx& path, std::size_t initial_size);
void ReadProcFile(byteEx& content, const stringEx& path, std::size_t initial_size);

// Replaces target with the full path the link points to; a relative target
// that names no file from the working directory is looked up in PATH.
// fileExp 35 when the link cannot be read.
void PosixReadLink(stringEx& target, const stringEx& link_path);

// Replaces regions with the process's regions that map a file (a path
// starting with "/"), in address order.
void ReadProcMaps(std::vector<MAPPED_REGION>& regions, int pid);
// Replaces regions with every region of the process, in address order.
void ReadProcMaps(std::vector<MEMORY_REGION>& regions, int pid);

namespace IMPL {
// "/proc/<pid><leaf>": the one place the process files' paths are made.
stringEx ProcPath(std::int32_t pid, const char* leaf);
// ReadProcMaps's reading of a maps list's text. Lines that do not parse
// give zero addresses.
void ParseProcMaps(const stringEx& text, std::vector<MAPPED_REGION>& regions);
void ParseProcMaps(const stringEx& text, std::vector<MEMORY_REGION>& regions);
}  // namespace IMPL

}  // namespace Velk
