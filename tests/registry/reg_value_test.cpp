// Value records, type names, the name order and the packed string sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "failure_test_util.h"
#include "registry/reg_body.h"
#include "registry/reg_text_value.h"
#include "registry_test_access.h"

namespace {

using namespace registry_test;
using failure_test::Thrown;

// Names for the codes 0 to 8 are pinned one by one, and everything tried beyond them must give
// "unknown". The codes are passed unsigned, so -1 arrives as 4294967295 and has to be caught by
// the same upper bound as 9 and 1000.
TEST(RegTypeNames, TableAndUnknownCodes) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0, "none"},   {1, "string"}, {2, "expandable string"}, {3, "blob"},    {4, "dword"},
      {5, "qword"},  {6, "string set"}, {7, "float8"},       {8, "bool"},    {9, "unknown"},
      {1000, "unknown"}, {static_cast<std::uint32_t>(-1), "unknown"}};
  for (const auto& [code, name] : cases) EXPECT_EQ(CFakeRegistry::GetTypeName(code), name) << code;
}

// The text forms' keywords, each type's both ways: the keyword the forms
// write for it, and the type a keyword read back names (compared byte for
// byte: another case or a blank names none).
TEST(RegTypeKeywords, EveryKeywordBothWays) {
  const struct {
    const char* keyword;
    std::int32_t code;
  } keywords[] = {
      {"STRING", 1}, {"STRING_EXP", 2}, {"BLOB", 3}, {"DWORD", 4},
      {"QWORD", 5},  {"FLOAT", 7},      {"BOOL", 8}, {"STRING_SET", 6},
  };
  for (const auto& row : keywords) {
    SCOPED_TRACE(row.keyword);
    const stringEx* written = IMPL::RegKeywordOf(row.code);
    // This has to be an assertion that stops the test, because the next line reads through the
    // pointer.
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(std::string(written->data(), written->length()), row.keyword);
    EXPECT_EQ(IMPL::FindRegKeyword(stringEx(row.keyword)), row.code);
    std::string lower = row.keyword;
    // Adding 32 turns an ASCII capital into its small letter; the underscore in names such as
    // STRING_SET is left alone.
    for (char& c : lower) c = static_cast<char>(c + (c >= 'A' && c <= 'Z' ? 32 : 0));
    EXPECT_EQ(IMPL::FindRegKeyword(stringEx(lower.c_str())), -1);
    EXPECT_EQ(IMPL::FindRegKeyword(stringEx((std::string(row.keyword) + " ").c_str())), -1);
  }
  // KEY is a keyword without a value type: looking it up gives a code of its own, and the reverse
  // lookup below refuses that code with a null pointer.
  EXPECT_EQ(IMPL::FindRegKeyword(stringEx("KEY")), IMPL::reg_key_keyword);
  for (const std::int32_t none : {0, 9, -1, IMPL::reg_key_keyword}) EXPECT_EQ(IMPL::RegKeywordOf(none), nullptr) << none;
  for (const char* none : {"", "NONE", "FLOAT8", "KEYS"}) EXPECT_EQ(IMPL::FindRegKeyword(stringEx(none)), -1) << none;
}

// --- REG_VALUE ---------------------------------------------------------------------

