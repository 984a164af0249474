// Inside CDir: where the mount table is read from. The system's by
// default; only tests put others in, while no other thread reads the table.
#pragma once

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

}  // namespace Velk::IMPL
