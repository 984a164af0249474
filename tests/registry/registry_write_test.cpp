// Typed writes and removals, with what they share and what they copy.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "failure_test_util.h"
#include "registry/reg_body.h"
#include "registry_test_access.h"

namespace {

using namespace registry_test;
using failure_test::Thrown;

// The value forms take exactly their own types.
template <class V>
concept Writable = requires(CFakeRegistry registry, V value) { registry.WriteValue(stringEx(), value); };
// The requires expression only asks whether the call compiles; no registry is built and nothing is
// written. A call that finds no usable overload, or several equally good ones, makes the concept
// false instead of stopping the build.
template <class V>
concept WritableEx = requires(CFakeRegistry registry, V value) { registry.WriteValueEx(stringEx(), value); };
// The array form is given as a reference because a plain array parameter would decay to const
// char* and repeat the case before it.
static_assert(Writable<std::uint32_t> && Writable<std::uint64_t> && Writable<stringEx> && Writable<byteEx> &&
              Writable<reg_string_list> && Writable<const char*> && Writable<const char (&)[4]>);
// An int is refused, so a plain 7 has to be written as std::uint32_t{7}. As std::uint64_t is
// accepted and unsigned long long is not, the two must be distinct types on the platform this is
// built for.
static_assert(!Writable<int> && !Writable<bool> && !Writable<char> && !Writable<long long> &&
              !Writable<unsigned long long> && !Writable<double> && !Writable<int*> && !Writable<void*> &&
              !Writable<std::nullptr_t> && !Writable<std::uint16_t>);
static_assert(WritableEx<double> && WritableEx<bool>);
// A const char* converts to bool by a standard conversion, so a WriteValueEx that took it would
// store a text as true.
static_assert(!WritableEx<int> && !WritableEx<float> && !WritableEx<const char*> && !WritableEx<std::uint32_t>);

// Gives -100 for a name that is not there, which keeps a missing value apart from a stored one of
// type T_NONE. No test here may store -100 as a raw type.
std::int32_t Type(const CFakeRegistry& handle, const char* name) {
  const REG_VALUE* value = access::Value(handle, stringEx(name));
  return value ? value->type : -100;
}

TEST(RegistryWrite, EachFormStoresItsType) {
  CFakeRegistry key;
  const stringEx text("abc");
  const byteEx blob(reinterpret_cast<const unsigned char*>("\x01\x02"), 2);
  key.WriteValue("s", text);
  // The third argument alone turns the same text from T_STRING into T_EXP_STR.
  key.WriteValue("e", text, true);
  key.WriteValue("lit", "literal");
  key.WriteValue("b", blob);
  key.WriteValue("d", std::uint32_t{7});
  // 2^40 does not fit into 32 bits, so a store that cut the number would show in the payload check
  // below.
  key.WriteValue("q", std::uint64_t{1} << 40);
  // The empty last member has to survive packing: unpacked further down, the set must have two
  // members, not one.
  key.WriteValue("l", reg_string_list{"a", ""});
  key.WriteValueEx("f", 2.5);
  key.WriteValueEx("t", true);
  const std::vector<std::pair<const char*, std::int32_t>> types = {
      {"s", T_STRING}, {"e", T_EXP_STR}, {"lit", T_STRING}, {"b", T_BLOB}, {"d", T_DWORD},
      {"q", T_QWORD},  {"l", T_STRING_SET}, {"f", T_FLOAT8}, {"t", T_BOOL}};
  for (const auto& [name, type] : types) EXPECT_EQ(Type(key, name), type) << name;
  // Texts and blobs share the caller's buffers.
  EXPECT_EQ(access::Value(key, "s")->Text().data(), text.data());
  // Addresses are compared, not contents, so a copy with equal bytes would fail here.
  EXPECT_EQ(access::Value(key, "b")->Bytes().data(), blob.data());
  EXPECT_EQ(access::Value(key, "q")->payload.qword, std::uint64_t{1} << 40);
  EXPECT_EQ(access::Value(key, "f")->payload.float8, 2.5);
  EXPECT_TRUE(access::Value(key, "t")->payload.boolean);
  reg_string_list list;
  CFakeRegistry::_UnpackStringSet(access::Value(key, "l")->Bytes(), list);
  EXPECT_EQ(list, (reg_string_list{"a", ""}));
}

TEST(RegistryWrite, ReplacesAnyTypeAndMarksEveryWrite) {
  CFakeRegistry key;
  key.WriteValue("v", stringEx("text"));
  key.WriteValue("v", std::uint32_t{4});
  EXPECT_EQ(Type(key, "v"), T_DWORD);
  // Clears the mark of the earlier writes. The next write stores the same 4 again and must still
  // mark the key, so a write may not skip an unchanged value.
  key.ResetChangeFlag(false, false);
  key.WriteValue("v", std::uint32_t{4});
  EXPECT_TRUE(key.HasChanged(false));

  // Raw values keep any code, also T_NONE and codes above 8.
  REG_VALUE raw;
  raw.type = 42;
  raw.payload.qword = 0x1122334455667788;
  key.WriteRawValue("raw", raw);
  EXPECT_EQ(Type(key, "raw"), 42);
  EXPECT_EQ(access::Value(key, "raw")->payload.qword, 0x1122334455667788u);
  key.WriteRawValue("none", REG_VALUE());
  EXPECT_EQ(Type(key, "none"), T_NONE);

  // The empty name and a name with the separator are names like any other.
  key.WriteValue("", std::uint32_t{1});
  // The name is the three characters a, backslash and b. It has to be found under that whole name
  // in this key, not as a value b in a subkey a.
  key.WriteValue("a\\b", std::uint32_t{2});
  EXPECT_EQ(Type(key, ""), T_DWORD);
  EXPECT_EQ(Type(key, "a\\b"), T_DWORD);
  key.RemoveValue("");
  EXPECT_EQ(Type(key, ""), -100);
}

TEST(RegistryWrite, RemovalsMarkOnlyWhatWentAway) {
  CFakeRegistry key;
  key.RemoveValue("missing");
  key.ClearValues();
  EXPECT_FALSE(key.HasChanged(false));
  key.WriteValue("a", std::uint32_t{1});
  key.WriteValue("b", std::uint32_t{2});
  CFakeRegistry child;
  access::Hang(key, "child", child);
  // Setting up the values and the child may mark the key, so the flag is cleared before each
  // removal that is judged on its own.
  key.ResetChangeFlag(false, false);
  key.RemoveValue("missing");
  EXPECT_FALSE(key.HasChanged(false));
  key.RemoveValue("a");
  EXPECT_TRUE(key.HasChanged(false));
  key.ResetChangeFlag(false, false);
  // Only "b" is left by now, so there is still something to clear. The subkey count below shows
  // that the child is not touched.
  key.ClearValues();
  EXPECT_TRUE(key.HasChanged(false));
  EXPECT_EQ(access::Body(key)->values.size(), 0u);
  EXPECT_EQ(access::Body(key)->subkeys.size(), 1u);

  // Through a handle on the default registry: nothing to remove, no body.
  CFakeRegistry resting = CFakeRegistry::FromDefault();
  resting.RemoveValue("a");
  resting.ClearValues();
  EXPECT_FALSE(access::HasCount(resting));
}

TEST(RegistryWrite, AWriteGivesADefaultHandleItsOwnBody) {
  // Both handles start on the default registry. If the write went into a body they share, "x"
  // would appear in the other handle and in each one taken later.
  CFakeRegistry resting = CFakeRegistry::FromDefault();
  const CFakeRegistry other = CFakeRegistry::FromDefault();
  resting.WriteValue("x", std::uint32_t{1});
  EXPECT_TRUE(access::HasCount(resting));
  EXPECT_EQ(Type(resting, "x"), T_DWORD);
  EXPECT_TRUE(other.IsEmpty());
  EXPECT_TRUE(CFakeRegistry::FromDefault().IsEmpty());
}

TEST(RegistryWrite, ChangingTheCallersStringLeavesTheValue) {
  CFakeRegistry key;
  stringEx text("before");
  key.WriteValue("t", text);
  // The stored value may still share this buffer, as the first test shows, so append must give the
  // caller a buffer of its own before changing it.
  text.append(" and after");
  EXPECT_EQ(Text(access::Value(key, "t")->Text()), "before");
  // A set written over a text from a literal leaves the literal alone.
  static const char literal[] = "literal";
  key.WriteValue("t", stringEx::view(literal));
  key.WriteValue("t", reg_string_list{"x"});
  EXPECT_EQ(Type(key, "t"), T_STRING_SET);
  EXPECT_STREQ(literal, "literal");
  // An empty set packs into zero bytes but keeps its type, so it remains different from a missing
  // value.
  key.WriteValue("empty", reg_string_list{});
  EXPECT_EQ(Type(key, "empty"), T_STRING_SET);
  EXPECT_EQ(access::Value(key, "empty")->Bytes().length(), 0u);
}

// Views of a buffer that is then overwritten and freed: what was stored
// keeps its content (the sanitizer sees no read of the freed buffer).
TEST(RegistryWrite, BorrowedNamesTextsAndBlobsAreStoredAsOwnedCopies) {
  CFakeRegistry key;
  auto* buffer = new char[16];
  // Bytes 0 to 3 are the name, 4 to 7 the text and 8 to 11 the blob. No terminator is copied, so
  // only the lengths given to the views end them.
  std::memcpy(buffer, "nametextblob", 12);
  const stringEx name = stringEx::view(buffer, 4);
  key.WriteValue(name, stringEx::view(buffer + 4, 4));
  key.WriteValue("blob", byteEx::view(reinterpret_cast<unsigned char*>(buffer) + 8, 4));
  REG_VALUE raw;
  raw.SetText(T_EXP_STR, stringEx::view(buffer + 4, 4));
  key.WriteRawValue("raw", raw);
  // Overwritten before it is freed, so that a view kept by mistake cannot still show the right
  // characters.
  std::memset(buffer, 'X', 16);
  delete[] buffer;
  const auto& values = access::Body(key)->values;
  // An ASSERT, because the lines below dereference the first and second entries. The entries are
  // in name order: blob, name, raw.
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(Text(values.begin()->first), "blob");
  EXPECT_EQ(Text(std::next(values.begin())->first), "name");
  EXPECT_EQ(Text(access::Value(key, "name")->Text()), "text");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(access::Value(key, "blob")->Bytes().data()), 4), "blob");
  EXPECT_EQ(Text(access::Value(key, "raw")->Text()), "text");
  EXPECT_EQ(access::Value(key, "raw")->type, T_EXP_STR);
}

