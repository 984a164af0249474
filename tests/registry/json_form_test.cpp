// The JSON form: rows, escaping once and twice, string sets, import flags,
// failures, faults and seeded round trips.
#include <gtest/gtest.h>

#include <string>

#include "failure_test_util.h"
#include "text_form_util.h"

namespace {

using namespace registry_test;
using failure_test::Thrown;

// Exports a key's rows as bare text. The second argument of Open is false and the result has no
// array brackets around the rows, so tests can pin each row exactly, while the import tests go
// through JsonText, whose output starts with a bracket and a line feed. The rows gather in the
// writer until Close hands them over in `out`, so the text can't be taken before Close.
std::string Rows(const CFakeRegistry& key, bool recursive) {
  byteEx buffer;
  CJsonWriter writer;
  writer.Open(buffer, false, stringEx("\n"));
  key.ExportJson(writer, recursive);
  byteEx out;
  writer.Close(out);
  return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

TEST(RegJsonForm, ExampleRows) {
  const CFakeRegistry root = ExampleTree();
  // The columns are path, name, type and text. A KEY row announces each subkey ahead of its
  // values, which is how a\b survives the trip although it holds no value.
  EXPECT_EQ(Rows(root, true),
            "[\"\",\"n\",\"DWORD\",\"5\"],\n[\"a\",\"\",\"KEY\",\"\"],\n[\"a\",\"s\",\"STRING\",\"x\"],\n"
            "[\"a\\\\b\",\"\",\"KEY\",\"\"]");
  // Without recursion only the key's own values come out; even the KEY rows of its direct subkeys
  // are left off.
  EXPECT_EQ(Rows(root, false), "[\"\",\"n\",\"DWORD\",\"5\"]");
  EXPECT_EQ(Rows(CFakeRegistry(), true), "");
  CFakeRegistry copy;
  ImportJsonText(copy, JsonText(root, true), true, true);
  EXPECT_TRUE(copy.IsEqual(root, true));
}

TEST(RegJsonForm, EscapedOnceAndTwice) {
  CFakeRegistry root;
  root.WriteValue("s", stringEx("q\"b\\c\rl\n"));
  EXPECT_EQ(Rows(root, true), "[\"\",\"s\",\"STRING\",\"q\\\"b\\\\c\\rl\\n\"]");
  CFakeRegistry set_root;
  set_root.WriteValue("t", reg_string_list{stringEx("q\"b\\c\rl\n"), stringEx("z")});
  // Inside the set: q\"b\\c\rl\n; the set's text escaped again as column 4.
  EXPECT_EQ(Rows(set_root, true), "[\"\",\"t\",\"STRING_SET\",\"[\\\"q\\\\\\\"b\\\\\\\\c\\\\rl\\\\n\\\",\\\"z\\\"]\"]");
  CFakeRegistry back;
  ImportJsonText(back, JsonText(root, true), true, true);
  // The second import adds to what the first one stored, so `back` ends up with s and t together.
  ImportJsonText(back, JsonText(set_root, true), true, true);
  EXPECT_TRUE(back.IsEqual(root, false) == false);  // holds both values
  stringEx text;
  back.ReadValue("s", text);
  EXPECT_EQ(Text(text), "q\"b\\c\rl\n");
  reg_string_list set;
  back.ReadValue("t", set);
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(Text(set[0]), "q\"b\\c\rl\n");
}

TEST(RegJsonForm, StringSetTexts) {
  CFakeRegistry key;
  // The "spaced" text is unescaped as a column first, so its \n is already a real line feed when
  // the set is parsed, and counts there as blank space. An empty column and an empty array both
  // mean no strings, while [""] means one string of length zero.
  ImportJsonText(key,
                 "[\"\",\"empty\",\"STRING_SET\",\"\"],[\"\",\"array\",\"STRING_SET\",\"[]\"],"
                 "[\"\",\"spaced\",\"STRING_SET\",\" [ \\n ] \"],[\"\",\"one\",\"STRING_SET\",\"[\\\"\\\"]\"]",
                 true, true);
  reg_string_list set;
  for (const char* name : {"empty", "array", "spaced"}) {
    key.ReadValue(name, set);
    EXPECT_TRUE(set.empty()) << name;
  }
  key.ReadValue("one", set);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].length(), 0u);

