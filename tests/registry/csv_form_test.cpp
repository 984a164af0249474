// The CSV form: rows, string sets, the byte-order mark, import flags,
// failures, faults and seeded round trips.
#include <gtest/gtest.h>

#include <string>

#include "failure_test_util.h"
#include "text_form_util.h"

namespace {

using namespace registry_test;
using failure_test::Thrown;

// Each row holds path, value name, type word and data, with a line break between rows and none
// after the last. A key's own row has an empty name and the word KEY; it comes before the key's
// values, and a parent comes before its child. The root gets no KEY row, so an empty tree exports
// as empty text.
TEST(RegCsvForm, ExampleRows) {
  const CFakeRegistry root = ExampleTree();
  EXPECT_EQ(CsvText(root, true), ",n,DWORD,5\na,,KEY,\na,s,STRING,x\na\\b,,KEY,");
  // Without recursion even the KEY row of the direct subkey a is left out.
  EXPECT_EQ(CsvText(root, false), ",n,DWORD,5");
  EXPECT_EQ(CsvText(CFakeRegistry(), true), "");
  CFakeRegistry copy;
  ImportCsvText(copy, CsvText(root, true), true, true);
  EXPECT_TRUE(copy.IsEqual(root, true));
}

// A default REG_VALUE and one of type 9 leave no row at all. The other rows come out in name
// order, not in the order written: b is added last and exported first.
TEST(RegCsvForm, NoneValuesAndTypes) {
  CFakeRegistry root;
  REG_VALUE none;
  root.WriteRawValue("none", none);
  REG_VALUE odd;
  odd.type = 9;
  root.WriteRawValue("odd", odd);
  root.WriteValue("e", stringEx("$HOME"), true);
  root.WriteValueEx("f", 0.1);
  root.WriteValueEx("t", true);
  const unsigned char bytes[] = {0x0A, 0xFF};
  root.WriteValue("b", byteEx(bytes, 2));
  EXPECT_EQ(CsvText(root, true), ",b,BLOB,0AFF\n,e,STRING_EXP,$HOME\n,f,FLOAT,0.1\n,t,BOOL,yes");
}

TEST(RegCsvForm, StringSets) {
  CFakeRegistry root;
  root.WriteValue("s", reg_string_list{stringEx("a"), stringEx("b;c")});
  // Members are joined with semicolons, so a member that holds one is wrapped in backquotes to
  // stay whole.
  EXPECT_EQ(CsvText(root, true), ",s,STRING_SET,a;`b;c`");
  root.WriteValue("s", reg_string_list{stringEx("x"), stringEx("y")});
  // Now the field separator is the same character that joins the set, so the CSV layer quotes the
  // whole field. Import has to undo the quotes first and split the set afterwards.
  const std::string semicolons = CsvText(root, true, ';');
  EXPECT_EQ(semicolons, ";s;STRING_SET;\"x;y\"");
  CFakeRegistry back;
  ImportCsvText(back, semicolons, true, true, ';');
  reg_string_list set;
  back.ReadValue("s", set);
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(Text(set[0]), "x");
  EXPECT_EQ(Text(set[1]), "y");

  // The empty set and the set of one empty string both give the empty text,
  // read back as the empty set.
  root.WriteValue("s", reg_string_list{});
  EXPECT_EQ(CsvText(root, true), ",s,STRING_SET,");
  root.WriteValue("s", reg_string_list{stringEx()});
  EXPECT_EQ(CsvText(root, true), ",s,STRING_SET,");
  // Both back and set still hold x and y from above, so an empty result shows that the import
  // replaced the value and the read replaced the list.
  ImportCsvText(back, CsvText(root, true), true, true);
  back.ReadValue("s", set);
  EXPECT_TRUE(set.empty());
}

TEST(RegCsvForm, ByteOrderMark) {
  CFakeRegistry key;
  // The literals are split after the mark because a hex escape swallows the hex digits that follow
  // it, and a and b are such digits. Only the mark that opens the text is dropped; the one on the
  // second row becomes part of the key name.
  ImportCsvText(key, "\xEF\xBB\xBF" "a,v,DWORD,1\n\xEF\xBB\xBF" "b,v,DWORD,2", true, true);
  EXPECT_TRUE(key.IsSubkeyExist("a"));
  EXPECT_TRUE(key.IsSubkeyExist("\xEF\xBB\xBF" "b"));
  // A first row too short to count takes the chance away.
  CFakeRegistry other;
  ImportCsvText(other, "x\n\xEF\xBB\xBF" "a,v,DWORD,1", true, true);
  EXPECT_TRUE(other.IsSubkeyExist("\xEF\xBB\xBF" "a"));
}

// A first path that starts with the mark gets one more mark in front, which
// the import takes off again; later paths keep theirs as written.
TEST(RegCsvForm, PathsStartingWithTheMarkRoundTrip) {
  const stringEx bom = stringEx::utf8_bom();
  CFakeRegistry tree;
  tree.GainSubkey("\xEF\xBB\xBF" "k").WriteValue("v", std::uint32_t{1});
  tree.GainSubkey("\xEF\xBB\xBF" "k\\\xEF\xBB\xBF").WriteValue("w", std::uint32_t{2});
  tree.GainSubkey("\xEF\xBB\xBF" "z").GainSubkey(bom);
  const std::string text = CsvText(tree, true);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF\xEF\xBB\xBF" "k,,KEY,\n", 0), 0u) << text;
  // The search starts at 1 to step over the doubled mark at the front; a hit further on would mean
  // a later path was doubled too.
  EXPECT_EQ(text.find("\xEF\xBB\xBF\xEF\xBB\xBF", 1), std::string::npos) << text;
  EXPECT_NE(text.find("\n\xEF\xBB\xBF" "z,,KEY,"), std::string::npos) << text;
  CFakeRegistry back;
  ImportCsvText(back, text, true, true);
  EXPECT_TRUE(back.IsEqual(tree, true));
  // An identical second export shows that the extra mark does not pile up from one round trip to
  // the next.
  EXPECT_EQ(CsvText(back, true), text);
  // Root values come first: the path of the first row is empty.
  tree.WriteValue("r", std::uint32_t{3});
  // The text now opens with the comma after an empty path, so no key name can be taken for a
  // byte-order mark and nothing is doubled.
  const std::string with_root = CsvText(tree, true);
  EXPECT_EQ(with_root.find("\xEF\xBB\xBF\xEF\xBB\xBF"), std::string::npos);
  CFakeRegistry again;
  ImportCsvText(again, with_root, true, true);
  EXPECT_TRUE(again.IsEqual(tree, true));
  // A writer that has rows already writes the path as it is.
  byteEx buffer;
  CCsvWriter writer;
  writer.Open(buffer, ',', '"', stringEx("\n"));
  writer.WriteRow({stringEx("x")});
  CFakeRegistry only;
  only.GainSubkey(bom);
  only.ExportCsv(writer, true);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(writer.GetBuffer().data()), writer.GetBuffer().length()),
            "x\n\xEF\xBB\xBF,,KEY,");
  writer.Close();
}

