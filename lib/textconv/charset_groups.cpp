// The charset groups as constant data, and their look-ups (see
// charset_group.h). Each member list is sorted by name at compile time;
// membership is a binary search in it.
#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "string/unit_modules.h"
#include "textconv/charset_group.h"
#include "textconv/encoding_rows.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

using name_list = std::span<const std::string_view>;

// Rows own nothing: the names view string literals, and the lists view the constexpr arrays below,
// whose static storage keeps the spans valid for the life of the process.
struct group_row {
  std::string_view name;
  bool both_in_first;
  name_list first;
  name_list second;
};

// Stands for "any name" on a side of a group whose both_in_first is false. As the second list of a
// both_in_first group it is not consulted by Admits.
constexpr name_list no_names;

// The names may be written in any order here, since SortedNames puts them in the order that Holds
// searches by. Only the second name is held to this list, so ("KOI8-R", "UTF-8") is admitted while
// ("UTF-8", "KOI8-R") finds no group at all. GB18030 counts as Unicode here, so ("GBK", "GB18030")
// ends in this group and not in "Simplified Chinese".
constexpr auto unicode_charset_second = IMPL::SortedNames(std::to_array<std::string_view>({
    "UTF-7", "UTF-8", "UTF-16", "UTF-16LE", "UTF-16BE", "UCS-2", "UCS-2LE", "UCS-2BE", "UTF-32", "UTF-32LE",
    "UTF-32BE", "UCS-4", "UCS-4LE", "UCS-4BE", "GB18030"}));
constexpr auto standard_english_first = IMPL::SortedNames(std::to_array<std::string_view>({
    "C", "ASCII", "US-ASCII", "ISO-646", "ANSI_x3.4-1968", "EBCDIC", "EBCDIC-International", "EBCDIC-UK",
    "EBCDIC-UK-285"}));
constexpr auto west_european_first = IMPL::SortedNames(std::to_array<std::string_view>({
    "ISO-8859-1", "ISO-8859-9", "ISO-8859-14", "ISO-8859-15", "ANSI-LatinI", "IA5", "T.61", "MacRoman",
    "OEM-LatinI", "OEM-MultilingualLatinI", "OEM-MultlingualLatinI+EuroSymbol", "OEM-CanadianFrench",
    "EBCDIC-LatinI", "EBCDIC-Euro", "EBCDIC-France", "EBCDIC-International-Euro", "EBCDIC-France-297",
    "EBCDIC-LatinI-924"}));
constexpr auto central_and_east_european_first = IMPL::SortedNames(std::to_array<std::string_view>({
    "ISO-8859-2", "ANSI-CentralEuropean", "IA5-German", "MacCentralEurope", "MacRomania", "MacLatinII",
    "OEM-LatinII", "EBCDIC-LatinII", "EBCDIC-Germany", "EBCDIC-Germany-273"}));
// ISO-8859-9 is also in west_european_first, and the partner decides: with "ISO-8859-1" the pair
// goes to "West European", which is tried earlier, and with "ANSI-Turkish" it goes to "South
// European".
constexpr auto south_european_first = IMPL::SortedNames(std::to_array<std::string_view>({
    "ISO-8859-3", "ISO-8859-9", "ANSI-Turkish", "MacTurkish", "MacCroatian", "OEM-Turkish", "OEM-Portuguese",
    "ARMSCII-8", "EBCDIC-Turkish", "EBCDIC-Italy", "EBCDIC-Spain", "EBCDIC-Italy-280", "EBCDIC-Spain-284",
    "EBCDIC-Turkish-905"}));
constexpr auto north_european_first = IMPL::SortedNames(std::to_array<std::string_view>({
    "ISO-8859-4", "ISO-8859-10", "ISO-8859-13", "ANSI-Baltic", "OEM-Baltic", "OEM-Nordic", "OEM-Icelandic",
    "IA5-Swedish", "IA5-Norwegian", "MacIceland", "EBCDIC-Denmark-Norway", "EBCDIC-Finland-Sweden",
    "EBCDIC-Icelandic", "EBCDIC-Denmark-Norway-277", "EBCDIC-Finland-Sweden-278", "EBCDIC-Icelandic-871"}));
