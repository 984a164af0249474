// The encoding table checked whole: every row against the table as the
// library's documentation gives it, stated here, and every code page
// against what ICU and the C library's iconv know by that number.
#include <iconv.h>
#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "child_scenario.h"
#include "text_dump.h"
#include "textconv/libiconv_conv.h"
#include "textconv/text_conv.h"

namespace {

using namespace Velk;
using text_dump::Std;

// The name is the key by which each test asks the library, and code_page is the documented number,
// not always the one the library holds. Ask HeldCodePage for the number to expect.
struct stated_row {
  const char* name;
  int code_page;
  // Also serves as test data: the ICU test searches this text for words such as "Greek", "EBCDIC"
  // and "-Euro" and derives from them what the encoding must be able to write, so a change of
  // wording changes what is checked.
  const char* description;
};

// The documented table, in its own order.
constexpr stated_row stated_rows[] = {
    {"C", 20127, "English - C Default"},
    {"ASCII", 437, "English - ASCII (DOS OEM)"},
    {"US-ASCII", 20127, "English - US-ASCII"},
    {"ANSI_x3.4-1968", 20127, "English - ASCII (x3.4-1968)"},
    {"ISO-646", 20127, "English - ASCII (ISO-646)"},
    {"ISO-8859-1", 28591, "Latin 1 (West European) - ISO-8859-1"},
    {"ISO-8859-2", 28592, "Latin 2 (Central and East European) - ISO-8859-2"},
    {"ISO-8859-3", 28593, "Latin 3 (South European) - ISO-8859-3"},
    {"ISO-8859-4", 28594, "Latin 4 (North European / Baltic) - ISO-8859-4"},
    {"ISO-8859-5", 28595, "Cyrillic - ISO-8859-5"},
    {"ISO-8859-7", 28597, "Greek - ISO-8859-7"},
    {"ISO-8859-9", 28599, "Latin 5 (Turkish) - ISO-8859-9"},
    {"ISO-8859-10", 28594, "Latin 6 (Nordic) - ISO-8859-10"},
    {"ISO-8859-13", 28603, "Latin 7 (Baltic Rim) - ISO-8859-13"},
    {"ISO-8859-14", 28591, "Latin 8 (Celtic) - ISO-8859-14"},
    {"ISO-8859-15", 28605, "Latin 9 (West European) - ISO-8859-15"},
    {"KOI8", 20866, "Russian - KOI8-R"},
    {"KOI8-R", 20866, "Russian - KOI8-R"},
    {"KOI8-U", 21866, "Ukrainian - KOI8-U"},
    {"ANSI-CentralEuropean", 1250, "Central European - ANSI"},
    {"ANSI-Cyrillic", 1251, "Cyrillic - ANSI"},
    {"ANSI-LatinI", 1252, "Latin I - ANSI"},
    {"ANSI-Greek", 1253, "Greek - ANSI"},
    {"ANSI-Turkish", 1254, "Turkish - ANSI"},
    {"ANSI-Baltic", 1257, "Baltic - ANSI"},
    {"MacRoman", 10000, "Roman - MAC"},
    {"MacCentralEurope", 10029, "Central Europe - MAC"},
    {"MacIceland", 10079, "Iceland - MAC"},
    {"MacCroatian", 10082, "Croatian - MAC"},
    {"MacRomania", 10010, "Romania - MAC"},
    {"MacCyrillic", 10007, "Cyrillic - MAC"},
    {"MacUkraine", 10017, "Ukraine - MAC"},
    {"MacGreek", 10006, "Greek - MAC"},
    {"MacTurkish", 10081, "Turkish - MAC"},
    {"MacLatinII", 10029, "Latin 2 / Central European - MAC"},
    {"OEM-MultilingualLatinI", 850, "Multilingual Latin 1 - OEM"},
    {"OEM-LatinI", 850, "Latin 1 (West European) - OEM"},
    {"OEM-MultlingualLatinI+EuroSymbol", 858, "Multlingual Latin I + Euro symbol - OEM"},
    {"OEM-Russian", 866, "Russian - OEM"},
    {"OEM-Greek", 737, "Greek (formerly 437G) - OEM"},
    {"OEM-Baltic", 775, "Baltic - OEM"},
    {"OEM-LatinII", 852, "Latin 2 (Central and East European) - OEM"},
    {"OEM-Cyrillic", 855, "Cyrillic (primarily Russian) - OEM"},
    {"OEM-Turkish", 857, "Turkish - OEM"},
    {"OEM-Portuguese", 860, "Portuguese - OEM"},
    {"OEM-Icelandic", 861, "Icelandic - OEM"},
    {"OEM-CanadianFrench", 863, "Canadian French - OEM"},
    {"OEM-Nordic", 865, "Nordic - OEM"},
    {"OEM-ModernGreek", 869, "Modern Greek - OEM"},
    {"ARMSCII-8", 1254, "Armenian - ARMSCII"},
    {"IA5", 20105, "Western European - IA5"},
    {"IA5-German", 20106, "German - IA5"},
    {"IA5-Swedish", 20107, "Swedish - IA5"},
    {"IA5-Norwegian", 20108, "Norwegian - IA5"},
    {"T.61", 20261, "Western European - T.61"},
    {"EBCDIC", 37, "English - EBCDIC"},
    {"EBCDIC-International", 500, "International - EBCDIC"},
    {"EBCDIC-LatinII", 870, "Multilingual Latin 2 - EBCDIC"},
    {"EBCDIC-Greek", 875, "Greek - EBCDIC"},
    {"EBCDIC-Greek-423", 20423, "Greek (20423) - EBCDIC"},
    {"EBCDIC-Turkish", 1026, "Turkish (Latin 5) - EBCDIC"},
    {"EBCDIC-Turkish-905", 20905, "Turkish (20905) - EBCDIC"},
    {"EBCDIC-LatinI", 1047, "Latin 1/Open System - EBCDIC"},
    {"EBCDIC-LatinI-924", 20924, "Latin 1/Open System (20924) - EBCDIC"},
    {"EBCDIC-Euro", 1140, "US-Canada-Euro - EBCDIC"},
    {"EBCDIC-Germany", 1141, "Germany-Euro - EBCDIC"},
    {"EBCDIC-Denmark-Norway", 1142, "Denmark-Norway-Euro - EBCDIC"},
    {"EBCDIC-Finland-Sweden", 1143, "Finland-Sweden-Euro - EBCDIC"},
    {"EBCDIC-Italy", 1144, "Italy-Euro - EBCDIC"},
    {"EBCDIC-Spain", 1145, "Spain-Euro - EBCDIC"},
    {"EBCDIC-UK", 1146, "United Kingdom-Euro - EBCDIC"},
    {"EBCDIC-France", 1147, "France-Euro - EBCDIC"},
    {"EBCDIC-France-297", 20297, "France (20297) - EBCDIC"},
    {"EBCDIC-International-Euro", 1148, "International-Euro - EBCDIC"},
    {"EBCDIC-Icelandic", 1149, "Icelandic-Euro - EBCDIC"},
    {"EBCDIC-Icelandic-871", 20871, "Icelandic (20871) - EBCDIC"},
    {"EBCDIC-Germany-273", 20273, "Germany (20273) - EBCDIC"},
    {"EBCDIC-Denmark-Norway-277", 20277, "Denmark-Norway (20277) - EBCDIC"},
    {"EBCDIC-Finland-Sweden-278", 20278, "Finland-Sweden (20278) - EBCDIC"},
    {"EBCDIC-Italy-280", 20280, "Italy (20280) - EBCDIC"},
    {"EBCDIC-Spain-284", 20284, "Spain (20284) - EBCDIC"},
    {"EBCDIC-UK-285", 20285, "United Kingdom (20285) - EBCDIC"},
    {"EBCDIC-Russian", 20880, "Cyrillic Russian - EBCDIC"},
    {"EBCDIC-Serbian-Bulgarian", 21025, "Cyrillic Serbian-Bulgarian - EBCDIC"},
    {"ISO-8859-6", 28596, "Arabic - ISO-8859-6"},
    {"ISO-8859-8", 28598, "Hebrew - ISO-8859-8"},
    {"ISO-8859-8-i", 38598, "Hebrew - ISO-8859-8-i"},
    {"ANSI-Hebrew", 1255, "Hebrew - ANSI"},
    {"ANSI-Arabic", 1256, "Arabic - ANSI"},
    {"OEM-Hebrew", 862, "Hebrew - OEM"},
    {"OEM-Arabic", 864, "Arabic - OEM"},
    {"MacHebrew", 10005, "Hebrew - MAC"},
    {"MacArabic", 10004, "Arabic - MAC"},
    {"EBCDIC-Arabic", 20420, "Arabic - EBCDIC"},
    {"EBCDIC-Hebrew", 20424, "Hebrew - EBCDIC"},
    {"EUC-CN", 51936, "Simplified Chinese - EUC"},
    {"GBK", 936, "Simplified Chinese - GBK"},
    {"GB2312", 20936, "Simplified Chinese - GB2312"},
    {"GB18030", 54936, "Simplified Chinese - GB18030"},
    {"HZ", 52936, "Simplified Chinese - HZ-GB2312"},
    {"ISO-2022-CN", 50227, "Simplified Chinese - ISO-2022-CN"},
    {"ISO-2022-CN-EXT", 50227, "Simplified Chinese - ISO-2022-CN-EXT"},
    {"MacChineseSimp", 10008, "Simplified Chinese - MAC"},
    {"EBCDIC-ChineseSimp", 50936, "Simplified Chinese - EBCDIC"},
    {"EBCDIC-ChineseSimp-50935", 50935, "Simplified Chinese (50935) - EBCDIC"},
    {"EUC-TW", 51950, "Traditional Chinese - EUC"},
    {"BIG5", 950, "Traditional Chinese - BIG5"},
    {"BIG5-HKSCS", 950, "Traditional Chinese - BIG5-HKSCS"},
    {"BIG5-HKSCS:1999", 950, "Traditional Chinese - BIG5-HKSCS:1999"},
    {"BIG5-HKSCS:2001", 950, "Traditional Chinese - BIG5-HKSCS:2001"},
    {"BIG5-HKSCS:2004", 950, "Traditional Chinese - BIG5-HKSCS:2004"},
    {"MacChineseTrad", 10002, "Traditional Chinese - MAC"},
    {"CNS-Taiwan", 20000, "Traditional Chinese - CNS"},
    {"TCA-Taiwan", 20001, "Traditional Chinese - TCA"},
    {"Eten-Taiwan", 20002, "Traditional Chinese - Eten"},
    {"IBM-Taiwan", 20003, "Traditional Chinese - IBM5550"},
    {"TeleText-Taiwan", 20004, "Traditional Chinese - TeleText"},
    {"Wang-Taiwan", 20005, "Traditional Chinese - Wang"},
    {"ISO-2022-TW", 50229, "Traditional Chinese - ISO-2022"},
    {"EBCDIC-ChineseTrad", 50937, "Traditional Chinese - EBCDIC"},
    {"EUC-KR", 51949, "Korean - EUC"},
    {"ISO-2022-KR", 50225, "Korean - ISO-2022-KR"},
    {"JOHAB", 1361, "Korean - Johab"},
    {"UHC", 949, "Korean - Unified Hangeul Code"},
    {"KSC", 949, "Korean - Unified Hangeul Code"},
    {"MacKorean", 10003, "Korean - MAC"},
    {"Wansung-Korean", 20949, "Korean - Wansung"},
    {"EBCDIC-Korean", 20833, "Korean Extended - EBCDIC"},
    {"EUC-JP", 51932, "Japanese - EUC"},
    {"EUC-JP-2", 20932, "Japanese (20932) - EUC"},
    {"SHIFT_JIS", 932, "Japanese - SHIFT-JIS"},
    {"ISO-2022-JP", 50220, "Japanese - ISO-2022-JP"},
    {"ISO-2022-JP-1", 50221, "Japanese - ISO-2022-JP-1"},
    {"ISO-2022-JP-2", 50222, "Japanese - ISO-2022-JP-2"},
    {"MacJapanese", 10001, "Japanese - MAC"},
    {"EBCDIC-Japanese", 20290, "Japanese - EBCDIC"},
    {"EBCDIC-Japanese-50930", 50930, "Japanese (50930) - EBCDIC"},
    {"EBCDIC-Japanese-50931", 50931, "Japanese (50931) - EBCDIC"},
    {"EBCDIC-Japanese-50939", 50939, "Japanese (50939) - EBCDIC"},
    {"VISCII", 1258, "Vietnamese - VISCII"},
    {"TCVN", 1258, "Vietnamese - TCVN"},
    {"TIS-620", 874, "Thai - TIS-620"},
    {"ANSI-Thai", 874, "Thai - ANSI"},
    {"ISO-8859-11", 874, "Thai - ISO-8859-11"},
    {"MacThai", 10021, "Thai - MAC"},
    {"EBCDIC-Thai", 20838, "Thai - EBCDIC"},
    {"ISCII-DE", 57002, "Devanagari - ISCII"},
    {"ISCII-BE", 57003, "Bengali - ISCII"},
    {"ISCII-TA", 57004, "Tamil - ISCII"},
    {"ISCII-TE", 57005, "Telugu - ISCII"},
    {"ISCII-AS", 57006, "Assamese - ISCII"},
    {"ISCII-OR", 57007, "Oriya - ISCII"},
    {"ISCII-KA", 57008, "Kannada - ISCII"},
    {"ISCII-MA", 57009, "Malayalam - ISCII"},
    {"ISCII-GU", 57010, "Gujarati - ISCII"},
    {"ISCII-PA", 57011, "Punjabi - ISCII"},
    {"UTF-7", 65000, "Unicode - UTF-7"},
    {"UTF-8", 65001, "Unicode - UTF-8"},
    {"UTF-16LE", 1200, "Unicode - UTF-16 Little-Endian"},
    {"UTF-16BE", 1201, "Unicode - UTF-16 Big-Endian"},
    {"UCS-2LE", 1200, "Unicode - UCS-2 Little-Endian (BMP of ISO 10646)"},
    {"UCS-2BE", 1201, "Unicode - UCS-2 Big-Endian (BMP of ISO 10646)"},
    {"UTF-32LE", 12000, "Unicode - UTF-32 Little-Endian"},
    {"UTF-32BE", 12001, "Unicode - UTF-32 Big-Endian"},
    {"UCS-4LE", 12000, "Unicode - UCS-4 Little-Endian"},
    {"UCS-4BE", 12001, "Unicode - UCS-4 Big-Endian"},
    {"UTF-16", 1200, "Unicode - UTF-16"},
    {"UCS-2", 1200, "Unicode - UCS-2 (BMP of ISO 10646)"},
    {"UTF-32", 12000, "Unicode - UTF-32"},
    {"UCS-4", 12000, "Unicode - UCS-4"},
};

// The rows whose right_to_left flag must be set. The test compares the flag with membership in
// this list, so a row missing here must have the flag clear, and a new right-to-left row has to be
// entered both here and in stated_rows.
constexpr std::string_view stated_right_to_left[] = {"ISO-8859-6",  "ISO-8859-8", "ISO-8859-8-i", "ANSI-Hebrew",
                                                     "ANSI-Arabic", "OEM-Hebrew", "OEM-Arabic",   "MacHebrew",
                                                     "MacArabic",   "EBCDIC-Arabic", "EBCDIC-Hebrew"};

// Where the table holds another code page than documented, and why.
struct moved_row {
  // Must spell the name exactly as stated_rows does, since HeldCodePage compares the text with
  // case.
  const char* name;
  // Repeats the number in stated_rows, so that a change made there alone fails in HeldCodePage.
  int documented;
  int held;
  // Read by no code: it tells the maintainer why the row may differ from the documentation.
  const char* reason;
};
// Both held numbers follow the rule IcuNamesOfCodePage uses, 28590 plus the part: 28600 leads to
// ISO-8859-10 and 28604 to ISO-8859-14. With the documented 28594 the ICU test would set
// ISO-8859-10 against ISO-8859-4 and find two different encodings.
constexpr moved_row moved_rows[] = {
    {"ISO-8859-10", 28594, 28600,
     "Windows' own identifier: with Latin-4's, a converter asked for 28594 would read Latin-4 text as Latin-6"},
    {"ISO-8859-14", 28591, 28604,
     "Windows' own identifier: with Latin-1's, a converter asked for 28591 would read Latin-1 text as Latin-8"},
};

// Gives the code page the library is expected to return for a row: the held number if the row is
// in moved_rows, else the documented one. ISO-8859-10 gives 28600 though its row states 28594;
// ISO-8859-9 gives its own 28599.
int HeldCodePage(const stated_row& row) {
  for (const moved_row& moved : moved_rows)
    if (std::string_view(moved.name) == row.name) {
      // Keeps the two tables in step: the number moved away from must still be the one stated in
      // the row.
      EXPECT_EQ(moved.documented, row.code_page) << row.name;
      return moved.held;
    }
  return row.code_page;
}

// What the enumeration reports for one name. The text is kept as std::string because HeldRows
// reuses the library's name and info objects for each step.
struct held_row {
  int code_page;
  std::string description;
  bool right_to_left;
};

// Walks the library's table with a fresh cookie until GetNextEncoding returns false and keys the
// rows by name, so the order of the table is not compared. When a name comes a second time,
// emplace leaves the first row in place and the failure names the duplicate.
std::map<std::string, held_row> HeldRows() {
  std::map<std::string, held_row> rows;
  TTextConv::ENUM_COOKIE cookie;
  stringEx name;
  ENC_INFO info;
  while (TTextConv::GetNextEncoding(cookie, name, info))
    if (!rows.emplace(Std(name), held_row{info.code_page, Std(info.description), info.right_to_left}).second)
      ADD_FAILURE() << "twice: " << Std(name);
  return rows;
}

// The two checks work together: each stated row must be found, and the sizes must agree, so a row
// that only the library has shows up as a wrong count. The search in the map is by exact case,
// unlike the look-up through EncToCP at the end.
TEST(EncodingRows, EveryRowAsDocumented) {
  const std::map<std::string, held_row> held = HeldRows();
  EXPECT_EQ(held.size(), std::size(stated_rows));
  for (const stated_row& row : stated_rows) {
    SCOPED_TRACE(row.name);
    const auto found = held.find(row.name);
    // An ASSERT and not an EXPECT, because the lines below dereference the iterator; a missing row
    // ends the whole test here.
    ASSERT_NE(found, held.end());
    EXPECT_EQ(found->second.code_page, HeldCodePage(row));
    EXPECT_EQ(found->second.description, row.description);
    EXPECT_EQ(found->second.right_to_left,
              std::find(std::begin(stated_right_to_left), std::end(stated_right_to_left), row.name) !=
                  std::end(stated_right_to_left));
    // The look-ups read the same row, in any ASCII case.
    std::string upper = row.name;
    // Changes only a to z, by the ASCII distance of 32, so the result does not depend on the
    // locale as toupper's would. "ISO-8859-8-i" becomes "ISO-8859-8-I" and "MacRoman" becomes
    // "MACROMAN", while digits and punctuation stay.
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    EXPECT_EQ(TTextConv::EncToCP(stringEx(upper.c_str())), HeldCodePage(row));
  }
}

// --- The oracles ------------------------------------------------------------

UConverter* IcuOpen(const std::string& name) {
  // ICU functions do nothing when handed a code that already reports a failure, so each sequence
  // of calls has to start from U_ZERO_ERROR.
  UErrorCode error = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(name.c_str(), &error);
  // Null tells the callers that ICU does not know the name. Warnings are not failures to
  // U_FAILURE, so a name opened with a warning is still used.
  if (U_FAILURE(error)) return nullptr;
  // By default ICU puts a substitute in place of what it cannot convert and reports success. With
  // the STOP callbacks, here and for the other direction, such input becomes an error, and Encodes
  // and Decode rely on that to tell "cannot" from "can".
  ucnv_setFromUCallBack(converter, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &error);
  ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &error);
  return converter;
}

