// Typed reads, the value tests, the key summary and AssignValue.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "failure_test_util.h"
#include "registry/reg_body.h"
#include "registry_test_access.h"

namespace {

using namespace registry_test;
using failure_test::Thrown;


// Passes a bool in third place, which selects the form without a default, so a name that is not
// stored throws out of this helper instead of giving an empty text.
std::string ReadText(const CFakeRegistry& key, const char* name, bool expand) {
  stringEx out;
  key.ReadValue(name, out, expand);
  return Text(out);
}

// Expansion needs two things at once: a value stored as expandable and a read that asks for it.
// "exp" and "plain" hold the same text and differ just in the stored type, so the four reads cover
// each combination.
TEST(RegistryRead, ExpansionTable) {
  CFakeRegistry key;
  key.WriteValue("exp", stringEx("$HOME/x"), true);
  key.WriteValue("braced", stringEx("${HOME}/x"), true);
  key.WriteValue("plain", stringEx("$HOME/x"));
  {
    // The inner block ends this setting's life before the loop further down gives HOME other
    // contents.
    const scoped_env home("HOME", "/home/u");
    EXPECT_EQ(ReadText(key, "exp", true), "/home/u/x");
    EXPECT_EQ(ReadText(key, "exp", false), "$HOME/x");
    EXPECT_EQ(ReadText(key, "plain", true), "$HOME/x");
    EXPECT_EQ(ReadText(key, "plain", false), "$HOME/x");
    // The stored value never changes.
    EXPECT_EQ(Text(access::Value(key, "exp")->Text()), "$HOME/x");
    // A default follows the same two-part rule as a stored value, with default_expandable standing
    // in for the stored type. Of the four rows, just {true, true} turns "${HOME}" into "/home/u".
    const stringEx fallback("${HOME}");
    const struct {
      bool default_expandable, expand;
      const char* result;
    } defaults[] = {{false, false, "${HOME}"}, {false, true, "${HOME}"}, {true, false, "${HOME}"}, {true, true, "/home/u"}};
    for (const auto& row : defaults) {
      stringEx out;
      key.ReadValue("missing", out, fallback, row.default_expandable, row.expand);
      EXPECT_EQ(Text(out), row.result) << row.default_expandable << row.expand;
      // Here the subkey is absent as well as the value, and the default must still be treated
      // exactly as in the form without a path.
      key.ReadValue("a\\missing", "v", out, fallback, row.default_expandable, row.expand);
      EXPECT_EQ(Text(out), row.result) << "path form";
    }
    // A found value: the default-expandable flag plays no part.
    stringEx out;
    key.ReadValue("exp", out, fallback, false, true);
    EXPECT_EQ(Text(out), "/home/u/x");
  }
  // An empty HOME counts like a null one: the reference stays in the text as written, braces
  // included, rather than vanishing to leave "/x". The cast gives both list elements one type,
  // without which the loop could not deduce it.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    const scoped_env unset("HOME", home);
    EXPECT_EQ(ReadText(key, "exp", true), "$HOME/x");
    EXPECT_EQ(ReadText(key, "braced", true), "${HOME}/x");
  }
}

