// The libiconv converter over the C library's own iconv (found in the
// running process), checked against ICU, and over two stand-in libraries
// loaded by path. The back end's state is process-wide and a failed load
// is never retried by itself, so every scenario runs in a child process.
#include <dlfcn.h>
#include <iconv.h>
#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <initializer_list>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_scenario.h"
#include "text_dump.h"
#include "textconv/libiconv_conv.h"
#include "textconv/libicu_conv.h"

namespace {

using namespace Velk;
using child_scenario::RunInChild;
using text_dump::Codes;
using text_dump::Decoded;
using text_dump::Encoded;
using text_dump::Failure;
using text_dump::Hex;
using text_dump::Std;

// ICU's view of an encoding, the oracle of the round trips: a character it
// cannot convert stops the call instead of being substituted.
class icu_codec {
 public:
  explicit icu_codec(const char* name) {
    UErrorCode error = U_ZERO_ERROR;
    converter_ = ucnv_open(name, &error);
    if (!converter_) throw std::runtime_error(std::string("ICU lacks ") + name);
    ucnv_setToUCallBack(converter_, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &error);
    ucnv_setFromUCallBack(converter_, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &error);
  }
  icu_codec(const icu_codec&) = delete;
  icu_codec& operator=(const icu_codec&) = delete;
  ~icu_codec() { ucnv_close(converter_); }

  // The characters of a single-byte encoding: every byte that decodes to
  // the same character here and in the C library, which leave a few bytes
  // undefined that ICU maps (0x98 of windows-1251).
  std::vector<char32_t> ByteRepertoire(const char* iconv_name) {
    std::vector<char32_t> characters;
    const iconv_t c_library = iconv_open("UCS-4LE", iconv_name);
    for (int byte = 1; byte < 256; ++byte) {
      std::string one(1, static_cast<char>(byte));
      bool ok = true;
      const std::u32string decoded = Decode(one, ok);
      char32_t c = 0;
      char* in = one.data();
      char* out = reinterpret_cast<char*>(&c);
      std::size_t in_left = 1, out_left = sizeof c;
      if (iconv(c_library, &in, &in_left, &out, &out_left) == static_cast<std::size_t>(-1)) continue;
      if (ok && decoded.size() == 1 && decoded[0] == c) characters.push_back(c);
    }
    iconv_close(c_library);
    return characters;
  }

  std::string Encode(const std::u32string& text) {
    std::u16string units;
    for (const char32_t c : text) {
      if (c > 0xFFFF) {
        units += static_cast<char16_t>(0xD7C0 + (c >> 10));
        units += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
      } else {
        units += static_cast<char16_t>(c);
      }
    }
    std::string bytes(units.size() * 4 + 8, '\0');
    UErrorCode error = U_ZERO_ERROR;
    ucnv_resetFromUnicode(converter_);
    const int32_t n = ucnv_fromUChars(converter_, bytes.data(), static_cast<int32_t>(bytes.size()), units.data(),
                                      static_cast<int32_t>(units.size()), &error);
    if (U_FAILURE(error)) throw std::runtime_error("ICU cannot encode the text");
    bytes.resize(static_cast<std::size_t>(n));
    return bytes;
  }

  // Decodes, joining surrogate pairs into one character.
  std::u32string Decode(const std::string& bytes, bool& ok) {
    std::u16string units(bytes.size() * 2 + 2, u'\0');
    UErrorCode error = U_ZERO_ERROR;
    ucnv_resetToUnicode(converter_);
    const int32_t n = ucnv_toUChars(converter_, units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                                    static_cast<int32_t>(bytes.size()), &error);
    ok = U_SUCCESS(error);
    std::u32string text;
    for (int32_t i = 0; ok && i < n; ++i) {
      const char32_t unit = units[static_cast<std::size_t>(i)];
      if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < n) {
        text += 0x10000 + ((unit - 0xD800) << 10) + (units[static_cast<std::size_t>(++i)] - 0xDC00);
      } else {
        text += unit;
      }
    }
    return text;
  }

 private:
  UConverter* converter_;
};

wstringEx Wide(const std::u32string& text) {
  return wstringEx(reinterpret_cast<const wchar_t*>(text.data()), text.size());
}

std::u32string Points(const wstringEx& text) {
  return std::u32string(reinterpret_cast<const char32_t*>(text.data() ? text.data() : L""), text.length());
}

