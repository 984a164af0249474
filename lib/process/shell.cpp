// Running a command line through the system shell.
#include <cstdlib>
#include <string>

#include "process/program_context.h"
#include "textconv/text_conversion.h"

namespace Velk {

int RunShellCmd(const stringEx& command) {
  if (command.is_c_string()) return std::system(command.c_str());
  // A view into a longer text: system needs the terminator.
  const std::string copy(command.data(), command.length());
  return std::system(copy.c_str());
}

int RunShellCmd(const wstringEx& command) { return RunShellCmd(ToMbcs(command)); }

}  // namespace Velk