TEST(RegistryRead, TypeMismatches) {
  CFakeRegistry key;
  key.WriteValue("port", stringEx("80"));
  // The number 5 would fit 32 bits, so the failures of the double word reads show that the stored
  // type decides and not the magnitude.
  key.WriteValue("big", std::uint64_t{5});
  std::uint32_t number = 7;
  const auto mismatch = Thrown<regExp>([&] { key.ReadValue("port", number); });
  EXPECT_EQ(mismatch.code, 12);
  EXPECT_EQ(mismatch.message,
            "CFakeRegistry::ReadValue - value type mismatch\n  value name   = port\n  expect type  = T_DWORD\n  value's "
            "type = 1 (string)");
  // The failed read must not touch its out argument, which still holds the 7 it started with.
  EXPECT_EQ(number, 7u);
  EXPECT_EQ(Thrown<regExp>([&] { key.ReadValue("big", number); }).code, 12);
  // A default replaces a value that is missing, not one of the wrong type. The mismatch therefore
  // still throws, here and in the path form with an empty path.
  EXPECT_EQ(Thrown<regExp>([&] { key.ReadValue("big", number, 3u); }).code, 12);
  EXPECT_EQ(Thrown<regExp>([&] { key.ReadValue("", "big", number, 3u); }).code, 12);
  double real = 0;
  EXPECT_EQ(Thrown<regExp>([&] { key.ReadValueEx("port", real, 1.0); }).message,
            "CFakeRegistry::ReadValueEx - value type mismatch\n  value name   = port\n  expect type  = T_FLOAT8\n  "
            "value's type = 1 (string)");
  // A raw write takes a type number that the reads have no name for. The text read then refuses it
  // and prints "(unknown)" after the number, while GetValueType hands the number back as stored.
  REG_VALUE odd;
  odd.type = 42;
  key.WriteRawValue("odd", odd);
  stringEx text;
  EXPECT_EQ(Thrown<regExp>([&] { key.ReadValue("odd", text); }).message,
            "CFakeRegistry::ReadValue - value type mismatch\n  value name   = odd\n  expect type  = T_STRING or "
            "T_EXP_STR\n  value's type = 42 (unknown)");
  EXPECT_EQ(key.GetValueType("odd"), 42);
}

TEST(RegistryRead, EachTypeReadsBack) {
  CFakeRegistry key;
  const stringEx text("text");
  const byteEx blob(reinterpret_cast<const unsigned char*>("\x01\x02\x03"), 3);
  key.WriteValue("t", text);
  key.WriteValue("b", blob);
  key.WriteValue("d", std::uint32_t{4});
  // This needs 34 bits; a read that kept the low 32 would give 0.
  key.WriteValue("q", std::uint64_t{1} << 33);
  // The empty middle item must survive: a storage form that stopped at the first empty string
  // would lose "y".
  key.WriteValue("l", reg_string_list{"x", "", "y"});
  // A power of two is exact in binary, so the comparison after the read can be for equality.
  key.WriteValueEx("f", -0.5);
  key.WriteValueEx("o", true);
  stringEx t;
  byteEx b;
  std::uint32_t d = 0;
  std::uint64_t q = 0;
  reg_string_list l;
  double f = 0;
  bool o = false;
  key.ReadValue("t", t);
  key.ReadValue("b", b);
  key.ReadValue("d", d);
  key.ReadValue("q", q);
  key.ReadValue("l", l);
  key.ReadValueEx("f", f);
  key.ReadValueEx("o", o);
  EXPECT_EQ(t.data(), text.data());  // shared, not copied
  EXPECT_EQ(b.data(), blob.data());
  EXPECT_EQ(d, 4u);
  EXPECT_EQ(q, std::uint64_t{1} << 33);
  EXPECT_EQ(l, (reg_string_list{"x", "", "y"}));
  EXPECT_EQ(f, -0.5);
  EXPECT_TRUE(o);
  // Since t shares its buffer with the stored value, append has to detach first. Writing in place
  // would turn the stored "text" into "text!" without any write to the key.
  t.append("!");
  EXPECT_EQ(Text(access::Value(key, "t")->Text()), "text");
  // The raw read shares the buffer too, and its pointer still equals that of the string first
  // written, even after t was changed.
  REG_VALUE raw;
  key.ReadRawValue("t", raw);
  EXPECT_EQ(raw.type, T_STRING);
  EXPECT_EQ(raw.Text().data(), text.data());
  EXPECT_EQ(key.GetValueType("l"), T_STRING_SET);
  // The trailing true is what makes the stored type T_EXP_STR instead of T_STRING.
  key.WriteValue("e", stringEx("x"), true);
  EXPECT_EQ(key.GetValueType("e"), T_EXP_STR);
}

