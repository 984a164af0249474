// The mount table's readers that need this layer: the /proc reader and the
// "mount" command, installed into the files layer's table at start-up.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/dir_mount_sources.h"
#include "io/procfs.h"
#include "process/pipe.h"
#include "process/process.h"

namespace Velk {

namespace {

// One pipe read at most this large at a time.
constexpr std::size_t output_chunk = 1024;

void ReadProcTable(stringEx& text, const stringEx& path, std::size_t initial_size) {
  ReadProcFile(text, path, initial_size);
}

// The command is started by its name alone, through PATH and without a
// shell; its error output shares the pipe. Nothing waits for its exit: the
// library's reaping collects it.
void RunCommand(const char* command, stringEx& output) {
  const std::vector<stringEx> no_environment;
  CProcess child;
  CPipe out, in;
  child.Create(&out, &in, stringEx::view(command), stringEx(), no_environment, -1, false, false);
  char chunk[output_chunk];
  while (const std::uint64_t count = out.ReadAll(chunk, sizeof chunk, false))
    output.append(chunk, static_cast<std::size_t>(count));
  in.Close();
  out.Close();
}

constinit const IMPL::MOUNT_TABLE_READERS readers = {&ReadProcTable, &RunCommand};

const bool unit_started = IMPL::InstallMountTableReaders(&readers);

}  // namespace

}  // namespace Velk