// Owns one ICU converter for a scope. The pointer is null when ICU does not know the name, so
// callers test it before they use any of the methods.
struct icu_converter {
  explicit icu_converter(const std::string& name) : converter(IcuOpen(name)) {}
  // The destructor closes the converter, so a copy would close the same one twice.
  icu_converter(const icu_converter&) = delete;
  icu_converter& operator=(const icu_converter&) = delete;
  ~icu_converter() {
    if (converter) ucnv_close(converter);
  }
  // ICU's canonical name, not the one the converter was opened by. Two aliases of one encoding
  // give the same text here, which lets the ICU test compare encodings by comparing names. Needs
  // an opened converter.
  std::string Name() const {
    UErrorCode error = U_ZERO_ERROR;
    return ucnv_getName(converter, &error);
  }
  // Tells whether the encoding has this one character: it is converted alone, and success is the
  // answer. The bytes themselves are dropped.
  bool Encodes(char32_t c) const {
    char16_t units[2];
    int32_t count = 1;
    if (c > 0xFFFF) {
      // The high surrogate in one step: 0xD7C0 is 0xD800 less 0x10000 >> 10. For 0x10400 the shift
      // gives 0x41, hence 0xD801, and the low ten bits are 0, hence 0xDC00 for the second unit.
      units[0] = static_cast<char16_t>(0xD7C0 + (c >> 10));
      units[1] = static_cast<char16_t>(0xDC00 | (c & 0x3FF));
      count = 2;
    } else {
      units[0] = static_cast<char16_t>(c);
    }
    char bytes[16];
    UErrorCode error = U_ZERO_ERROR;
    // Each question starts from the initial state, so shifts or half-read input of an earlier call
    // cannot change the answer.
    ucnv_resetFromUnicode(converter);
    ucnv_fromUChars(converter, bytes, sizeof bytes, units, count, &error);
    return U_SUCCESS(error);
  }
  // Decodes the bytes as a complete text. Any failure, a cut-off sequence included, comes back as
  // "!", which the callers can tell from the "A" they look for; the result must fit in 16 units.
  std::u16string Decode(std::string_view bytes) const {
    char16_t units[16];
    UErrorCode error = U_ZERO_ERROR;
    ucnv_resetToUnicode(converter);
    const int32_t n = ucnv_toUChars(converter, units, 16, bytes.data(), static_cast<int32_t>(bytes.size()), &error);
    return U_SUCCESS(error) ? std::u16string(units, static_cast<std::size_t>(n)) : u"!";
  }
  // Null or owned; set once in the constructor and closed in the destructor.
  UConverter* converter;
};

