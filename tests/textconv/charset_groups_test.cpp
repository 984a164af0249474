// Charset groups: which group admits an ordered pair of encodings.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "textconv/charset_group.h"
#include "text_dump.h"

namespace {

using namespace Velk;

using text_dump::Std;

// The group of a pair, or "-" when none admits it.
std::string GroupOf(const char* first, const char* second) {
  // The starting text is a marker: the output string may be written only when a group is found,
  // and a failed search must leave it as it was.
  stringEx group("unchanged");
  const bool found = TTextConv::FindCharsetGroup(stringEx(first), stringEx(second), &group);
  // The output pointer may be null; the search must then give the same yes or no.
  EXPECT_EQ(TTextConv::FindCharsetGroup(stringEx(first), stringEx(second), nullptr), found);
  if (!found) return Std(group) == "unchanged" ? "-" : "written on false: " + Std(group);
  EXPECT_FALSE(group.is_view());
  // A count of 1 and no view mean that the caller gets a string of its own, not one shared with
  // the library's table.
  EXPECT_EQ(group.use_count(), 1);
  return Std(group);
}

// The same lookup by code page number. A group written despite a false result comes back as a text
// that no case expects.
std::string GroupOf(int first, int second) {
  stringEx group("unchanged");
  const bool found = TTextConv::FindCharsetGroup(first, second, &group);
  EXPECT_EQ(TTextConv::FindCharsetGroup(first, second, nullptr), found);
  return found ? Std(group) : Std(group) == "unchanged" ? "-" : "written on false";
}

TEST(CharsetGroups, PairsByName) {
  // The order of a pair matters: ASCII to UTF-8 is admitted, but UTF-8 to ASCII is not, because
  // ASCII is in no set that takes it as the second name. The Unicode group has an empty first set,
  // which admits anything, even a name that does not exist. Names are compared without case, and
  // CP numbers are accepted as names.
  const struct {
    const char* first;
    const char* second;
    const char* group;
  } cases[] = {
      {"ISO-8859-1", "ANSI-LatinI", "West European"},
      {"ansi-latini", "iso-8859-1", "West European"},
      {"ISO-8859-9", "ISO-8859-1", "West European"},  // in two groups: the first wins
      {"ISO-8859-9", "MacTurkish", "South European"},
      {"ASCII", "ISO-8859-5", "Standard English"},
      {"ASCII", "UTF-8", "Unicode Charset"},
      {"UTF-8", "ASCII", "-"},
      {"no-such-encoding", "utf-8", "Unicode Charset"},
      {"BIG5", "GB18030", "Unicode Charset"},
      {"EUC-JP", "GBK", "GB Special"},
      {"BIG5", "GBK", "CJK Charset"},
      {"GBK", "BIG5", "-"},
      {"GB2312", "GBK", "Simplified Chinese"},
      {"ANSI-Cyrillic", "KOI8-R", "-"},
      {"KOI8-R", "ANSI-Cyrillic", "-"},
      {"KOI8-R", "koi8-u", "Cyrillic"},
      {"VISCII", "VISCII", "Vietnamese"},
      {"CP1252", "CP28591", "West European"},
      {"cp1252", "cp65001", "Unicode Charset"},
      {"CP1234", "ISO-8859-1", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(GroupOf(c.first, c.second), c.group) << c.first << " / " << c.second;
}

TEST(CharsetGroups, PairsByCodePage) {
  // The numbers stand for the encodings of the table above: 1252 and 28591 land in the same group
  // as ANSI-LatinI and ISO-8859-1.
  EXPECT_EQ(GroupOf(1252, 28591), "West European");
  EXPECT_EQ(GroupOf(1252, 65001), "Unicode Charset");
  EXPECT_EQ(GroupOf(65001, 1252), "-");
  EXPECT_EQ(GroupOf(28594, 28600), "North European");
  EXPECT_EQ(GroupOf(1234, 437), "-");
}

TEST(CharsetGroups, EnumerationGivesTheGroupsInOrder) {
  TTextConv::ENUM_COOKIE cookie;
  CHARSET_GROUP group;
  std::vector<std::string> names;
  std::set<std::string> members;
  // The cookie carries the place in the list from call to call, and group is filled anew each
  // time.
  while (TTextConv::GetNextCharsetGroup(cookie, group)) {
    names.push_back(Std(group.name));
    if (group.name == stringEx("GB Special")) {
      EXPECT_EQ(group.first.size(), 32u);
      EXPECT_EQ(group.second.size(), 3u);
    }
    if (group.name == stringEx("CJK Charset")) {
      EXPECT_EQ(group.first.size(), 33u);
      EXPECT_EQ(group.second.size(), 2u);
      EXPECT_FALSE(group.both_in_first);
    }
    // When both names are looked up in the first set, the second has no use and must be empty.
    // Without the flag, an empty second set means that any second name is admitted.
    if (group.both_in_first) {
      EXPECT_TRUE(group.second.empty()) << names.back();
    }
    for (const ENC_NAME_SET* set : {&group.first, &group.second})
      for (const stringEx& name : *set) {
        // A set counts a name once however many groups hold it; GB2312, for one, is in three.
        members.insert(Std(name));
        // Elements of a set are const, so the call is given a copy of its own.
        stringEx asked = name;
        EXPECT_NO_THROW(TTextConv::GetEncInfo(asked)) << Std(name);
      }
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Unicode Charset", "Standard English", "West European", "Central and East European",
                       "South European", "North European", "Cyrillic", "Greek", "Arabic", "Hebrew",
                       "Simplified Chinese", "Traditional Chinese", "Korean", "Japanese", "Thai", "Vietnamese",
                       "Indian", "GB Special", "CJK Charset"}));
  // The end of the list resets the cookie and empties the group, so nothing of the last entry
  // stays behind.
  EXPECT_FALSE(cookie);
  EXPECT_TRUE(group.first.empty() && group.second.empty() && group.name.empty());
  EXPECT_FALSE(group.both_in_first);

  // Every table name but three belongs to some group.
  EXPECT_EQ(members.size(), 167u);
  for (const char* loner : {"ANSI-Cyrillic", "ISO-8859-8-i", "ISO-8859-11"}) EXPECT_EQ(members.count(loner), 0u);

  // A cookie that has run to the end starts over: the next call gives the first group again.
  ASSERT_TRUE(TTextConv::GetNextCharsetGroup(cookie, group));
  EXPECT_EQ(Std(group.name), "Unicode Charset");
  EXPECT_TRUE(group.first.empty());
  EXPECT_EQ(group.second.count(stringEx("utf-8")), 1u);  // the sets ignore ASCII case
}

// Every group whole, in list order, against the groups as documented.
struct stated_group {
  const char* name;
  // True means that both names of a pair must be in first, in either order. False means that the
  // first name is sought in first and the second in second, where an empty set admits any name.
  bool both_in_first;
  std::vector<std::string> first, second;
};

// The order of the rows is part of what is tested, because a pair that fits several groups gets
// the earliest. BIG5 with GB18030 fits both "Unicode Charset" and "CJK Charset" and is answered
// with the former. Moving a row therefore changes answers in the pair tests as well.
const stated_group stated_groups[] = {
    {"Unicode Charset", false, {}, {"UTF-7", "UTF-8", "UTF-16", "UTF-16LE", "UTF-16BE", "UCS-2", "UCS-2LE", "UCS-2BE", "UTF-32", "UTF-32LE", "UTF-32BE", "UCS-4", "UCS-4LE", "UCS-4BE", "GB18030"}},
    {"Standard English", false, {"C", "ASCII", "US-ASCII", "ISO-646", "ANSI_x3.4-1968", "EBCDIC", "EBCDIC-International", "EBCDIC-UK", "EBCDIC-UK-285"}, {}},
    {"West European", true, {"ISO-8859-1", "ISO-8859-9", "ISO-8859-14", "ISO-8859-15", "ANSI-LatinI", "IA5", "T.61", "MacRoman", "OEM-LatinI", "OEM-MultilingualLatinI", "OEM-MultlingualLatinI+EuroSymbol", "OEM-CanadianFrench", "EBCDIC-LatinI", "EBCDIC-Euro", "EBCDIC-France", "EBCDIC-International-Euro", "EBCDIC-France-297", "EBCDIC-LatinI-924"}, {}},
    {"Central and East European", true, {"ISO-8859-2", "ANSI-CentralEuropean", "IA5-German", "MacCentralEurope", "MacRomania", "MacLatinII", "OEM-LatinII", "EBCDIC-LatinII", "EBCDIC-Germany", "EBCDIC-Germany-273"}, {}},
    {"South European", true, {"ISO-8859-3", "ISO-8859-9", "ANSI-Turkish", "MacTurkish", "MacCroatian", "OEM-Turkish", "OEM-Portuguese", "ARMSCII-8", "EBCDIC-Turkish", "EBCDIC-Italy", "EBCDIC-Spain", "EBCDIC-Italy-280", "EBCDIC-Spain-284", "EBCDIC-Turkish-905"}, {}},
    {"North European", true, {"ISO-8859-4", "ISO-8859-10", "ISO-8859-13", "ANSI-Baltic", "OEM-Baltic", "OEM-Nordic", "OEM-Icelandic", "IA5-Swedish", "IA5-Norwegian", "MacIceland", "EBCDIC-Denmark-Norway", "EBCDIC-Finland-Sweden", "EBCDIC-Icelandic", "EBCDIC-Denmark-Norway-277", "EBCDIC-Finland-Sweden-278", "EBCDIC-Icelandic-871"}, {}},
    {"Cyrillic", true, {"ISO-8859-5", "KOI8", "KOI8-R", "KOI8-U", "MacCyrillic", "MacUkraine", "OEM-Russian", "OEM-Cyrillic", "EBCDIC-Russian", "EBCDIC-Serbian-Bulgarian"}, {}},
    {"Greek", true, {"ISO-8859-7", "ANSI-Greek", "MacGreek", "OEM-Greek", "OEM-ModernGreek", "EBCDIC-Greek", "EBCDIC-Greek-423"}, {}},
    {"Arabic", true, {"ISO-8859-6", "ANSI-Arabic", "OEM-Arabic", "MacArabic", "EBCDIC-Arabic"}, {}},
    {"Hebrew", true, {"ISO-8859-8", "ANSI-Hebrew", "OEM-Hebrew", "MacHebrew", "EBCDIC-Hebrew"}, {}},
    {"Simplified Chinese", true, {"EUC-CN", "GBK", "GB2312", "GB18030", "HZ", "ISO-2022-CN", "ISO-2022-CN-EXT", "EBCDIC-ChineseSimp-50935", "EBCDIC-ChineseSimp"}, {}},
    {"Traditional Chinese", true, {"BIG5", "BIG5-HKSCS", "BIG5-HKSCS:1999", "BIG5-HKSCS:2001", "BIG5-HKSCS:2004", "EUC-TW", "MacChineseTrad", "CNS-Taiwan", "TCA-Taiwan", "Eten-Taiwan", "IBM-Taiwan", "TeleText-Taiwan", "Wang-Taiwan", "ISO-2022-TW", "EBCDIC-ChineseTrad"}, {}},
    {"Korean", true, {"EUC-KR", "ISO-2022-KR", "JOHAB", "KSC", "UHC", "MacKorean", "Wansung-Korean", "EBCDIC-Korean"}, {}},
    {"Japanese", true, {"EUC-JP", "EUC-JP-2", "SHIFT_JIS", "ISO-2022-JP", "ISO-2022-JP-1", "ISO-2022-JP-2", "MacJapanese", "EBCDIC-Japanese", "EBCDIC-Japanese-50930", "EBCDIC-Japanese-50931", "EBCDIC-Japanese-50939"}, {}},
    {"Thai", true, {"ANSI-Thai", "TIS-620", "MacThai", "EBCDIC-Thai"}, {}},
    {"Vietnamese", true, {"VISCII", "TCVN"}, {}},
    {"Indian", true, {"ISCII-DE", "ISCII-BE", "ISCII-TA", "ISCII-TE", "ISCII-AS", "ISCII-OR", "ISCII-KA", "ISCII-MA", "ISCII-GU", "ISCII-PA"}, {}},
    {"GB Special", false, {"GB2312", "ISO-8859-1", "ISO-8859-5", "KOI8", "KOI8-R", "KOI8-U", "MacCyrillic", "MacUkraine", "OEM-Russian", "OEM-Cyrillic", "ISO-8859-7", "ANSI-Greek", "MacGreek", "OEM-Greek", "OEM-ModernGreek", "EUC-CN", "EUC-JP", "EUC-JP-2", "SHIFT_JIS", "ISO-2022-JP", "ISO-2022-JP-1", "ISO-2022-JP-2", "MacJapanese", "MacChineseSimp", "EBCDIC-Greek", "EBCDIC-Greek-423", "EBCDIC-Japanese", "EBCDIC-Japanese-50930", "EBCDIC-Japanese-50931", "EBCDIC-Japanese-50939", "EBCDIC-ChineseSimp-50935", "EBCDIC-ChineseSimp"}, {"GB2312", "GBK", "GB18030"}},
    {"CJK Charset", false, {"EUC-CN", "GBK", "GB2312", "GB18030", "HZ", "ISO-2022-CN", "ISO-2022-CN-EXT", "BIG5", "BIG5-HKSCS", "BIG5-HKSCS:1999", "BIG5-HKSCS:2001", "BIG5-HKSCS:2004", "EUC-TW", "CNS-Taiwan", "TCA-Taiwan", "Eten-Taiwan", "IBM-Taiwan", "TeleText-Taiwan", "Wang-Taiwan", "ISO-2022-TW", "EUC-KR", "ISO-2022-KR", "JOHAB", "KSC", "Wansung-Korean", "UHC", "MacChineseTrad", "MacKorean", "MacChineseSimp", "EBCDIC-Korean", "EBCDIC-ChineseSimp-50935", "EBCDIC-ChineseSimp", "EBCDIC-ChineseTrad"}, {"GBK", "GB18030"}},
};

// Copies the names into a set that compares exact bytes. The library's own set ignores ASCII case,
// so comparing through it would hide a difference in spelling.
std::set<std::string> Names(const ENC_NAME_SET& set) {
  std::set<std::string> names;
  for (const stringEx& name : set) names.insert(Std(name));
  return names;
}

TEST(CharsetGroups, EveryGroupAsDocumented) {
  TTextConv::ENUM_COOKIE cookie;
  CHARSET_GROUP group;
  // The table and the enumeration advance together, one group per row, so a missing or misplaced
  // group shows at the row where it happens.
  for (const stated_group& stated : stated_groups) {
    SCOPED_TRACE(stated.name);
    ASSERT_TRUE(TTextConv::GetNextCharsetGroup(cookie, group));
    EXPECT_EQ(Std(group.name), stated.name);
    EXPECT_EQ(group.both_in_first, stated.both_in_first);
    // Both sides are compared as sets, so the order of names within a row does not matter.
    EXPECT_EQ(Names(group.first), std::set<std::string>(stated.first.begin(), stated.first.end()));
    EXPECT_EQ(Names(group.second), std::set<std::string>(stated.second.begin(), stated.second.end()));
  }
  // After the last row the list must be at its end; an additional group in the library would fail
  // here.
  EXPECT_FALSE(TTextConv::GetNextCharsetGroup(cookie, group));
}

}  // namespace
