// The system shell, the calling thread's errno and its text.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "string/error_message.h"
#include "subst/process_context.h"
#include "textconv/text_conversion.h"

namespace Velk {

int RunShellCmd(const stringEx& command) {
  if (command.is_c_string()) return std::system(command.c_str());
  // A view into a longer text: system needs the terminator.
  const std::string copy(command.data(), command.length());
  return std::system(copy.c_str());
}

int RunShellCmd(const wstringEx& command) { return RunShellCmd(ToMbcs(command)); }

int GetErrno() noexcept { return errno; }

namespace IMPL {
stringEx TrimErrnoText(const char* text, std::size_t length) {
  if (length && text[length - 1] == '\n') --length;
  if (length && text[length - 1] == '\r') --length;
  return stringEx(text, length);
}
}  // namespace IMPL

stringEx GetErrnoText(int error) {
  const std::string text = CErrorMessage::ErrorText(error);
  // The C library's text is in the process's multi-byte encoding already;
  // the converters of a later layer would pass it on unchanged.
  return IMPL::TrimErrnoText(text.data(), text.size());
}

}  // namespace Velk