// The names under which an oracle knows Windows' code pages: its own
// "windows-" names; the ISO 8859 parts, which Windows numbers from 28591;
// IBM's numbers, which Windows shares below 20000; and IBM's EBCDIC pages,
// which Windows numbers 20000 above IBM's.
std::vector<std::string> IcuNamesOfCodePage(const stated_row& row, int code_page) {
  // The caller tries the names in this order and takes the first that opens, so Windows' own name
  // has precedence over IBM's page of the same number.
  std::vector<std::string> names{"windows-" + std::to_string(code_page)};
  // The part is the distance from 28590: 28605 gives ISO-8859-15, and the moved 28600 gives
  // ISO-8859-10.
  if (code_page >= 28591 && code_page <= 28605) names.push_back("ISO-8859-" + std::to_string(code_page - 28590));
  if (code_page < 20000) names.push_back("ibm-" + std::to_string(code_page));
  // Only rows named EBCDIC take this step, since other code pages above 20000 are not IBM's
  // numbers plus 20000. EBCDIC-Germany-273 has 20273 and gives ibm-273, while EBCDIC-Germany has
  // 1141 and got ibm-1141 from the line above.
  if (std::string_view(row.name).starts_with("EBCDIC") && code_page > 20000)
    names.push_back("ibm-" + std::to_string(code_page - 20000));
  return names;
}

