// The calling thread's errno and its text.
#include <cerrno>
#include <string>

#include "os/process_context.h"
#include "string/error_message.h"

namespace Velk {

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
