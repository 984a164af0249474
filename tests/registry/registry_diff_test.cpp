// Registry diffs: the maker's stream, applying it and explaining it.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "failure_test_util.h"
#include "registry/registry_diff.h"
#include "registry_image_test_util.h"
#include "registry_test_access.h"

namespace {

using namespace registry_test;
using namespace image_test;
using failure_test::Thrown;

// Starts a record: the tag 0x80, then the opcode written as a second tag. Tests chain the operand
// items after it, such as Str for a name and then Enum and the value, and take the bytes from out.
items Op(DIFF_OPCODE opcode) { return items().Tag(0x80).Tag(opcode); }

// Two small trees that differ in five places: speed goes from 1 to 2, fast is new, a loses x, and
// b is new with y inside it.
struct example {
  CFakeRegistry old_tree, new_tree;
  example() {
    old_tree.WriteValue("speed", std::uint32_t{1});
    old_tree.GainSubkey("a").WriteValue("x", "p");
    new_tree.WriteValue("speed", std::uint32_t{2});
    new_tree.WriteValueEx("fast", true);
    new_tree.GainSubkey("a");
    // A qword of zero travels as a Void item after its type, as example_diff shows, so y covers
    // that short form.
    new_tree.GainSubkey("b").WriteValue("y", std::uint64_t{0});
  }
};

// Gives the stream that leads from a to b as raw bytes, so it can be compared with records built
// by Op. An empty remarks text adds no record, which is why two equal trees give just "D1".
std::string Diff(const CFakeRegistry& a, const CFakeRegistry& b, int* count = nullptr, const char* remarks = "",
                 bool skip = false, bool recursive = true) {
  byteEx out;
  const int n = CFakeRegistry::MakeDiff(out, a, b, stringEx(remarks), skip, recursive);
  if (count) *count = n;
  return Bytes(out);
}

// ExplainDiff appends to the text it is given, so a fresh out is needed here to get the
// explanation alone.
std::string Explain(const std::string& diff) {
  stringEx out;
  CFakeRegistry::ExplainDiff(out, Blob(diff));
  return Text(out);
}

// Mark(0x3144) is stored low byte first, 0x44 then 0x31, which reads "D1". A KEY_CWD path counts
// from the start key, so the Void path leads back there before b is added beside a. Here speed
// stands before fast, an order the maker does not produce but ApplyDiff and ExplainDiff must
// accept.
const std::string example_diff =
    items().Mark(0x3144).Raw(Op(DIFF_VAL_UPD).Str("speed").Enum(4).DWord(2).out)
        .Raw(Op(DIFF_VAL_ADD).Str("fast").Enum(8).Tag(0x09).out)
        .Raw(Op(DIFF_KEY_CWD).Str("a").out)
        .Raw(Op(DIFF_VAL_DEL).Str("x").out)
        .Raw(Op(DIFF_KEY_CWD).Void().out)
        .Raw(Op(DIFF_KEY_ADD).Str("b").out)
        .Raw(Op(DIFF_KEY_CWD).Str("b").out)
        .Raw(Op(DIFF_VAL_ADD).Str("y").Enum(5).Void().out)
        .out;

TEST(RegistryDiffMake, TheWorkedExample) {
  example e;
  int count = 0;
  // The values walk goes in name order: 'fast' comes before 'speed'.
  const std::string fast = Op(DIFF_VAL_ADD).Str("fast").Enum(8).Tag(0x09).out;
  const std::string speed = Op(DIFF_VAL_UPD).Str("speed").Enum(4).DWord(2).out;
  std::string expected = example_diff;
  // Position 2 is just past the two-byte mark. The two records are swapped as one block of the
  // same total length, so the bytes behind them stay as they are in example_diff.
  expected.replace(2, speed.size() + fast.size(), fast + speed);
  EXPECT_EQ(Diff(e.old_tree, e.new_tree, &count), expected);
  // The stream has eight records, but the three KEY_CWD records only move between keys and are not
  // counted.
  EXPECT_EQ(count, 5);
}

TEST(RegistryDiffMake, NothingChangedAndBodies) {
  example e;
  int count = -1;
  EXPECT_EQ(Diff(e.new_tree, e.new_tree, &count), "D1");
  EXPECT_EQ(count, 0);
  // Remarks are written even when nothing changed, and they do not add to the count.
  EXPECT_EQ(Diff(e.old_tree, e.old_tree, &count, "why"), "D1" + Op(DIFF_REMARKS).Str("why").out);
  EXPECT_EQ(count, 0);
  const CFakeRegistry none = access::Bodyless();
  // Two bodyless handles count as equal, and the result lacks even the mark.
  EXPECT_EQ(Diff(none, none, &count), "");
  EXPECT_EQ(count, 0);
  byteEx out;
  // A body on one side only is an error, raised before the mark is written, so out stays empty.
  const auto f = Thrown<regExp>([&] { CFakeRegistry::MakeDiff(out, none, e.new_tree, stringEx(), false, true); });
  EXPECT_EQ(f.code, 1);
  EXPECT_EQ(f.message, "CFakeRegistry::_MakeDiff - invalid object");
  EXPECT_TRUE(out.empty());
}

// A key's own values come first, then its subkeys in name order with additions and deletions
// mixed: e, gone, k. A KEY_CWD is written when the next record belongs to another key, so s gets
// none, as its change lies in s\t, and k is entered again after m because n is added in k.
TEST(RegistryDiffMake, OrderOfKeysAndAnnouncements) {
  CFakeRegistry old_tree, new_tree;
  // The subkey gone holds deep and a value, yet a single KEY_DEL stands for the whole subtree.
  old_tree.GainSubkey("gone\\deep").WriteValue("v", std::uint32_t{1});
  // The handle k shares its body with the subkey in new_tree, so what is written through k lands
  // in the tree.
  CFakeRegistry k = new_tree.GainSubkey("k");
  k.WriteValue("kv", std::uint32_t{1});
  k.GainSubkey("m").WriteValue("mv", std::uint32_t{2});
  k.GainSubkey("n").WriteValue("nv", std::uint32_t{3});
  new_tree.GainSubkey("e");
  old_tree.GainSubkey("s\\t").WriteValue("a", "1");
  new_tree.GainSubkey("s\\t").WriteValue("a", "2");
  new_tree.WriteValue("z", std::uint32_t{9});
  int count = 0;
  const std::string diff = Diff(old_tree, new_tree, &count);
  EXPECT_EQ(Explain(diff),
            "==== BEGIN DIFF EXPLAIN ====\n"
            "  [VAL][ADD] NAME='z'; TYPE='dword'; VALUE='9'\n"
            "  [KEY][ADD] NAME='e'\n"
            "  [KEY][DEL] NAME='gone'\n"
            "  [KEY][ADD] NAME='k'\n"
            "  [KEY][CWD] PATH='k'\n"
            "  [VAL][ADD] NAME='kv'; TYPE='dword'; VALUE='1'\n"
            "  [KEY][ADD] NAME='m'\n"
            "  [KEY][CWD] PATH='k\\m'\n"
            "  [VAL][ADD] NAME='mv'; TYPE='dword'; VALUE='2'\n"
            "  [KEY][CWD] PATH='k'\n"
            "  [KEY][ADD] NAME='n'\n"
            "  [KEY][CWD] PATH='k\\n'\n"
            "  [VAL][ADD] NAME='nv'; TYPE='dword'; VALUE='3'\n"
            "  [KEY][CWD] PATH='s\\t'\n"
            "  [VAL][UPD] NAME='a'; TYPE='string'; VALUE='2'\n"
            "==== END DIFF EXPLAIN ====");
  // Five value records (z, kv, mv, nv, a) and five key records (e, gone, k, m, n).
  EXPECT_EQ(count, 10);
  // Additions left out, and recursion off.
  EXPECT_EQ(Explain(Diff(old_tree, new_tree, &count, "", true)),
            "==== BEGIN DIFF EXPLAIN ====\n"
            "  [KEY][DEL] NAME='gone'\n"
            "  [KEY][CWD] PATH='s\\t'\n"
            "  [VAL][UPD] NAME='a'; TYPE='string'; VALUE='2'\n"
            "==== END DIFF EXPLAIN ====");
  // Without recursion the subkeys are not compared at all, so neither the new e nor the missing
  // gone shows up.
  EXPECT_EQ(Diff(old_tree, new_tree, &count, "", false, false), "D1" + Op(DIFF_VAL_ADD).Str("z").Enum(4).DWord(9).out);
}

// Doubles are compared by value, not by bits: 0.0 equals -0.0 although the sign bits differ, and a
// NaN equals nothing. Strings must agree in type as well as text, and lists element by element in
// order.
TEST(RegistryDiffMake, ValueEquality) {
  CFakeRegistry a, b;
  a.WriteValue("s", "t");
  // The third argument stores the same text under another string type, so the type alone causes
  // the record.
  b.WriteValue("s", stringEx("t"), true);
  a.WriteValueEx("zero", 0.0);
  b.WriteValueEx("zero", -0.0);
  a.WriteValueEx("nan", std::nan(""));
  b.WriteValueEx("nan", std::nan(""));
  a.WriteValue("set", reg_string_list{"x", "y"});
  b.WriteValue("set", reg_string_list{"y", "x"});
  int count = 0;
  const std::string diff = Diff(a, b, &count);
  EXPECT_EQ(count, 3);  // the type change, the NaN and the order of the set
  EXPECT_EQ(Explain(diff).find("zero"), std::string::npos);
  Diff(b, b, &count);
  EXPECT_EQ(count, 1);  // a NaN differs from itself
}

TEST(RegistryDiffMake, InvalidTypeAndCircles) {
  CFakeRegistry a, b;
  REG_VALUE bad;
  bad.type = 12;
  // The raw write accepts the type as it is, so the bad number first comes to light when the diff
  // is made.
  b.WriteRawValue("v", bad);
  byteEx out;
  auto f = Thrown<regExp>([&] { CFakeRegistry::MakeDiff(out, a, b, stringEx(), false, true); });
  EXPECT_EQ(f.code, 3);
  EXPECT_EQ(f.message, "CFakeRegistry::_MakeDiff - invalid type : 12");
  // The name and the type are already in the stream when the type is refused. After a failure out
  // therefore ends in a record without a value and must not be used as a diff.
  EXPECT_EQ(Bytes(out), "D1" + Op(DIFF_VAL_ADD).Str("v").Enum(12).out);

  CFakeRegistry loop;
  CFakeRegistry inner = loop.GainSubkey("in");
  // Hanging loop below its own subkey makes the path in\back\in\back endless. Against an empty
  // tree each level counts as new, so the walk keeps going down until the depth limit throws.
  access::Hang(inner, "back", loop);
  f = Thrown<regExp>([&] { CFakeRegistry::MakeDiff(out, CFakeRegistry(), loop, stringEx(), false, true); });
  EXPECT_EQ(f.code, 3);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the rest of the message open.
  EXPECT_EQ(f.message.rfind("CFakeRegistry::_MakeDiff - subkeys nested too deep", 0), 0u);
  // Cuts the circle before the handles go, since the two bodies would otherwise go on referring to
  // each other.
  access::Body(inner)->subkeys.clear();
}

// --- Applying --------------------------------------------------------------------------

TEST(RegistryDiffApply, TheExampleUnderEachFlag) {
  {
    example e;
    e.old_tree.ApplyDiff(Blob(example_diff), false, true);
    EXPECT_TRUE(e.old_tree.IsEqual(e.new_tree, true));
  }
  {
    example e;
    // The last argument turns recursion off. The value records of the start key still apply, but
    // key records and what follows a move into a subkey do not, so x stays and b is not made.
    e.old_tree.ApplyDiff(Blob(example_diff), false, false);
    std::uint32_t speed = 0;
    e.old_tree.ReadValue("speed", speed);
    EXPECT_EQ(speed, 2u);
    EXPECT_TRUE(e.old_tree.IsValueExist("fast"));
    EXPECT_TRUE(e.old_tree.ObtainSubkey("a").IsValueExist("x"));
    EXPECT_FALSE(e.old_tree.IsSubkeyExist("b"));
  }
  {
    example e;
    // The second argument leaves out additions, while updates and deletions still apply.
    e.old_tree.ApplyDiff(Blob(example_diff), true, true);
    std::uint32_t speed = 0;
    e.old_tree.ReadValue("speed", speed);
    EXPECT_EQ(speed, 2u);
    EXPECT_FALSE(e.old_tree.IsValueExist("fast"));
    EXPECT_FALSE(e.old_tree.ObtainSubkey("a").IsValueExist("x"));
    // The stream also moves to b and adds y there; neither record may create b as a side effect.
    EXPECT_FALSE(e.old_tree.IsSubkeyExist("b"));
  }
}

TEST(RegistryDiffApply, Failures) {
  CFakeRegistry key;
  const CFakeRegistry before = key;
  // One byte is too short for the mark; the next case has the right length but the bytes in the
  // wrong order.
  auto f = Thrown<regExp>([&] { key.ApplyDiff(Blob("D"), false, true); });
  EXPECT_EQ(f.code, 3);
  EXPECT_EQ(f.message, "CFakeRegistry::ApplyDiff - invalid diff data header size");
  f = Thrown<regExp>([&] { key.ApplyDiff(Blob("1D"), false, true); });
  EXPECT_EQ(f.message, "CFakeRegistry::ApplyDiff - invalid diff data header mark");
  CFakeRegistry none = access::Bodyless();
  f = Thrown<regExp>([&] { none.ApplyDiff(Blob("D1"), false, true); });
  EXPECT_EQ(f.code, 1);
  EXPECT_EQ(f.message, "CFakeRegistry::ApplyDiff - invalid object");

  key.ApplyDiff(Blob("D1" + Op(DIFF_REMARKS).Str("r").out), false, true);
  EXPECT_TRUE(key.IsEmpty());
  // Stray items and unknown opcodes are passed over.
  key.ApplyDiff(Blob("D1" + items().DWord(7).Str("x").out + items().Tag(0x80).Tag(9).Str("zz").out +
                     Op(DIFF_VAL_ADD).Str("v").Enum(4).DWord(1).out),
                false, true);
  // Finding v shows that the reader went on to the next record after opcode 9 and its operand.
  EXPECT_TRUE(key.IsValueExist("v"));

  f = Thrown<regExp>([&] {
    // Records take effect one by one and are not rolled back: v is deleted before type 9 is
    // refused. A caller who needs all or nothing has to apply the diff to a separate copy.
    key.ApplyDiff(Blob("D1" + Op(DIFF_VAL_DEL).Str("v").out + Op(DIFF_VAL_ADD).Str("w").Enum(9).out), false, true);
  });
  EXPECT_EQ(f.message, "CFakeRegistry::ApplyDiff - invalid type : 9");
  EXPECT_FALSE(key.IsValueExist("v"));  // applied before the failure
  // The two bytes after the type do not make a complete item, so the item reader's bound check
  // throws. ApplyDiff puts its own message in front and the inner one after "\n@ ".
  f = Thrown<regExp>([&] { key.ApplyDiff(Blob("D1" + Op(DIFF_VAL_ADD).Str("w").Enum(4).out + "\x03\x01"), false, true); });
  EXPECT_EQ(f.code, 3);
  EXPECT_EQ(f.message.rfind("CFakeRegistry::ApplyDiff - invalid diff format\n@ CISXFBasic::_CheckBound", 0), 0u)
      << f.message;
}

TEST(RegistryDiffApply, BelowASubkeyAndWholeSubtrees) {
  CFakeRegistry root;
  CFakeRegistry sub = root.GainSubkey("base");
  sub.GainSubkey("old\\deeper").WriteValue("v", std::uint32_t{1});
  // Paths count from the key the diff is applied to, so x\y ends up as base\x\y in root, without a
  // KEY_ADD for it. Deleting old takes deeper along, and deleting a value or subkey that does not
  // exist is passed over silently.
  sub.ApplyDiff(Blob("D1" + Op(DIFF_KEY_DEL).Str("old").out + Op(DIFF_KEY_CWD).Str("x\\y").out +
                     Op(DIFF_VAL_ADD).Str("n").Enum(1).Str("t").out + Op(DIFF_VAL_DEL).Str("missing").out +
                     Op(DIFF_KEY_DEL).Str("missing").out),
                false, true);
  EXPECT_FALSE(sub.IsSubkeyExist("old"));
  EXPECT_TRUE(root.IsSubkeyExist("base\\x\\y"));
  stringEx text;
  root.ObtainSubkey("base\\x\\y").ReadValue("n", text, false);
  EXPECT_EQ(Text(text), "t");
}

// Random trees: the diff of two trees applied to a copy of the first gives
// the second.
std::string RandomText(std::mt19937& rng) {
  std::string s;
  // Lengths 0 to 3 over three letters give 1 + 3 + 9 + 27 = 40 possible texts. With so few, two
  // trees often share names, which yields updates and not just additions and deletions.
  for (int n = static_cast<int>(rng() % 4); n > 0; --n) s += static_cast<char>('a' + rng() % 3);
  return s;
}

// Writes up to four values and, while depth is below 3, gains up to two subkeys and fills them the
// same way. The start key is depth 0, so the deepest keys lie three levels below it.
void Fill(CFakeRegistry& key, std::mt19937& rng, int depth) {
  for (int i = static_cast<int>(rng() % 5); i > 0; --i) {
    const stringEx name(RandomText(rng).c_str());
    // No case writes a double. A NaN differs from itself and would upset the comparison of the
    // count with IsEqual.
    switch (rng() % 7) {
      case 0: key.WriteValue(name, stringEx(RandomText(rng).c_str())); break;
      case 1: key.WriteValue(name, stringEx(RandomText(rng).c_str()), true); break;
      case 2: key.WriteValue(name, static_cast<std::uint32_t>(rng() % 3)); break;
      case 3: key.WriteValue(name, reg_string_list{stringEx(RandomText(rng).c_str()), ""}); break;
      case 4: key.WriteValueEx(name, rng() % 2 == 0); break;
      case 5: key.WriteValue(name, Blob(RandomText(rng))); break;
      default: { REG_VALUE none; key.WriteRawValue(name, none); break; }
    }
  }
  if (depth < 3)
    for (int i = static_cast<int>(rng() % 3); i > 0; --i) {
      const std::string name = RandomText(rng);
      // Values may have an empty name, but subkeys with one are left out; the skipped draw still
      // uses up a turn of the loop.
      if (name.empty()) continue;
      CFakeRegistry sub = key.GainSubkey(stringEx(name.c_str()));
      Fill(sub, rng, depth + 1);
    }
}

TEST(RegistryDiffApply, RandomTreesTurnIntoEachOther) {
  // The standard fixes the sequence of mt19937, so with this seed a round number in a failure
  // message names the same pair of trees on each run.
  std::mt19937 rng(51);
  for (int round = 0; round < 300; ++round) {
    CFakeRegistry a, b;
    Fill(a, rng, 0);
    Fill(b, rng, 0);
    byteEx image, diff;
    // Save and Open give copy a body of its own. A copied handle would share a's body, and
    // ApplyDiff would then change a, which is still compared with b at the end of the round.
    a.Save(image);
    CFakeRegistry copy;
    copy.Open(image);
    const int count = CFakeRegistry::MakeDiff(diff, a, b, stringEx("r"), false, true);
    copy.ApplyDiff(diff, false, true);
    ASSERT_TRUE(copy.IsEqual(b, true)) << round << "\n" << Explain(Bytes(diff));
    // The count must be zero exactly when the trees are equal; the remark "r" must not raise it.
    EXPECT_EQ(count == 0, a.IsEqual(b, true)) << round;
  }
}

// --- Explaining ------------------------------------------------------------------------

TEST(RegistryDiffExplain, TheExampleAndEmptyDiff) {
  // The text already in out has to survive, because the explanation is appended.
  stringEx out("before\n");
  CFakeRegistry::ExplainDiff(out, Blob(example_diff));
  EXPECT_EQ(Text(out),
            "before\n"
            "==== BEGIN DIFF EXPLAIN ====\n"
            "  [VAL][UPD] NAME='speed'; TYPE='dword'; VALUE='2'\n"
            "  [VAL][ADD] NAME='fast'; TYPE='bool'; VALUE='true'\n"
            "  [KEY][CWD] PATH='a'\n"
            "  [VAL][DEL] NAME='x'\n"
            "  [KEY][CWD] PATH=''\n"
            "  [KEY][ADD] NAME='b'\n"
            "  [KEY][CWD] PATH='b'\n"
            "  [VAL][ADD] NAME='y'; TYPE='qword'; VALUE='0'\n"
            "==== END DIFF EXPLAIN ====");
  EXPECT_EQ(Explain("D1"), "==== BEGIN DIFF EXPLAIN ====\n==== END DIFF EXPLAIN ====");
}

TEST(RegistryDiffExplain, ValueTexts) {
  // These lengths sit at the limits: a string of 40 is shown whole and one of 41 is cut to 40 plus
  // "...", while a list element is cut after 20, so 25 is too long.
  const std::string s40(40, 's'), s41(41, 's'), m25(25, 'm');
  // Each record holds the type and value items, and line is what must follow VALUE='. Text also
  // stops at the first newline, so "ab\ncd" becomes "ab...". A blob of 21 bytes shows 20 and no
  // dots. The double's bytes are low byte first, 0x3FE0000000000000, which is 0.5; they contain
  // zeros, hence the explicit length 8.
  const struct {
    std::string record;
    std::string line;
  } rows[] = {
      {items().Enum(1).Str(s40).out, s40 + "'"},
      {items().Enum(1).Str(s41).out, s40 + "...'"},
      {items().Enum(2).Str("ab\ncd").out, "ab...'"},
      {items().Enum(1).Str("\nx").out, "...'"},
      {items().Enum(6).DWord(3).Str("x").Void().Str(m25).out, "x', '', '" + std::string(20, 'm') + "...'"},
      {items().Enum(6).Void().out, ""},
      {items().Enum(3).BlobItem(std::string(21, '\xab')).out,
       "AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB'"},
      {items().Enum(0).out, " NONE'"},
      {items().Enum(7).Tag(0x07).Raw(std::string("\0\0\0\0\0\0\xe0\x3f", 8)).out, "0.5'"},
      {items().Enum(8).Void().out, "false'"},
  };
  for (const auto& row : rows) {
    const std::string explained = Explain("D1" + Op(DIFF_VAL_ADD).Str("v").out + row.record);
    const std::size_t at = explained.find("VALUE='");
    ASSERT_NE(at, std::string::npos);
    // VALUE=' is 7 characters long. Comparing through to the end of the text also shows that
    // nothing stands between the value and the closing line.
    EXPECT_EQ(explained.substr(at + 7), row.line + "\n==== END DIFF EXPLAIN ====") << row.line;
  }
}

TEST(RegistryDiffExplain, UnknownOpcodesAndFailures) {
  EXPECT_EQ(Explain("D1" + items().Tag(0x80).Tag(9).Str("skipped").out),
            "==== BEGIN DIFF EXPLAIN ====\n  [UNKNOWN]  9\n==== END DIFF EXPLAIN ====");
  stringEx out;
  auto f = Thrown<regExp>([&] { CFakeRegistry::ExplainDiff(out, Blob("X1")); });
  EXPECT_EQ(f.message, "CFakeRegistry::ExplainDiff - invalid diff data header mark");
  // The header is checked before the opening line is written, so a bad mark leaves out untouched.
  EXPECT_TRUE(out.empty());
  f = Thrown<regExp>([&] { CFakeRegistry::ExplainDiff(out, Blob("D")); });
  EXPECT_EQ(f.message, "CFakeRegistry::ExplainDiff - invalid diff data header size");
  f = Thrown<regExp>([&] {
    CFakeRegistry::ExplainDiff(out, Blob("D1" + Op(DIFF_VAL_DEL).Str("a").out + Op(DIFF_VAL_UPD).Str("t").Enum(10).out));
  });
  EXPECT_EQ(f.message, "CFakeRegistry::ExplainDiff - invalid type : 10");
  // Lines are written piece by piece: the finished VAL_DEL line stays, and the next one breaks off
  // where the value of type 10 should begin.
  EXPECT_EQ(Text(out), "==== BEGIN DIFF EXPLAIN ====\n  [VAL][DEL] NAME='a'\n  [VAL][UPD] NAME='t'; TYPE='unknown'; VALUE='");
  out = stringEx();
  f = Thrown<regExp>([&] { CFakeRegistry::ExplainDiff(out, Blob("D1" + Op(DIFF_KEY_ADD).out + "\x0a\x05")); });
  EXPECT_EQ(f.code, 3);
  EXPECT_EQ(f.message.rfind("CFakeRegistry::ExplainDiff - invalid diff format\n@ ", 0), 0u);
  // The name is read before any part of the record's line is written, so a malformed name leaves
  // just the opening line.
  EXPECT_EQ(Text(out), "==== BEGIN DIFF EXPLAIN ====\n");
}

}  // namespace