// What each row's description says its encoding writes: a character of
// the script, the euro sign, a character beyond the BMP; found in the
// converter when it encodes one of them.
struct telling_word {
  // Searched for as a plain piece of the description, with case, so one row can match several
  // words: "Latin 2 (Central and East European)" matches both "Latin 2" and "Central", and
  // "Romania" also matches "Roman".
  const char* word;
  // Alternatives: one of them in the converter is enough for the word to count as told.
  std::vector<char32_t> characters;
};

// Each description of a row that ICU knows by number must match at least one word, or the ICU test
// reports "nothing to tell". The entries for "English" and "EBCDIC" serve rows that name no
// script, such as "International - EBCDIC". The hyphen in "-Euro" keeps "West European" from
// asking for the euro sign.
const std::vector<telling_word>& TellingWords() {
  static const std::vector<telling_word> words = {
      {"Cyrillic", {0x0436, 0x0416}},
      {"Russian", {0x0436}},
      {"Ukrainian", {0x0456, 0x0454}},
      {"Greek", {0x03B1, 0x0391}},
      {"Hebrew", {0x05D0}},
      {"Arabic", {0x0627, 0xFE8D}},  // alef, or its isolated form
      {"Thai", {0x0E01}},
      {"Armenian", {0x0561}},
      {"Turkish", {0x011F}},
      {"Baltic", {0x0101, 0x0105}},
      {"Central", {0x010D}},
      {"Latin 2", {0x010D}},
      {"Croatian", {0x0111}},
      {"Romania", {0x0103}},
      {"Iceland", {0x00FE}},
      {"Nordic", {0x00F8}},
      {"Portuguese", {0x00E3}},
      {"French", {0x00E7}},
      {"Latin 1", {0x00E9}},
      {"Latin I", {0x00E9}},
      {"Roman", {0x00E9}},
      {"Latin 9", {0x20AC}},
      {"Celtic", {0x0175}},
      {"South European", {0x0127}},
      {"Japanese", {0x3042, 0xFF71}},  // hiragana, or half-width katakana
      {"Korean", {0xAC00}},
      {"Chinese", {0x4E2D}},
      {"Vietnamese", {0x01B0}},
      {"Devanagari", {0x0905}},
      {"Bengali", {0x0985}},
      {"Assamese", {0x0985}},
      {"Punjabi", {0x0A05}},
      {"Gujarati", {0x0A85}},
      {"Oriya", {0x0B05}},
      {"Tamil", {0x0B85}},
      {"Telugu", {0x0C05}},
      {"Kannada", {0x0C85}},
      {"Malayalam", {0x0D05}},
      {"-Euro", {0x20AC}},
      {"Euro symbol", {0x20AC}},
      {"Unicode", {0x10400}},
      {"English", {U'A'}},
      {"EBCDIC", {U'A'}},
  };
  return words;
}