  // The empty set and the set of one empty string both survive.
  CFakeRegistry root;
  root.WriteValue("e", reg_string_list{});
  root.WriteValue("o", reg_string_list{stringEx()});
  EXPECT_EQ(Rows(root, true), "[\"\",\"e\",\"STRING_SET\",\"[]\"],\n[\"\",\"o\",\"STRING_SET\",\"[\\\"\\\"]\"]");
  CFakeRegistry back;
  ImportJsonText(back, JsonText(root, true), true, true);
  EXPECT_TRUE(back.IsEqual(root, true));
}

TEST(RegJsonForm, Booleans) {
  CFakeRegistry key;
  // A BOOL takes another case and a leading blank, but "1" is false. 4294967296 is one more than a
  // DWORD can hold and reads as 0. The type "key" in lower case and the row of two columns store
  // nothing, while a fifth column is ignored.
  ImportJsonText(key,
                 "[\"\",\"a\",\"BOOL\",\"True\"],[\"\",\"b\",\"BOOL\",\" yes\"],[\"\",\"c\",\"BOOL\",\"1\"],"
                 "[\"\",\"d\",\"DWORD\",\"4294967296\"],[\"\",\"e\",\"key\",\"\"],[\"\",\"f\"],"
                 "[\"\",\"g\",\"DWORD\",\"7\",\"extra\"]",
                 true, true);
  bool flag = false;
  key.ReadValueEx("a", flag);
  EXPECT_TRUE(flag);
  key.ReadValueEx("b", flag);
  EXPECT_TRUE(flag);
  // The flag is still true from the read before, so false here has to come from this read.
  key.ReadValueEx("c", flag);
  EXPECT_FALSE(flag);
  std::uint32_t value = 1;
  key.ReadValue("d", value);
  EXPECT_EQ(value, 0u);
  EXPECT_FALSE(key.IsValueExist("e"));
  EXPECT_FALSE(key.IsValueExist("f"));
  key.ReadValue("g", value);
  EXPECT_EQ(value, 7u);
}

TEST(RegJsonForm, Flags) {
  CFakeRegistry key;
  key.WriteValue("v", std::uint32_t{1});
  // With both flags off, the existing DWORD v is kept against the STRING row, and the two rows
  // that carry a path are skipped.
  ImportJsonText(key, "[\"\",\"v\",\"STRING\",\"x\"],[\"a\",\"\",\"KEY\",\"\"],[\"b\",\"w\",\"DWORD\",\"2\"]", false,
                 false);
  EXPECT_EQ(key.GetValueType("v"), T_DWORD);
  EXPECT_EQ(key.GetSubkeyCount(), 0u);
  // The row for b\c has no KEY row before it, so the import itself has to create b and then c on
  // the way to the value.
  ImportJsonText(key, "[\"a\",\"\",\"KEY\",\"\"],[\"b\\\\c\",\"w\",\"DWORD\",\"2\"]", true, false);
  EXPECT_TRUE(key.IsSubkeyExist("a"));
  EXPECT_TRUE(key.IsValueExist("b\\c", "w"));
}

TEST(RegJsonForm, Failures) {
  CFakeRegistry key;
  auto failure =
      Thrown<regExp>([&] { ImportJsonText(key, "[\"\",\"first\",\"DWORD\",\"1\"],[\"\",\"s\",\"STRING_SET\",\"[\\\"open\"]", true, true); });
  EXPECT_EQ(failure.code, 19);
  EXPECT_TRUE(failure.message.starts_with("CFakeRegistry::ImportJson - failed import from json array\n@ "))
      << failure.message;
  // Rows are applied as they are read and not rolled back: the value from the row before the
  // broken set stays in the key.
  EXPECT_TRUE(key.IsValueExist("first"));

  const CFakeRegistry tree = ExampleTree();
  CJsonWriter writer;
  // The plain pointer is kept beside the handle so the test can still switch the sink after the
  // writer has been opened on it.
  auto* sink = new FailingSink;
  writer.Open(DataSinkHandle(sink), false, 1, stringEx("\n"));
  failure = Thrown<regExp>([&] { tree.ExportJson(writer, true); });
  EXPECT_EQ(failure.code, 18);
  EXPECT_TRUE(failure.message.starts_with("CFakeRegistry::ExportJson - failed export to json array\n@ "))
      << failure.message;
  // The sink stops refusing before Close, so that closing the writer doesn't run into the same
  // failure again.
  sink->failing = false;
  writer.Close();

  CFakeRegistry bodyless = access::Bodyless();
  failure = Thrown<regExp>([&] { bodyless.ExportJson(writer, true); });
  EXPECT_EQ(failure.message, "CFakeRegistry::ExportJson - invalid object");
  EXPECT_EQ(failure.code, 1);
  // Even an empty text fails here, so the check for a missing body doesn't depend on there being a
  // row to apply.
  failure = Thrown<regExp>([&] { ImportJsonText(bodyless, "", true, true); });
  EXPECT_EQ(failure.message, "CFakeRegistry::ImportJson - invalid object");

  std::string path;
  // The loop includes reg_max_depth itself, so the path has one part more than the limit: a limit
  // of 2 would give k\k\k. The separator is doubled because it stands inside a JSON string.
  for (std::uint32_t i = 0; i <= reg_max_depth; ++i) path += (i ? "\\\\k" : "k");
  CFakeRegistry deep;
  failure = Thrown<regExp>([&] { ImportJsonText(deep, "[\"" + path + "\",\"v\",\"DWORD\",\"1\"]", true, true); });
  EXPECT_EQ(failure.code, 19);
  EXPECT_EQ(failure.message,
            "CFakeRegistry::ImportJson - failed import from json array\n@ CFakeRegistry::ImportJson - too deep key "
            "path");
  // The depth is checked before anything is created, so no upper part of the refused path is left
  // behind.
  EXPECT_EQ(deep.GetSubkeyCount(), 0u);
}