TEST(RegistryRead, MissingValuesAndMissingBodies) {
  const CFakeRegistry key;
  stringEx text("kept");
  // The message names the inner lookup, __ReadInternalValue, and not ReadValue. GetValueType and
  // ReadRawValue report a missing value under their own names, and GetValueType uses code 20 where
  // the other two use 12.
  const auto missing = Thrown<regExp>([&] { key.ReadValue("nope", text); });
  EXPECT_EQ(missing.code, 12);
  EXPECT_EQ(missing.message, "CFakeRegistry::__ReadInternalValue - failed found specified value\n  value name = nope");
  EXPECT_EQ(Text(text), "kept");
  const auto type = Thrown<regExp>([&] { key.GetValueType("nope"); });
  EXPECT_EQ(type.code, 20);
  EXPECT_EQ(type.message, "CFakeRegistry::GetValueType - failed found specified value\n  value name = nope");
  REG_VALUE raw;
  const auto rawFailure = Thrown<regExp>([&] { key.ReadRawValue("nope", raw); });
  EXPECT_EQ(rawFailure.code, 12);
  EXPECT_EQ(rawFailure.message, "CFakeRegistry::ReadRawValue - failed found specified value\n  value name = nope");

  // String sets: emptied when missing or mistyped; a failed blob read
  // leaves the blob.
  CFakeRegistry typed;
  typed.WriteValue("num", std::uint32_t{1});
  reg_string_list list = {"old"};
  EXPECT_EQ(Thrown<regExp>([&] { typed.ReadValue("nope", list); }).code, 12);
  EXPECT_TRUE(list.empty());
  list = {"old"};
  EXPECT_EQ(Thrown<regExp>([&] { typed.ReadValue("num", list); }).code, 12);
  EXPECT_TRUE(list.empty());
  list = {"old"};
  // The mismatch throws although a default is given, and the list is emptied without receiving
  // "d".
  EXPECT_EQ(Thrown<regExp>([&] { typed.ReadValue("num", list, reg_string_list{"d"}); }).code, 12);
  EXPECT_TRUE(list.empty());
  typed.ReadValue("nope", list, list);  // a default that is the list itself
  EXPECT_TRUE(list.empty());
  // The telling case of the aliased default: out and default are one object, so emptying out
  // before copying the default would leave nothing. With the list already empty, as in the call
  // before, such a loss would not show.
  list = {"self"};
  typed.ReadValue("nope", list, list);
  EXPECT_EQ(list, (reg_string_list{"self"}));
  byteEx blob(reinterpret_cast<const unsigned char*>("z"), 1);
  EXPECT_EQ(Thrown<regExp>([&] { typed.ReadValue("num", blob); }).code, 12);
  EXPECT_EQ(blob.length(), 1u);

  // A handle without a body answers existence questions with false and serves reads that carry a
  // default; reads without a default throw code 1.
  const CFakeRegistry none = access::Bodyless();
  EXPECT_FALSE(none.IsValueExist("x"));
  EXPECT_FALSE(none.IsValueExist("a", "x"));
  std::uint32_t number = 0;
  none.ReadValue("x", number, 9u);
  EXPECT_EQ(number, 9u);
  list = {"old"};
  EXPECT_EQ(Thrown<regExp>([&] { none.ReadValue("x", list); }).code, 1);
  // The body is checked before the list is emptied, so "old" survives here, unlike the missing
  // value in a key that has a body.
  EXPECT_EQ(list, (reg_string_list{"old"}));
  none.ReadValue("x", list, reg_string_list{"d"});
  EXPECT_EQ(list, (reg_string_list{"d"}));
  // Each entry pairs a call with the operation name its message must carry. The lambdas capture by
  // reference and run in the loop that follows, so none, text, number and raw must outlive the
  // table.
  const std::vector<std::pair<std::string, std::function<void()>>> failing = {
      {"ReadValue", [&] { none.ReadValue("x", text); }},
      {"ReadValue", [&] { none.ReadValue("x", number); }},
      {"ReadValueEx", [&] {
         double value;
         none.ReadValueEx("x", value);
       }},
      {"ReadValueEx", [&] {
         bool value;
         none.ReadValueEx("x", value);
       }},
      {"GetValueType", [&] { none.GetValueType("x"); }},
      {"ReadRawValue", [&] { none.ReadRawValue("x", raw); }},
      {"GetKeyInfo", [&] {
         REG_KEY_INFO info;
         none.GetKeyInfo(info);
       }},
  };
  for (const auto& [operation, call] : failing) {
    const auto failure = Thrown<regExp>(call);
    EXPECT_EQ(failure.code, 1);
    EXPECT_EQ(failure.message, "CFakeRegistry::" + operation + " - invalid object");
  }
  // A read changes nothing: a default-resting handle reads an empty key.
  const CFakeRegistry resting = CFakeRegistry::FromDefault();
  resting.ReadValue("x", number, 5u);
  EXPECT_FALSE(access::HasCount(resting));
}