// Where ICU knows a row's name and its code page as different encodings,
// and why the table shares the code page all the same.
constexpr struct {
  // Checked in both directions: a row listed here must differ, and a row not listed must agree, so
  // an entry that no longer holds fails the test.
  const char* name;
  const char* reason;
} icu_differences[] = {
    {"ASCII", "the DOS page 437, as Windows' OEM ASCII; ICU's ASCII is US-ASCII (20127)"},
    {"BIG5-HKSCS", "Windows has no page of its own for HKSCS: BIG5's 950"},
    {"ISO-8859-11", "Windows' Thai page 874, a superset, shared with TIS-620"},
    {"KSC", "UHC's 949, the superset of KS C 5601 that Windows reads"},
    {"UCS-2", "1200 is UTF-16 little-endian; ICU reads the unmarked name big-endian or by its mark"},
    {"UTF-16", "the same"},
};

// Where the code page is another script's, lent for want of one of the
// row's own: what the description tells is not found there.
constexpr struct {
  // A row listed here must fail to write what its description names; once its code page can, the
  // entry has to go.
  const char* name;
  const char* reason;
} borrowed_pages[] = {
    {"ARMSCII-8", "Windows has no Armenian page; the table lends it Turkish's 1254"},
};

// The code pages no oracle here knows by number: only their statement
// above checks them.
constexpr std::string_view unknown_to_icu[] = {
    "CNS-Taiwan",     "EBCDIC-ChineseSimp", "EBCDIC-ChineseSimp-50935", "EBCDIC-ChineseTrad",
    "EBCDIC-Greek-423", "EBCDIC-Japanese-50930", "EBCDIC-Japanese-50931", "EBCDIC-Japanese-50939",
    "EBCDIC-Korean",  "EBCDIC-LatinI-924", "EBCDIC-Russian", "EBCDIC-Turkish-905",
    "Eten-Taiwan",    "EUC-CN",          "EUC-JP",           "EUC-JP-2",
    "EUC-TW",         "GB2312",          "HZ",               "IA5",
    "IA5-German",     "IA5-Norwegian",   "IA5-Swedish",      "IBM-Taiwan",
    "ISO-2022-CN",    "ISO-2022-CN-EXT", "ISO-2022-JP",      "ISO-2022-JP-1",
    "ISO-2022-JP-2",  "ISO-2022-KR",     "ISO-2022-TW",      "ISO-8859-8-i",
    "JOHAB",          "MacArabic",       "MacChineseSimp",   "MacChineseTrad",
    "MacCroatian",    "MacHebrew",       "MacIceland",       "MacJapanese",
    "MacKorean",      "MacRomania",      "MacThai",          "MacUkraine",
    "T.61",           "TCA-Taiwan",      "TeleText-Taiwan",  "UCS-4",
    "UCS-4BE",        "UCS-4LE",         "UTF-32",           "UTF-32BE",
    "UTF-32LE",       "Wang-Taiwan",     "Wansung-Korean",
};