// Random text the encoding represents: from the byte repertoire, or any
// scalar value (ASCII, the BMP and beyond) for the Unicode forms.
std::u32string RandomText(std::mt19937& random, const std::vector<char32_t>& repertoire) {
  std::u32string text(random() % 64, U'\0');
  for (char32_t& c : text) {
    if (!repertoire.empty()) {
      c = repertoire[random() % repertoire.size()];
      continue;
    }
    switch (random() % 3) {
      case 0: c = 1 + random() % 0x7F; break;
      case 1: c = 0x80 + random() % (0xD800 - 0x80); break;
      default: c = 0x10000 + random() % (0x110000 - 0x10000); break;
    }
  }
  return text;
}

// Round trips of random text through the C library's iconv, each side
// checked against ICU; the first difference, or "ok".
std::string RoundTrips(const char* iconv_name, const char* icu_name, bool unicode_form) {
  CTextLibIConv conv{stringEx(iconv_name)};
  icu_codec icu(icu_name);
  const std::vector<char32_t> repertoire = unicode_form ? std::vector<char32_t>() : icu.ByteRepertoire(iconv_name);
  std::mt19937 random(20240611);
  for (int round = 0; round < 200; ++round) {
    const std::u32string text = RandomText(random, repertoire);
    const std::string bytes = icu.Encode(text);
    stringEx encoded("=");  // behind earlier content
    conv.WCtoMB(encoded, Wide(text));
    if (Std(encoded) != "=" + bytes) return std::string(iconv_name) + " encodes otherwise: " + Hex(encoded);
    wstringEx decoded(L"=");
    conv.AppendMBtoWC(decoded, stringEx(bytes.data(), bytes.size()));
    if (Points(decoded) != U"=" + text) return std::string(iconv_name) + " decodes otherwise: " + Codes(decoded);
    bool ok = true;
    if (icu.Decode(bytes, ok) != text || !ok) return std::string(icu_name) + " disagrees with itself";
  }
  return "ok";
}

TEST(LibIConv, SeededRoundTripsAgreeWithIcu) {
  struct encoding {
    const char* iconv_name;
    const char* icu_name;
    bool unicode_form;
  };
  for (const encoding& e : {encoding{"UTF-8", "UTF-8", true}, encoding{"UTF-16LE", "UTF-16LE", true},
                            encoding{"ISO-8859-1", "ISO-8859-1", false}, encoding{"ISO-8859-2", "ISO-8859-2", false},
                            encoding{"ISO-8859-5", "ISO-8859-5", false}, encoding{"ISO-8859-15", "ISO-8859-15", false},
                            encoding{"KOI8-R", "KOI8-R", false}, encoding{"CP1251", "windows-1251", false}})
    EXPECT_EQ(RunInChild({}, [&] { return RoundTrips(e.iconv_name, e.icu_name, e.unicode_form); }), "ok")
        << e.iconv_name;
}

TEST(LibIConv, NamesCodePagesAndTheirFallbacks) {
  EXPECT_EQ(RunInChild({},
                       [] {
                         std::string report;
                         // The C library refuses "CP65001": the table's name follows.
                         CTextLibIConv utf8(65001u);
                         report += Std(utf8.GetEncodingName()) + " " + Encoded(utf8, wstringEx(L"\xE9")) + "| ";
                         // Known only to the table: opened as its code page.
                         CTextLibIConv cyrillic{stringEx("ANSI-Cyrillic")};
                         std::unique_ptr<TTextConv> clone(cyrillic.Clone());
                         report += Std(cyrillic.GetEncodingName()) + " " + std::to_string(clone->GetCodePage()) +
                                   " " + Std(clone->GetEncodingName()) + " " + Decoded(*clone, stringEx("\xC0")) +
                                   "| ";
                         std::unique_ptr<TTextConv> koi(utf8.CreateByName(stringEx("koi8-r")));
                         report += Std(koi->GetEncodingName()) + " " + Encoded(*koi, wstringEx(L"\x430")) + "| ";
                         // By code page: "CP" and the number, else the table's name.
                         std::unique_ptr<TTextConv> by_page(koi->CreateByCodePage(1251));
                         std::unique_ptr<TTextConv> by_table(koi->CreateByCodePage(65001));
                         report += Std(by_page->GetEncodingName()) + " " + Decoded(*by_page, stringEx("\xC0")) +
                                   Std(by_table->GetEncodingName()) + " " + Encoded(*by_table, wstringEx(L"\xE9"));
                         return report;
                       }),
            "UTF-8 C3 A9 | CP1251 1251 CP1251 410 | koi8-r C1 | CP1251 410 UTF-8 C3 A9 ");
}

