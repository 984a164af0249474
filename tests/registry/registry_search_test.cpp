// Searches of values and subkeys: the name tests, order and paths, and
// seeded differentials against the C library's fnmatch(3) and regexec(3).
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <regex.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "failure_test_util.h"
#include "regex/rx_thread_cache.h"
#include "registry/reg_body.h"
#include "registry_test_access.h"
#include "stopped_search.h"

namespace {

using namespace registry_test;
using failure_test::Thrown;

using pairs = std::vector<std::pair<std::string, std::string>>;
using paths = std::vector<std::string>;

// Copies both halves of each found row to std::string, in the list's order, so that one EXPECT_EQ
// checks content, order and count together.
pairs Pairs(const reg_value_path_list& list) {
  pairs out;
  for (const auto& [key_path, name] : list) out.emplace_back(Text(key_path), Text(name));
  return out;
}

paths Paths(const reg_string_list& list) {
  // The order is kept as found and not sorted, because the tests below check it.
  paths out;
  for (const stringEx& path : list) out.push_back(Text(path));
  return out;
}

// Values b and a; subkeys y (holding z) and x (holding the value a).
CFakeRegistry SearchTree() {
  // b is written before a, so a result that lists a first shows the order of names and not of
  // writing. GainSubkey makes each key on its path, here y and then z in it, and returns a handle
  // on the last one, which is how the second a lands in x.
  CFakeRegistry start;
  start.WriteValue("b", std::uint32_t{1});
  start.WriteValue("a", stringEx("text"));
  start.GainSubkey("y\\z");
  start.GainSubkey("x").WriteValue("a", std::uint32_t{2});
  return start;
}

TEST(RegistrySearch, OrderAndPaths) {
  const CFakeRegistry start = SearchTree();
  const stringEx prefix("P\\");
  // The row already in the list must survive: a search appends to the caller's list and does not
  // clear it. That is why the tests below clear the list wherever they need a fresh result.
  reg_value_path_list values = {{"kept", "kept"}};
  // The empty pattern with `whole` off is found in each of these names, so this run shows the bare
  // order of the walk. The arguments after the list are pattern, type, recursion, case folding,
  // whole name and path prefix.
  EXPECT_TRUE(start.FindValues(values, "", -1, true, false, false, prefix));
  // A key's own values come before those of its subkeys. A value's path is that of its key and
  // ends in a separator: "P\\" for the start key, "P\\" + "x" + "\\" one level down. Keys y and z
  // hold no values and so give no row.
  EXPECT_EQ(Pairs(values), (pairs{{"kept", "kept"}, {"P\\", "a"}, {"P\\", "b"}, {"P\\x\\", "a"}}));
  // The start key's path and the names share the caller's and map's buffers.
  EXPECT_EQ(values[1].first.data(), prefix.data());
  // Index 1 is the first row after the kept one, which is the value a, also the first entry of the
  // body's sorted map. Equal data pointers show that the name was shared; a comparison of text
  // would pass for a copy too.
  EXPECT_EQ(values[1].second.data(), access::Body(start)->values.begin()->first.data());
  reg_string_list subkeys;
  EXPECT_TRUE(start.FindSubkeys(subkeys, "", true, false, false, prefix));
  // A subkey's path ends in its own name, without the separator that a value's key path has. Each
  // key stands directly before its descendants, so y comes before y\z.
  EXPECT_EQ(Paths(subkeys), (paths{"P\\x", "P\\y", "P\\y\\z"}));
  subkeys.clear();
  start.FindSubkeys(subkeys, "", false, false, false, "");
  // With recursion off, z is left out, as it lies below y.
  EXPECT_EQ(Paths(subkeys), (paths{"x", "y"}));
  values.clear();
  start.FindValues(values, "", -1, false, false, false, "");
  EXPECT_EQ(values.size(), 2u);

  // The type filter comes first: -1 all, 4 the dwords, 99 nothing.
  values.clear();
  start.FindValues(values, "", T_DWORD, true, false, false, "");
  // The start key's a holds text and drops out, while the a under x is a dword and stays: the type
  // is read from each value, whatever its name.
  EXPECT_EQ(Pairs(values), (pairs{{"", "b"}, {"x\\", "a"}}));
  values.clear();
  start.FindValuesWildCard(values, "*", 99, true, false, "");
  EXPECT_TRUE(values.empty());

  // A prefix without a separator is glued to the first name.
  CFakeRegistry glued;
  glued.GainSubkey("c");
  subkeys.clear();
  // The whole-name test for "c" succeeds although the reported path is "abc": the pattern is
  // compared with the key's name alone, and the prefix only goes into the output.
  glued.FindSubkeys(subkeys, "c", true, false, true, "ab");
  EXPECT_EQ(Paths(subkeys), (paths{"abc"}));

  // One body under two keys: reported under both paths.
  CFakeRegistry twice;
  CFakeRegistry shared;
  shared.WriteValue("s", std::uint32_t{1});
  twice.Insert("k1", shared);
  twice.Insert("k2", shared);
  values.clear();
  // The walk does not remember the bodies it has visited, so the value s gives two rows, one for
  // each key that leads to its body.
  twice.FindValues(values, "s", -1, true, false, true, "");
  EXPECT_EQ(Pairs(values), (pairs{{"k1\\", "s"}, {"k2\\", "s"}}));
  // Empty-named subkeys are tested and descended into.
  CFakeRegistry empty_named;
  // Hang puts the key in under the name exactly as given, here an empty one.
  access::Hang(empty_named, "", CFakeRegistry());
  access::Subkey(empty_named, "").WriteValue("v", std::uint32_t{1});
  values.clear();
  empty_named.FindValues(values, "v", -1, true, false, true, "");
  // The path is the empty prefix, the empty key name and the separator after it, which leaves a
  // single backslash.
  EXPECT_EQ(Pairs(values), (pairs{{"\\", "v"}}));
  subkeys.clear();
  empty_named.FindSubkeys(subkeys, "", true, false, true, "");
  // The expected list holds one row whose path is empty, which differs from an empty list.
  EXPECT_EQ(Paths(subkeys), (paths{""}));
}

// Whether a plain or wildcard test of `pattern` takes `name`.
bool Plain(const std::string& name, const std::string& pattern, bool ignore_case, bool whole) {
  // The name goes in both as a value and as a subkey, and the two searches must agree, so each row
  // of the plain table checks both. The sized constructor passes the name by its length.
  CFakeRegistry key;
  key.WriteValue(stringEx(name.data(), name.size()), std::uint32_t{1});
  reg_value_path_list found;
  key.FindValues(found, stringEx(pattern.data(), pattern.size()), -1, false, ignore_case, whole, "");
  reg_string_list subkeys;
  access::Hang(key, name.c_str(), CFakeRegistry());
  key.FindSubkeys(subkeys, stringEx(pattern.data(), pattern.size()), false, ignore_case, whole, "");
  EXPECT_EQ(found.size(), subkeys.size()) << name << " " << pattern;
  // The key holds a single value, so the count is 0 or 1 and can stand for yes or no.
  return found.size() == 1;
}

bool Wild(const std::string& name, const std::string& pattern, bool ignore_case) {
  // Unlike Plain and Regex, this tests the name as a value only.
  CFakeRegistry key;
  key.WriteValue(stringEx(name.data(), name.size()), std::uint32_t{1});
  reg_value_path_list found;
  key.FindValuesWildCard(found, stringEx(pattern.data(), pattern.size()), -1, false, ignore_case, "");
  return found.size() == 1;
}

// Whether the regex test of `pattern` takes `name`, as a value and as a
// subkey.
bool Regex(const std::string& name, const std::string& pattern, bool ignore_case, bool expand = false) {
  CFakeRegistry key;
  key.WriteValue(stringEx(name.data(), name.size()), std::uint32_t{1});
  access::Hang(key, name.c_str(), CFakeRegistry());
  const stringEx text(pattern.data(), pattern.size());
  reg_value_path_list found;
  // The search must return true even when nothing matches or the pattern does not compile, as with
  // the "[" row of the table below; the answer is in the list, not in the return value.
  EXPECT_TRUE(key.FindValuesRegEx(found, text, -1, false, ignore_case, RX_EXTENDED, expand, ""));
  reg_string_list subkeys;
  EXPECT_TRUE(key.FindSubkeysRegEx(subkeys, text, false, ignore_case, RX_EXTENDED, expand, ""));
  EXPECT_EQ(found.size(), subkeys.size()) << name << " " << pattern;
  EXPECT_EQ(Text(text), pattern);  // never changed, expanded or not
  return found.size() == 1;
}

TEST(RegistrySearch, NameTests) {
  // `whole` counts for the plain rows only; Wild and Regex take no such argument, and their rows
  // fill it with false.
  struct row {
    const char* name;
    const char* pattern;
    bool ignore_case, whole, expected;
  };
  // The empty pattern is the odd case. It is found in the empty name when case counts, but not
  // when case is ignored, though it is still found in "a" then. The bytes C4 and E4 do not match
  // with folding on, so only ASCII letters are folded here.
  const std::vector<row> plain = {
      {"ABC", "ABC", false, true, true},  {"abc", "ABC", false, true, false}, {"abc", "ABC", true, true, true},
      {"Abc", "ABC", true, true, true},   {"ABCD", "ABC", true, true, false}, {"", "", false, true, true},
      {"a", "", false, true, false},      {"", "", false, false, true},       {"a", "", false, false, true},
      {"", "", true, false, false},       {"a", "", true, false, true},       {"xaBcx", "abc", true, false, true},
      {"xaBcx", "abc", false, false, false}, {"\xC4", "\xE4", true, true, false}, {"\xC4x", "\xE4X", true, false, false},
  };
  for (const row& r : plain) EXPECT_EQ(Plain(r.name, r.pattern, r.ignore_case, r.whole), r.expected) << r.name << "/" << r.pattern;
  // '?' takes exactly one character, so both "ac" and "abbc" fail "a?c". "banana" against "*a"
  // needs the star to grow past the first two a's to reach the last one. The empty name is refused
  // even by "*", and the empty pattern takes nothing.
  const std::vector<row> wildcard = {
      {"abc", "a?c", false, false, true},    {"ac", "a?c", false, false, false},     {"abbc", "a?c", false, false, false},
      {"x", "*", false, false, true},        {"", "*", false, false, false},         {"banana", "*a", false, false, true},
      {"a.txt.txt", "*.txt", false, false, true}, {"abc", "", false, false, false}, {"ABC", "a*c", true, false, true},
      {"ABC", "a*c", false, false, false},   {"\xC4", "\xE4", true, false, false},
  };
  for (const row& r : wildcard) EXPECT_EQ(Wild(r.name, r.pattern, r.ignore_case), r.expected) << r.name << "/" << r.pattern;
  // '^' matches after a line feed inside a name and '.' does not match the line feed itself,
  // although only RX_EXTENDED is passed. An empty name is not matched even by "^$", and a broken
  // or empty pattern simply finds nothing.
  const std::vector<row> regex = {
      {"xabcx", "abc", false, false, true}, {"xabcx", "^abc$", false, false, false}, {"abc", "^abc$", false, false, true},
      {"abc", "[", false, false, false},    {"abc", "", false, false, false},        {"", "^$", false, false, false},
      {"a\nb", "^b", false, false, true},   {"a\nb", "a.b", false, false, false},    {"XABC", "abc", true, false, true},
      {"XABC", "abc", false, false, false}, {"ab|cd", "b\\|c", false, false, true}, {"a1", "a+[0-9]?$", false, false, true},
  };
  for (const row& r : regex) EXPECT_EQ(Regex(r.name, r.pattern, r.ignore_case), r.expected) << r.name << "/" << r.pattern;
  // Abbreviations are expanded on request, in a copy of the pattern.
  EXPECT_TRUE(Regex("a1", "a\\d", false, true));
  // Thousands of stars over a long name stay within text x pattern steps.
  EXPECT_FALSE(Wild(std::string(3000, 'a'), std::string(3000, '*') + "b", false));
}

TEST(RegistrySearch, WildcardsAgreeWithFnmatch) {
  // A fixed seed gives the same sequence on each run, so a failing pair comes back.
  std::mt19937 random(4714);
  // The order matters: names draw from the first 5 characters and patterns from all 7.
  const char alphabet[] = "aAbB?*.";
  const auto text = [&](int max, bool pattern) {
    // The length is at least 1. An empty name would break the comparison, since fnmatch lets "*"
    // take it and the registry does not.
    std::string s(1 + random() % max, ' ');
    for (char& c : s) c = alphabet[random() % (pattern ? 7 : 5)];
    // The first five characters include '?', so a name may have drawn one; it becomes 'b', which
    // leaves names made of a, A, b and B.
    if (!pattern)
      for (char& c : s)
        if (c == '?' || c == '*') c = 'b';
    return s;
  };
  for (int i = 0; i < 4000; ++i) {
    const std::string name = text(8, false), pattern = text(6, true);
    for (bool fold : {false, true}) {
      // The alphabet has no '[' and no backslash, so the sets and escapes of fnmatch play no part;
      // FNM_CASEFOLD is the counterpart of ignore_case.
      const bool expected = fnmatch(pattern.c_str(), name.c_str(), FNM_NOESCAPE | (fold ? FNM_CASEFOLD : 0)) == 0;
      ASSERT_EQ(Wild(name, pattern, fold), expected) << name << " / " << pattern << " fold " << fold;
    }
  }
}

TEST(RegistrySearch, RegexOrderFilterAndPaths) {
  const CFakeRegistry start = SearchTree();
  reg_value_path_list values = {{"kept", "kept"}};
  // The anchored pattern still takes the a below x, so the expression runs on the bare name and
  // not on "P\\x\\a".
  EXPECT_TRUE(start.FindValuesRegEx(values, "^[ab]$", -1, true, false, RX_EXTENDED, false, "P\\"));
  EXPECT_EQ(Pairs(values), (pairs{{"kept", "kept"}, {"P\\", "a"}, {"P\\", "b"}, {"P\\x\\", "a"}}));
  values.clear();
  start.FindValuesRegEx(values, "A", T_DWORD, true, true, RX_EXTENDED, false, "");
  // The folded "A" fits both values named a; the one in the start key holds text and is dropped by
  // the type filter.
  EXPECT_EQ(Pairs(values), (pairs{{"x\\", "a"}}));
  values.clear();
  start.FindValuesRegEx(values, ".", 99, true, false, RX_EXTENDED, false, "");
  EXPECT_TRUE(values.empty());
  reg_string_list subkeys = {"kept"};
  EXPECT_TRUE(start.FindSubkeysRegEx(subkeys, "[xyz]", true, false, RX_EXTENDED, false, "P\\"));
  EXPECT_EQ(Paths(subkeys), (paths{"kept", "P\\x", "P\\y", "P\\y\\z"}));
  subkeys.clear();
  start.FindSubkeysRegEx(subkeys, "z", false, false, RX_EXTENDED, false, "");
  EXPECT_TRUE(subkeys.empty());  // only direct subkeys
  start.FindSubkeysRegEx(subkeys, "z", true, false, RX_EXTENDED, false, "ab");
  // The prefix is glued to the first name, "ab" + "y", and "\\z" follows. Key y does not match and
  // is not listed, yet the walk goes down through it.
  EXPECT_EQ(Paths(subkeys), (paths{"aby\\z"}));
  // A pattern that does not compile reports nothing and is no failure.
  values.clear();
  EXPECT_TRUE(start.FindValuesRegEx(values, "(a", -1, true, false, RX_EXTENDED, false, ""));
  EXPECT_TRUE(values.empty());
}

// Seeded differential: simple extended patterns over a small alphabet
// against regexec(3) in the "C" locale, names without line feeds.
TEST(RegistrySearch, RegexAgreesWithRegexec) {
  std::mt19937 random(8113);
  // The set must not be empty, as its length is the divisor.
  const auto pick = [&](const char* set) { return set[random() % std::strlen(set)]; };
  const auto atom = [&]() -> std::string {
    // The default takes two of the six outcomes, so about a third of the atoms are plain letters.
    switch (random() % 6) {
      case 0: return ".";
      case 1: return "[ab]";
      case 2: return "[^a]";
      case 3: return std::string("(") + pick("aAb") + "|" + pick("bBc") + ")";
      default: return std::string(1, pick("aAbBc"));
    }
  };
  for (int i = 0; i < 3000; ++i) {
    std::string pattern = random() % 4 == 0 ? "^" : "";
    // Each atom gets at most one quantifier and none stands without an atom, so regcomp accepts
    // every pattern; "^[ab]+.$" is a typical one.
    for (int n = 1 + random() % 4; n > 0; --n) pattern += atom() + (random() % 3 == 0 ? std::string(1, pick("*+?")) : "");
    if (random() % 4 == 0) pattern += "$";
    // Names are never empty: the registry refuses an empty name, while regexec would take it for a
    // pattern such as "a*".
    std::string name(1 + random() % 8, ' ');
    for (char& c : name) c = pick("aAbBc.");
    for (bool fold : {false, true}) {
      regex_t compiled;
      ASSERT_EQ(regcomp(&compiled, pattern.c_str(), REG_EXTENDED | REG_NEWLINE | REG_NOSUB | (fold ? REG_ICASE : 0)), 0)
          << pattern;
      const bool expected = regexec(&compiled, name.c_str(), 0, nullptr, 0) == 0;
      // Freed before the ASSERT, which leaves the test on a mismatch and would skip a later
      // regfree.
      regfree(&compiled);
      ASSERT_EQ(Regex(name, pattern, fold), expected) << name << " / " << pattern << " fold " << fold;
    }
  }
}

// One search tests many names against one compilation: the same names as
// regexec(3) takes, one by one, over keys of many names (line feeds
// included, as RX_NEWLINE reads them), with and without folding.
TEST(RegistrySearch, RegexOverManyNamesAgreesWithRegexec) {
  std::mt19937 random(5077);
  const auto pick = [&](const char* set) { return set[random() % std::strlen(set)]; };
  for (int i = 0; i < 300; ++i) {
    std::string pattern = random() % 4 == 0 ? "^" : "";
    for (int n = 1 + random() % 3; n > 0; --n)
      pattern += std::string(1, pick("aAb.")) + (random() % 3 == 0 ? std::string(1, pick("*+?")) : "");
    if (random() % 4 == 0) pattern += "$";
    CFakeRegistry key;
    std::vector<std::string> names;
    // A count of 0 is possible, so a search over a key without values is covered too.
    for (int n = random() % 40; n > 0; --n) {
      std::string name(random() % 6, ' ');
      for (char& c : name) c = pick("aAbB\n");
      // Checked before the write, which makes the name exist. A repeated name only overwrites its
      // value in the key, so a second entry here would expect a row that the search cannot give.
      if (!key.IsValueExist(stringEx(name.data(), name.size()))) names.push_back(name);
      key.WriteValue(stringEx(name.data(), name.size()), std::uint32_t{1});
    }
    // The search reports names in the map's order, so the expected list is built from sorted
    // names.
    std::sort(names.begin(), names.end());
    for (bool fold : {false, true}) {
      regex_t compiled;
      // REG_NEWLINE matters here, as names hold line feeds: it gives '^', '$' and '.' the
      // line-wise reading that the registry's search has.
      ASSERT_EQ(regcomp(&compiled, pattern.c_str(), REG_EXTENDED | REG_NEWLINE | REG_NOSUB | (fold ? REG_ICASE : 0)), 0)
          << pattern;
      // Empty names are left out by hand, because regexec may take them and the registry does not.
      // The path is empty, as the search gets no prefix and stays in the start key.
      pairs expected;
      for (const std::string& name : names)
        if (!name.empty() && regexec(&compiled, name.c_str(), 0, nullptr, 0) == 0) expected.emplace_back("", name);
      regfree(&compiled);
      reg_value_path_list found;
      key.FindValuesRegEx(found, stringEx(pattern.data(), pattern.size()), -1, false, fold, RX_EXTENDED, false, "");
      ASSERT_EQ(Pairs(found), expected) << pattern << " fold " << fold;
    }
  }
}

// The thread's cache: a valid pattern compiled once for a whole search
// (none for a search that tests no name), one that does not compile tried
// again for every name, an empty one freeing the entry; a pattern compiled
// with RX_NOSUB reports no span and so matches nothing.
TEST(RegistrySearch, RegexCacheAcrossNames) {
  CFakeRegistry key;
  // The number of names matters: the pattern that does not compile is tried once for each, which
  // gives the 5 below.
  for (const char* name : {"a1", "a2", "b1", "b2", "c"}) key.WriteValue(name, std::uint32_t{1});
  reg_value_path_list found;
  // The counter runs on across searches, so only differences from a reading taken just before are
  // compared.
  std::uint64_t before = IMPL::RxCacheCompiles();
  key.FindValuesRegEx(found, "[ab]2", -1, false, false, RX_EXTENDED, false, "");
  EXPECT_EQ(Pairs(found), (pairs{{"", "a2"}, {"", "b2"}}));
  EXPECT_EQ(IMPL::RxCacheCompiles(), before + 1);
  key.FindValuesRegEx(found, "[ab]2", -1, false, false, RX_EXTENDED, false, "");
  EXPECT_EQ(IMPL::RxCacheCompiles(), before + 1);  // held from the search before
  // An ASSERT, since the next line reads through the pointer.
  ASSERT_NE(IMPL::RxCachedEntry<char>(), nullptr);
  EXPECT_STREQ(IMPL::RxCachedEntry<char>()->pattern.c_str(), "[ab]2");

  before = IMPL::RxCacheCompiles();
  // A key without values never brings "x" to the cache, so the entry of the earlier search stays
  // in place.
  CFakeRegistry().FindValuesRegEx(found, "x", -1, false, false, RX_EXTENDED, false, "");
  EXPECT_EQ(IMPL::RxCacheCompiles(), before);  // no name tested
  EXPECT_STREQ(IMPL::RxCachedEntry<char>()->pattern.c_str(), "[ab]2");

  // The two searches for "[ab]2" have both appended to this list, so it must be emptied before the
  // check that nothing is found.
  found.clear();
  before = IMPL::RxCacheCompiles();
  EXPECT_TRUE(key.FindValuesRegEx(found, "(a", -1, false, false, RX_EXTENDED, false, ""));
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(IMPL::RxCacheCompiles(), before + 5);

  key.FindValuesRegEx(found, "a", -1, false, false, RX_EXTENDED | RX_NOSUB, false, "");
  EXPECT_TRUE(found.empty());
  // The entry exists, so the pattern did compile; the empty result comes from the missing span and
  // not from a failed compilation.
  EXPECT_NE(IMPL::RxCachedEntry<char>(), nullptr);
  key.FindValuesRegEx(found, "", -1, false, false, RX_EXTENDED, false, "");
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(IMPL::RxCachedEntry<char>(), nullptr);
}

TEST(RegistrySearch, BodylessHandlesThrowWithTheListUnchanged) {
  const CFakeRegistry none = access::Bodyless();
  reg_value_path_list values = {{"k", "v"}};
  reg_string_list subkeys = {"k"};
  // The operation's name stands beside its call because the expected message is built from it.
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"FindValues", [&] { none.FindValues(values, "", -1, true, false, false, ""); }},
      {"FindValuesWildCard", [&] { none.FindValuesWildCard(values, "*", -1, true, false, ""); }},
      {"FindSubkeys", [&] { none.FindSubkeys(subkeys, "", true, false, false, ""); }},
      {"FindSubkeysWildCard", [&] { none.FindSubkeysWildCard(subkeys, "*", true, false, ""); }},
      {"FindValuesRegEx", [&] { none.FindValuesRegEx(values, ".", -1, true, false, RX_EXTENDED, false, ""); }},
      {"FindSubkeysRegEx", [&] { none.FindSubkeysRegEx(subkeys, ".", true, false, RX_EXTENDED, false, ""); }},
  };
  for (const auto& [operation, call] : calls) {
    const auto failure = Thrown<regExp>(call);
    EXPECT_EQ(failure.code, 1);
    EXPECT_EQ(failure.message, "CFakeRegistry::" + operation + " - invalid object");
    // A count of -1 is the reading of a free lock: the throw must not leave the handle locked.
    EXPECT_EQ(IMPL::lock_inspector::Count(access::Lock(none)), -1);
  }
  EXPECT_EQ(values.size(), 1u);
  EXPECT_EQ(subkeys.size(), 1u);
  // A subkey without a body, deeper down, throws the same message.
  CFakeRegistry holder;
  // This value is found before the walk goes down to the hollow key, so the list holds one row
  // when the search throws.
  holder.WriteValue("top", std::uint32_t{1});
  access::Hang(holder, "hollow", access::Bodyless());
  values.clear();
  EXPECT_EQ(Thrown<regExp>([&] { holder.FindValues(values, "", -1, true, false, false, ""); }).message,
            "CFakeRegistry::FindValues - invalid object");
  EXPECT_EQ(values.size(), 1u);  // what was found before stays
  EXPECT_EQ(IMPL::lock_inspector::Count(access::Body(holder)->lock), -1);
}

