// Text conversion's fast routes, each checked to serve where it should in
// every processor form: the ASCII runs' vector blocks, and the libiconv
// converter's routes over the C library's iconv (a UTF-8 converter's
// direct path and its faults skipped without calls, a single-byte
// encoding's tables and their ASCII blocks, a refused character or a fault
// known from before, text converted in calls into room for it rather than
// through the chunks). The results are checked too; an edit that turns a
// route off changes none of them, and fails here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_scenario.h"
#include "cpu_forms.h"
#include "fast_paths.h"
#include "text_dump.h"
#include "textconv/libiconv_conv.h"
#include "textconv/text_conversion.h"
#include "textconv/thread_conv.h"
#include "textconv/utf8_direct.h"

namespace {

using namespace Velk;
using child_scenario::RunInChild;
using fast_paths::ExpectRoute;
using fast_paths::InEveryForm;
using IMPL::CPU_FORM;
using IMPL::FAST_PATH;

TEST(ConvFastPath, AsciiBlocks) {
  // 48 bytes: one AVX2 block and one SSE2 block, or three SSE2 ones; 24
  // characters back: one of sixteen and one of eight, or three of eight.
  // A non-ASCII element after them ends the blocks there.
  const std::string ascii = "The quick brown fox jumps over the lazy dog 0123\xE9";
  const std::wstring wide = std::wstring(ascii.begin(), ascii.begin() + 24) + L"\u00E9";
  InEveryForm([&] {
    const bool vectors = IMPL::CpuForm() != CPU_FORM::portable;
    std::vector<wchar_t> widened(ascii.size());
    std::size_t taken = 0;
    const auto widen = [&] {
      taken = IMPL::WidenAsciiBlocks(reinterpret_cast<const unsigned char*>(ascii.data()), ascii.size(),
                                     widened.data());
    };
    ExpectRoute(FAST_PATH::utf8_widen_avx2, CPU_FORM::avx2, CPU_FORM::avx512, widen);
    ExpectRoute(FAST_PATH::utf8_widen_sse2, CPU_FORM::sse2, CPU_FORM::avx512, widen);
    EXPECT_EQ(taken, vectors ? 48u : 0u);
    EXPECT_EQ(std::wstring(widened.data(), taken), std::wstring(ascii.begin(), ascii.begin() + taken));
    std::vector<unsigned char> narrowed(wide.size());
    const auto narrow = [&] { taken = IMPL::NarrowAsciiBlocks(wide.data(), wide.size(), narrowed.data()); };
    ExpectRoute(FAST_PATH::utf8_narrow_avx2, CPU_FORM::avx2, CPU_FORM::avx512, narrow);
    ExpectRoute(FAST_PATH::utf8_narrow_sse2, CPU_FORM::sse2, CPU_FORM::avx512, narrow);
    EXPECT_EQ(taken, vectors ? 24u : 0u);
    EXPECT_EQ(std::string(narrowed.begin(), narrowed.begin() + static_cast<long>(taken)), ascii.substr(0, taken));
  });
}

// One conversion with the marks cleared before it: its result, and a note
// where the route was taken and should not be, or the other way round.
template <class Conversion>
std::string Step(FAST_PATH route, CPU_FORM lowest, CPU_FORM highest, Conversion&& conversion) {
  IMPL::ClearFastPaths();
  std::string result = conversion();
  const CPU_FORM form = IMPL::CpuForm();
  const bool has = form >= lowest && form <= highest;
  if (IMPL::FastPathTaken(route) != has) result.append(has ? " <- not " : " <- taken ").append(IMPL::FastPathName(route));
  return result + "\n";
}
template <class Conversion>
std::string Step(FAST_PATH route, Conversion&& conversion) {
  return Step(route, CPU_FORM::portable, CPU_FORM::avx512, conversion);
}
// The same for a route that must not serve there, in any form.
template <class Conversion>
std::string Without(FAST_PATH route, Conversion&& conversion) {
  IMPL::ClearFastPaths();
  std::string result = conversion();
  if (IMPL::FastPathTaken(route)) result.append(" <- taken ").append(IMPL::FastPathName(route));
  return result + "\n";
}

// The scenario's steps in each form the processor runs, each form's under
// its name.
template <class Steps>
std::string InEachForm(Steps&& steps) {
  std::string out;
  for (const CPU_FORM form : every_cpu_form) {
    const scoped_cpu_form scope(form);
    if (scope.taken() != form) continue;
    out.append(IMPL::CpuFormName(form)).append(":\n") += steps();
  }
  return out;
}

// The report InEachForm gives where every form reports `each`.
std::string EachForm(const std::string& each) {
  std::string out;
  for (const CPU_FORM form : every_cpu_form)
    if (form <= IMPL::NativeCpuForm()) out.append(IMPL::CpuFormName(form)).append(":\n") += each;
  return out;
}

std::string Decode(CTextLibIConv& conv, const std::string& bytes) {
  wstringEx out;
  conv.AppendMBtoWC(out, stringEx(bytes.data(), bytes.size()));
  return text_dump::Codes(out);
}

std::string Encode(CTextLibIConv& conv, const std::wstring& text) {
  stringEx out;
  conv.WCtoMB(out, wstringEx(text.data(), text.size()));
  return text_dump::Hex(out);
}

TEST(ConvFastPath, LibIConvRoutesOverTheCLibrary) {
  const std::string report = RunInChild({}, [] {
    return InEachForm([] {
      std::string out;
      // Converters of the form's own: the memos start empty.
      CTextLibIConv utf8{stringEx("UTF-8")};
      out += Step(FAST_PATH::iconv_direct_utf8, [&] { return Decode(utf8, "h\xC3\xA9!"); });
      out += Step(FAST_PATH::iconv_direct_utf8, [&] { return Encode(utf8, L"h\u00E9!"); });
      // Faults the decoder skips whole, the second known from the first.
      out += Step(FAST_PATH::iconv_utf8_faults, [&] {
        return Decode(utf8,
                      "a\xFF"
                      "b\xFF"
                      "c");
      });
      out += Step(FAST_PATH::iconv_fault_memo, [&] {
        return Decode(utf8,
                      "d\xFF"
                      "e");
      });
      // A fault at the end: one call into room for the rest, after the
      // well-formed start.
      out += Step(FAST_PATH::iconv_utf8_calls, [&] { return Decode(utf8, "ab\xFF"); });

      CTextLibIConv cp1252{stringEx("CP1252")};
      const std::string plain = "plain text of forty bytes, and caf\xE9 too";
      out += Step(FAST_PATH::iconv_table_decode, [&] { return Decode(cp1252, plain); });
      // Its ASCII runs go in vector blocks, in the forms that have them.
      out += Step(FAST_PATH::single_byte_ascii, CPU_FORM::sse2, CPU_FORM::avx512,
                  [&] { return Decode(cp1252, plain); });
      out += Step(FAST_PATH::iconv_table_encode, [&] { return Encode(cp1252, L"caf\u00E9 \u20AC 1"); });
      out += Step(FAST_PATH::single_byte_ascii, CPU_FORM::sse2, CPU_FORM::avx512,
                  [&] { return Encode(cp1252, L"sixteen letters \u20AC"); });
      // A character the encoding lacks, twice: one call for it.
      out += Step(FAST_PATH::iconv_refused_memo, [&] { return Encode(cp1252, L"a\u4E2Db\u4E2Dc"); });
      // A byte the table lacks: one call into room for the text.
      out += Step(FAST_PATH::iconv_decode_in_calls, [&] {
        return Decode(cp1252,
                      "ab\x81"
                      "cd");
      });

      // An EBCDIC table: by table, but its bytes below 0x80 (here a run of
      // eighteen first) are other characters, so no ASCII blocks.
      CTextLibIConv ebcdic{stringEx("IBM037")};
      const std::string abc = "\x40\x4B\x4C\x4D\x4E\x50\x5A\x5B\x5C\x5D\x5E\x60\x61\x6B\x6C\x6D\x6E\x6F\x81\x82\x83";
      out += Step(FAST_PATH::iconv_table_decode, [&] { return Decode(ebcdic, abc); });
      out += Without(FAST_PATH::single_byte_ascii, [&] { return Decode(ebcdic, abc); });

      CTextLibIConv utf16{stringEx("UTF-16LE")};
      out += Step(FAST_PATH::iconv_encode_skipping, [&] { return Encode(utf16, L"ab"); });
      // No table for a multi-byte encoding, and no direct path.
      out += Without(FAST_PATH::iconv_table_encode, [&] { return Encode(utf16, L"abcdefghijklmnopq"); });
      out += Without(FAST_PATH::iconv_direct_utf8, [&] { return Decode(utf16, std::string("a\0b\0", 4)); });
      return out;
    });
  });
  // (Bytes and characters as text_dump shows them: each followed by a blank.)
  EXPECT_EQ(report, EachForm("68 E9 21 \n"
                             "68 C3 A9 21 \n"
                             "61 62 63 \n"
                             "64 65 \n"
                             "61 62 \n"
                             "70 6C 61 69 6E 20 74 65 78 74 20 6F 66 20 66 6F 72 74 79 20 62 79 74 65 73 2C 20 61 "
                             "6E 64 20 63 61 66 E9 20 74 6F 6F \n"
                             "70 6C 61 69 6E 20 74 65 78 74 20 6F 66 20 66 6F 72 74 79 20 62 79 74 65 73 2C 20 61 "
                             "6E 64 20 63 61 66 E9 20 74 6F 6F \n"
                             "63 61 66 E9 20 80 20 31 \n"
                             "73 69 78 74 65 65 6E 20 6C 65 74 74 65 72 73 20 80 \n"
                             "61 62 63 \n"
                             "61 62 63 64 \n"
                             "20 2E 3C 28 2B 26 21 24 2A 29 3B 2D 2F 2C 25 5F 3E 3F 61 62 63 \n"
                             "20 2E 3C 28 2B 26 21 24 2A 29 3B 2D 2F 2C 25 5F 3E 3F 61 62 63 \n"
                             "61 00 62 00 \n"
                             "61 00 62 00 63 00 64 00 65 00 66 00 67 00 68 00 69 00 6A 00 6B 00 6C 00 6D 00 6E 00 "
                             "6F 00 70 00 71 00 \n"
                             "61 62 \n"));
}

// Where the system's encoding is UTF-8, text between it and UTF-8 is taken
// as it is; a thread's converters, once made, come from its slot.
TEST(ConvFastPath, SameEncodingAndTheThreadsConverters) {
  const std::string report = RunInChild({{"LC_ALL", "C.UTF-8"}}, [] {
    return InEachForm([] {
      std::string out;
      out += Step(FAST_PATH::utf8_same_encoding, [] { return text_dump::Hex(MbcsToUtf8(stringEx("h\xC3\xA9"))); });
      out += Step(FAST_PATH::utf8_same_encoding, [] {
        stringEx to("=");
        AppendUtf8ToMbcs(to, stringEx("\xC3\xA9"));
        return text_dump::Hex(to);
      });
      GetThreadConv();
      out += Step(FAST_PATH::thread_conv_known, [] { return text_dump::Codes(ToWide(stringEx("h\xC3\xA9"))); });
      return out;
    });
  });
  EXPECT_EQ(report, EachForm("68 C3 A9 \n3D C3 A9 \n68 E9 \n"));
}

}  // namespace