constexpr auto cyrillic_first = IMPL::SortedNames(std::to_array<std::string_view>({
    "ISO-8859-5", "KOI8", "KOI8-R", "KOI8-U", "MacCyrillic", "MacUkraine", "OEM-Russian", "OEM-Cyrillic",
    "EBCDIC-Russian", "EBCDIC-Serbian-Bulgarian"}));
constexpr auto greek_first = IMPL::SortedNames(std::to_array<std::string_view>({
    "ISO-8859-7", "ANSI-Greek", "MacGreek", "OEM-Greek", "OEM-ModernGreek", "EBCDIC-Greek", "EBCDIC-Greek-423"}));
constexpr auto arabic_first = IMPL::SortedNames(std::to_array<std::string_view>({
    "ISO-8859-6", "ANSI-Arabic", "OEM-Arabic", "MacArabic", "EBCDIC-Arabic"}));
constexpr auto hebrew_first = IMPL::SortedNames(std::to_array<std::string_view>({
    "ISO-8859-8", "ANSI-Hebrew", "OEM-Hebrew", "MacHebrew", "EBCDIC-Hebrew"}));
constexpr auto simplified_chinese_first = IMPL::SortedNames(std::to_array<std::string_view>({
    "EUC-CN", "GBK", "GB2312", "GB18030", "HZ", "ISO-2022-CN", "ISO-2022-CN-EXT", "EBCDIC-ChineseSimp-50935",
    "EBCDIC-ChineseSimp"}));
constexpr auto traditional_chinese_first = IMPL::SortedNames(std::to_array<std::string_view>({
    "BIG5", "BIG5-HKSCS", "BIG5-HKSCS:1999", "BIG5-HKSCS:2001", "BIG5-HKSCS:2004", "EUC-TW", "MacChineseTrad",
    "CNS-Taiwan", "TCA-Taiwan", "Eten-Taiwan", "IBM-Taiwan", "TeleText-Taiwan", "Wang-Taiwan", "ISO-2022-TW",
    "EBCDIC-ChineseTrad"}));
constexpr auto korean_first = IMPL::SortedNames(std::to_array<std::string_view>({
    "EUC-KR", "ISO-2022-KR", "JOHAB", "KSC", "UHC", "MacKorean", "Wansung-Korean", "EBCDIC-Korean"}));
constexpr auto japanese_first = IMPL::SortedNames(std::to_array<std::string_view>({
    "EUC-JP", "EUC-JP-2", "SHIFT_JIS", "ISO-2022-JP", "ISO-2022-JP-1", "ISO-2022-JP-2", "MacJapanese",
    "EBCDIC-Japanese", "EBCDIC-Japanese-50930", "EBCDIC-Japanese-50931", "EBCDIC-Japanese-50939"}));
constexpr auto thai_first = IMPL::SortedNames(std::to_array<std::string_view>({
    "ANSI-Thai", "TIS-620", "MacThai", "EBCDIC-Thai"}));
constexpr auto vietnamese_first = IMPL::SortedNames(std::to_array<std::string_view>({
    "VISCII", "TCVN"}));
constexpr auto indian_first = IMPL::SortedNames(std::to_array<std::string_view>({
    "ISCII-DE", "ISCII-BE", "ISCII-TA", "ISCII-TE", "ISCII-AS", "ISCII-OR", "ISCII-KA", "ISCII-MA", "ISCII-GU",
    "ISCII-PA"}));
// Read as the first name only: ("EUC-JP", "GB2312") is admitted, ("GB2312", "EUC-JP") is not. A
// pair such as ("EUC-CN", "GBK") fits too but has already been taken by "Simplified Chinese".
constexpr auto gb_special_first = IMPL::SortedNames(std::to_array<std::string_view>({
    "GB2312", "ISO-8859-1", "ISO-8859-5", "KOI8", "KOI8-R", "KOI8-U", "MacCyrillic", "MacUkraine",
    "OEM-Russian", "OEM-Cyrillic", "ISO-8859-7", "ANSI-Greek", "MacGreek", "OEM-Greek", "OEM-ModernGreek",
    "EUC-CN", "EUC-JP", "EUC-JP-2", "SHIFT_JIS", "ISO-2022-JP", "ISO-2022-JP-1", "ISO-2022-JP-2", "MacJapanese",
    "MacChineseSimp", "EBCDIC-Greek", "EBCDIC-Greek-423", "EBCDIC-Japanese", "EBCDIC-Japanese-50930",
    "EBCDIC-Japanese-50931", "EBCDIC-Japanese-50939", "EBCDIC-ChineseSimp-50935", "EBCDIC-ChineseSimp"}));