// A name whose search stops at the bound fails the search with the
// registry's error, naming where it stopped: leaving it out would report a
// list that lacks a name the pattern matches. What was found before stays,
// as with every failure, and every lock is free again.
TEST(RegistrySearch, ARegexSearchThatStopsFails) {
  // This name and the pattern below belong together: matching one against the other is what runs
  // into the bound.
  const std::string runaway = stopped_search::Text();
  const stringEx pattern(stopped_search::pattern);
  CFakeRegistry start;
  for (const char* name : {"aa", "aaaa", "b"}) start.WriteValue(name, std::uint32_t{1});
  start.WriteValue(stringEx(runaway.c_str()), std::uint32_t{1});
  CFakeRegistry deep = start.GainSubkey("k");
  // The same name is put one level down as a value and as a subkey, so both kinds of search can
  // fail there, from the start key or from k itself.
  deep.WriteValue(stringEx(runaway.c_str()), std::uint32_t{1});
  deep.GainSubkey(stringEx(runaway.c_str()));
  // "aa" sorts before "k", so the recursive subkey search has a match to keep before it fails
  // below k.
  start.GainSubkey("aa");

  // A named local, so it lives to the end of the test and covers each search below.
  const stopped_search::forced_stop stop;
  reg_value_path_list values = {{"kept", "kept"}};
  auto failure = Thrown<regExp>(
      [&] { start.FindValuesRegEx(values, pattern, -1, false, false, stopped_search::cflags, false, "P\\"); });
  EXPECT_EQ(failure.code, 19);
  EXPECT_EQ(failure.message, "CFakeRegistry::FindValuesRegEx - search stopped at its bound\n"
                             "  key path   = P\\\n"
                             "  value name = " + runaway);
  // The names before the runaway one in map order were already appended and stay.
  EXPECT_EQ(Pairs(values), (pairs{{"kept", "kept"}, {"P\\", "aa"}, {"P\\", "aaaa"}}));
  values.clear();
  failure = Thrown<regExp>(
      [&] { deep.FindValuesRegEx(values, pattern, T_DWORD, true, true, stopped_search::cflags, false, ""); });
  // The key path is the prefix plus the way down from the handle searched, not the place in the
  // whole tree. The search starts at `deep` with an empty prefix, so the line is blank.
  EXPECT_EQ(failure.message, "CFakeRegistry::FindValuesRegEx - search stopped at its bound\n"
                             "  key path   = \n"
                             "  value name = " + runaway);

  reg_string_list subkeys = {"kept"};
  failure = Thrown<regExp>(
      [&] { start.FindSubkeysRegEx(subkeys, pattern, true, false, stopped_search::cflags, false, "P\\"); });
  EXPECT_EQ(failure.code, 19);
  // For a subkey the message gives one full path, prefix and parent included, where the value
  // search names key path and value apart.
  EXPECT_EQ(failure.message, "CFakeRegistry::FindSubkeysRegEx - search stopped at its bound\n"
                             "  subkey = P\\k\\" + runaway);
  EXPECT_EQ(Paths(subkeys), (paths{"kept", "P\\aa"}));
  subkeys.clear();
  failure = Thrown<regExp>([&] { deep.FindSubkeysRegEx(subkeys, pattern, false, false, stopped_search::cflags, false, ""); });
  EXPECT_EQ(failure.message, "CFakeRegistry::FindSubkeysRegEx - search stopped at its bound\n"
                             "  subkey = " + runaway);
  // The handle's lock and the locks of both bodies are read, since the failure may come at the
  // start key or while the walk is inside k.
  EXPECT_EQ(IMPL::lock_inspector::Count(access::Lock(start)), -1);
  EXPECT_EQ(IMPL::lock_inspector::Count(access::Body(start)->lock), -1);
  EXPECT_EQ(IMPL::lock_inspector::Count(access::Body(deep)->lock), -1);
}

}  // namespace
