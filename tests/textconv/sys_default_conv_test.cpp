// The system default converter, in the locales the C library has; each
// locale in a child process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "child_scenario.h"
#include "text_dump.h"
#include "textconv/sys_default_conv.h"

namespace {

using namespace Velk;
using child_scenario::RunInChild;
using text_dump::Codes;
using text_dump::Hex;

// Uses a new converter for each text, so no state can pass from one case to the next. The length
// in brackets follows the trailing space that Codes leaves, as in "61 3F 62 (3)".
std::string Decoded(const stringEx& bytes) {
  IMPL::CIsoSysDefConv conv;
  wstringEx wide;
  conv.AppendMBtoWC(wide, bytes);
  return Codes(wide) + "(" + std::to_string(wide.length()) + ")";
}

// The counterpart of Decoded. Hex pads to two digits, so a NUL shows as "00" here but as "0" in
// Decoded.
std::string Encoded(const wstringEx& wide) {
  IMPL::CIsoSysDefConv conv;
  stringEx bytes;
  conv.WCtoMB(bytes, wide);
  return Hex(bytes) + "(" + std::to_string(bytes.length()) + ")";
}

TEST(SysDefaultConv, DecodesInAUtf8Locale) {
  EXPECT_EQ(RunInChild({{"LANG", "C.UTF-8"}},
                [] {
                  // Decoding ends with the first NUL and keeps it, so five bytes "ab\0cd" give
                  // three elements. Each byte of a cut-off sequence gives its own question mark.
                  // The literals are split because a following "a" or "b" would be read as part of
                  // the hex escape.
                  return Decoded(stringEx("a\xFF" "b")) + "| " + Decoded(stringEx("ab\0cd", 5)) + "| " +
                         Decoded(stringEx("\xE4\xB8\xAD!")) + "| " +
                         // A broken sequence leaves nothing behind for the bytes after it.
                         Decoded(stringEx("a\xE4\xB8")) + "| " + Decoded(stringEx("\xE4\xB8" "a")) + "| " +
                         Decoded(stringEx());
                }),
            "61 3F 62 (3)| 61 62 0 (3)| 4E2D 21 (2)| 61 3F 3F (3)| 3F 3F 61 (3)| (0)");
}

TEST(SysDefaultConv, EncodesInAUtf8Locale) {
  const wchar_t mixed[] = {L'a', 0, L'b'};
  EXPECT_EQ(RunInChild({{"LANG", "C.UTF-8"}},
                [&mixed] {
                  // Unlike decoding, encoding goes on past a NUL, so all three elements arrive.
                  // The lone surrogate 0xD800 has no UTF-8 form and becomes 3F.
                  return Encoded(wstringEx(mixed, 3)) + "| " + Encoded(wstringEx(L"\x4E2D")) + "| " +
                         Encoded(wstringEx(L"a\xD800z")) + "| " + Encoded(wstringEx());
                }),
            "61 00 62 (3)| E4 B8 AD (3)| 61 3F 7A (3)| (0)");
}

TEST(SysDefaultConv, OutsideTheCharsetGivesQuestionMarks) {
  EXPECT_EQ(RunInChild({}, [] { return Encoded(wstringEx(L"a\x4E2D")); }), "61 3F (2)");
  // Without this locale installed the expectations below would mean nothing, so the test stops
  // here.
  ASSERT_TRUE(child_scenario::LocaleInstalled("de_DE.ISO-8859-1"));
  // 0xE9 has the same value in ISO-8859-1 and takes one byte, while 0x20AC is not in that charset.
  EXPECT_EQ(RunInChild({{"LANG", "de_DE.ISO-8859-1"}},
                [] { return Encoded(wstringEx(L"\xE9\x20AC")) + "| " + Decoded(stringEx("\xE9")); }),
            "E9 3F (2)| E9 (1)");
}

// Long texts outgrow the first reservation, in both directions.
TEST(SysDefaultConv, AppendsBehindEarlierContentAndGrows) {
  EXPECT_EQ(RunInChild({{"LANG", "C.UTF-8"}},
                [] {
                  IMPL::CIsoSysDefConv conv;
                  // Of the 1000 values of i, 143 are multiples of 7 (0 to 994) and 857 are not, so
                  // the total is 5 + 429 + 3428 = 3862 bytes. The pattern does not repeat within
                  // the text, so a misplaced block would be noticed.
                  wstringEx text;
                  // Three bytes for every seventh character, four for the others.
                  for (int i = 0; i < 1000; ++i) text += static_cast<wchar_t>((i % 7 == 0 ? 0x4E00 : 0x14E00) + i % 300);
                  stringEx bytes("head:");
                  conv.WCtoMB(bytes, text);
                  wstringEx back(L"head:");
                  // The view starts behind the five bytes of "head:", so only the converted part
                  // is decoded, and back must supply its own head.
                  conv.AppendMBtoWC(back, stringEx::view(bytes, 5));
                  // The length is tested first because std::equal reads 1000 elements of back
                  // without checking where it ends.
                  const bool same = back.length() == 1005 && std::equal(text.begin(), text.end(), back.begin() + 5);
                  const bool terminated = back[4] == L':' && back.c_str()[back.length()] == 0;
                  return std::to_string(bytes.length()) + (same ? " same" : " differs") +
                         (terminated ? " terminated" : " broken");
                }),
            std::to_string(5 + 143 * 3 + 857 * 4) + " same terminated");
}

TEST(SysDefaultConv, NamesTheSystemCodesetAndMakesItsOwnKind) {
  ASSERT_TRUE(child_scenario::LocaleInstalled("en_US.UTF-8"));
  EXPECT_EQ(RunInChild({{"LANG", "en_US.UTF-8"}},
                [] {
                  const IMPL::CIsoSysDefConv conv;
                  std::string report = std::string(conv.GetEncodingName().c_str()) + " " +
                                       std::to_string(conv.GetCodePage());
                  // The requested KOI8-R and code page 20866 have no effect: each new object is of
                  // the same class and reports the system's UTF-8.
                  for (TTextConv* made :
                       {conv.CreateByName(stringEx("KOI8-R")), conv.CreateByCodePage(20866), conv.Clone()}) {
                    const std::unique_ptr<TTextConv> owned(made);
                    report += dynamic_cast<IMPL::CIsoSysDefConv*>(owned.get()) ? " " : " not ";
                    report += owned->GetEncodingName().c_str();
                  }
                  return report;
                }),
            "UTF-8 65001 UTF-8 UTF-8 UTF-8");
}

TEST(SysDefaultConv, AppliesAConfiguredEncodingBeforeItConverts) {
  ASSERT_TRUE(child_scenario::LocaleInstalled("de_DE.ISO-8859-1"));
  // The variable has to win over the UTF-8 named in LANG. Under UTF-8, 0xE9 would encode as C3 A9,
  // and the single byte E9 would decode to a question mark.
  EXPECT_EQ(RunInChild({{"VELK_DEFAULT_MBCS", "ISO-8859-1"}, {"LANG", "de_DE.UTF-8"}},
                [] { return Encoded(wstringEx(L"\xE9")) + "| " + Decoded(stringEx("\xE9")); }),
            "E9 (1)| E9 (1)");
}

}  // namespace