TEST(RegistryRead, PathsAndExistence) {
  CFakeRegistry root;
  root.WriteValue("v", std::uint32_t{1});
  // The handle returned by GainSubkey is a temporary, yet the value stays reachable through root,
  // as the later read of 2 shows.
  root.GainSubkey("a").WriteValue("w", std::uint32_t{2});
  std::uint32_t number = 0;
  // A path whose last part does not exist is treated like a missing value: the default 7 is given
  // and nothing is thrown.
  root.ReadValue("a\\b", "w", number, 7u);
  EXPECT_EQ(number, 7u);
  root.ReadValue("a", "w", number, 7u);
  EXPECT_EQ(number, 2u);
  // An empty path, or one made of separators alone, means the key itself. number goes back to 0 in
  // each round so that the 1 of an earlier round cannot pass for a fresh read.
  for (const char* self : {"", "\\", "\\\\"}) {
    number = 0;
    root.ReadValue(self, "v", number, 7u);
    EXPECT_EQ(number, 1u) << self;
    EXPECT_TRUE(root.IsValueExist(self, "v")) << self;
  }
  EXPECT_TRUE(root.IsValueExist("a", "w"));
  // Lookups stay within the key that is named: "v" of the root is not seen from "a", and "w" of
  // "a" is not seen from the root.
  EXPECT_FALSE(root.IsValueExist("a", "v"));
  EXPECT_FALSE(root.IsValueExist("a\\b", "w"));
  EXPECT_FALSE(root.IsValueExist("w"));
  // Puts a subkey without a body into the tree; walking through it must end in "does not exist",
  // not in an exception.
  access::Hang(root, "hollow", access::Bodyless());
  EXPECT_FALSE(root.IsValueExist("hollow", "x"));
}

TEST(RegistryRead, KeyInfo) {
  CFakeRegistry key;
  REG_KEY_INFO info;
  // A leftover count shows that GetKeyInfo overwrites the struct: the sum over an empty key must
  // be 0, not 99.
  info.value_count = 99;
  key.GetKeyInfo(info);
  EXPECT_EQ(info.subkey_count + info.max_subkey_name + info.value_count + info.max_value_name + info.max_value_size,
            0u);
  EXPECT_EQ(info.last_write_time, 0);
  key.WriteValue("x", std::uint32_t{1});
  key.WriteValue("yy", stringEx("abc"));
  key.GainSubkey("sub");
  key.GetKeyInfo(info);
  EXPECT_EQ(info.value_count, 2u);
  EXPECT_EQ(info.max_value_name, 2u);
  // The maximum over the values, not their sum: a fixed 32 plus the 3 bytes of "abc" gives 35. The
  // longest value name is "yy" with 2, and the longest subkey name is "sub" with 3.
  EXPECT_EQ(info.max_value_size, 35u);
  EXPECT_EQ(info.subkey_count, 1u);
  EXPECT_EQ(info.max_subkey_name, 3u);
  // The size saturates instead of wrapping.
  EXPECT_EQ(IMPL::KeyInfoValueSize(T_BLOB, 0xFFFFFFFFull - 33), 0xFFFFFFFEu);
  // The limits, with 32 added to each length: max - 33 gives 0xFFFFFFFE, max - 32 lands exactly on
  // 0xFFFFFFFF, and max - 31 would wrap to 0 in 32 bits but is held at the maximum.
  EXPECT_EQ(IMPL::KeyInfoValueSize(T_BLOB, 0xFFFFFFFFull - 32), 0xFFFFFFFFu);
  EXPECT_EQ(IMPL::KeyInfoValueSize(T_STRING_SET, 0xFFFFFFFFull - 31), 0xFFFFFFFFu);
  // The length itself exceeds 32 bits here. Cutting it down before the addition would leave 2^30
  // and report a plausible but wrong size.
  EXPECT_EQ(IMPL::KeyInfoValueSize(T_STRING, 5ull << 30), 0xFFFFFFFFu);
  EXPECT_EQ(IMPL::KeyInfoValueSize(T_QWORD, 0), 32u);
}