// Each row's code page, as ICU knows it: the encoding of the row's name
// where ICU knows that too, else one that writes what the description
// says (its script, the euro sign, EBCDIC's letters).
TEST(EncodingRows, CodePagesAreTheRowsEncodingsInIcu) {
  // Gathers the rows no name opened, to be compared with unknown_to_icu as a whole at the end.
  std::set<std::string> unknown;
  for (const stated_row& row : stated_rows) {
    SCOPED_TRACE(row.name);
    // Taken from the library and not from stated_rows, so it is the library's answer that ICU
    // judges.
    const int code_page = TTextConv::EncToCP(stringEx(row.name));
    std::string by_number;
    for (const std::string& name : IcuNamesOfCodePage(row, code_page)) {
      by_number = name;
      if (icu_converter(name).converter) break;
      // Leaves by_number empty if the last candidate fails too; after a break it holds the name
      // that opened.
      by_number.clear();
    }
    if (by_number.empty()) {
      unknown.insert(row.name);
      continue;
    }
    const icu_converter number(by_number);
    const icu_converter name(row.name);
    const bool differs = std::any_of(std::begin(icu_differences), std::end(icu_differences),
                                     [&](const auto& d) { return std::string_view(d.name) == row.name; });
    if (name.converter) {
      // Compares an inequality with a flag: a row in icu_differences must have another canonical
      // name than its code page, and a row outside it the same one.
      EXPECT_EQ(name.Name() != number.Name(), differs) << name.Name() << " / " << by_number << ": " << number.Name();
    } else {
      // An entry in icu_differences needs a name ICU knows, as otherwise there is no difference to
      // explain.
      EXPECT_FALSE(differs);
    }
    const std::string_view description = row.description;
    const bool borrowed = std::any_of(std::begin(borrowed_pages), std::end(borrowed_pages),
                                      [&](const auto& b) { return std::string_view(b.name) == row.name; });
    // words counts the telling words found in the description, told those of them the converter
    // can write. "Latin 9 (West European) - ISO-8859-15" has one word, and the euro sign must be
    // there: 1 of 1. "Armenian - ARMSCII" has one too, which Turkish's 1254 cannot write: 0 of 1,
    // as borrowed_pages states.
    int words = 0, told = 0;
    for (const telling_word& word : TellingWords())
      if (description.find(word.word) != std::string_view::npos) {
        ++words;
        told += std::any_of(word.characters.begin(), word.characters.end(),
                            [&](char32_t c) { return number.Encodes(c); });
      }
    // Without this a description with no known word would pass with 0 of 0.
    EXPECT_GT(words, 0) << "nothing to tell";
    EXPECT_EQ(told == words, !borrowed) << by_number << " writes " << told << " of " << words;
    // EBCDIC's letters, and nobody else's; the euro sign in EBCDIC exactly
    // where the description names it.
    const bool ebcdic = description.find("EBCDIC") != std::string_view::npos;
    // 0xC1 is the letter A in EBCDIC, where ASCII has 0x41. A converter that refuses the lone
    // byte, as UTF-8 does, gives "!" and counts as not EBCDIC.
    EXPECT_EQ(number.Decode("\xC1") == u"A", ebcdic) << by_number;
    // Unicode rows are left out because a single byte 0x41 is an A in UTF-8 but only half a unit
    // in UTF-16, so no one answer fits them all.
    if (description.find("Unicode") == std::string_view::npos) {
      EXPECT_EQ(number.Decode("A") == u"A", !ebcdic) << by_number;
    }
    if (ebcdic) {
      // Exact in both directions: EBCDIC-Germany (1141) must write the euro sign, and
      // EBCDIC-Germany-273 must not.
      EXPECT_EQ(number.Encodes(0x20AC), description.find("-Euro") != std::string_view::npos) << by_number;
    }
  }
  // Comparing the whole sets catches a row ICU stops knowing as well as one it starts to know. The
  // sets sort themselves, so the order of the list does not matter.
  EXPECT_EQ(unknown, std::set<std::string>(std::begin(unknown_to_icu), std::end(unknown_to_icu)));
}

