// Processes: run a command line and collect what it writes, with its exit
// code; stop one that outlives its time-out.
#include <cstdio>
#include <vector>

#include <velk/string/basic_buffer.h>
#include <velk/string/exceptions.h>
#include <velk/process/process.h>

using namespace Velk;

int main() {
  const std::vector<stringEx> inherit;  // no list: the child gets this environment
  const stringEx here;                  // empty: this working directory

  // The program is found through PATH; the line is split into words with
  // quotes grouping (CCmdLineParser's rule, not a shell's), and no shell
  // runs unless asked for.
  stringEx output, error;
  int code = CProcess::RunSysCmd(stringEx("sh -c \"echo to stdout; echo to stderr >&2; exit 3\""), output, error,
                                 false, here, -1, inherit);
  std::printf("exit code %d\nstdout: %sstderr: %s", code, output.c_str(), error.c_str());

  // Both streams into one text, in a working directory of our choice.
  code = CProcess::RunSysCmd(stringEx("sh -c \"pwd; echo to stderr >&2\""), output, false, stringEx("/"), -1,
                             inherit);
  std::printf("exit code %d, output:\n%s", code, output.c_str());

  // A time-out (here 200 ms) and an output limit (64 KiB): past either, the
  // child is killed and procExp is thrown (36 for the time, 35 for the size).
  try {
    CProcess::RunSysCmd(stringEx("sleep 10"), output, 64 * 1024, 200u, false, here, -1, inherit);
    std::printf("sleep ended on its own\n");
  } catch (const procExp& failure) {
    const stringEx first_line = failure.message.field(stringEx::view("\n"), 0);
    std::printf("procExp %d: %s\n", failure.code, first_line.c_str());
  }
  code = CProcess::RunSysCmd(stringEx("echo quick"), output, 64 * 1024, 5000u, false, here, -1, inherit);
  std::printf("within the time-out: exit code %d, output %s", code, output.c_str());
  return 0;
}
