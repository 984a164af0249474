// Inside CDir: where the mount table is read from. The system's by
// default; only tests put others in, while no other thread reads the table.
#pragma once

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

}  // namespace Velk::IMPL
