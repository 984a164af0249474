// The binary image: the writer's bytes, saving into memory and reading
// images of every revision back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "failure_test_util.h"
#include "io/byte_io.h"
#include "registry/registry_image.h"
#include "registry/registry_walk.h"
#include "registry_image_test_util.h"
#include "registry_test_access.h"

namespace {

using namespace registry_test;
using namespace image_test;
using failure_test::Thrown;

// Images are handled as std::string so they can be compared, cut and measured against the
// builder's output. Saving also clears the tree's changed flags, so this is not a read-only step.
std::string Image(CFakeRegistry& key) {
  byteEx out;
  key.Save(out);
  return Bytes(out);
}

// The cast picks the overload for an address and a length. A char pointer could otherwise convert
// to stringEx, as the literals in these tests do, and be taken for a path.
CFakeRegistry Opened(const std::string& bytes) {
  CFakeRegistry key;
  key.Open(static_cast<const void*>(bytes.data()), bytes.size());
  return key;
}

// The half-read key is gone once the exception leaves the lambda, so a test that looks at what a
// failed read leaves behind has to open a key of its own.
failure_test::failure OpenFailure(const std::string& bytes) {
  return Thrown<regExp>([&] { Opened(bytes); });
}

// Reading a one-byte tag with nothing left: the bound is what remains less what is asked for, 0 -
// 1 = -1.
const std::string overflow_1 =
    "CISXFBasic::_CheckBound - buffer overflow\n  expected size = 1\n  check bound   = -1";
// Stands before a bounds or item tag message that comes up with code 5. Header, value type and
// depth failures carry code 3 and no such prefix.
const std::string parse_io = "RegParse (MEM) - io failed when trying parsing fake registry\n@ ";

// --- Writing -------------------------------------------------------------------------

TEST(RegistryImageWrite, EmptyRegistryAndTheWorkedExample) {
  CFakeRegistry key;
  EXPECT_EQ(Image(key), items().R3().Size(0).Size(0).out);
  EXPECT_EQ(Image(key).size(), 12u);
  key.WriteValue("a", std::uint32_t{1});
  key.GainSubkey("k");
  // Mark 2, value count 5, name 6, type 2, number 5, subkey count 5, subkey name 6 and the
  // subkey's own two counts 10 make 41 bytes. A key is its values block and then its subkeys
  // block, and a subkey's two blocks follow its name directly.
  const std::string expected = items().R3().Size(1).Str("a").Enum(4).DWord(1).Size(1).Str("k").Size(0).Size(0).out;
  EXPECT_EQ(expected.size(), 41u);
  EXPECT_EQ(Image(key), expected);
}

TEST(RegistryImageWrite, PayloadOfEachType) {
  struct row {
    const char* what;
    void (*write)(CFakeRegistry&);
    std::string payload;  // the items after the name and type
    unsigned char type;
  };
  // The expected bytes are copied from the double itself: the row needs the exact bit pattern, and
  // a NaN cannot be checked by comparing values.
  const double nan = std::nan("");
  std::string nan_bytes(8, '\0');
  std::memcpy(nan_bytes.data(), &nan, 8);
  // Zero, empty and false all shrink to the one-byte void item, so only the type written before it
  // tells them apart. Type 0 has no payload item at all, true is a lone tag 0x09, and minus zero
  // loses its sign. A set starts with its count as a number item.
  const row rows[] = {
      {"none", [](CFakeRegistry& k) { REG_VALUE v; k.WriteRawValue("v", v); }, "", 0},
      {"empty string", [](CFakeRegistry& k) { k.WriteValue("v", ""); }, items().Void().out, 1},
      {"exp string", [](CFakeRegistry& k) { k.WriteValue("v", stringEx("x"), true); }, items().Str("x").out, 2},
      {"string with zero", [](CFakeRegistry& k) { k.WriteValue("v", stringEx("a\0b", 3)); },
       items().Str(std::string("a\0b", 3)).out, 1},
      {"blob", [](CFakeRegistry& k) { k.WriteValue("v", Blob("\x01\x02")); }, items().BlobItem("\x01\x02").out, 3},
      {"dword 0", [](CFakeRegistry& k) { k.WriteValue("v", std::uint32_t{0}); }, items().Void().out, 4},
      {"qword 0", [](CFakeRegistry& k) { k.WriteValue("v", std::uint64_t{0}); }, items().Void().out, 5},
      {"qword", [](CFakeRegistry& k) { k.WriteValue("v", std::uint64_t{1} << 40); }, items().QWord(1ull << 40).out, 5},
      {"empty set", [](CFakeRegistry& k) { k.WriteValue("v", reg_string_list{}); }, items().Void().out, 6},
      {"set x and empty", [](CFakeRegistry& k) { k.WriteValue("v", reg_string_list{"x", ""}); },
       items().DWord(2).Str("x").Void().out, 6},
      {"minus zero", [](CFakeRegistry& k) { k.WriteValueEx("v", -0.0); }, items().Void().out, 7},
      {"nan", [](CFakeRegistry& k) { k.WriteValueEx("v", std::nan("")); },
       items().Tag(0x07).Raw(nan_bytes).out, 7},
      {"false", [](CFakeRegistry& k) { k.WriteValueEx("v", false); }, items().Void().out, 8},
      {"true", [](CFakeRegistry& k) { k.WriteValueEx("v", true); }, items().Tag(0x09).out, 8},
  };
  for (const row& r : rows) {
    CFakeRegistry key;
    r.write(key);
    EXPECT_EQ(Image(key), items().R3().Size(1).Str("v").Enum(r.type).Raw(r.payload).Size(0).out) << r.what;
  }
  // An empty name is a void item as well, so an unnamed number 0 takes four bytes: void, two for
  // the type, void.
  CFakeRegistry unnamed;
  unnamed.WriteValue("", std::uint32_t{0});
  unnamed.GainSubkey("s").WriteValue("", std::uint32_t{0});
  EXPECT_EQ(Image(unnamed), items().R3().Size(1).Void().Enum(4).Void().Size(1).Str("s").Size(1).Void().Enum(4)
                                .Void().Size(0).out);
}

TEST(RegistryImageWrite, InvalidTypeAndBodylessSubkey) {
  CFakeRegistry key;
  REG_VALUE bad;
  // WriteRawValue accepts the type as it is, so the failure comes only at Save.
  bad.type = 9;
  key.WriteRawValue("b", bad);
  byteEx out;
  const auto f = Thrown<regExp>([&] { key.Save(out); });
  EXPECT_EQ(f.code, 3);
  EXPECT_EQ(f.message, "RegCompileValues_r3 - invalid type : 9");
  // The name and type go out before the type is refused, so after a throw the target holds the
  // start of an image and must not be used as one.
  EXPECT_EQ(Bytes(out), items().R3().Size(1).Str("b").Enum(9).out);

  CFakeRegistry parent;
  access::Hang(parent, "lost", access::Bodyless());
  // The buffer still holds the bytes of the first failure. The check below finds only the second
  // image's start, so a save begins from an empty target.
  const auto g = Thrown<regExp>([&] { parent.Save(out); });
  EXPECT_EQ(g.code, 1);
  EXPECT_EQ(g.message, "RegCompileSubkeys_r3 - invalid object\n  subkey name = lost");
  EXPECT_EQ(Bytes(out), items().R3().Size(0).Size(1).Str("lost").out);
}

TEST(RegistryImageWrite, BodylessHandleEmptiesTheTarget) {
  CFakeRegistry none = access::Bodyless();
  // Bytes are put in first to show that the target is emptied even when there is nothing to write.
  byteEx out = Blob("old");
  const auto f = Thrown<regExp>([&] { none.Save(out); });
  EXPECT_EQ(f.code, 1);
  EXPECT_EQ(f.message, "CFakeRegistry::Save - invalid object");
  EXPECT_TRUE(out.empty());
}

TEST(RegistryImageWrite, QuotaBoundsTheImage) {
  CFakeRegistry key;
  key.WriteValue("name", "text");
  key.GainSubkey("sub").WriteValue("n", std::uint32_t{5});
  const std::string full = Image(key);
  // The quota counts the bytes after the two-byte mark. This image has 63 bytes, so 61 is the
  // smallest quota that passes. With 60, 56 are used before the closing five-byte size item and
  // only 4 remain.
  key.SetQuota(static_cast<std::int64_t>(full.size() - 2));
  EXPECT_EQ(Image(key), full);
  key.SetQuota(static_cast<std::int64_t>(full.size() - 3));
  byteEx out;
  auto f = Thrown<regExp>([&] { key.Save(out); });
  EXPECT_EQ(f.code, 6);
  EXPECT_EQ(f.message.rfind("RegCompile - io failed when trying compile fake registry@ CISXFBasic::_CheckBound", 0), 0u)
      << f.message;
  EXPECT_EQ(Bytes(out), full.substr(0, full.size() - 5));  // the last size item did not fit
  // The first size item already fails, 0 - 5 = -5, but the mark lies outside the quota and stays
  // in the target.
  key.SetQuota(0);
  f = Thrown<regExp>([&] { key.Save(out); });
  EXPECT_EQ(f.code, 6);
  EXPECT_EQ(f.message, "RegCompile - io failed when trying compile fake registry@ "
                       "CISXFBasic::_CheckBound - buffer overflow\n  expected size = 5\n  check bound   = -5");
  EXPECT_EQ(Bytes(out), "R3");
}

TEST(RegistryImageWrite, SharedTargetAndByteIOPosition) {
  CFakeRegistry key;
  byteEx target = Blob("abcdefghijklmnopqrstuvwxyz");
  // This copy has to keep the 26 letters, so Save must not write through storage that the two
  // buffers may share.
  const byteEx other(target);
  key.Save(target);
  EXPECT_EQ(Bytes(other), "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(Bytes(target).size(), 12u);

  byteEx buffer = Blob("0123456789abcdefghijklmnopqrstuvwxyz");
  // Through CByteIO a save overwrites in place from the given position, 3 + 12 = 15, and keeps the
  // bytes on both sides. A byteEx target is replaced as a whole.
  CByteIO io(&buffer, 3);
  key.Save(io);
  EXPECT_EQ(io.position, 15u);
  EXPECT_EQ(Bytes(buffer), "012" + items().R3().Size(0).Size(0).out + "fghijklmnopqrstuvwxyz");
}

TEST(RegistryImageWrite, SaveClearsChangedFlagsAndWorkingFiles) {
  CFakeRegistry key;
  // The path makes two levels, so the checks on sub show that the save reaches beyond direct
  // children.
  CFakeRegistry sub = key.GainSubkey("a\\b");
  sub.WriteValue("x", std::uint32_t{1});
  access::SetWorkingFile(key, "/tmp/root");
  access::SetWorkingFile(sub, "/tmp/sub");
  // Without this, the check after Save would also pass on a tree that was never marked.
  ASSERT_TRUE(key.HasChanged(true));
  byteEx out;
  key.Save(out);
  EXPECT_FALSE(key.HasChanged(true));
  EXPECT_TRUE(key.GetWorkingFile().empty());
  EXPECT_TRUE(sub.GetWorkingFile().empty());
}

TEST(RegistryImageWrite, SharedBodyIsWrittenAtEachPlaceAndCirclesAreRefused) {
  CFakeRegistry key;
  CFakeRegistry shared;
  shared.WriteValue("v", std::uint32_t{3});
  access::Hang(key, "one", shared);
  access::Hang(key, "two", shared);
  // The image has no references: a body hung in two places is written out in full after each name.
  const std::string entry = items().Size(1).Str("v").Enum(4).DWord(3).Size(0).out;
  EXPECT_EQ(Image(key), items().R3().Size(0).Size(2).Str("one").Raw(entry).Str("two").Raw(entry).out);

  CFakeRegistry loop;
  CFakeRegistry inner = loop.GainSubkey("in");
  // The chain runs loop, in, back and to loop again, which a writer that did not watch for circles
  // would follow without end.
  access::Hang(inner, "back", loop);
  byteEx out;
  const auto f = Thrown<regExp>([&] { loop.Save(out); });
  EXPECT_EQ(f.code, 22);
  EXPECT_EQ(f.message, "RegCompileSubkeys_r3 - circular reference detected\n  subkey name = in");
  access::Body(inner)->subkeys.clear();  // break the circle so both go
}

// --- Reading -------------------------------------------------------------------------

TEST(RegistryImageRead, HeaderFailures) {
  CFakeRegistry key;
  key.WriteValue("old", std::uint32_t{1});
  // A null address with length 0 counts as an empty registry, so it clears the old value and does
  // not throw.
  key.Open(static_cast<const void*>(nullptr), 0);
  EXPECT_TRUE(key.IsEmpty());
  auto f = OpenFailure("R");
  EXPECT_EQ(f.code, 3);
  EXPECT_EQ(f.message, "RegParse (MEM) - invalid header size");
  f = OpenFailure("R4");
  EXPECT_EQ(f.code, 3);
  EXPECT_EQ(f.message, "RegParse (MEM) - invalid header mark");
  // The mark is accepted here and the missing value count fails instead, which is why the code
  // goes from 3 to 5. The subkey count, by contrast, may be missing in revision 3, as the last
  // check shows.
  f = OpenFailure("R3");
  EXPECT_EQ(f.code, 5);
  EXPECT_EQ(f.message, parse_io + overflow_1);
  EXPECT_TRUE(Opened(items().R3().Size(0).out).IsEmpty());
}

TEST(RegistryImageRead, OpenGivesABodyAndLeavesSharersAlone) {
  CFakeRegistry none = access::Bodyless();
  none.Open(Blob(items().R3().Size(1).Str("a").Enum(4).DWord(7).out));
  std::uint32_t v = 0;
  none.ReadValue("a", v);
  EXPECT_EQ(v, 7u);

  CFakeRegistry key;
  key.WriteValue("x", std::uint32_t{1});
  // Both handles are on one body. Open must give key its new content without changing that body,
  // and a tree just loaded starts out unchanged.
  CFakeRegistry sharer(key);
  key.Open(byteEx());
  EXPECT_TRUE(key.IsEmpty());
  EXPECT_TRUE(sharer.IsValueExist("x"));
  EXPECT_FALSE(key.HasChanged(true));
}

TEST(RegistryImageRead, ByteIOStopsAfterTheImage) {
  // The image starts at 2 and is 12 bytes long, so reading ends at 14, and what follows it is no
  // error.
  byteEx buffer = Blob("xx" + items().R3().Size(0).Size(0).out + "tail");
  CByteIO io(&buffer, 2);
  CFakeRegistry key;
  key.Open(io);
  EXPECT_EQ(io.position, 14u);
  // A last subkey whose subkeys block is cut off has no subkeys.
  key.Open(Blob(items().R3().Size(0).Size(1).Str("k").Size(0).out));
  EXPECT_TRUE(key.IsSubkeyExist("k"));
  EXPECT_TRUE(key.ObtainSubkey("k").IsEmpty());
}

TEST(RegistryImageRead, RepeatedNamesAndNone) {
  // A later value replaces an earlier one of the same name unless its type is none: a ends as 2, b
  // stays 3.
  CFakeRegistry key = Opened(items().R3().Size(4).Str("a").Enum(4).DWord(1).Str("a").Enum(4).DWord(2)
                                 .Str("b").Enum(4).DWord(3).Str("b").Enum(0).Size(0).out);
  std::uint32_t v = 0;
  key.ReadValue("a", v);
  EXPECT_EQ(v, 2u);
  key.ReadValue("b", v);
  EXPECT_EQ(v, 3u);
  // A none value does create a name that was not there. For subkeys the first of two equal names
  // wins, and the second one's values are not merged in.
  key = Opened(items().R3().Size(1).Str("n").Enum(0).Size(2).Str("k").Size(1).Str("first").Enum(4).DWord(1)
                   .Size(0).Str("k").Size(1).Str("second").Enum(4).DWord(1).Size(0).out);
  EXPECT_EQ(key.GetValueType("n"), T_NONE);
  CFakeRegistry k = key.ObtainSubkey("k");
  EXPECT_TRUE(k.IsValueExist("first"));
  EXPECT_FALSE(k.IsValueExist("second"));
}

TEST(RegistryImageRead, InvalidTypeLeavesTheNameAsNone) {
  CFakeRegistry key;
  // The name is added before its type is checked, so a failed Open can leave a partly filled key.
  auto f = Thrown<regExp>([&] { key.Open(Blob(items().R3().Size(1).Str("bad").Enum(9).out)); });
  EXPECT_EQ(f.code, 3);
  EXPECT_EQ(f.message, "RegParseValues_r3 - invalid type : 9");
  EXPECT_EQ(key.GetValueType("bad"), T_NONE);
  f = Thrown<regExp>([&] { key.Open(Blob(items().Mark(0x3252).Size(1).Str("bad").Enum(200).out)); });
  EXPECT_EQ(f.message, "RegParseValues_r1r2 - invalid type : 200");
}

TEST(RegistryImageRead, Booleans) {
  bool b = false;
  Opened(items().R3().Size(1).Str("t").Enum(8).Tag(0x09).out).ReadValueEx("t", b);
  EXPECT_TRUE(b);
  // The variable is true from the read before, so the check needs this read to have written it.
  Opened(items().R3().Size(1).Str("t").Enum(8).Void().out).ReadValueEx("t", b);
  EXPECT_FALSE(b);
  // A number 1 does not pass for true: its tag is 3, and apart from the void item only tag 9 is
  // accepted.
  const auto f = OpenFailure(items().R3().Size(1).Str("t").Enum(8).DWord(1).out);
  EXPECT_EQ(f.code, 5);
  EXPECT_EQ(f.message, parse_io + "CISXFReader::_GetAndVerifyType - wrong data type\n  expected = 9\n  real     = 3");
}

TEST(RegistryImageRead, StringSetsOfRevision3) {
  reg_string_list list;
  CFakeRegistry key = Opened(items().R3().Size(2).Str("e").Enum(6).Void().Str("s").Enum(6).DWord(2).Str("t")
                                 .Void().out);
  EXPECT_EQ(access::Value(key, stringEx("e"))->Bytes().length(), 0u);
  key.ReadValue("s", list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(Text(list[0]), "t");
  EXPECT_EQ(Text(list[1]), "");
  // A count far beyond the data fails on the data, not on memory.
  const auto f = OpenFailure(items().R3().Size(1).Str("s").Enum(6).DWord(0xFFFFFFFF).Str("t").out);
  EXPECT_EQ(f.code, 5);
}

// Lays out revision 1 (mark 0x5246) or 2 (mark 0x3252). Unlike revision 3, where a subkey's blocks
// follow its name, each subkey here is a blob holding an image with a mark of its own.
std::string R12(std::uint16_t mark, const std::string& values, std::uint32_t value_count,
                const std::string& subkeys, std::uint32_t subkey_count) {
  items i;
  i.Mark(mark).Size(value_count);
  // The number has no effect on the tree: images read with and without it compare equal below.
  if (mark == 0x5246) i.QWord(77);
  return i.Raw(values).Size(subkey_count).Raw(subkeys).out;
}

TEST(RegistryImageRead, Revisions1And2) {
  const std::string values = items().Str("d").Enum(4).DWord(9).out;
  // A revision 3 image inside older parents shows that a nested image is read by its own mark.
  const std::string nested = items().R3().Size(1).Str("x").Enum(1).Str("y").out;
  const std::string subkeys = items().Str("n").BlobItem(nested).Str("e").Void().out;
  CFakeRegistry r1 = Opened(R12(0x5246, values, 1, subkeys, 2));
  CFakeRegistry r2 = Opened(R12(0x3252, values, 1, subkeys, 2));
  EXPECT_TRUE(r1.IsEqual(r2, true));
  EXPECT_TRUE(r1.IsSubkeyExist("e"));
  stringEx text;
  r1.ObtainSubkey("n").ReadValue("x", text, false);
  EXPECT_EQ(Text(text), "y");
  // The spare item belongs to revision 1 alone.
  std::string swapped = R12(0x5246, values, 1, subkeys, 2);
  // Only the mark changes, low byte first. The reader then meets the spare number where a value
  // name belongs, and in the opposite case below a name where the spare number belongs.
  swapped[0] = 0x52, swapped[1] = 0x32;
  EXPECT_EQ(OpenFailure(swapped).code, 5);
  swapped = R12(0x3252, values, 1, subkeys, 2);
  swapped[0] = 0x46, swapped[1] = 0x52;
  EXPECT_EQ(OpenFailure(swapped).code, 5);
  // The subkey count is required.
  EXPECT_EQ(OpenFailure(items().Mark(0x3252).Size(0).out).code, 5);
  // A nested image of one byte fails as itself.
  const auto f = OpenFailure(R12(0x3252, "", 0, items().Str("n").BlobItem("R").out, 1));
  EXPECT_EQ(f.code, 3);
  EXPECT_EQ(f.message, "RegParse (MEM) - invalid header size");
}

TEST(RegistryImageRead, StringSetBlobsOfRevisions1And2) {
  // Members end at zero bytes, and a last one without its zero still counts. So x and two zeros
  // give x and an empty member, a lone zero gives one empty member, and no bytes give an empty
  // set. The lengths are passed because a literal would be cut at its first zero.
  const struct {
    std::string blob;
    std::vector<std::string> members;
  } rows[] = {
      {std::string("x\0y\0", 4), {"x", "y"}},
      {std::string("x\0y", 3), {"x", "y"}},
      {std::string("x\0\0", 3), {"x", ""}},
      {std::string("\0", 1), {""}},
      {"", {}},
  };
  for (const auto& row : rows) {
    CFakeRegistry key = Opened(R12(0x3252, items().Str("s").Enum(6).BlobItem(row.blob).out, 1, "", 0));
    reg_string_list list;
    if (!row.members.empty()) key.ReadValue("s", list);
    EXPECT_EQ(access::Value(key, stringEx("s"))->Bytes().empty(), row.members.empty());
    ASSERT_EQ(list.size(), row.members.size());
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(Text(list[i]), row.members[i]);
  }
}

TEST(RegistryImageRead, NestingDepthIsBounded) {
  // reg_max_depth levels read; one more is refused.
  auto chain = [](std::uint32_t levels) {
    items i;
    i.R3().Size(0);
    // Each round writes a subkey count, the name and an empty values block and leaves the subkeys
    // block open, so the next round lands one level deeper.
    for (std::uint32_t d = 0; d < levels; ++d) i.Size(1).Str("k").Size(0);
    for (std::uint32_t d = 0; d <= levels; ++d) i.Size(0);
    return i.out;
  };
  EXPECT_NO_THROW(Opened(chain(reg_max_depth)));
  const auto f = OpenFailure(chain(reg_max_depth + 1));
  EXPECT_EQ(f.code, 3);
  EXPECT_EQ(f.message, "RegParseSubkeys_r3 - subkeys nested too deep\n  depth limit = 1024");
  // Nested images of revision 2 count alike.
  std::string image = R12(0x3252, "", 0, "", 0);
  // Built from the inside out: the loop runs 1025 times and wraps the image so far as the only
  // subkey of a new one, one level over the limit.
  for (std::uint32_t d = 0; d <= reg_max_depth; ++d) image = R12(0x3252, "", 0, items().Str("k").BlobItem(image).out, 1);
  EXPECT_EQ(OpenFailure(image).message, "RegParse (MEM) - subkeys nested too deep\n  depth limit = 1024");
}

// --- Round trips -----------------------------------------------------------------------

std::string RandomName(std::mt19937& rng, bool key_name) {
  std::string s;
  const int n = static_cast<int>(rng() % 5);
  for (int i = 0; i < n; ++i) s += key_name ? static_cast<char>('a' + rng() % 4) : static_cast<char>(rng() % 256);
  return s;
}

void Fill(CFakeRegistry& key, std::mt19937& rng, int depth) {
  const int values = static_cast<int>(rng() % 6);
  for (int i = 0; i < values; ++i) {
    const stringEx name(RandomName(rng, false).c_str());
    switch (rng() % 9) {
      case 0: { REG_VALUE none; key.WriteRawValue(name, none); break; }
      case 1: key.WriteValue(name, stringEx(RandomName(rng, false).c_str())); break;
      case 2: key.WriteValue(name, stringEx(RandomName(rng, false).c_str()), true); break;
      case 3: key.WriteValue(name, Blob(RandomName(rng, false))); break;
      case 4: key.WriteValue(name, static_cast<std::uint32_t>(rng() % 3 ? rng() : 0)); break;
      // The shift spreads bits over both halves of the number, and bits pushed off the top are
      // dropped, which is defined for unsigned types.
      case 5: key.WriteValue(name, static_cast<std::uint64_t>(rng()) << (rng() % 40)); break;
      case 6: {
        reg_string_list list;
        for (unsigned m = rng() % 4; m; --m) list.push_back(stringEx(RandomName(rng, false).c_str()));
        key.WriteValue(name, list);
        break;
      }
      // Most sevenths have no exact binary form, so the full eight bytes must survive the round
      // trip.
      case 7: key.WriteValueEx(name, static_cast<double>(static_cast<int>(rng())) / 7.0); break;
      default: key.WriteValueEx(name, rng() % 2 == 0); break;
    }
  }
  // Depths 0 to 3 add subkeys, so a tree has at most four levels below its root.
  if (depth < 4)
    for (int i = static_cast<int>(rng() % 3); i > 0; --i) {
      const std::string name = RandomName(rng, true);
      // An empty name would lead GainSubkey back to the key itself.
      if (name.empty()) continue;
      CFakeRegistry sub = key.GainSubkey(stringEx(name.c_str()));
      Fill(sub, rng, depth + 1);
    }
}

TEST(RegistryImageRoundTrip, RandomTreesReadBackEqual) {
  std::mt19937 rng(20261213);
  for (int round = 0; round < 200; ++round) {
    CFakeRegistry key;
    Fill(key, rng, 0);
    const std::string image = Image(key);
    CFakeRegistry back = Opened(image);
    EXPECT_TRUE(back.IsEqual(key, true)) << round;
    // Equal bytes on the second save show that the order of the items does not depend on how the
    // tree was built.
    EXPECT_EQ(Image(back), image) << round;
  }
}

}  // namespace
