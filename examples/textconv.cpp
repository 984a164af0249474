// Text conversion: UTF-8 to wide text and back, and wide text to and from
// legacy code pages. A character the target lacks, and a byte sequence that
// is not valid in the source, are left out: a conversion never fails on
// account of the text.
#include <cstdio>

#include <velk/string/basic_buffer.h>
#include <velk/textconv/libiconv_conv.h>
#include <velk/textconv/text_conversion.h>

using namespace Velk;

void PrintBytes(const char* label, const stringEx& bytes) {
  std::printf("%-22s", label);
  for (const char c : bytes) std::printf(" %02X", static_cast<unsigned char>(c));
  std::printf("\n");
}

void PrintUnits(const char* label, const wstringEx& wide) {
  std::printf("%-22s", label);
  for (const wchar_t c : wide) std::printf(" U+%04X", static_cast<unsigned>(c));
  std::printf("\n");
}

int main() {
  // "Grüße €5" in UTF-8: ü, ß and € take two, two and three bytes.
  const stringEx utf8("Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC\x35");
  PrintBytes("UTF-8:", utf8);

  // UTF-8 and wide text, through the calling thread's UTF-8 converter.
  const wstringEx wide = Utf8ToWide(utf8);
  PrintUnits("wide:", wide);
  PrintBytes("back to UTF-8:", WideToUtf8(wide));
  PrintUnits("\"A\\xFFB\" as UTF-8:", Utf8ToWide(stringEx("A\xFF" "B")));

  // A legacy code page by name, through iconv (GNU libiconv when present,
  // else the C library's): ISO-8859-1 has ü and ß but no euro sign, which
  // is left out.
  CTextLibIConv latin1(stringEx("ISO-8859-1"));
  stringEx legacy;
  latin1.WCtoMB(legacy, wide);
  PrintBytes("ISO-8859-1:", legacy);
  std::printf("%-22s %s (code page %d)\n", "encoding:", latin1.GetEncodingName().c_str(), latin1.GetCodePage());

  // Windows-1252 by code page: it has the euro sign, at 0x80.
  CTextLibIConv cp1252(1252u);
  stringEx windows;
  cp1252.WCtoMB(windows, wide);
  PrintBytes("CP1252:", windows);

  // Decoding appends wide text; the code page's bytes come back as they were.
  wstringEx decoded;
  latin1.AppendMBtoWC(decoded, legacy);
  PrintUnits("ISO-8859-1 decoded:", decoded);
  return 0;
}
