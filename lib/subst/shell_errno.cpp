// The calling thread's errno and its text.
#include <cerrno>
#include <string>

#include "string/error_message.h"
#include "subst/process_context.h"
#include "textconv/text_conversion.h"

namespace Velk {

int GetErrno() noexcept { return errno; }

stringEx GetErrnoText(int error) {
  const std::string text = CErrorMessage::ErrorText(error);
  std::size_t length = text.size();
  if (length && text[length - 1] == '\n') --length;
  if (length && text[length - 1] == '\r') --length;
  return ToMbcs(stringEx(text.data(), length));
}

}  // namespace Velk
