// Names, counts, step-by-step walks, listings and sequence names.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "failure_test_util.h"
#include "registry/reg_body.h"
#include "registry_test_access.h"

namespace {

using namespace registry_test;
using failure_test::Thrown;

// Builds a key whose values differ in name alone; the data is 1 throughout, since these tests look
// at names.
CFakeRegistry WithValues(std::initializer_list<const char*> names) {
  CFakeRegistry key;
  for (const char* name : names) key.WriteValue(name, std::uint32_t{1});
  return key;
}

// Hangs a new key directly under each name instead of going through GainSubkey, which makes it
// possible to have a subkey with an empty name.
CFakeRegistry WithSubkeys(std::initializer_list<const char*> names) {
  CFakeRegistry key;
  for (const char* name : names) access::Hang(key, name, CFakeRegistry());
  return key;
}

// Collects the names of a full forward walk. A new position starts at the first entry, and the
// call that returns false also empties both the position and name, which is checked here for each
// walk.
std::vector<std::string> Forward(const CFakeRegistry& key, bool subkeys) {
  std::vector<std::string> names;
  stringEx name;
  if (subkeys) {
    REG_SUBKEY_POS pos;
    while (key.EnumSubkey(pos, name)) names.push_back(Text(name));
    EXPECT_FALSE(pos);
  } else {
    REG_VALUE_POS pos;
    while (key.EnumValue(pos, name)) names.push_back(Text(name));
    EXPECT_FALSE(pos);
  }
  EXPECT_EQ(name.length(), 0u);
  return names;
}

// The same walk from the other end: with an empty position the reverse calls start at the last
// entry.
std::vector<std::string> Backward(const CFakeRegistry& key, bool subkeys) {
  std::vector<std::string> names;
  stringEx name;
  if (subkeys) {
    REG_SUBKEY_POS pos;
    while (key.ReverseEnumSubkey(pos, name)) names.push_back(Text(name));
  } else {
    REG_VALUE_POS pos;
    while (key.ReverseEnumValue(pos, name)) names.push_back(Text(name));
  }
  return names;
}

using names = std::vector<std::string>;

TEST(RegistryEnum, AnEmptyKey) {
  const CFakeRegistry key;
  EXPECT_EQ(Thrown<regExp>([&] { key.GetFirstValueName(); }).message, "CFakeRegistry::GetFirstValueName - no value");
  EXPECT_EQ(Thrown<regExp>([&] { key.GetLastValueName(); }).code, 4);
  EXPECT_EQ(Thrown<regExp>([&] { key.GetFirstSubkeyName(); }).message, "CFakeRegistry::GetFirstSubkeyName - no subkey");
  EXPECT_EQ(Thrown<regExp>([&] { key.GetLastSubkeyName(); }).message, "CFakeRegistry::GetLastSubkeyName - no subkey");
  EXPECT_EQ(key.GetValueCount(), 0u);
  stringEx name("kept");
  // The index overload throws when out of range and leaves name alone, while the position overload
  // below returns false and clears it.
  const auto index = Thrown<regExp>([&] { key.EnumValue(0u, name); });
  EXPECT_EQ(index.code, 2);
  // The largest index is the count minus 1 in 32-bit unsigned arithmetic, so a count of 0 gives
  // 4294967295.
  EXPECT_EQ(index.message, "CFakeRegistry::EnumValue - out of index\n  max index       = 4294967295\n  specified index = 0");
  EXPECT_EQ(Text(name), "kept");
  REG_VALUE_POS pos;
  EXPECT_FALSE(key.EnumValue(pos, name));
  EXPECT_EQ(name.length(), 0u);
  EXPECT_FALSE(pos);
  EXPECT_FALSE(key.LowerBoundValue(pos, ""));
  reg_value_path_list list;
  // The result is true even though there was nothing to list.
  EXPECT_TRUE(key.GetAllValues(list, true, "p"));
  EXPECT_TRUE(list.empty());
  name = "kept";
  // With no names to continue from, the call returns false and keeps the caller's text.
  EXPECT_FALSE(key.CalcNextSeqValue(name, 4));
  EXPECT_EQ(Text(name), "kept");
}

TEST(RegistryEnum, NamesCountsAndIndexes) {
  // Indexes and first and last follow name order, not the order of insertion.
  const CFakeRegistry key = WithSubkeys({"c", "a", "b"});
  EXPECT_EQ(Text(key.GetFirstSubkeyName()), "a");
  EXPECT_EQ(Text(key.GetLastSubkeyName()), "c");
  EXPECT_EQ(key.GetSubkeyCount(), 3u);
  stringEx name;
  key.EnumSubkey(2u, name);
  EXPECT_EQ(Text(name), "c");
  EXPECT_EQ(Thrown<regExp>([&] { key.EnumSubkey(3u, name); }).message,
            "CFakeRegistry::EnumSubkey - out of index\n  max index       = 2\n  specified index = 3");
  // The highest 32-bit index must fail too, so the range test may not wrap around.
  EXPECT_EQ(Thrown<regExp>([&] { key.EnumSubkey(4294967295u, name); }).code, 2);
  // Names share the map's buffers.
  EXPECT_EQ(key.GetFirstSubkeyName().data(), access::Body(key)->subkeys.begin()->first.data());
}

// A position designates the entry that a forward step returns next, and a reverse step returns the
// one before it and then designates that. Copies share one cell, so a step through either moves
// both.
TEST(RegistryEnum, WalksBothWaysAndAgain) {
  const CFakeRegistry key = WithValues({"b", "a", "c"});
  EXPECT_EQ(Forward(key, false), (names{"a", "b", "c"}));
  EXPECT_EQ(Backward(key, false), (names{"c", "b", "a"}));
  // After false the position is empty: the next call starts over.
  REG_VALUE_POS pos;
  stringEx name;
  while (key.EnumValue(pos, name)) {
  }
  EXPECT_TRUE(key.EnumValue(pos, name));
  EXPECT_EQ(Text(name), "a");
  // Copies advance together; a position carries on in the other direction.
  REG_VALUE_POS copy = pos;
  // The cell designated b and now designates c, for pos as well. The reverse steps that follow
  // return b and then a, and the last forward step returns a again because the cell was left on
  // it.
  EXPECT_TRUE(key.EnumValue(copy, name));
  EXPECT_EQ(Text(name), "b");
  EXPECT_TRUE(key.ReverseEnumValue(pos, name));
  EXPECT_EQ(Text(name), "b");
  EXPECT_TRUE(key.ReverseEnumValue(pos, name));
  EXPECT_EQ(Text(name), "a");
  EXPECT_TRUE(key.EnumValue(pos, name));
  EXPECT_EQ(Text(name), "a");
}

TEST(RegistryEnum, EmptyNames) {
  // The subkey with the empty name is counted and can be reached by index or as the first name,
  // but walks leave it out. A value with an empty name is walked like the others.
  CFakeRegistry key = WithSubkeys({"", "x"});
  key.WriteValue("", std::uint32_t{1});
  key.WriteValue("v", std::uint32_t{1});
  EXPECT_EQ(key.GetSubkeyCount(), 2u);
  stringEx name("junk");
  key.EnumSubkey(0u, name);
  EXPECT_EQ(name.length(), 0u);
  EXPECT_EQ(key.GetFirstSubkeyName().length(), 0u);
  EXPECT_EQ(Forward(key, true), (names{"x"}));
  EXPECT_EQ(Backward(key, true), (names{"x"}));
  EXPECT_EQ(Forward(key, false), (names{"", "v"}));
  CFakeRegistry below;
  below.WriteValue("w", std::uint32_t{1});
  // Puts a key with a value below the nameless subkey, to see which listings go down through it.
  access::Hang(access::Subkey(key, ""), "deeper", below);
  reg_string_list subkeys;
  key.GetAllSubkeys(subkeys, true, "");
  // Neither the nameless subkey nor deeper below it is listed.
  EXPECT_EQ(subkeys, (reg_string_list{"x"}));
  reg_value_path_list values;
  key.GetAllValues(values, true, "P");
  ASSERT_EQ(values.size(), 3u);
  // GetAllValues does go down through it. Each level adds its name and a backslash to the path:
  // "P" plus "" and "\" gives "P\", then "deeper\" follows.
  EXPECT_EQ(Text(values[2].first), "P\\deeper\\");
  EXPECT_EQ(Text(values[2].second), "w");
}

TEST(RegistryEnum, LowerBounds) {
  const CFakeRegistry key = WithSubkeys({"aa", "abc", "abd", "b"});
  REG_SUBKEY_POS pos;
  stringEx name;
  EXPECT_TRUE(key.LowerBoundSubkey(pos, "ab"));
  // The walk starts at abc, the first name not below "ab", but does not stop where the prefix
  // ends: b comes too, so a caller who wants matches alone must compare each name.
  names after;
  while (key.EnumSubkey(pos, name)) after.push_back(Text(name));
  EXPECT_EQ(after, (names{"abc", "abd", "b"}));
  // A lower bound overwrites the cell, moving its copies; backward from it
  // gives the greatest name below the prefix.
  EXPECT_TRUE(key.LowerBoundSubkey(pos, "ab"));
  REG_SUBKEY_POS copy = pos;
  EXPECT_TRUE(key.LowerBoundSubkey(pos, "b"));
  EXPECT_TRUE(key.ReverseEnumSubkey(copy, name));
  EXPECT_EQ(Text(name), "abd");
  // The name b sorts after "abz" but does not begin with it, so the result is false. The position
  // is emptied, and the next step starts over at aa.
  EXPECT_FALSE(key.LowerBoundSubkey(pos, "abz"));
  EXPECT_FALSE(pos);
  EXPECT_TRUE(key.EnumSubkey(pos, name));
  EXPECT_EQ(Text(name), "aa");
  const CFakeRegistry values = WithValues({"m", "n"});
  REG_VALUE_POS first;
  EXPECT_TRUE(values.LowerBoundValue(first, ""));
  EXPECT_TRUE(values.EnumValue(first, name));
  EXPECT_EQ(Text(name), "m");
}

// The cell has already moved on to the next entry when a name is returned, so removing the
// returned one does not disturb the walk.
TEST(RegistryEnum, AWalkMayRemoveWhatItReturned) {
  CFakeRegistry key = WithValues({"a", "b", "c", "d"});
  REG_VALUE_POS pos;
  stringEx name;
  names seen;
  while (key.EnumValue(pos, name)) {
    seen.push_back(Text(name));
    key.RemoveValue(name);
  }
  EXPECT_EQ(seen, (names{"a", "b", "c", "d"}));
  EXPECT_EQ(key.GetValueCount(), 0u);
}

// Fault 2: removals by others, a cleared key and another body give sane
// results (the sanitizer sees no stale iterator).
TEST(RegistryEnum, PositionsSurviveRemovalsAndOtherBodies) {
  CFakeRegistry key = WithValues({"a", "b", "c"});
  REG_VALUE_POS pos;
  stringEx name;
  ASSERT_TRUE(key.EnumValue(pos, name));  // a; the cell designates b
  // A second handle on the same body, so a removal through it is seen by the walk on key. The join
  // ends the removal before the walk goes on.
  CFakeRegistry other_thread = key;
  std::thread([&] { other_thread.RemoveValue("b"); }).join();
  EXPECT_TRUE(key.EnumValue(pos, name));
  EXPECT_EQ(Text(name), "c");
  EXPECT_FALSE(key.EnumValue(pos, name));

  // The failed step before this emptied the position, so the reverse walk begins at the last
  // entry.
  ASSERT_TRUE(key.ReverseEnumValue(pos, name));  // c
  key.RemoveValue("c");                          // the entry designated
  // Both c, which the cell designated, and b are gone by now, so the step back ends at a.
  EXPECT_TRUE(key.ReverseEnumValue(pos, name));
  EXPECT_EQ(Text(name), "a");

  CFakeRegistry cleared = WithValues({"x", "y"});
  REG_VALUE_POS walk;
  ASSERT_TRUE(cleared.EnumValue(walk, name));
  cleared.ClearValues();
  // The position is not empty, as it designated y, so the walk ends here instead of starting over.
  EXPECT_FALSE(cleared.EnumValue(walk, name));

  CFakeRegistry first = WithValues({"a", "b"}), second = WithValues({"a", "b", "c"});
  REG_VALUE_POS moved;
  ASSERT_TRUE(first.EnumValue(moved, name));  // designates b in first
  first = CFakeRegistry();                      // that body is gone
  // The position is carried on in another body by name: it stood at b in first and finds the b in
  // second.
  EXPECT_TRUE(second.EnumValue(moved, name));
  EXPECT_EQ(Text(name), "b");
  CFakeRegistry subkeys = WithSubkeys({"p", "q"});
  REG_SUBKEY_POS sub;
  ASSERT_TRUE(subkeys.EnumSubkey(sub, name));
  subkeys.RemoveSubkey("q", true);
  // The removed q was the last name and nothing follows it, so the walk ends and does not go back
  // to p.
  EXPECT_FALSE(subkeys.EnumSubkey(sub, name));
}

TEST(RegistryEnum, Listings) {
  CFakeRegistry root;
  root.GainSubkey("b");
  root.GainSubkey("a\\x\\y");
  root.ObtainSubkey("a\\x").WriteValue("v", std::uint32_t{1});
  root.ObtainSubkey("a\\x").WriteValue("u", std::uint32_t{1});
  root.WriteValue("top", std::uint32_t{1});
  reg_string_list subkeys = {"kept"};
  EXPECT_TRUE(root.GetAllSubkeys(subkeys, true, ""));
  // New names go behind those already in the list. Each key comes before its own subkeys, with
  // siblings in name order and paths relative to the start key.
  EXPECT_EQ(subkeys, (reg_string_list{"kept", "a", "a\\x", "a\\x\\y", "b"}));
  subkeys.clear();
  root.GetAllSubkeys(subkeys, false, "pre");
  // The prefix is put in front as it stands, with no backslash added, so "pre" and "a" give
  // "prea".
  EXPECT_EQ(subkeys, (reg_string_list{"prea", "preb"}));
  const stringEx prefix("R\\");
  reg_value_path_list values;
  root.GetAllValues(values, true, prefix);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].first.data(), prefix.data());  // the start key's path shares the prefix
  // The values of the start key come first, under the bare prefix; a holds no values and so has no
  // row of its own.
  EXPECT_EQ(Text(values[1].first), "R\\a\\x\\");
  EXPECT_EQ(Text(values[1].second), "u");
  EXPECT_EQ(values[1].first.data(), values[2].first.data());  // one path per key
  values.clear();
  root.GetAllValues(values, false, "");
  EXPECT_EQ(values.size(), 1u);

  access::Hang(root, "hollow", access::Bodyless());
  reg_string_list partial;
  EXPECT_EQ(Thrown<regExp>([&] { root.GetAllSubkeys(partial, true, ""); }).message,
            "CFakeRegistry::GetAllSubkeys - invalid object");
  // The name hollow is added before the walk tries to enter it and fails, and what was collected
  // up to then stays in the list.
  EXPECT_EQ(partial, (reg_string_list{"a", "a\\x", "a\\x\\y", "b", "hollow"}));
  // The exception left the walk while root was being listed; a lock still held after that would
  // block other threads that use the key.
  EXPECT_EQ(IMPL::lock_inspector::Count(access::Body(root)->lock), -1);
}