// AssignValue copies one named value from source to target, provided that its type matches the one
// asked for. It returns true when it copied, returns false when the source has no such value, and
// throws on a wrong type.
TEST(RegistryRead, AssignValue) {
  CFakeRegistry source, target;
  source.WriteValue("mode", stringEx("fast"));
  source.WriteValue("exp", stringEx("$X"), true);
  const auto mismatch = Thrown<regExp>([&] { target.AssignValue(source, "mode", T_DWORD); });
  EXPECT_EQ(mismatch.code, 12);
  EXPECT_EQ(mismatch.message,
            "CFakeRegistry::AssignValue - value type mismatch\n  value name   = mode\n  expect type  = 4 (dword)\n  "
            "value's type = 1 (string)");
  // Asking for T_STRING also accepts an expandable string, and the copy keeps its own type
  // T_EXP_STR. The reverse does not hold: a plain string is refused when T_EXP_STR is asked for.
  EXPECT_TRUE(target.AssignValue(source, "exp", T_STRING));
  EXPECT_EQ(target.GetValueType("exp"), T_EXP_STR);
  EXPECT_EQ(Thrown<regExp>([&] { target.AssignValue(source, "mode", T_EXP_STR); }).code, 12);
  // The successful copy has changed target, so the flag is cleared first; HasChanged then speaks
  // for the absent value alone.
  target.ResetChangeFlag(false, true);
  EXPECT_FALSE(target.AssignValue(source, "absent", T_STRING));
  EXPECT_FALSE(target.HasChanged(false));
  // A source without a body counts as one that lacks the value, so the result is false and nothing
  // is thrown.
  EXPECT_FALSE(target.AssignValue(access::Bodyless(), "mode", T_STRING));
  CFakeRegistry none = access::Bodyless();
  // The message names WriteRawValue because the copy is written through it, and that is where the
  // missing body of the target is noticed.
  EXPECT_EQ(Thrown<regExp>([&] { none.AssignValue(source, "mode", T_STRING); }).message,
            "CFakeRegistry::WriteRawValue - invalid object");
}