TEST(RegCsvForm, RowShapesAndFlags) {
  CFakeRegistry key;
  // A row of three fields is skipped, a fifth field is ignored, and type words are case-sensitive,
  // so dword sets nothing. The last row has no KEY rows before it; the import creates both a and
  // a\b on the way to the value.
  ImportCsvText(key, ",three,DWORD\n,five,DWORD,5,extra\n,lower,dword,1\n, blank,STRING ,x\na\\b,v,DWORD,7", true,
                true);
  EXPECT_FALSE(key.IsValueExist("three"));
  std::uint32_t value = 0;
  key.ReadValue("five", value);
  EXPECT_EQ(value, 5u);
  EXPECT_FALSE(key.IsValueExist("lower"));
  EXPECT_FALSE(key.IsValueExist(" blank"));
  EXPECT_TRUE(key.IsSubkeyExist("a"));
  key.ObtainSubkey("a\\b").ReadValue("v", value);
  EXPECT_EQ(value, 7u);

  // Overwrite off keeps an existing value whatever the keyword.
  CFakeRegistry kept;
  kept.WriteValue("v", std::uint32_t{1});
  kept.GainSubkey("k").WriteValue("w", std::uint32_t{1});
  // The second row matches the stored type and still changes nothing. The flag guards existing
  // values only, in subkeys as well, so new is added.
  ImportCsvText(kept, ",v,STRING,x\n,v,DWORD,2\nk,w,BOOL,yes\n,new,DWORD,3", true, false);
  EXPECT_EQ(kept.GetValueType("v"), T_DWORD);
  kept.ReadValue("v", value);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(kept.ObtainSubkey("k").GetValueType("w"), T_DWORD);
  kept.ReadValue("new", value);
  EXPECT_EQ(value, 3u);
  ImportCsvText(kept, ",v,STRING,x", true, true);
  EXPECT_EQ(kept.GetValueType("v"), T_STRING);

  // Recursion off applies only the root's rows.
  CFakeRegistry flat;
  // Rows with a path are passed over whole: neither the KEY row nor the value row creates a.
  ImportCsvText(flat, "a,,KEY,\na,v,DWORD,1\n,r,DWORD,2", false, true);
  EXPECT_EQ(flat.GetSubkeyCount(), 0u);
  EXPECT_TRUE(flat.IsValueExist("r"));
}