constexpr auto gb_special_second = IMPL::SortedNames(std::to_array<std::string_view>({
    "GB2312", "GBK", "GB18030"}));
constexpr auto cjk_charset_first = IMPL::SortedNames(std::to_array<std::string_view>({
    "EUC-CN", "GBK", "GB2312", "GB18030", "HZ", "ISO-2022-CN", "ISO-2022-CN-EXT", "BIG5", "BIG5-HKSCS",
    "BIG5-HKSCS:1999", "BIG5-HKSCS:2001", "BIG5-HKSCS:2004", "EUC-TW", "CNS-Taiwan", "TCA-Taiwan",
    "Eten-Taiwan", "IBM-Taiwan", "TeleText-Taiwan", "Wang-Taiwan", "ISO-2022-TW", "EUC-KR", "ISO-2022-KR",
    "JOHAB", "KSC", "Wansung-Korean", "UHC", "MacChineseTrad", "MacKorean", "MacChineseSimp", "EBCDIC-Korean",
    "EBCDIC-ChineseSimp-50935", "EBCDIC-ChineseSimp", "EBCDIC-ChineseTrad"}));
// Narrower than gb_special_second, as GB2312 is absent: ("BIG5", "GBK") reaches "CJK Charset",
// while ("BIG5", "GB2312") gets no group.
constexpr auto cjk_charset_second = IMPL::SortedNames(std::to_array<std::string_view>({
    "GBK", "GB18030"}));

// The order matters: a pair goes to the first group that admits it. The
// first two groups cross scripts in one direction only: "Unicode Charset"
// admits any name followed by a Unicode one, "Standard English" an
// ASCII-family name followed by any.
constexpr group_row groups[] = {
    {"Unicode Charset", false, no_names, unicode_charset_second},
    {"Standard English", false, standard_english_first, no_names},
    {"West European", true, west_european_first, no_names},
    {"Central and East European", true, central_and_east_european_first, no_names},
    {"South European", true, south_european_first, no_names},
    {"North European", true, north_european_first, no_names},
    {"Cyrillic", true, cyrillic_first, no_names},
    {"Greek", true, greek_first, no_names},
    {"Arabic", true, arabic_first, no_names},
    {"Hebrew", true, hebrew_first, no_names},
    {"Simplified Chinese", true, simplified_chinese_first, no_names},
    {"Traditional Chinese", true, traditional_chinese_first, no_names},
    {"Korean", true, korean_first, no_names},
    {"Japanese", true, japanese_first, no_names},
    {"Thai", true, thai_first, no_names},
    {"Vietnamese", true, vietnamese_first, no_names},
    {"Indian", true, indian_first, no_names},
    {"GB Special", false, gb_special_first, gb_special_second},
    {"CJK Charset", false, cjk_charset_first, cjk_charset_second},
};
static_assert(std::size(groups) == 19);

// Runs over both lists of each group during compilation. Without it a misspelled member would
// compile and quietly keep the real encoding out of its group. The empty no_names passes, having
// neither neighbours to compare nor names to look up.
consteval bool ListsHoldTableNames() {
  for (const group_row& group : groups)
    for (const name_list list : {group.first, group.second}) {
      // Sorting leaves duplicates side by side, where they compare equal and fail here. The check
      // also establishes the sorted order that the binary search in Holds depends on.
      if (!IMPL::StrictlyOrdered(list, [](std::string_view name) { return name; })) return false;
      for (const std::string_view name : list)
        if (IMPL::FindEncodingRow(name) == IMPL::encoding_rows.size()) return false;
    }
  return true;
}
static_assert(ListsHoldTableNames(), "group members are distinct names of the encoding table");