// A single-byte encoding's text that ends in a character it lacks, or
// holds a long run of them, goes through the chunks whatever comes first.
TEST(LibIConv, SingleByteTextsEndingInFaultsGoThroughTheChunks) {
  EXPECT_EQ(RunInChild({},
                       [] {
                         CTextLibIConv latin1{stringEx("ISO-8859-1")};
                         std::string report;
                         for (const wchar_t* text : {L"\x4E2D", L"a\x4E2D", L"\xE9\x4E2D\x4E2D", L"\x4E2D" L"b\x4E2D",
                                                     L"a\x4E2D\xE9"})
                           report += Encoded(latin1, wstringEx(text)) + "| ";
                         report += Encoded(latin1, wstringEx(std::wstring(40, L'\x4E2D').append(L"b").c_str()));
                         return report;
                       }),
            "3F | 61 | E9 | 62 | 61 E9 | 62 ");
}

TEST(LibIConv, NamesNothingOpensFailWithTheirMessages) {
  EXPECT_EQ(RunInChild({},
                       [] {
                         return Failure<tconvExp>([] { CTextLibIConv conv{stringEx("no-such-encoding")}; }) + "| " +
                                Failure<libiconvExp>([] { CTextLibIConv conv{stringEx("MacArabic")}; }) + "| " +
                                Failure<libiconvExp>([] { CTextLibIConv conv(10004u); });
                       }),
            "1: TTextConv::EncToCP - can't convert the encoding to codepage\n  corresponding mapping doesn't "
            "exist\n  encoding name = no-such-encoding| "
            "3: CTextLibIConv::CTextLibIConv - failed init encoding convertion\n  encoding name = MacArabic "
            "(CP10004)| "
            "3: CTextLibIConv::CTextLibIConv - failed init encoding convertion\n  code page     = 10004\n  "
            "encoding name = MacArabic");
}

// Stateful encodings end in their initial shift state.
TEST(LibIConv, EncodingEndsInTheInitialState) {
  EXPECT_EQ(RunInChild({},
                       [] {
                         CTextLibIConv utf7{stringEx("UTF-7")};
                         CTextLibIConv jis{stringEx("ISO-2022-JP")};
                         return Encoded(utf7, wstringEx(L"\xE9")) + "| " + Encoded(jis, wstringEx(L"\x65E5\x672C")) +
                                "| " + Encoded(jis, wstringEx(L"\x65E5\x672C")) + "| " +
                                Decoded(utf7, stringEx("+AOk-"));
                       }),
            "2B 41 4F 6B 2D | 1B 24 42 46 7C 4B 5C 1B 28 42 | 1B 24 42 46 7C 4B 5C 1B 28 42 | E9 ");
}

// --- Stateful encodings against the C library's iconv over whole texts ----------------

// The C library's iconv over a whole text in one call, then the closing
// shift sequence: the oracle of the stateful encodings. Empty when the
// encoding lacks a character of the text.
std::string WholeText(const char* name, const std::u32string& text) {
  const iconv_t descriptor = iconv_open(name, "UCS-4LE");
  if (descriptor == reinterpret_cast<iconv_t>(-1)) return "";
  std::string bytes(text.size() * 8 + 16, '\0');
  char* in = reinterpret_cast<char*>(const_cast<char32_t*>(text.data()));
  std::size_t in_left = text.size() * sizeof(char32_t);
  char* out = bytes.data();
  std::size_t out_left = bytes.size();
  const std::size_t failed = static_cast<std::size_t>(-1);
  const bool ok = iconv(descriptor, &in, &in_left, &out, &out_left) != failed &&
                  iconv(descriptor, nullptr, nullptr, &out, &out_left) != failed;
  iconv_close(descriptor);
  bytes.resize(ok ? bytes.size() - out_left : 0);
  return bytes;
}

struct stateful_encoding {
  const char* name;
  char32_t low, high;  // where its characters beyond ASCII are drawn from
  char32_t lacking;    // one it does not have, 0 for none
};

// Characters of the range that the encoding has, drawn at random.
std::vector<char32_t> Repertoire(std::mt19937& random, const stateful_encoding& e) {
  std::vector<char32_t> characters;
  while (characters.size() < 48) {
    const char32_t c = e.low + random() % (e.high - e.low + 1);
    if (!WholeText(e.name, std::u32string(1, c)).empty()) characters.push_back(c);
  }
  return characters;
}