// The C library's iconv: what each side of a converter does with every
// byte alone and with each character of a sample of the BMP alone.
std::string Fingerprint(const std::string& name) {
  // iconv_open takes the target first: this descriptor reads the named encoding, the next one
  // writes it.
  const iconv_t decode = iconv_open("UCS-4LE", name.c_str());
  const iconv_t encode = iconv_open(name.c_str(), "UCS-4LE");
  // Failure is the value -1, not null, and only a descriptor that did open may be closed. The
  // empty string returned then means "not known"; a real fingerprint has a '|' for each conversion
  // and is never empty.
  if (decode == reinterpret_cast<iconv_t>(-1) || encode == reinterpret_cast<iconv_t>(-1)) {
    if (decode != reinterpret_cast<iconv_t>(-1)) iconv_close(decode);
    if (encode != reinterpret_cast<iconv_t>(-1)) iconv_close(encode);
    return "";
  }
  std::string print;
  // Adds one conversion to the fingerprint: the output bytes, or '!' if iconv refuses the input or
  // leaves some of it unread, then a '|' that keeps the output of neighbouring inputs apart.
  const auto convert = [&print](iconv_t descriptor, const char* from, std::size_t length) {
    // A call without buffers puts the descriptor back in its initial state. Without it a shift
    // sequence or an incomplete character from one input would colour the next.
    iconv(descriptor, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(from);
    char out[32];
    char* at = out;
    std::size_t in_left = length, out_left = sizeof out;
    if (iconv(descriptor, &in, &in_left, &at, &out_left) == static_cast<std::size_t>(-1) || in_left != 0)
      print += '!';
    else
      print.append(out, at);
    print += '|';
  };
  for (int byte = 0; byte < 256; ++byte) {
    const char one = static_cast<char>(byte);
    convert(decode, &one, 1);
  }
  // Steps by 1 below 0x3000 and by 7 from there on, which makes 12288 and 7607 characters: the
  // alphabets in full, the large East Asian ranges as a sample. The bytes of c are passed as they
  // lie in memory, which is UCS-4LE on a little-endian machine.
  for (char32_t c = 0; c < 0x10000; c += c < 0x3000 ? 1 : 7) convert(encode, reinterpret_cast<const char*>(&c), 4);
  iconv_close(decode);
  iconv_close(encode);
  return print;
}

// Where the C library knows a row's name and "CP" with its code page as
// different encodings, and why the table shares the code page all the same.
constexpr struct {
  // Looked at only for rows whose name and "CP" number both open; such a row must then really
  // differ.
  const char* name;
  const char* reason;
} c_library_differences[] = {
    {"ARMSCII-8", "Windows has no Armenian page; the table lends it Turkish's 1254"},
    {"ASCII", "the DOS page 437, as Windows' OEM ASCII"},
    {"BIG5-HKSCS", "Windows has no page of its own for HKSCS: BIG5's 950"},
    {"EBCDIC-UK", "the C library's EBCDIC-UK is IBM's 285 without the euro sign; 1146 is its euro form"},
    {"ISO-8859-11", "Windows' Thai page 874, a superset, shared with TIS-620"},
    {"MacCyrillic", "the C library's is Apple's later Cyrillic page, 10007 with the euro sign"},
    {"SHIFT_JIS", "932 is Windows' Shift JIS, with its own extensions"},
    {"TCVN", "Windows' Vietnamese page 1258, shared with VISCII"},
    {"TIS-620", "874 adds Windows' characters to TIS-620"},
    {"VISCII", "Windows' Vietnamese page 1258, shared with TCVN"},
};

// Sets the fingerprint of the row's name against that of "CP" and the library's number, so two
// encodings count as the same if they behave the same, whatever the C library calls them.
TEST(EncodingRows, CodePagesAreTheRowsEncodingsInTheCLibrary) {
  int compared = 0;
  for (const stated_row& row : stated_rows) {
    SCOPED_TRACE(row.name);
    const std::string by_name = Fingerprint(row.name);
    if (by_name.empty()) continue;
    const std::string by_number = Fingerprint("CP" + std::to_string(TTextConv::EncToCP(stringEx(row.name))));
    if (by_number.empty()) continue;
    ++compared;
    const bool differs = std::any_of(std::begin(c_library_differences), std::end(c_library_differences),
                                     [&](const auto& d) { return std::string_view(d.name) == row.name; });
    EXPECT_EQ(by_name != by_number, differs);
  }
  // Rows the C library does not know under both names are passed over in silence, so the count is
  // pinned: otherwise a C library that knew none of them would pass with nothing compared.
  EXPECT_EQ(compared, 15);
}

// Every byte of every row's encoding that the C library reads alone, and
// every character it writes alone, through the library's converter made by
// the row's name: what the C library does with the name, or else with "CP"
// and the documented code page (the single-byte encodings convert by the
// converter's own tables).
std::string EveryByteReport() {
  // One line for each conversion that differs, followed by the count; with no differences the
  // count stands alone, which is what the test expects.
  std::string report;
  int single_byte = 0;
  for (const stated_row& row : stated_rows) {
    std::string oracle = row.name;
    iconv_t decode = iconv_open("UCS-4LE", oracle.c_str());
    if (decode == reinterpret_cast<iconv_t>(-1)) {
      // The name is tried first because it says more exactly which encoding is meant; the number
      // is HeldCodePage's, so ISO-8859-14 would fall back to CP28604.
      oracle = "CP" + std::to_string(HeldCodePage(row));
      decode = iconv_open("UCS-4LE", oracle.c_str());
    }
    // A row known to the C library by neither name has no oracle and adds nothing to the count.
    if (decode == reinterpret_cast<iconv_t>(-1)) continue;
    const iconv_t encode = iconv_open(oracle.c_str(), "UCS-4LE");
    CTextLibIConv conv{stringEx(row.name)};
    int read_alone = 0;
    for (int byte = 0; byte < 256; ++byte) {
      // Back to the initial state, so that each byte is read as if it came first.
      iconv(decode, nullptr, nullptr, nullptr, nullptr);
      char one = static_cast<char>(byte);
      char* in = &one;
      wchar_t c[4];
      char* out = reinterpret_cast<char*>(c);
      std::size_t in_left = 1, out_left = sizeof c;
      // Exactly one character must come out: 4 of the 16 bytes of c used, 12 left. Lead bytes,
      // refused bytes and bytes that yield nothing are skipped. The output is UCS-4LE read as
      // wchar_t, so wchar_t has to be four bytes and little-endian.
      const bool read = iconv(decode, &in, &in_left, &out, &out_left) != static_cast<std::size_t>(-1) &&
                        out_left == sizeof c - sizeof(wchar_t);
      if (!read) continue;
      ++read_alone;
      wstringEx decoded;
      conv.AppendMBtoWC(decoded, stringEx(&one, 1));
      // The length is checked first, so decoded[0] is not read from an empty result.
      if (decoded.length() != 1 || decoded[0] != c[0])
        report += std::string(row.name) + " reads byte " + std::to_string(byte) + " as " +
                  text_dump::Codes(decoded) + "\n";
      iconv(encode, nullptr, nullptr, nullptr, nullptr);
      in = reinterpret_cast<char*>(c);
      char bytes[16];
      out = bytes;
      in_left = sizeof(wchar_t);
      out_left = sizeof bytes;
      // Stays "!" when iconv cannot write the character it has just read. The expected bytes come
      // from iconv's own encoder and not from the source byte, since two bytes may read as one
      // character.
      std::string expected = "!";
      if (iconv(encode, &in, &in_left, &out, &out_left) != static_cast<std::size_t>(-1) &&
          iconv(encode, nullptr, nullptr, &out, &out_left) != static_cast<std::size_t>(-1))
        expected.assign(bytes, out);  // ended in the initial state
      stringEx encoded;
      conv.WCtoMB(encoded, wstringEx(c, 1));
      if (Std(encoded) != expected)
        report += std::string(row.name) + " writes " + text_dump::Codes(wstringEx(c, 1)) + "as " +
                  text_dump::Hex(encoded) + "\n";
    }
    // Adds 1 for an encoding that reads at least 128 bytes alone. That includes UTF-8, which reads
    // just 0 to 127, as well as the ISO 8859 parts; UTF-16, where one byte is half a unit, adds 0.
    single_byte += read_alone >= 128;
    iconv_close(decode);
    iconv_close(encode);
  }
  return report + std::to_string(single_byte) + " encodings read a byte at a time";
}

// Passes only if no line of difference precedes the count, and the 83 makes sure that no encoding
// has dropped out of the comparison unnoticed.
TEST(EncodingRows, EveryByteConvertsAsTheCLibraryDoes) {
  EXPECT_EQ(child_scenario::RunInChild({}, EveryByteReport), "83 encodings read a byte at a time");
}

}  // namespace
