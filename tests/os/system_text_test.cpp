// Wide names for the system: through the text-conversion layer's converter
// once it is installed, and with the seam reset, as before it is, each
// element narrowed by cast.
#include "os/system_text.h"

#include <gtest/gtest.h>

#include <string>

#include "textconv/text_conversion.h"

namespace {

using namespace Velk;

std::string Bytes(const stringEx& text) { return std::string(text.data(), text.length()); }

TEST(SystemText, ResetEachElementIsNarrowedByCast) {
  const wchar_t elements[] = {L'a', 0x7F, 0x80, 0xE9, 0xFF, 0x100, 0x141, 0x4E2D, 0x10041, L'z'};
  const wstringEx name(elements, std::size(elements));
  std::string cast;
  for (const wchar_t element : elements) cast += static_cast<char>(element);

  const IMPL::wide_to_system_call installed = IMPL::SetWideToSystem(nullptr);
  ASSERT_NE(installed, nullptr);
  const stringEx reset = IMPL::WideToSystem(name);
  IMPL::SetWideToSystem(installed);
  EXPECT_EQ(Bytes(reset), cast);
  // Installed: the system's multi-byte text, as ToMbcs makes it.
  EXPECT_EQ(Bytes(IMPL::WideToSystem(name)), Bytes(ToMbcs(name)));
  EXPECT_EQ(Bytes(IMPL::WideToSystem(wstringEx(L"plain"))), "plain");
}

}  // namespace