// Runs of ASCII and of the repertoire, now and then single characters in
// turn (shifts at every character, more bytes than the room a call is
// first given), with `alternating` nothing else; with `lacking`,
// characters the encoding lacks inside it, never last (they cost nothing
// but themselves there).
std::u32string StatefulText(std::mt19937& random, const std::vector<char32_t>& repertoire, char32_t lacking,
                            bool alternating) {
  std::u32string text;
  const std::size_t length = random() % 700;
  while (text.size() < length) {
    const unsigned kind = alternating ? 3 : random() % 4;
    const std::size_t run = 1 + random() % 8;
    for (std::size_t i = 0; i < run; ++i) {
      const bool ascii = kind == 0 || (kind == 3 && i % 2 == 0);
      text += ascii ? static_cast<char32_t>(0x20 + random() % 0x5F) : repertoire[random() % repertoire.size()];
    }
    if (kind >= 2 && lacking != 0 && random() % 2 == 0) text += lacking;
  }
  if (!text.empty() && text.back() == lacking) text += U'a';
  return text;
}

// Each text through the converter, its encoding against the whole-text
// oracle (the text without what the encoding lacks) and its decoding
// back; the first difference, or "ok".
std::string StatefulAgreement(TTextConv& conv, const stateful_encoding& e, bool with_lacking, unsigned seed) {
  std::mt19937 random(seed);
  const std::vector<char32_t> repertoire = Repertoire(random, e);
  const char32_t lacking = with_lacking ? e.lacking : 0;
  for (int round = 0; round < 60; ++round) {
    const std::u32string text = StatefulText(random, repertoire, lacking, round % 6 == 5);
    stringEx encoded("=");
    conv.WCtoMB(encoded, Wide(text));
    std::u32string kept = text;
    if (with_lacking) std::erase(kept, lacking);
    // An empty text makes no call: nothing, not even ISO-2022-KR's header.
    const std::string expected = kept.empty() ? std::string() : WholeText(e.name, kept);
    if (Std(encoded) != "=" + expected)
      return std::string(e.name) + " round " + std::to_string(round) + " encodes " + Hex(encoded) +
             "\n  instead of " + Hex(stringEx(expected.data(), expected.size()));
    wstringEx decoded;
    conv.AppendMBtoWC(decoded, stringEx(expected.data(), expected.size()));
    if (Points(decoded) != kept) return std::string(e.name) + " round " + std::to_string(round) + " decodes otherwise";
  }
  return "ok";
}

constexpr stateful_encoding stateful_encodings[] = {
    {"ISO-2022-JP", 0x3041, 0x9FA0, 0x0E01}, {"UTF-7", 0x80, 0x10FFFF, 0}, {"ISO-2022-KR", 0xAC00, 0xD7A3, 0x0E01}};

// Over the C library's iconv: the calls that skip what the encoding lacks,
// and the chunks where those calls give up or their room runs short.
TEST(LibIConv, StatefulEncodingsAgreeWithTheCLibraryOverWholeTexts) {
  unsigned seed = 20261214;
  for (const stateful_encoding& e : stateful_encodings) {
    for (const bool with_lacking : {false, true}) {
      if (with_lacking && e.lacking == 0) continue;
      ++seed;
      EXPECT_EQ(RunInChild({},
                           [&] {
                             CTextLibIConv conv{stringEx(e.name)};
                             return StatefulAgreement(conv, e, with_lacking, seed);
                           }),
                "ok")
          << e.name << (with_lacking ? " with characters it lacks" : "") << ", seed " << seed;
    }
  }
}

// --- The stand-in libraries ------------------------------------------------------------

// The knobs of the stand-in libiconv, reached through its own handle.
class iconv_shim {
 public:
  iconv_shim() : handle_(dlopen(VELK_ICONV_SHIM, RTLD_NOW)) {
    if (!handle_) throw std::runtime_error("the stand-in libiconv does not open");
  }
  iconv_shim(const iconv_shim&) = delete;
  iconv_shim& operator=(const iconv_shim&) = delete;
  ~iconv_shim() { dlclose(handle_); }

  // Triples {bytes fed, bytes skipped, fail} for the next conversion calls.
  void Script(std::initializer_list<int> steps) {
    Get<void (*)(const int*, int)>("velk_shim_script")(std::data(steps), static_cast<int>(steps.size() / 3));
  }
  int Calls() { return Get<int (*)()>("velk_shim_calls")(); }
  void FailClose(bool fail) { Get<void (*)(int)>("velk_shim_fail_close")(fail ? 1 : 0); }

