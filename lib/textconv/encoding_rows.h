// The encoding table as constant data: each known encoding name with its
// code page (numbered as Windows numbers its code page identifiers), a
// description and whether its script runs right to left. The rows are
// sorted by name at compile time, so look-ups are binary searches and
// nothing is built, locked or released at run time.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace Velk::IMPL {

// Three-way order of encoding names: bytes as unsigned values, with A to Z
// taken as a to z and no other byte folded; a prefix sorts first. The same
// order as stringEx::compare_no_case.
constexpr int CompareNames(std::string_view a, std::string_view b) noexcept {
  // Folding is done by hand to be usable in constant expressions and independent of the locale.
  const auto fold = [](char c) -> unsigned {
    // Where char is signed, a byte such as 0xC4 would be -60 and could sort before the letters; as
    // unsigned char it is 196 and sorts after them.
    const auto byte = static_cast<unsigned char>(c);
    // The direction of folding affects the order, not just equality: '_' (95) lies between 'Z'
    // (90) and 'a' (97), so it sorts before letters when they are folded down and would sort after
    // them if they were folded up. Changing it would break the agreement with
    // stringEx::compare_no_case.
    return byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte;
  };
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The first differing byte decides, and digits are not read as numbers: "ISO-8859-10" sorts
    // before "ISO-8859-2" because '1' is less than '2' at index 9.
    const unsigned x = fold(a[i]), y = fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // Reached when the shorter name matches the start of the longer one. "UTF-16" (6 bytes)
  // therefore sorts before "UTF-16LE" (8 bytes), and "KOI8" never equals "KOI8-R"; zero needs
  // equal lengths as well.
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// The one ordering used both for sorting the constant lists and for searching them. Sorting with
// one order and searching with another would make binary searches miss entries that are present.
// Names that differ only in ASCII case count as equivalent.
struct name_less {
  constexpr bool operator()(std::string_view a, std::string_view b) const noexcept { return CompareNames(a, b) < 0; }
};

// The text members view string literals, so rows can be copied freely and own nothing.
struct enc_row {
  std::string_view name;
  // Not a key: the five BIG5 names share 950, and UTF-16, UTF-16LE, UCS-2 and UCS-2LE share 1200.
  // The rows are not ordered by it either, so a binary search by code page would not work on this
  // table.
  int code_page;
  std::string_view description;
  // Defaults to false so that only the Arabic and Hebrew rows need to spell it out.
  bool right_to_left = false;
};

// Takes the array by value because it sorts in place and returns the result; consteval makes sure
// that the sort never happens at run time. The table states its size of 170 twice, in its type and
// in the argument. An added row needs both raised: with too many initializers, or with two sizes
// that differ, the code does not compile.
template <std::size_t N>
consteval std::array<enc_row, N> SortedRows(std::array<enc_row, N> rows) {
  // Only the name takes part in the comparison. Since the names are distinct, the result does not
  // depend on the order in which the rows are written. Row indices follow the sorted order: "C" is
  // written first, but row 0 is "ANSI-Arabic". An index can thus shift when a row is added and
  // should not be kept as a lasting identifier.
  std::sort(rows.begin(), rows.end(), [](const enc_row& a, const enc_row& b) { return name_less{}(a.name, b.name); });
  return rows;
}

// The same for bare names, with N taken from the argument so that the lists need not state their
// length. Callers that keep a span over the result must store it in an object that outlives the
// span, as the charset groups do with namespace-scope arrays.
template <std::size_t N>
consteval std::array<std::string_view, N> SortedNames(std::array<std::string_view, N> names) {
  // Duplicates are not removed, only brought next to each other, where StrictlyOrdered can detect
  // them.
  std::sort(names.begin(), names.end(), name_less{});
  return names;
}

// Each name exactly once in name order.
template <class Range, class Name>
consteval bool StrictlyOrdered(const Range& range, Name name) {
  // The name argument extracts the text from an element, so one check serves both table rows and
  // plain names. Comparing neighbours is enough because the order is transitive. Starting at 1
  // lets empty and one-element ranges pass without reading before the start. A result of 0 is
  // refused like a wrong order, so "KOI8" next to "koi8" would fail.
  for (std::size_t i = 1; i < std::size(range); ++i)
    if (CompareNames(name(range[i - 1]), name(range[i])) >= 0) return false;
  return true;
}

// ISO-8859-10 and ISO-8859-14 carry Windows' own identifiers, 28600 and
// 28604: borrowing Latin-4's and Latin-1's would make a converter asked for
// 28594 fall back to the name "ISO-8859-10" and read Latin-4 text as Latin-6.
// The other shared code pages belong to near relatives of the name that the
// code page gives back.
inline constexpr std::array<enc_row, 170> encoding_rows = SortedRows(std::array<enc_row, 170>{{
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
    {"ISO-8859-10", 28600, "Latin 6 (Nordic) - ISO-8859-10"},
    {"ISO-8859-13", 28603, "Latin 7 (Baltic Rim) - ISO-8859-13"},
    {"ISO-8859-14", 28604, "Latin 8 (Celtic) - ISO-8859-14"},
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
    {"ISO-8859-6", 28596, "Arabic - ISO-8859-6", true},
    {"ISO-8859-8", 28598, "Hebrew - ISO-8859-8", true},
    {"ISO-8859-8-i", 38598, "Hebrew - ISO-8859-8-i", true},
    {"ANSI-Hebrew", 1255, "Hebrew - ANSI", true},
    {"ANSI-Arabic", 1256, "Arabic - ANSI", true},
    {"OEM-Hebrew", 862, "Hebrew - OEM", true},
    {"OEM-Arabic", 864, "Arabic - OEM", true},
    {"MacHebrew", 10005, "Hebrew - MAC", true},
    {"MacArabic", 10004, "Arabic - MAC", true},
    {"EBCDIC-Arabic", 20420, "Arabic - EBCDIC", true},
    {"EBCDIC-Hebrew", 20424, "Hebrew - EBCDIC", true},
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
}});

// The rows have just been sorted, so what can fail here is two names being equal. A search by name
// would then stop at the first of them and the other row could not be reached by its name.
static_assert(StrictlyOrdered(encoding_rows, [](const enc_row& row) { return row.name; }),
              "encoding names must differ without regard to case");

// Row index of a name, or the number of rows when the table lacks it.
constexpr std::size_t FindEncodingRow(std::string_view name) noexcept {
  // Finds the first row that does not sort before the name, in about eight comparisons for 170
  // rows. That row is only a candidate: "UTF-9" is not in the table and lands on "VISCII", the
  // next name in order. The comparison takes the row first and the name second, as
  // std::lower_bound passes them.
  const auto* row = std::lower_bound(encoding_rows.begin(), encoding_rows.end(), name,
                                     [](const enc_row& r, std::string_view n) { return name_less{}(r.name, n); });
  // The end test has to come first, because a name beyond the last row, such as "X", leaves row at
  // the end, where it must not be dereferenced. Equality is again without case, so "utf-8" finds
  // the "UTF-8" row. A miss gives 170, which is not a valid index: callers compare the result with
  // encoding_rows.size() before using it, as ListsHoldTableNames does at compile time.
  return row != encoding_rows.end() && CompareNames(row->name, name) == 0
             ? static_cast<std::size_t>(row - encoding_rows.begin())
             : encoding_rows.size();
}

}  // namespace Velk::IMPL