// Each type's reads in every form: found, missing, of another type, at a
// path and at a missing one, and on a handle without a body.
template <class T>
struct typed_read;
// Each specialization supplies the text a mismatch prints as the expected type, three sample
// values, and Show to compare them as strings. Before must show differently from Stored and
// Default, or a read that left its out argument alone would go unnoticed.
template <>
struct typed_read<stringEx> {
  static constexpr const char* expected = "T_STRING or T_EXP_STR";
  static stringEx Stored() { return stringEx("stored"); }
  static stringEx Default() { return stringEx("default"); }
  static stringEx Before() { return stringEx("before"); }
  static std::string Show(const stringEx& v) { return Text(v); }
};
template <>
struct typed_read<byteEx> {
  static constexpr const char* expected = "T_BLOB";
  // The length is fixed at 3, so the zero byte in "s\0t" is kept; each literal passed in must have
  // at least three bytes. Show goes by length for the same reason.
  static byteEx Bytes(const char* text) { return byteEx(reinterpret_cast<const unsigned char*>(text), 3); }
  static byteEx Stored() { return Bytes("s\0t"); }
  static byteEx Default() { return Bytes("d\1f"); }
  static byteEx Before() { return Bytes("bef"); }
  static std::string Show(const byteEx& v) { return std::string(reinterpret_cast<const char*>(v.data()), v.length()); }
};
template <>
struct typed_read<std::uint32_t> {
  static constexpr const char* expected = "T_DWORD";
  // Lies above the signed 32-bit range, so a read limited to that range would show a different
  // number than 4294967294.
  static std::uint32_t Stored() { return 0xFFFFFFFEu; }
  static std::uint32_t Default() { return 7; }
  static std::uint32_t Before() { return 1; }
  static std::string Show(std::uint32_t v) { return std::to_string(v); }
};
template <>
struct typed_read<std::uint64_t> {
  static constexpr const char* expected = "T_QWORD";
  // Needs 41 bits; its low 32 bits are all zero, so a truncated read would show "0".
  static std::uint64_t Stored() { return std::uint64_t{1} << 40; }
  static std::uint64_t Default() { return 7; }
  static std::uint64_t Before() { return 1; }
  static std::string Show(std::uint64_t v) { return std::to_string(v); }
};
template <>
struct typed_read<reg_string_list> {
  static constexpr const char* expected = "T_STRING_SET";
  static reg_string_list Stored() { return {"s", "", "t"}; }
  static reg_string_list Default() { return {"default"}; }
  static reg_string_list Before() { return {"before"}; }
  // Ends each item with a semicolon so that empty items count: the stored list shows as "s;;t;", a
  // list of one empty string as ";", and an empty list as "".
  static std::string Show(const reg_string_list& v) {
    std::string all;
    for (const stringEx& text : v) all += Text(text) + ";";
    return all;
  }
};
template <>
struct typed_read<double> {
  static constexpr const char* expected = "T_FLOAT8";
  // Far outside the range of float, so a detour through single precision could not give this
  // number back.
  static double Stored() { return -2.5e300; }
  static double Default() { return 0.25; }
  static double Before() { return 1; }
  static std::string Show(double v) { return std::to_string(v); }
};
template <>
struct typed_read<bool> {
  static constexpr const char* expected = "T_BOOL";
  static bool Stored() { return true; }
  // Equal to Stored, since a bool has just two values and Before takes the other. A read with this
  // default cannot tell a found value from a missing one, which is why the test also reads with
  // Before as the default.
  static bool Default() { return true; }
  static bool Before() { return false; }
  static std::string Show(bool v) { return v ? "true" : "false"; }
};

// The double and bool reads are the Ex forms.
template <class T>
constexpr bool read_ex = std::is_same_v<T, double> || std::is_same_v<T, bool>;

// Gives the typed test one spelling, Write and Read, for both method families. if constexpr
// discards the branch that does not fit T, so no call to the other family is compiled for that
// type.
template <class T>
class RegistryTypedRead : public ::testing::Test {
 protected:
  using traits = typed_read<T>;
  static constexpr const char* operation = read_ex<T> ? "ReadValueEx" : "ReadValue";

  static void Write(CFakeRegistry& key, const char* name, const T& value) {
    if constexpr (read_ex<T>)
      key.WriteValueEx(name, value);
    else
      key.WriteValue(name, value);
  }
  static void Read(const CFakeRegistry& key, const char* name, T& out) {
    if constexpr (read_ex<T>)
      key.ReadValueEx(name, out);
    else
      key.ReadValue(name, out);
  }
  // The fallback is a T, so for stringEx this reaches the form with a default and not the one
  // whose third argument is the expand flag.
  static void Read(const CFakeRegistry& key, const char* name, T& out, const T& fallback) {
    if constexpr (read_ex<T>)
      key.ReadValueEx(name, out, fallback);
    else
      key.ReadValue(name, out, fallback);
  }
  static void Read(const CFakeRegistry& key, const char* path, const char* name, T& out, const T& fallback) {
    if constexpr (read_ex<T>)
      key.ReadValueEx(stringEx(path), stringEx(name), out, fallback);
    else
      key.ReadValue(stringEx(path), stringEx(name), out, fallback);
  }
  // What a read leaves in an out argument that held Before().
  template <class Call>
  static std::string ReadInto(Call call) {
    T out = traits::Before();
    call(out);
    return traits::Show(out);
  }
  // The failure of a read, and what it left in out.
  template <class Call>
  static std::pair<failure_test::failure, std::string> FailureOf(Call call) {
    T out = traits::Before();
    // The read runs to its end in a statement of its own, so Show afterwards sees what the failed
    // call left behind.
    const auto failure = Thrown<regExp>([&] { call(out); });
    return {failure, traits::Show(out)};
  }
};