// Searches without building a string, so it can be noexcept. It must use the comparison the lists
// were sorted with, or members would be missed; that comparison also lets "utf-8" find "UTF-8". A
// null data pointer is replaced by "", and an empty name matches no member.
bool Holds(name_list list, const stringEx& name) noexcept {
  return std::binary_search(list.begin(), list.end(), std::string_view(name.data() ? name.data() : "", name.length()),
                            IMPL::name_less{});
}

// An empty first list has opposite meanings in the two modes: with both_in_first it admits
// nothing, otherwise it admits any first name. The same name given twice passes a both_in_first
// group that holds it.
bool Admits(const group_row& group, const stringEx& first, const stringEx& second) noexcept {
  if (group.both_in_first) return !group.first.empty() && Holds(group.first, first) && Holds(group.first, second);
  return (group.first.empty() || Holds(group.first, first)) && (group.second.empty() || Holds(group.second, second));
}

// A "CP" name becomes the table's name for that code page.
stringEx TableName(const stringEx& name) {
  // No name in the table begins with "CP", so this prefix test takes none of them away. Other
  // names come back as they are, not checked against the table: an unknown one fails every
  // membership test but still passes an empty list, so an unknown first name followed by "UTF-8"
  // lands in "Unicode Charset".
  if (!name.starts_with_no_case(stringEx::view("CP", 2))) return name;
  return TTextConv::CPToEnc(static_cast<int>(name.to_int(2)));
}

ENC_NAME_SET NameSet(name_list list) {
  ENC_NAME_SET set;
  // The list is already in the set's order, so each name belongs at the end and the hint spares
  // the tree search.
  for (const std::string_view name : list) set.insert(set.end(), stringEx::view(name.data(), name.size()));
  return set;
}

}  // namespace

// Both names are first brought to the table's spelling, then the groups are tried in order and the
// first match wins. The order of the arguments matters: ("ASCII", "KOI8-R") gives "Standard
// English", the reverse gives false. group_name may be null and is written only on a match.
bool TTextConv::FindCharsetGroup(const stringEx& first, const stringEx& second, stringEx* group_name) {
  stringEx first_name, second_name;
  // Only the translation of the names is covered: if it fails, the answer is "no group". An
  // exception from assigning group_name further down passes to the caller.
  try {
    first_name = TableName(first);
    second_name = TableName(second);
  } catch (...) {
    return false;
  }
  for (const group_row& group : groups) {
    if (!Admits(group, first_name, second_name)) continue;
    if (group_name) group_name->assign(group.name.data(), group.name.size());
    return true;
  }
  return false;
}

bool TTextConv::FindCharsetGroup(int first, int second, stringEx* group_name) noexcept {
  // The function is noexcept, so anything escaping from the conversions or from the string
  // overload would end the process; it becomes false instead.
  try {
    return FindCharsetGroup(CPToEnc(first), CPToEnc(second), group_name);
  } catch (...) {
    return false;
  }
}

// Passes through the table one group per call, with the position kept in the cookie between calls.
// An empty cookie starts at the first group. After the 19 groups, the 20th call empties both
// cookie and group and returns false, so a further call with that cookie starts again.
bool TTextConv::GetNextCharsetGroup(ENUM_COOKIE& cookie, CHARSET_GROUP& group) {
  if (!cookie) cookie = ENUM_COOKIE(new std::size_t(0));
  // Refers to the counter inside the cookie, so it must not be used once the cookie has been
  // reset.
  std::size_t& position = *cookie;
  if (position >= std::size(groups)) {
    cookie.reset();
    group = CHARSET_GROUP();
    return false;
  }
  // The position moves on before the copies are made. If one of them throws, group may be partly
  // filled and the next call continues with the following row.
  const group_row& row = groups[position++];
  group.first = NameSet(row.first);
  group.second = NameSet(row.second);
  group.both_in_first = row.both_in_first;
  group.name = stringEx::view(row.name.data(), row.name.size());
  return true;
}

}  // namespace Velk