TEST(RegJsonForm, Faults) {
  CFakeRegistry root;
  CFakeRegistry odd;
  odd.WriteValue("v", std::uint32_t{1});
  // One subkey is hung under a name that itself contains a backslash. Its rows read like those of
  // a nested a\b, but there is no row for a, since no such key exists.
  access::Hang(root, "a\\b", odd);
  EXPECT_EQ(Rows(root, true), "[\"a\\\\b\",\"\",\"KEY\",\"\"],\n[\"a\\\\b\",\"v\",\"DWORD\",\"1\"]");

  CFakeRegistry big;
  reg_string_list set;
  // Seven strings of 10,000 characters make a single column of over 70,000, which has to come back
  // whole.
  for (int i = 0; i < 7; ++i) set.push_back(stringEx(std::string(10000, static_cast<char>('a' + i)).c_str()));
  big.WriteValue("big", set);
  CFakeRegistry back;
  ImportJsonText(back, JsonText(big, true), true, true);
  EXPECT_TRUE(back.IsEqual(big, true));

  CFakeRegistry looped;
  CFakeRegistry a = looped.GainSubkey("a");
  access::Hang(a, "loop", a);
  const auto failure = Thrown<regExp>([&] { Rows(looped, true); });
  EXPECT_EQ(failure.code, 22);
  EXPECT_EQ(failure.message, "CFakeRegistry::ExportJson - circular reference detected\n  subkey = loop");
  // The key holds itself through this entry, so the test takes it out to break the cycle before
  // the handles go away.
  access::Body(a)->subkeys.erase(stringEx("loop"));
}

// The JSON rows carry no byte-order mark: paths holding one, first or not,
// come back as they are.
TEST(RegJsonForm, PathsHoldingTheMarkRoundTrip) {
  CFakeRegistry tree;
  tree.GainSubkey("\xEF\xBB\xBF" "k").WriteValue("\xEF\xBB\xBF", std::uint32_t{1});
  tree.GainSubkey("\xEF\xBB\xBF" "k\\\xEF\xBB\xBF").WriteValue("w", std::uint32_t{2});
  tree.GainSubkey("\xEF\xBB\xBF" "z");
  const std::string text = JsonText(tree, true);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // mark appears once, neither escaped nor doubled as the INI form does for a first name.
  EXPECT_EQ(text.rfind("[\n[\"\xEF\xBB\xBF" "k\",\"\",\"KEY\",\"\"]", 0), 0u) << text;
  CFakeRegistry back;
  ImportJsonText(back, text, true, true);
  EXPECT_TRUE(back.IsEqual(tree, true));
  EXPECT_EQ(JsonText(back, true), text);
}

TEST(RegJsonForm, SeededRoundTrips) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    random_tree maker(seed);
    const CFakeRegistry tree = maker.Make(3, true);
    CFakeRegistry back;
    const std::string text = JsonText(tree, true);
    ImportJsonText(back, text, true, true);
    EXPECT_TRUE(back.IsEqual(tree, true)) << "seed " << seed;
    // Exporting the copy must repeat the text byte for byte, which also pins row order and
    // escaping, things IsEqual does not look at.
    EXPECT_EQ(JsonText(back, true), text);
  }
}

}  // namespace