using typed_read_types =
    ::testing::Types<stringEx, byteEx, std::uint32_t, std::uint64_t, reg_string_list, double, bool>;
// Runs the test body once for each listed type. A new type needs a typed_read specialization as
// well as a place in the list, and an entry in read_ex if it is read through the Ex forms.
TYPED_TEST_SUITE(RegistryTypedRead, typed_read_types);

TYPED_TEST(RegistryTypedRead, EveryFormFoundMissingMistypedAndAtPaths) {
  using traits = typename TestFixture::traits;
  using T = TypeParam;
  const std::string stored = traits::Show(traits::Stored());
  const std::string fallback = traits::Show(traits::Default());
  const std::string before = traits::Show(traits::Before());
  CFakeRegistry key;
  TestFixture::Write(key, "v", traits::Stored());
  // Creates "a" and "b" in one step. The same value then sits at the root and at a\b, while a\c,
  // used later, lacks its last part.
  CFakeRegistry sub = key.GainSubkey("a\\b");
  TestFixture::Write(sub, "v", traits::Stored());
  // A value of another type: a string, or a double word for the text read.
  if constexpr (std::is_same_v<T, stringEx>)
    key.WriteValue("other", std::uint32_t{3});
  else
    key.WriteValue("other", stringEx("3"));
  const std::string other_type = std::is_same_v<T, stringEx> ? "4 (dword)" : "1 (string)";

  // The fixture is a base that depends on the type parameter, so its members are not found by bare
  // name; the lambdas reach them through this reference.
  const auto& self = *this;
  EXPECT_EQ(self.ReadInto([&](T& out) { self.Read(key, "v", out); }), stored);
  EXPECT_EQ(self.ReadInto([&](T& out) { self.Read(key, "v", out, traits::Default()); }), stored);
  // With Before as both the starting content and the default, the stored value can come from
  // nowhere but the key. This holds for bool too, where Default equals Stored.
  EXPECT_EQ(self.ReadInto([&](T& out) { self.Read(key, "v", out, traits::Before()); }), stored);
  EXPECT_EQ(self.ReadInto([&](T& out) { self.Read(key, "a\\b", "v", out, traits::Before()); }), stored);
  EXPECT_EQ(self.ReadInto([&](T& out) { self.Read(key, "nope", out, traits::Default()); }), fallback);
  EXPECT_EQ(self.ReadInto([&](T& out) { self.Read(key, "a\\b", "v", out, traits::Default()); }), stored);
  EXPECT_EQ(self.ReadInto([&](T& out) { self.Read(key, "", "v", out, traits::Default()); }), stored);
  EXPECT_EQ(self.ReadInto([&](T& out) { self.Read(key, "a\\b", "nope", out, traits::Default()); }), fallback);
  EXPECT_EQ(self.ReadInto([&](T& out) { self.Read(key, "a\\c", "v", out, traits::Default()); }), fallback);

  // A failed read leaves out as it was, but a string set is emptied first.
  const std::string left = std::is_same_v<T, reg_string_list> ? "" : before;
  const auto missing = self.FailureOf([&](T& out) { self.Read(key, "nope", out); });
  EXPECT_EQ(missing.first.code, 12);
  EXPECT_EQ(missing.first.message,
            "CFakeRegistry::__ReadInternalValue - failed found specified value\n  value name = nope");
  EXPECT_EQ(missing.second, left);
  const std::string mismatch = std::string("CFakeRegistry::") + TestFixture::operation +
                               " - value type mismatch\n  value name   = other\n  expect type  = " + traits::expected +
                               "\n  value's type = " + other_type;
  // Three lambdas have three different types, and std::function gives them a common one for the
  // loop. Two of them pass a default, which must not hide the mismatch or reach out.
  const std::function<void(T&)> mistyped[] = {
      [&](T& out) { self.Read(key, "other", out); },
      [&](T& out) { self.Read(key, "other", out, traits::Default()); },
      [&](T& out) { self.Read(key, "", "other", out, traits::Default()); },
  };
  for (const auto& read : mistyped) {
    const auto failure = self.FailureOf(read);
    EXPECT_EQ(failure.first.code, 12);
    EXPECT_EQ(failure.first.message, mismatch);
    EXPECT_EQ(failure.second, left);
  }

  // Without a body: the default forms give the default.
  const CFakeRegistry none = access::Bodyless();
  const auto invalid = self.FailureOf([&](T& out) { self.Read(none, "v", out); });
  EXPECT_EQ(invalid.first.code, 1);
  EXPECT_EQ(invalid.first.message, std::string("CFakeRegistry::") + TestFixture::operation + " - invalid object");
  // Compared with before and not with left: without a body the read fails ahead of the step that
  // empties a string set.
  EXPECT_EQ(invalid.second, before);
  EXPECT_EQ(self.ReadInto([&](T& out) { self.Read(none, "v", out, traits::Default()); }), fallback);
  EXPECT_EQ(self.ReadInto([&](T& out) { self.Read(none, "a", "v", out, traits::Default()); }), fallback);
  EXPECT_EQ(self.ReadInto([&](T& out) { self.Read(none, "", "v", out, traits::Default()); }), fallback);
}

