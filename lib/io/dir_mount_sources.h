// Inside CDir: where the mount table is read from. The system's by
// default; only tests put others in, while no other thread reads the table.
#pragma once

#include <cstddef>
#include <vector>

#include "string/basic_buffer.h"

namespace Velk {
struct MOUNT_ENTRY;
}

namespace Velk::IMPL {

struct MOUNT_TABLE_SOURCES {
  // Table files in order, each with the mount point in its second field;
  // the second is a process information file, whose size reads as 0.
  const char* files[3];
  // The command whose output is the last source (the mount point in its
  // third field), found through PATH.
  const char* command;
};
extern MOUNT_TABLE_SOURCES mount_table_sources;
// The system's, to put back.
extern const MOUNT_TABLE_SOURCES system_mount_table_sources;

// The entries of a table's text (changed in place), appended to `table`:
// the device in field 0, the mount point in field 1, or in field 2 for the
// command's output. The octal escapes ("\040") of the table files are
// decoded; the command's output is taken as it is. Returns the count.
int ParseMountTable(stringEx& text, bool command_output, std::vector<MOUNT_ENTRY>& table);

// What the process layer, which the files may not use, lends the mount
// table. Its unit installs them at start-up; while none are installed the
// second table file is read as the other two, and the command counts as a
// failing source.
struct MOUNT_TABLE_READERS {
  // Replaces text with the whole of a /proc file, read from initial_size
  // bytes on; throws on failure.
  void (*read_proc_file)(stringEx& text, const stringEx& path, std::size_t initial_size);
  // Appends what the command writes (started by name through PATH, with no
  // arguments and no shell) until its output ends; throws when it cannot be
  // started or read.
  void (*run_command)(const char* command, stringEx& output);
};
// Installs the readers (null: none); returns the ones before.
const MOUNT_TABLE_READERS* SetMountTableReaders(const MOUNT_TABLE_READERS* readers) noexcept;
// Installs them unless some are installed already; true when `readers` are
// the installed ones afterwards.
bool InstallMountTableReaders(const MOUNT_TABLE_READERS* readers) noexcept;

}  // namespace Velk::IMPL