REG_VALUE MakeValue(std::int32_t code, int seed) {
  REG_VALUE value;
  const std::string text = "text " + std::to_string(seed);
  switch (code) {
    case T_STRING:
    case T_EXP_STR:
      value.SetText(code, stringEx(text.c_str()));
      break;
    case T_BLOB:
    case T_STRING_SET:
      value.SetBytes(code, byteEx(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
      break;
    default:
      // Every other code is a plain scalar: any bits, kept as they are.
      value.type = code;
      std::memset(value.payload.raw, 0x40 + seed, sizeof value.payload.raw);
  }
  return value;
}

// The type is compared first because it decides which form of the payload may be read. Scalars are
// compared as raw bits, so a float pattern that is not a number still equals its copy.
bool SameValue(const REG_VALUE& a, const REG_VALUE& b) {
  if (a.type != b.type) return false;
  if (REG_VALUE::IsText(a.type)) return a.Text() == b.Text();
  if (REG_VALUE::OwnsBuffer(a.type)) return a.Bytes() == b.Bytes();
  return std::memcmp(a.payload.raw, b.payload.raw, sizeof a.payload.raw) == 0;
}

TEST(RegValue, CopyAndAssignBetweenEveryPairOfCodes) {
  // The range runs one past the known codes on both sides, giving 11 by 11 pairs. They cover a
  // buffer replacing a scalar, a scalar replacing a buffer, and one buffer replacing another.
  for (std::int32_t from = -1; from <= 9; ++from) {
    for (std::int32_t to = -1; to <= 9; ++to) {
      const REG_VALUE source = MakeValue(from, 1);
      REG_VALUE target = MakeValue(to, 2);
      const REG_VALUE copy(source);
      EXPECT_TRUE(SameValue(copy, source)) << from;
      target = source;
      EXPECT_TRUE(SameValue(target, source)) << from << " over " << to;
      if (REG_VALUE::OwnsBuffer(from)) {
        // Shared, not copied: the source, its copy and the target.
        EXPECT_EQ(target.Bytes().data(), source.Bytes().data());
        // Exactly three owners also shows that the target's assignment took one reference, no more
        // and no less.
        EXPECT_EQ(source.Bytes().use_count(), 3);
      }
    }
    REG_VALUE self = MakeValue(from, 3);
    const REG_VALUE before(self);
    // Assigning a record to itself must leave type and payload alone, for codes that own a buffer
    // and for scalars alike.
    self = *&self;
    EXPECT_TRUE(SameValue(self, before)) << "self " << from;
  }
}

TEST(RegValue, AssignmentBetweenValuesSharingOneBuffer) {
  REG_VALUE a = MakeValue(T_STRING, 1);
  REG_VALUE b(a);
  ASSERT_EQ(a.Text().use_count(), 2);
  a = b;
  // Both sides already own the same buffer, so the reference given up and the one taken must
  // cancel out: the count stays at 2.
  EXPECT_EQ(a.Text().use_count(), 2);
  EXPECT_EQ(Text(a.Text()), "text 1");
  // A record set from its own buffer keeps it.
  a.SetText(T_EXP_STR, a.Text());
  EXPECT_EQ(a.type, T_EXP_STR);
  EXPECT_EQ(Text(a.Text()), "text 1");
}

TEST(RegValue, ChangingACopyLeavesTheSource) {
  REG_VALUE text = MakeValue(T_STRING, 1);
  REG_VALUE copy(text);
  // The buffer is shared until this append, which has to give the copy a buffer of its own before
  // writing.
  copy.Text().append("!");
  EXPECT_EQ(Text(text.Text()), "text 1");
  EXPECT_EQ(Text(copy.Text()), "text 1!");
  REG_VALUE number;
  number.SetDword(7);
  const REG_VALUE number_copy(number);
  EXPECT_EQ(number_copy.type, T_DWORD);
  EXPECT_EQ(number_copy.payload.dword, 7u);
}

// --- Name order ----------------------------------------------------------------------

TEST(RegNameOrder, BytesUnsignedThenShorterFirst) {
  std::vector<stringEx> names = {"a", "ab", "B", "b", "", "\xE4x"};
  std::sort(names.begin(), names.end(), reg_name_less());
  std::vector<std::string> texts;
  for (const stringEx& name : names) texts.push_back(Text(name));
  // "B" (0x42) comes before "a" (0x61), and "a" before "ab" as its prefix. The byte 0xE4 comes
  // last because it counts as 228; taken as a signed char it would be -28 and sort ahead of the
  // letters.
  EXPECT_EQ(texts, (std::vector<std::string>{"", "B", "a", "ab", "b", "\xE4x"}));
}

TEST(RegNameOrder, AgreesWithStdStringOnRandomBytes) {
  std::mt19937 random(4511);
  // The zero byte shows that lengths count rather than terminators, and 0x7f beside 0x80 sits on
  // the border where signed and unsigned order part.
  const char alphabet[] = {'\0', 'a', 'b', 'A', '\x7f', '\x80', '\xE4', '\xff'};
  // Short names, and long ones (past the word-wise and the memcmp
  // thresholds) that mostly share a prefix and differ at one byte or in
  // length.
  const auto name = [&](std::size_t longest) {
    std::string text(random() % (longest + 1), ' ');
    for (char& c : text) c = alphabet[random() % sizeof alphabet];
    return text;
  };
  for (int i = 0; i < 40000; ++i) {
    const bool long_names = i % 2 == 1;
    const std::string a = name(long_names ? 90 : 4);
    std::string b = long_names ? a : name(4);
    if (long_names) {
      // The cut comes before the byte change so that the index below is drawn from the final
      // length. A quarter of the long pairs are cut to a prefix, and about three quarters get one
      // byte redrawn, possibly to the same value, so equal pairs occur too.
      if (random() % 4 == 0) b.resize(random() % (b.size() + 1));
      if (!b.empty() && random() % 4 != 0) b[random() % b.size()] = alphabet[random() % sizeof alphabet];
    }
    // std::string compares chars as unsigned bytes and then by length, which is the order wanted
    // here. Only the sign of the two results is compared, as their size carries no meaning.
    const int expected = a.compare(b);
    const int got = reg_name_less::Compare(stringEx(a.data(), a.size()), stringEx(b.data(), b.size()));
    ASSERT_EQ(expected < 0, got < 0) << i;
    ASSERT_EQ(expected == 0, got == 0) << i;
  }
}

// --- String sets -----------------------------------------------------------------------

byteEx Bytes(std::initializer_list<unsigned> bytes) {
  std::vector<unsigned char> data(bytes.begin(), bytes.end());
  return byteEx(data.data(), data.size());
}

std::vector<std::string> Texts(const reg_string_list& list) {
  std::vector<std::string> texts;
  for (const stringEx& s : list) texts.push_back(Text(s));
  return texts;
}

TEST(RegStringSet, PackAndUnpack) {
  byteEx payload;
  CFakeRegistry::_PackStringSet({"a", ""}, payload);
  // The layout is a count in four bytes, low byte first, then for each string a length in four
  // bytes and its bytes without a terminator. Here that is 4 + (4 + 1) + (4 + 0) = 13 bytes.
  EXPECT_EQ(payload, Bytes({2, 0, 0, 0, 1, 0, 0, 0, 0x61, 0, 0, 0, 0}));
  reg_string_list list = {"old"};
  CFakeRegistry::_UnpackStringSet(payload, list);
  // The "old" entry is gone: unpacking replaces the list instead of adding to it.
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"a", ""}));
  // The payload holds no terminators, so unpacking has to supply one behind each string.
  for (const stringEx& s : list) EXPECT_EQ(s.c_str()[s.length()], '\0');

  // An empty list packs to no bytes at all, not to a count of zero, and the 13 bytes from before
  // are dropped.
  CFakeRegistry::_PackStringSet({}, payload);
  EXPECT_EQ(payload.length(), 0u);
  CFakeRegistry::_UnpackStringSet(payload, list);
  EXPECT_TRUE(list.empty());
}