// The next name is the largest number among the names plus 1, padded with zeros to the width.
TEST(RegistryEnum, SequenceNames) {
  struct row {
    std::vector<const char*> names;
    std::uint32_t width;
    const char* next;
  };
  // "9" and "10" give 11, so numbers count and not name order; gaps are not filled, and "abc" does
  // not get in the way. Leading blanks, a sign and trailing text are accepted: " +12x" gives 13.
  // After 4294967295 the sum wraps to 0, shown as "000". Widths 25 and 40 both give ten digits,
  // the length of the largest 32-bit number.
  const std::vector<row> rows = {
      {{"0001", "0002", "0007"}, 4, "0008"}, {{"0001", "abc"}, 4, "0002"}, {{"9", "10"}, 0, "11"},
      {{"4294967295"}, 3, "000"},           {{" +12x"}, 2, "13"},         {{"5"}, 25, "0000000006"},
      {{"0000000001", "0000000002"}, 40, "0000000003"}};
  for (const row& r : rows) {
    CFakeRegistry key;
    // The same names serve as values and as subkeys, because both calls must give the same answer.
    for (const char* name : r.names) {
      key.WriteValue(name, std::uint32_t{1});
      access::Hang(key, name, CFakeRegistry());
    }
    stringEx value_name, subkey_name;
    EXPECT_TRUE(key.CalcNextSeqValue(value_name, r.width));
    EXPECT_TRUE(key.CalcNextSeqSubkey(subkey_name, r.width));
    EXPECT_EQ(Text(value_name), r.next) << r.names[0];
    EXPECT_EQ(Text(subkey_name), r.next) << r.names[0];
  }
}