// A set that cannot be packed leaves the value and the flag as they were,
// and no byte of the views is read.
TEST(RegistryWrite, ASetThatCannotBePackedChangesNothing) {
  CFakeRegistry key;
  key.WriteValue("set", stringEx("old"));
  key.ResetChangeFlag(false, false);
  const char small[1] = {'s'};
  // Each view claims 4294967280 bytes over a one-byte array, and 4096 of them add up to 2^44 -
  // 2^16 bytes, about 16 TiB. The allocation has to fail before any copying starts, as reading
  // past the first byte would leave the array.
  const reg_string_list huge(4096, stringEx::view(small, 0xFFFFFFF0u));
  EXPECT_THROW(key.WriteValue("set", huge), std::bad_alloc);
  EXPECT_EQ(Type(key, "set"), T_STRING);
  EXPECT_EQ(Text(access::Value(key, "set")->Text()), "old");
  EXPECT_FALSE(key.HasChanged(false));
  EXPECT_THROW(key.WriteValue("new", huge), std::bad_alloc);
  // A failed write under a new name must not leave an entry without content behind.
  EXPECT_EQ(Type(key, "new"), -100);

  // 2^32 is one more than the largest 32-bit number, while the lengths above stay just below it.
  // This one is refused with a regExp of code 2, not with std::bad_alloc.
  const reg_string_list too_long = {stringEx::view(small, 0x100000000ull)};
  EXPECT_EQ(Thrown<regExp>([&] { key.WriteValue("set", too_long); }).code, 2);
  EXPECT_EQ(Type(key, "set"), T_STRING);
}

}  // namespace