 private:
  template <class F>
  F Get(const char* name) {
    return reinterpret_cast<F>(dlsym(handle_, name));
  }

  void* handle_;
};

// Through another library (the stand-in over the C library's iconv) the
// chunks alone serve, whatever the text.
TEST(LibIConv, StatefulEncodingsAgreeWithTheCLibraryThroughTheChunks) {
  unsigned seed = 20261224;
  for (const stateful_encoding& e : stateful_encodings) {
    ++seed;
    EXPECT_EQ(RunInChild({},
                         [&] {
                           CTextLibIConv::SetLibPath(stringEx(VELK_ICONV_SHIM));
                           CTextLibIConv conv{stringEx(e.name)};
                           return StatefulAgreement(conv, e, false, seed);
                         }),
              "ok")
        << e.name << ", seed " << seed;
  }
}

TEST(LibIConv, ConfiguredLibraryWithTheLibiconvNamesWins) {
  EXPECT_EQ(RunInChild({},
                       [] {
                         CTextLibIConv::SetLibPath(stringEx(VELK_ICONV_SHIM));
                         CTextLibIConv conv{stringEx("UTF-8")};
                         iconv_shim shim;
                         const int before = shim.Calls();
                         const std::string text = Decoded(conv, stringEx("\xC3\xA9"));
                         return text + std::to_string(shim.Calls() - before);
                       }),
            "E9 2");  // the reset and one conversion
}

// Each row: what the library reports, call by call, and what the loop
// makes of it.
TEST(LibIConv, ConversionLoopTable) {
  struct row {
    const char* what;
    bool encode;
    const wchar_t* text;
    std::initializer_list<int> script;
    const char* expected;
  };
  const row rows[] = {
      {"-1 after output, then nothing: '?' and one byte skipped", false, L"abcdef", {3, 0, 1, 0, 0, 1},
       "61 62 63 3F 65 66 |4"},
      {"one byte left at a failure: '?' and the end", false, L"ab", {1, 0, 1, 0, 0, 1}, "61 3F |3"},
      {"everything consumed without output: one '?'", false, L"ab", {0, -1, 1}, "3F |2"},
      {"-1 after the whole output: no '?'", false, L"ab", {-1, 0, 1}, "61 62 |2"},
      {"nothing converted at the first byte", false, L"abc", {0, 0, 1}, "3F 62 63 |3"},
      // Encoding calls: the reset, the conversions, a shift back before
      // each '?' and the one at the end.
      {"encoding: one wide character skipped", true, L"abc", {4, 0, 1, 0, 0, 1}, "61 3F 63 |6"},
      {"encoding: one wide character left", true, L"ab", {4, 0, 1, 0, 0, 1}, "61 3F |5"},
      {"encoding: -1 after the whole output", true, L"ab", {-1, 0, 1}, "61 62 |3"},
      {"empty input: no call at all", false, L"", {}, "|0"},
      {"empty input to encode: no call at all", true, L"", {}, "|0"},
  };
  for (const row& r : rows)
    EXPECT_EQ(RunInChild({},
                         [&r] {
                           CTextLibIConv::SetLibPath(stringEx(VELK_ICONV_SHIM));
                           CTextLibIConv conv{stringEx("UTF-8")};
                           iconv_shim shim;
                           shim.Script(r.script);
                           const int before = shim.Calls();
                           const wstringEx text(r.text);
                           const std::string result =
                               r.encode ? Encoded(conv, text) : Decoded(conv, text.to_narrow());
                           return result + "|" + std::to_string(shim.Calls() - before);
                         }),
              r.expected)
        << r.what;
}