// The overload family: which form a call reaches, seen from its behaviour
// on a missing value (a form with a default gives it, one without throws).
TEST(RegistryRead, OverloadsPickTheirForms) {
  // Nothing is stored here, so each call either yields its default or throws, and that tells which
  // overload was chosen.
  const CFakeRegistry key;
  stringEx text;
  const char* literal_pointer = "ptr";
  // A character pointer converts to bool by a standard conversion, which C++ ranks ahead of
  // building a stringEx. Without an overload for it, "lit" would be taken as the expand flag and
  // the call would throw.
  key.ReadValue("missing", text, "lit");
  EXPECT_EQ(Text(text), "lit");
  key.ReadValue("missing", text, literal_pointer);
  EXPECT_EQ(Text(text), "ptr");
  key.ReadValue("missing", text, stringEx("owned"), true);
  EXPECT_EQ(Text(text), "owned");
  key.ReadValue("", "missing", text, "path");
  EXPECT_EQ(Text(text), "path");
  // A real bool in third place is the expand flag, so this call has no default and the missing
  // value throws.
  EXPECT_EQ(Thrown<regExp>([&] { key.ReadValue("missing", text, true); }).code, 12);
  std::uint32_t dword = 0;
  std::uint64_t qword = 0;
  // The literals are plain int; the type of the out argument settles which width is read, and the
  // default converts to it.
  key.ReadValue("missing", dword, 5);
  key.ReadValue("missing", qword, 6);
  EXPECT_EQ(dword, 5u);
  EXPECT_EQ(qword, 6u);
  key.ReadValue("a\\b", "missing", dword, 7);
  EXPECT_EQ(dword, 7u);
  bool flag = false;
  key.ReadValueEx("missing", flag, true);
  EXPECT_TRUE(flag);
  double real = 0;
  key.ReadValueEx("missing", real, 2);
  EXPECT_EQ(real, 2.0);
}

// Asks at compile time whether ReadValueEx with a bool out argument accepts a default of type D. A
// rejected call makes the concept false instead of breaking the build.
template <class D>
concept BoolDefault = requires(const CFakeRegistry registry, bool out, D fallback) {
  registry.ReadValueEx(stringEx(), out, fallback);
};
// Pointers convert to bool silently, so a plain bool parameter would take a text such as "false"
// as true. The assertion requires that such defaults do not compile.
static_assert(BoolDefault<bool> && !BoolDefault<const char*> && !BoolDefault<int*>);

}  // namespace
