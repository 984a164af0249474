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
  stringEx group("unchanged");
  const bool found = TTextConv::FindCharsetGroup(stringEx(first), stringEx(second), &group);
  EXPECT_EQ(TTextConv::FindCharsetGroup(stringEx(first), stringEx(second), nullptr), found);
  if (!found) return Std(group) == "unchanged" ? "-" : "written on false: " + Std(group);
  EXPECT_FALSE(group.is_view());
  EXPECT_EQ(group.use_count(), 1);
  return Std(group);
}

std::string GroupOf(int first, int second) {
  stringEx group("unchanged");
  const bool found = TTextConv::FindCharsetGroup(first, second, &group);
  EXPECT_EQ(TTextConv::FindCharsetGroup(first, second, nullptr), found);
  return found ? Std(group) : Std(group) == "unchanged" ? "-" : "written on false";
}

TEST(CharsetGroups, PairsByName) {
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
    if (group.both_in_first) {
      EXPECT_TRUE(group.second.empty()) << names.back();
    }
    for (const ENC_NAME_SET* set : {&group.first, &group.second})
      for (const stringEx& name : *set) {
        members.insert(Std(name));
        stringEx asked = name;
        EXPECT_NO_THROW(TTextConv::GetEncInfo(asked)) << Std(name);
      }
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Unicode Charset", "Standard English", "West European", "Central and East European",
                       "South European", "North European", "Cyrillic", "Greek", "Arabic", "Hebrew",
                       "Simplified Chinese", "Traditional Chinese", "Korean", "Japanese", "Thai", "Vietnamese",
                       "Indian", "GB Special", "CJK Charset"}));
  EXPECT_FALSE(cookie);
  EXPECT_TRUE(group.first.empty() && group.second.empty() && group.name.empty());
  EXPECT_FALSE(group.both_in_first);

  // Every table name but three belongs to some group.
  EXPECT_EQ(members.size(), 167u);
  for (const char* loner : {"ANSI-Cyrillic", "ISO-8859-8-i", "ISO-8859-11"}) EXPECT_EQ(members.count(loner), 0u);

  ASSERT_TRUE(TTextConv::GetNextCharsetGroup(cookie, group));
  EXPECT_EQ(Std(group.name), "Unicode Charset");
  EXPECT_TRUE(group.first.empty());
  EXPECT_EQ(group.second.count(stringEx("utf-8")), 1u);  // the sets ignore ASCII case
}

}  // namespace