// The '?' for a character the library gives nothing for, in the middle of
// a shifted stretch, goes out in the initial shift state: read back, it is
// a '?' and the characters around it are kept.
TEST(LibIConv, MarkInAStatefulEncodingIsReadAsAMark) {
  struct row {
    const char* name;
    const wchar_t* text;
    const char* expected;
  };
  const row rows[] = {
      {"ISO-2022-JP", L"\x65E5\x672C\x8A9E", "1B 24 42 46 7C 1B 28 42 3F 1B 24 42 38 6C 1B 28 42 |65E5 3F 8A9E "},
      {"UTF-7", L"\x20AC\x20AC\x20AC", "2B 49 4B 77 2D 3F 2B 49 4B 77 2D |20AC 3F 20AC "},
  };
  for (const row& r : rows)
    EXPECT_EQ(RunInChild({},
                         [&r] {
                           CTextLibIConv::SetLibPath(stringEx(VELK_ICONV_SHIM));
                           CTextLibIConv conv{stringEx(r.name)};
                           iconv_shim shim;
                           shim.Script({4, 0, 1, 0, 0, 1});  // the first character, then nothing
                           stringEx bytes;
                           conv.WCtoMB(bytes, wstringEx(r.text));
                           return Hex(bytes) + "|" + Decoded(conv, bytes);
                         }),
              r.expected)
        << r.name;
}

TEST(LibIConv, LibraryWithoutTheFunctionsFailsThenFailsEarly) {
  const std::string missing = std::string(VELK_NOAPI_SHIM) + ": undefined symbol: iconv_open";
  EXPECT_EQ(RunInChild({},
                       [] {
                         CTextLibIConv::SetLibPath(stringEx(VELK_NOAPI_SHIM));
                         // A probe opens it, and changes nothing.
                         std::string report = CTextLibIConv::IsAvailable() ? "available| " : "unavailable| ";
                         report += Failure<libiconvExp>([] { CTextLibIConv conv{stringEx("UTF-8")}; }) + "| ";
                         // No load is tried again: a load would fail with the message above.
                         report += Failure<libiconvExp>([] { CTextLibIConv conv(1252u); }) + "| ";
                         CTextLibIConv::SetLibPath(stringEx(VELK_ICONV_SHIM));
                         CTextLibIConv conv{stringEx("UTF-8")};
                         iconv_shim shim;
                         const int before = shim.Calls();
                         report += Encoded(conv, wstringEx(L"\xE9"));
                         return report + std::to_string(shim.Calls() - before);
                       }),
            "available| 3: CTextLibIConv::__AddRef - failed locate iconv api\n@ CDllLoader::GetProc - error get "
            "the address of specific proc\n  proc name      = iconv_open\n  sys error desc = " +
                missing +
                "| 3: CTextLibIConv::__AddRef - libiconv could not be loaded (early fault)| C3 A9 3");
}

TEST(LibIConv, FailedCloseThrowsUnlessAnotherExceptionIsOnItsWay) {
  struct deleting {
    TTextConv* conv;
    ~deleting() noexcept(false) { delete conv; }
  };
  EXPECT_EQ(RunInChild({},
                       [] {
                         CTextLibIConv::SetLibPath(stringEx(VELK_ICONV_SHIM));
                         TTextConv* first = new CTextLibIConv(stringEx("UTF-8"));
                         TTextConv* second = new CTextLibIConv(stringEx("UTF-8"));
                         iconv_shim shim;
                         shim.FailClose(true);
                         std::string report = Failure<libiconvExp>([first] { delete first; }) + "| ";
                         try {
                           deleting guard{second};
                           throw std::runtime_error("first failure");
                         } catch (const std::runtime_error& e) {
                           report += e.what();
                         }
                         return report;
                       }),
            "5: CTextLibIConv::~CTextLibIConv - failed release lib iconv's convertion descriptor| first failure");
}

// --- Exit ----------------------------------------------------------------------------

TTextConv* late_iconv = nullptr;
TTextConv* late_icu = nullptr;

// Registered before the back ends' first use: runs after their releases.
void LateConversions() {
  const std::string released = IMPL::exit_releases.text();
  child_scenario::Report(std::string(" | released:") + (released.find('i') != std::string::npos ? "i" : "-") +
                         (released.find('u') != std::string::npos ? "u" : "-") + " | late: " +
                         Encoded(*late_iconv, wstringEx(L"\xE9")) + Encoded(*late_icu, wstringEx(L"\xE9")));
  delete late_iconv;
  delete late_icu;
}

TEST(LibIConv, ConvertersOutliveTheExitTimeRelease) {
  EXPECT_EQ(RunInChild({{"VELK_LIBICU_VER", "72"}},
                       [] {
                         std::atexit(&LateConversions);
                         late_iconv = new CTextLibIConv(stringEx("UTF-8"));
                         late_icu = new CTextLibIcu(stringEx("UTF-8"));
                         return "made";
                       },
                       /*exit_normally=*/true),
            "made | released:iu | late: C3 A9 C3 A9 ");
}

}  // namespace