TEST(RegistryEnum, BodylessHandlesFail) {
  const CFakeRegistry none = access::Bodyless();
  REG_VALUE_POS value_pos;
  REG_SUBKEY_POS subkey_pos;
  stringEx name;
  reg_value_path_list values;
  reg_string_list subkeys;
  // Pairs the operation named in the message with a call. EnumValue and EnumSubkey appear twice
  // because the index and position overloads report the same name.
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"GetFirstValueName", [&] { none.GetFirstValueName(); }},
      {"GetLastValueName", [&] { none.GetLastValueName(); }},
      {"GetFirstSubkeyName", [&] { none.GetFirstSubkeyName(); }},
      {"GetLastSubkeyName", [&] { none.GetLastSubkeyName(); }},
      {"GetValueCount", [&] { none.GetValueCount(); }},
      {"GetSubkeyCount", [&] { none.GetSubkeyCount(); }},
      {"EnumValue", [&] { none.EnumValue(0u, name); }},
      {"EnumSubkey", [&] { none.EnumSubkey(0u, name); }},
      {"EnumValue", [&] { none.EnumValue(value_pos, name); }},
      {"EnumSubkey", [&] { none.EnumSubkey(subkey_pos, name); }},
      {"ReverseEnumValue", [&] { none.ReverseEnumValue(value_pos, name); }},
      {"ReverseEnumSubkey", [&] { none.ReverseEnumSubkey(subkey_pos, name); }},
      {"LowerBoundValue", [&] { none.LowerBoundValue(value_pos, ""); }},
      {"LowerBoundSubkey", [&] { none.LowerBoundSubkey(subkey_pos, ""); }},
      {"GetAllValues", [&] { none.GetAllValues(values, true, ""); }},
      {"GetAllSubkeys", [&] { none.GetAllSubkeys(subkeys, true, ""); }},
      {"CalcNextSeqValue", [&] { none.CalcNextSeqValue(name, 1); }},
      {"CalcNextSeqSubkey", [&] { none.CalcNextSeqSubkey(name, 1); }},
  };
  for (const auto& [operation, call] : calls) {
    const auto failure = Thrown<regExp>(call);
    // The missing body is noticed before anything else: index 0 gives code 1 here, not the code 2
    // that an empty key gives.
    EXPECT_EQ(failure.code, 1) << operation;
    EXPECT_EQ(failure.message, "CFakeRegistry::" + operation + " - invalid object");
  }
}

}  // namespace