TEST(RegCsvForm, Failures) {
  CFakeRegistry key;
  // The backquote is never closed, so the set cannot be split. Import does not roll back: the row
  // applied before the failure stays.
  auto failure = Thrown<regExp>([&] { ImportCsvText(key, ",first,DWORD,1\n,s,STRING_SET,`open", true, true); });
  EXPECT_EQ(failure.code, 19);
  EXPECT_TRUE(failure.message.starts_with("CFakeRegistry::ImportCsv - failed import from csv\n@ "))
      << failure.message;
  EXPECT_TRUE(key.IsValueExist("first"));

  const CFakeRegistry tree = ExampleTree();
  CCsvWriter writer;
  // The raw pointer is kept because the test switches the failure off through it before closing
  // the writer.
  auto* sink = new FailingSink;
  writer.Open(DataSinkHandle(sink), ',', '"', stringEx("\n"), 1);
  failure = Thrown<regExp>([&] { tree.ExportCsv(writer, true); });
  EXPECT_EQ(failure.code, 18);
  EXPECT_TRUE(failure.message.starts_with("CFakeRegistry::ExportCsv - failed export to csv\n@ "))
      << failure.message;

  CFakeRegistry bodyless = access::Bodyless();
  // The writer still sits on the failing sink, yet the code is 1 and no nested cause follows: the
  // missing body is reported ahead of any write failure.
  failure = Thrown<regExp>([&] { bodyless.ExportCsv(writer, true); });
  EXPECT_EQ(failure.code, 1);
  EXPECT_EQ(failure.message, "CFakeRegistry::ExportCsv - invalid object");
  failure = Thrown<regExp>([&] { ImportCsvText(bodyless, "", true, true); });
  EXPECT_EQ(failure.code, 1);
  EXPECT_EQ(failure.message, "CFakeRegistry::ImportCsv - invalid object");
  sink->failing = false;
  writer.Close();
}

TEST(RegCsvForm, TooDeepPath) {
  std::string path;
  // The loop includes reg_max_depth itself, so the path has one part more than that number.
  for (std::uint32_t i = 0; i <= reg_max_depth; ++i) path += (i ? "\\k" : "k");
  CFakeRegistry key;
  const auto failure = Thrown<regExp>([&] { ImportCsvText(key, ",v,DWORD,1\n" + path + ",,KEY,", true, true); });
  EXPECT_EQ(failure.code, 19);
  EXPECT_EQ(failure.message,
            "CFakeRegistry::ImportCsv - failed import from csv\n@ CFakeRegistry::ImportCsv - too deep key path");
  // No part of the long path was created, not even its first key, while the row before it remains
  // applied.
  EXPECT_EQ(key.GetSubkeyCount(), 0u);
  EXPECT_TRUE(key.IsValueExist("v"));
}

// Subkey names holding the separator export their own subtree.
TEST(RegCsvForm, NamesWithSeparators) {
  CFakeRegistry root;
  CFakeRegistry odd;
  odd.WriteValue("v", std::uint32_t{1});
  // The backslash here belongs to a single name, yet the exported path reads the same as that of a
  // key b inside a.
  access::Hang(root, "a\\b", odd);
  EXPECT_EQ(CsvText(root, true), "a\\b,,KEY,\na\\b,v,DWORD,1");
}

TEST(RegCsvForm, LongStringSetRoundTrips) {
  CFakeRegistry root;
  reg_string_list set;
  // Seven members of 10000 characters and six semicolons make one field of 70006 characters.
  for (int i = 0; i < 7; ++i) set.push_back(stringEx(std::string(10000, static_cast<char>('a' + i)).c_str()));
  root.WriteValue("big", set);
  CFakeRegistry back;
  ImportCsvText(back, CsvText(root, true), true, true);
  EXPECT_TRUE(back.IsEqual(root, true));
}

TEST(RegCsvForm, CircularTreeFails) {
  CFakeRegistry root;
  CFakeRegistry a = root.GainSubkey("a");
  // The key a now contains itself, so a walk without a check would descend through loop for ever.
  access::Hang(a, "loop", a);
  const auto failure = Thrown<regExp>([&] { CsvText(root, true); });
  EXPECT_EQ(failure.code, 22);
  EXPECT_EQ(failure.message, "CFakeRegistry::ExportCsv - circular reference detected\n  subkey = loop");
  // Take the link out again so that a no longer holds itself when the test ends.
  access::Body(a)->subkeys.erase(stringEx("loop"));
}

TEST(RegCsvForm, SeededRoundTrips) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    random_tree maker(seed);
    const CFakeRegistry tree = maker.Make(3, false);
    CFakeRegistry back;
    const std::string text = CsvText(tree, true);
    ImportCsvText(back, text, true, true);
    EXPECT_TRUE(back.IsEqual(tree, true)) << "seed " << seed;
    // Comparing the texts as well pins down row order and the spelling of values, beyond the
    // equality of the trees.
    EXPECT_EQ(CsvText(back, true), text);
  }
}

}  // namespace
