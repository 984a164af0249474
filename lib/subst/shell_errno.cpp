// The calling thread's errno and its text.
#include <cerrno>
#include <string>

#include "string/error_message.h"
#include "subst/process_context.h"

namespace Velk {

int GetErrno() noexcept { return errno; }

stringEx GetErrnoText(int error) {
  const std::string text = CErrorMessage::ErrorText(error);
  std::size_t length = text.size();
  if (length && text[length - 1] == '\n') --length;
  if (length && text[length - 1] == '\r') --length;
  // The C library's text is in the process's multi-byte encoding already;
  // the converters of a later layer would pass it on unchanged.
  return stringEx(text.data(), length);
}

}  // namespace Velk