TEST(RegStringSet, PackLetsGoOfSharedAndBorrowedBuffers) {
  byteEx shared = Bytes({9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
  byteEx payload = shared;
  // The result needs 10 bytes and would fit into the 16 that both objects share, so writing in
  // place would change `shared` as well. The payload must move to a buffer of its own, hence the
  // use count of 1.
  CFakeRegistry::_PackStringSet({"xy"}, payload);
  EXPECT_EQ(shared, Bytes({9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}));
  EXPECT_EQ(payload, Bytes({1, 0, 0, 0, 2, 0, 0, 0, 'x', 'y'}));
  EXPECT_EQ(payload.use_count(), 1);

  const unsigned char literal[] = {1, 2, 3, 4};
  payload = byteEx::view(literal, sizeof literal);
  CFakeRegistry::_PackStringSet({"q"}, payload);
  EXPECT_EQ(payload, Bytes({1, 0, 0, 0, 1, 0, 0, 0, 'q'}));
  EXPECT_FALSE(payload.is_view());
  // The empty list goes another way, with nothing to write, but must let go of the borrowed bytes
  // all the same.
  payload = byteEx::view(literal, sizeof literal);
  CFakeRegistry::_PackStringSet({}, payload);
  EXPECT_TRUE(payload.empty());
  EXPECT_FALSE(payload.is_view());
  EXPECT_EQ(literal[0], 1);
}

TEST(RegStringSet, DamagedPayloadsStayInBounds) {
  struct row {
    const char* what;
    byteEx payload;
    std::vector<std::string> list;
  };
  // Unpacking keeps what is there and stops where the bytes run out. In "length field cut" the
  // second length has only two of its four bytes, so just "a" comes back; in "string cut short"
  // nine bytes are promised and two are left, giving "ab". The huge count over 12 bytes leaves
  // eight after the count, room for two zero lengths and so two empty strings.
  const std::vector<row> rows = {
      {"empty", byteEx(), {}},
      {"1 byte", Bytes({1}), {}},
      {"3 bytes", Bytes({1, 0, 0}), {}},
      {"zero count", Bytes({0, 0, 0, 0}), {}},
      {"count without entries", Bytes({5, 0, 0, 0}), {}},
      {"length field cut", Bytes({2, 0, 0, 0, 1, 0, 0, 0, 'a', 3, 0}), {"a"}},
      {"string cut short", Bytes({1, 0, 0, 0, 9, 0, 0, 0, 'a', 'b'}), {"ab"}},
      {"huge count over 12 bytes", Bytes({0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0}), {"", ""}},
      {"huge length", Bytes({1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 'z'}), {"z"}},
      {"bytes after the count", Bytes({1, 0, 0, 0, 1, 0, 0, 0, 'a', 'b', 'c'}), {"a"}},
  };
  for (const row& r : rows) {
    // A private copy of exactly its length: ASan sees any read past it.
    std::vector<unsigned char> exact(r.payload.begin(), r.payload.end());
    // A view reads straight from `exact`; a copy made by byteEx could have spare room behind the
    // bytes.
    const byteEx payload = byteEx::view(exact.data(), exact.size());
    reg_string_list list = {"old"};
    CFakeRegistry::_UnpackStringSet(payload, list);
    EXPECT_EQ(Texts(list), r.list) << r.what;
    // The count must not decide how much is reserved. Each entry takes at least four bytes, so 12
    // bytes allow (12 - 4) / 4 = 2 entries. The 1 allows for the room the list had on entry, and
    // sizes under 4 are set apart because the unsigned subtraction would wrap.
    EXPECT_LE(list.capacity(), std::max<std::size_t>(1, exact.size() < 4 ? 1 : (exact.size() - 4) / 4)) << r.what;
  }
}

TEST(RegStringSet, ListsTheFieldsCannotCarryAreRefused) {
  const char byte = 'x';
  // The view claims 4294967296 bytes over a single real one, so the refusal must come from the
  // length alone, without reading the string.
  const reg_string_list too_long = {"a", stringEx::view(&byte, 0x100000000ull)};
  byteEx payload = Bytes({7});
  const auto length = Thrown<regExp>([&] { CFakeRegistry::_PackStringSet(too_long, payload); });
  EXPECT_EQ(length.code, 2);
  EXPECT_EQ(length.message, "CFakeRegistry::_PackStringSet - invalid argument\n  string length = 4294967296");
  // The sizes are checked before the output is touched, so a refused list leaves the payload as it
  // was.
  EXPECT_EQ(payload, Bytes({7}));
  // The count is refused before any string is looked at.
  const auto count = Thrown<regExp>([&] { IMPL::StringSetPackedSize(nullptr, 0x100000000ull); });
  EXPECT_EQ(count.code, 2);
  EXPECT_EQ(count.message, "CFakeRegistry::_PackStringSet - invalid argument\n  string count = 4294967296");
  // The largest length that fits is accepted by the size computation.
  const stringEx largest = stringEx::view(&byte, 0xFFFFFFFFull);
  // Four bytes of count and four of length come on top, 4294967303 in all. The sum has to be made
  // in 64 bits; in 32 it would wrap to 7.
  EXPECT_EQ(IMPL::StringSetPackedSize(&largest, 1), 8u + 0xFFFFFFFFull);
}

TEST(RegStringSet, RandomListsRoundTrip) {
  std::mt19937 random(451);
  for (int round = 0; round < 300; ++round) {
    reg_string_list list(random() % 6);
    for (stringEx& s : list) {
      std::string text(random() % 40, ' ');
      // Any byte can occur, zero included, so the strings are built from pointer and length; a
      // terminator would cut them short. Empty lists and empty strings come up as well.
      for (char& c : text) c = static_cast<char>(random());
      s = stringEx(text.data(), text.size());
    }
    byteEx payload;
    CFakeRegistry::_PackStringSet(list, payload);
    reg_string_list back;
    CFakeRegistry::_UnpackStringSet(payload, back);
    ASSERT_EQ(back, list) << round;
  }
}

}  // namespace
