// Fuzz target: bytes decoded as UTF-8 and as Latin-1 (and the input's
// four-byte units encoded into both) by the iconv converter over the C
// library's iconv, which takes shortcuts on the text it can tell, against
// the converter's own chunked loop made with iconv(3) directly
// (chunk_loop.h): the same characters, bytes and '?' marks, whatever the
// faults.
#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../textconv/chunk_loop.h"
#include "fuzz_cpu_form.h"
#include "textconv/libiconv_conv.h"

namespace {

struct codec {
  explicit codec(const char* name)
      : conv(Velk::stringEx(name)),
        decoder(iconv_open("UCS-4LE//IGNORE", name)),
        encoder(iconv_open((std::string(name) + "//IGNORE").c_str(), "UCS-4LE")) {}
  // Converters stay for the whole run: what one remembers of earlier
  // inputs is part of what is tried.
  Velk::CTextLibIConv conv;
  iconv_t decoder;
  iconv_t encoder;
};

void Check(codec& c, const char* data, std::size_t size, const std::wstring& wide) {
  Velk::wstringEx decoded;
  c.conv.AppendMBtoWC(decoded, Velk::stringEx(data, size));
  const std::wstring loop_decoded = chunk_loop::LoopDecode(c.decoder, std::string(data, size));
  if (std::wstring(decoded.data() ? decoded.data() : L"", decoded.length()) != loop_decoded) std::abort();
  Velk::stringEx encoded;
  c.conv.WCtoMB(encoded, Velk::wstringEx(wide.data(), wide.size()));
  const std::string loop_encoded = chunk_loop::LoopEncode(c.encoder, wide);
  if (std::string(encoded.data() ? encoded.data() : "", encoded.length()) != loop_encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ForceCpuFormOfInput(size);
  static codec utf8("UTF-8");
  static codec latin1("ISO-8859-1");
  // The input's bytes, and its four-byte units as characters: those above
  // U+FFFF folded into the BMP and Latin-1 by the high bytes, so that
  // characters either encoding has turn up often.
  std::wstring wide(size / 4, L'\0');
  for (std::size_t i = 0; i < wide.size(); ++i) {
    std::uint32_t unit;
    std::memcpy(&unit, data + 4 * i, 4);
    if (unit >> 28 == 0) unit &= unit >> 24 & 1 ? 0xFF : 0xFFFF;
    wide[i] = static_cast<wchar_t>(unit);
  }
  const char* bytes = reinterpret_cast<const char*>(data);
  Check(utf8, bytes, size, wide);
  Check(latin1, bytes, size, wide);
  return 0;
}
