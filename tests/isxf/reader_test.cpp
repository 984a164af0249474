// CISXFReader: type checks, peeking, the budget, the state after each
// failure, the counted kinds' forms and skipping, on memory and on sources.
#include "isxf/isxf_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "failure_test_util.h"
#include "io/buffered_data.h"
#include "io/generic_data.h"
#include "io/io_test_util.h"
#include "io/mem_source.h"
#include "isxf_test_util.h"

namespace {

using namespace Velk;
using namespace isxf_test;
using failure_test::Thrown;

// --- The channels, each over given bytes -----------------------------------------------

struct ReadMemory {
  using Reader = CISXFReader<CByteIO>;
  // Declared before io, which holds its address, and members are built in order of declaration.
  // The reader from Make in turn points at io, so a channel has to stay alive and in place while
  // its reader is used.
  byteEx buffer;
  CByteIO io{&buffer};
  explicit ReadMemory(const std::string& hex) : buffer(Bytes(Unhex(hex))) {}
  Reader Make(std::int64_t bound) { return Reader(&io, bound); }
  std::size_t Consumed() const { return io.position; }
};

// A source that delivers a byte a call.
struct ReadSource {
  using Reader = CISXFReader<TDataSource>;
  // The script {1} splits a multi-byte read over several calls, so a reader that took one short
  // delivery for the end of the data would fail here.
  ScriptedSource source;
  explicit ReadSource(const std::string& hex) : source(Unhex(hex), {1}) {}
  Reader Make(std::int64_t bound) { return Reader(&source, bound); }
  std::size_t Consumed() { return static_cast<std::size_t>(source.GetCurrentPos()); }
};

// A concrete source class, called through its own type as the buffered
// file source is.
struct ReadConcrete {
  using Source = CGenericSeekableSource<CByteIO>;
  using Reader = CISXFReader<Source>;
  // Has to come before source in the struct: source is built from a CByteIO that points at this
  // buffer.
  byteEx buffer;
  Source source;
  explicit ReadConcrete(const std::string& hex) : buffer(Bytes(Unhex(hex))), source(CByteIO(&buffer)) {}
  Reader Make(std::int64_t bound) { return Reader(&source, bound); }
  std::size_t Consumed() { return static_cast<std::size_t>(source.GetCurrentPos()); }
};

// The generic memory source and the memory source through the source
// interface: read in place, as their Read calls would read.
template <class Source>
struct ReadMemoryObject {
  using Reader = CISXFReader<TDataSource>;
  // Filled before source is built, because the initialiser of source passes this very member to
  // Made.
  byteEx buffer;
  Source source;
  explicit ReadMemoryObject(const std::string& hex) : buffer(Bytes(Unhex(hex))), source(Made(buffer)) {}
  Reader Make(std::int64_t bound) { return Reader(&source, bound); }
  std::size_t Consumed() { return static_cast<std::size_t>(source.GetCurrentPos()); }

  // Runs from the initialiser list while source does not exist yet, so it touches nothing but its
  // argument. CMemSource is built from the bytes themselves, the generic source from a CByteIO
  // over them.
  Source Made(byteEx& bytes) {
    if constexpr (std::is_same_v<Source, CMemSource>)
      return Source(bytes);
    else
      return Source(CByteIO(&bytes));
  }
};

// A real file read through the buffered file source, called through its
// own type. N is the buffer size: 8,192 as registry persistence gives it,
// or 3, which refills often and reads larger payloads straight from the
// file.
template <std::uint64_t N>
struct ReadOnFile {
  using Source = CBufferedSeekableSource<CSysFile>;
  using Reader = CISXFReader<Source>;
  // Declared first so that the directory exists when FileWith writes into it, and so that source,
  // which holds the open file, is destroyed before the directory object.
  io_test::temp_dir tmp;
  Source source;
  explicit ReadOnFile(const std::string& hex) : source(FileWith(tmp / "stream", Unhex(hex)), N) {}
  Reader Make(std::int64_t bound) { return Reader(&source, bound); }
  std::size_t Consumed() { return static_cast<std::size_t>(source.GetCurrentPos()); }

  // Static because it runs while source is still being initialised. It writes the decoded bytes,
  // opens them read-only and hands the open file over by value to become the buffered source's
  // own.
  static CSysFile FileWith(const std::string& path, const std::string& bytes) {
    io_test::WriteText(path, bytes);
    CSysFile file;
    file.Open(io_test::Ex(path), O_RDONLY);
    return file;
  }
};

// An empty fixture that only carries the type. Each TYPED_TEST below is compiled and run once for
// each of the seven channels, so what it expects has to hold for memory, sources and files alike.
template <class Channel>
class ReaderChannelTest : public testing::Test {};
using Channels = testing::Types<ReadMemory, ReadSource, ReadConcrete, ReadMemoryObject<CGenericSeekableSource<CByteIO>>,
                                ReadMemoryObject<CMemSource>, ReadOnFile<8192>, ReadOnFile<3>>;
TYPED_TEST_SUITE(ReaderChannelTest, Channels);

// Larger than any stream the channel tests build, the longest being 110 bytes. Over memory the
// reader cuts it down to what the buffer holds, so tests save r.bound after Make and compare
// differences instead of counting down from 1000.
constexpr std::int64_t big_budget = 1000;

// --- Values and the void item --------------------------------------------------------------

TYPED_TEST(ReaderChannelTest, ScalarsReadTheirOwnTagAndVoidAsZero) {
  // Values are little-endian behind a one-byte tag: 02 34 12 is the word 0x1234. The eight zero
  // bytes at the end are void items, one for each getter called in the second half.
  TypeParam channel(
      "01 AB 02 34 12 03 07 00 00 00 05 08 07 06 05 04 03 02 01 06 00 00 C0 3F 07 00 00 00 00 00 00 F0 3F "
      "08 00 00 00 00 00 00 00 80 FF 3F EE EE EE EE EE EE 09 "
      "00 00 00 00 00 00 00 00");
  auto r = channel.Make(big_budget);
    const std::int64_t start = r.bound;  // memory: at most the bytes there
  EXPECT_EQ(r.GetByte(), 0xAB);
  EXPECT_EQ(r.GetWord(), 0x1234);
  EXPECT_EQ(r.GetDWord(), 7u);
  EXPECT_EQ(r.GetQWord(), 0x0102030405060708u);
  EXPECT_EQ(r.GetFloat(), 1.5f);
  EXPECT_EQ(r.GetDouble(), 1.0);
  EXPECT_EQ(r.GetLongDouble(), 1.0L);  // 16 bytes, the last 6 ignored
  // Tags and payloads so far: 2 + 3 + 5 + 9 + 5 + 9 + 17 = 50. The 17 is the long double, whose
  // payload takes 16 bytes although only 10 of them count.
  EXPECT_EQ(channel.Consumed(), 50u);
  // Tag 09 alone means true and has no payload. False has no tag in this stream: it is read from a
  // void item, as the last GetBool shows.
  EXPECT_TRUE(r.GetBool());
  EXPECT_EQ(r.GetByte(), 0);
  EXPECT_EQ(r.GetWord(), 0);
  EXPECT_EQ(r.GetDWord(), 0u);
  EXPECT_EQ(r.GetQWord(), 0u);
  EXPECT_EQ(r.GetFloat(), 0.0f);
  EXPECT_EQ(r.GetDouble(), 0.0);
  EXPECT_EQ(r.GetLongDouble(), 0.0L);
  EXPECT_FALSE(r.GetBool());
  // The 50 bytes above, one for the bool and eight for the voids. The budget falls by exactly the
  // bytes consumed.
  EXPECT_EQ(r.bound, start - 59);
  EXPECT_EQ(channel.Consumed(), 59u);
}

TYPED_TEST(ReaderChannelTest, ControlKindsReadTheirPayloadAndRefuseVoid) {
  struct Row {
    unsigned char tag;
    const char* message;
  };
  const Row rows[] = {
      {0x80, "CISXFReader::GetCtrlCode - control code can't be void"},
      {0x81, "CISXFReader::GetSegNumber - segment number can't be void"},
      {0x82, "CISXFReader::GetEnum - enumeration can't be void"},
      {0x83, "CISXFReader::GetID - identification can't be void"},
      {0x84, "CISXFReader::GetSize - size can't be void"},
      {0x85, "CISXFReader::GetBigSize - big size can't be void"},
      {0x86, "CISXFReader::GetCommand - command code can't be void"},
      {0x87, "CISXFReader::GetBigID - identification can't be void"},
      {0x88, "CISXFReader::GetSmallID - small identification can't be void"},
      {0x89, "CISXFReader::GetTinyID - tiny identification can't be void"},
      {0x8a, "CISXFReader::GetSmallEnum - small enumeration can't be void"},
      {0x8b, "CISXFReader::GetSmallVersion - small version can't be void"},
      {0x8c, "CISXFReader::GetVersion - version can't be void"},
      {0x8d, "CISXFReader::GetEofSegNumber - segment ending number can't be void"},
      {0x8e, "CISXFReader::GetBigSegNumber - big segment number can't be void"},
      {0x8f, "CISXFReader::GetEofBigSegNumber - big segment ending number can't be void"},
      {0x90, "CISXFReader::GetCompactCommand - compact command code can't be void"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    // Relies on the Kind enumerators from CtrlCode on being consecutive and in tag order: tag 0x84
    // is CtrlCode + 4, which must be Size. A kind inserted in the middle of the enumeration would
    // pair rows with the wrong getter.
    const Kind kind = static_cast<Kind>(static_cast<int>(Kind::CtrlCode) + (row.tag - 0x80));
    const unsigned width = ISXFPayloadWidth(row.tag);
    // The item with payload bytes 01 02 ..., then a void item.
    std::string hex = Hex(&row.tag, 1);
    // Gives two hex digits a byte only while the width is at most 9. For a kind without payload
    // the loop does not run and the item is its tag alone.
    for (unsigned i = 1; i <= width; ++i) hex += " 0" + std::to_string(i);
    TypeParam channel(hex + " 00 03 09 00 00 00");
    auto r = channel.Make(big_budget);
    const std::int64_t start = r.bound;  // memory: at most the bytes there
    Item item = Number(kind, 0);
    // Builds the little-endian value of the payload by going from the last byte to the first: a
    // width of 4 gives 0x04030201. Since the bytes differ, a swapped order or a wrong width shows
    // up in the number.
    for (unsigned i = width; i >= 1; --i) item.number = item.number << 8 | i;
    ReadItem(r, item, 0);
    EXPECT_EQ(r.bound, start - 1 - width);
    // The same getter now meets the 00 that follows. A control kind has no zero value to fall back
    // on, so void is refused with code 1, the code of a wrong type, but with a message of its own.
    const auto failure = Thrown<isxfExp>([&] { ReadItem(r, item, 0); });
    EXPECT_EQ(failure.code, 1);
    EXPECT_EQ(failure.message, row.message);
    // The void item is complete: the next one reads.
    EXPECT_EQ(r.GetDWord(), 9u);
  }
}

TYPED_TEST(ReaderChannelTest, AnotherTagIsAWrongTypeAndIsConsumed) {
  struct Case {
    const char* hex;
    Kind kind;
    const char* lines;
  };
  // The messages give tags in decimal: 0A is 10, and Size, tag 0x84, is 132. The Void row is
  // refused with expected = 3, the tag GetDWord asks for. The payload bytes after a refused tag
  // are there to show that they are not consumed.
  const Case cases[] = {
      {"0A 03 00 00 00 61 62 63", Kind::DWord, "  expected = 3\n  real     = 10"},
      {"01 05", Kind::Bool, "  expected = 9\n  real     = 1"},
      {"03 01 00 00 00", Kind::Size, "  expected = 132\n  real     = 3"},
      {"00", Kind::String, nullptr},  // void is no wrong type
      {"04", Kind::Void, "  expected = 3\n  real     = 4"},
      {"FF", Kind::EofSegNumber, "  expected = 141\n  real     = 255"},
      {"0D", Kind::Blob, "  expected = 12\n  real     = 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    for (bool peeked : {false, true}) {
      TypeParam channel(c.hex);
      auto r = channel.Make(big_budget);
    const std::int64_t start = r.bound;  // memory: at most the bytes there
      if (peeked) r.PeekType();
      // The row without message lines is the void item, which a string getter accepts as an empty
      // string, so the failure checks below do not apply to it.
      if (!c.lines) {
        EXPECT_EQ(Std(r.GetString()), "");
        continue;
      }
      const auto failure = Thrown<isxfExp>([&] { ReadItem(r, Number(c.kind, 0), 0); });
      EXPECT_EQ(failure.code, 1);
      EXPECT_EQ(failure.message, std::string("CISXFReader::_GetAndVerifyType - wrong data type\n") + c.lines);
      EXPECT_EQ(r.peeked_type, -1);
      // start was taken before the peek, so this holds both ways: one byte for the tag, charged
      // either by PeekType or by the getter, and nothing for the payload that was never reached.
      EXPECT_EQ(r.bound, start - 1);
      EXPECT_EQ(channel.Consumed(), 1u);
    }
  }
}

// --- Peeking and the budget ----------------------------------------------------------------

TYPED_TEST(ReaderChannelTest, ATagIsChargedOnceWhetherPeekedOrRead) {
  {
    // The DWord item takes 1 + 4 = 5 bytes, exactly the budget. The 09 behind it is in the data
    // but out of reach.
    TypeParam channel("03 07 00 00 00 09");
    auto r = channel.Make(5);
    EXPECT_EQ(r.PeekType(), 3);
    EXPECT_EQ(r.bound, 4);
    // Charges only the 4 payload bytes, since PeekType has paid for the tag. Charging it again
    // would need 5 where 4 are left, and the read would fail.
    EXPECT_EQ(r.GetDWord(), 7u);
    EXPECT_EQ(r.bound, 0);
    EXPECT_TRUE(r.IsEof());  // bytes are left, the budget is not
    const auto failure = Thrown<isxfExp>([&] { r.PeekType(); });
    EXPECT_EQ(failure.code, 2);
    // The message reports the bound as the charge would have left it, 0 - 1 = -1, while the reader
    // keeps 0. A later call therefore fails in the same way instead of sinking further below zero.
    EXPECT_EQ(failure.message, "CISXFBasic::_CheckBound - buffer overflow\n  expected size = 1\n  check bound   = -1");
    EXPECT_EQ(r.bound, 0);
    EXPECT_EQ(r.peeked_type, -1);
  }
  {
    TypeParam channel("00 0A 01 00 00 00 7A");
    auto r = channel.Make(big_budget);
    const std::int64_t start = r.bound;  // memory: at most the bytes there
    // A pending void answers yes for the kinds that accept void and no for a control code, which
    // does not. The tests share one peeked tag: however many are asked, one byte is consumed and
    // charged.
    EXPECT_TRUE(r.IsByte());
    EXPECT_TRUE(r.IsVoid());
    EXPECT_TRUE(r.IsBlob());
    EXPECT_FALSE(r.IsCtrlCode());
    EXPECT_EQ(r.PeekType(), 0);
    EXPECT_EQ(channel.Consumed(), 1u);
    EXPECT_EQ(r.bound, start - 1);
    EXPECT_FALSE(r.GetBool());
    EXPECT_TRUE(r.IsString());
    EXPECT_FALSE(r.IsWString());
    // A test, then another kind's getter: the tag is gone with the failure.
    EXPECT_EQ(Thrown<isxfExp>([&] { r.GetDWord(); }).code, 1);
    EXPECT_EQ(r.GetByte(), 0);  // the length's first byte, 01, read as a tag, then its payload 00
    // The void, the string tag, and the two length bytes taken as a byte item: 1 + 1 + 2 = 4.
    EXPECT_EQ(channel.Consumed(), 4u);
  }
}

TYPED_TEST(ReaderChannelTest, TheStateAfterEachFailure) {
  // Charging the tag: nothing read, budget 0, nothing peeked.
  {
    // The charge comes before the read, so a budget that cannot pay for the tag leaves the
    // channel's position untouched.
    TypeParam channel("03 07 00 00 00");
    auto r = channel.Make(0);
    EXPECT_EQ(Thrown<isxfExp>([&] { r.GetDWord(); }).code, 2);
    EXPECT_EQ(channel.Consumed(), 0u);
    EXPECT_EQ(r.bound, 0);
    EXPECT_EQ(r.peeked_type, -1);
  }
  // Charging the payload: the tag consumed, the payload not.
  for (bool peeked : {false, true}) {
    // The budget is one short of the 5-byte item: the tag leaves 3, and the 4-byte payload would
    // take that to -1. The bound ends at 0, not at the 3 that were left.
    TypeParam channel("03 07 00 00 00");
    auto r = channel.Make(4);
    if (peeked) r.PeekType();
    EXPECT_EQ(Thrown<isxfExp>([&] { r.GetDWord(); }).message,
              "CISXFBasic::_CheckBound - buffer overflow\n  expected size = 4\n  check bound   = -1");
    EXPECT_EQ(channel.Consumed(), 1u);
    EXPECT_EQ(r.bound, 0);
    EXPECT_EQ(r.peeked_type, -1);
  }
  // A wrong type: the tag consumed; charged only when read in this call.
  for (bool peeked : {false, true}) {
    // The stream is padded to ten bytes so that the memory channel does not cut the budget of 10.
    // After the failure 9 are left: the eight payload bytes of the QWord are neither read nor
    // charged.
    TypeParam channel("05 07 00 00 00 00 00 00 00 09");
    auto r = channel.Make(10);
    if (peeked) r.PeekType();
    EXPECT_EQ(Thrown<isxfExp>([&] { r.GetDWord(); }).code, 1);
    EXPECT_EQ(channel.Consumed(), 1u);
    EXPECT_EQ(r.bound, 9);
    EXPECT_EQ(r.peeked_type, -1);
  }
  // A void control item: complete; the same charge.
  for (bool peeked : {false, true}) {
    TypeParam channel("00 84 01 00 00 00 09 09 09 09");
    auto r = channel.Make(10);
    if (peeked) r.PeekType();
    EXPECT_EQ(Thrown<isxfExp>([&] { r.GetSize(); }).code, 1);
    EXPECT_EQ(r.bound, 9);
    EXPECT_EQ(r.peeked_type, -1);
    // A void is a whole item, so after the refusal the reader stands on the next tag and the same
    // getter succeeds. After a wrong type it would stand inside a payload instead.
    EXPECT_EQ(r.GetSize(), 1u);
  }
}

TEST(ReaderMemoryTest, TheBudgetIsAtMostWhatTheBufferHolds) {
  byteEx buffer = Bytes(Unhex("03 07 00 00 00 03 08 00 00 00"));
  struct Case {
    std::uint64_t position;
    std::int64_t given, start;
  };
  // The start is the smaller of the given budget and the length minus the position, here 10 - 4 =
  // 6 or 10 - 12 = -2. For UINT64_MAX the difference does not fit in 64 signed bits and is held at
  // -INT64_MAX; wrapped arithmetic would give 11 and allow reads far outside the buffer.
  const Case cases[] = {
      {4, isxf_unbounded, 6}, {10, isxf_unbounded, 0}, {12, isxf_unbounded, -2}, {0, 100, 10},
      {0, 7, 7},              {0, -3, -3},             {UINT64_MAX, isxf_unbounded, -INT64_MAX},
  };
  for (const Case& c : cases) {
    CByteIO io(&buffer, c.position);
    CISXFReader<CByteIO> r(&io, c.given);
    EXPECT_EQ(r.bound, c.start);
    // With nothing left, or less than nothing, the first tag is refused by the budget check before
    // the buffer is touched, so the position stays where the caller put it.
    if (c.start <= 0) {
      EXPECT_EQ(Thrown<isxfExp>([&] { r.PeekType(); }).code, 2);
      EXPECT_EQ(io.position, c.position);
    }
  }
  CByteIO io(&buffer, 4);
  CISXFReader<CByteIO> r(&io, isxf_unbounded);
  EXPECT_EQ(r.GetByte(), 0);  // byte 4 is a void item
  EXPECT_EQ(r.GetDWord(), 8u);
  EXPECT_EQ(r.bound, 0);
  EXPECT_EQ(io.position, 10u);
  EXPECT_TRUE(r.IsEof());
}

TEST(ReaderSourceTest, IsEofAndIsOpenAskTheSource) {
  ScriptedSource source(Unhex("03 07 00 00 00"));
  CISXFReader<TDataSource> unbounded(&source, isxf_unbounded);
  EXPECT_TRUE(unbounded.IsOpen());
  EXPECT_FALSE(unbounded.IsEof());
  EXPECT_EQ(unbounded.GetDWord(), 7u);
  // An unbounded reader on a source does not count down, so IsEof has only the source to go by.
  // Over memory the same argument is replaced by the bytes that are there.
  EXPECT_EQ(unbounded.bound, isxf_unbounded);
  EXPECT_TRUE(unbounded.IsEof());
  // Changed behind the reader's back: IsOpen asks the source at the time of the call and remembers
  // nothing.
  source.open = false;
  EXPECT_FALSE(unbounded.IsOpen());

  ScriptedSource more(Unhex("03 07 00 00 00 09"));
  CISXFReader<TDataSource> bounded(&more, 5);
  EXPECT_FALSE(bounded.IsEof());
  bounded.GetDWord();
  // The reader is at its end as soon as the budget is used up, even though the source still holds
  // the 09. The end of either one is enough.
  EXPECT_TRUE(bounded.IsEof());
  EXPECT_FALSE(more.IsEof());
  EXPECT_EQ(bounded.GetIO(), &more);
}

// --- Strings, wide strings and blobs -----------------------------------------------------------

TYPED_TEST(ReaderChannelTest, TheVoidItemThroughEveryForm) {
  // One void for each call that follows. Eleven are read, the other three are spare.
  TypeParam channel("00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  auto r = channel.Make(big_budget);
    const std::int64_t start = r.bound;  // memory: at most the bytes there
  char text[2] = {'x', 'x'};
  EXPECT_EQ(r.GetString(text, 1), 0u);
  // With room for one character the terminator is written, so the buffer is a valid empty string.
  // With size 0, as in the next call, nothing may be written, and for a void that is not an error.
  EXPECT_EQ(text[0], 0);
  text[0] = 'x';
  EXPECT_EQ(r.GetString(text, 0), 0u);
  EXPECT_EQ(text[0], 'x');
  wchar_t wide[1] = {L'x'};
  EXPECT_EQ(r.GetWString(wide, 1), 0u);
  EXPECT_EQ(wide[0], 0);
  unsigned char blob[1] = {7};
  EXPECT_EQ(r.GetBlob(blob, 1), 0u);
  // A blob has no terminator, so an empty one leaves the caller's buffer as it was.
  EXPECT_EQ(blob[0], 7);
  const stringEx s = r.GetString();
  const wstringEx w = r.GetWString();
  const byteEx b = r.GetBlob();
  // A void gives an object without storage: null data and zero capacity. Code that passes data()
  // on has to expect the null.
  EXPECT_TRUE(s.empty() && !s.data() && s.capacity() == 0);
  EXPECT_TRUE(w.empty() && !w.data() && w.capacity() == 0);
  EXPECT_TRUE(b.empty() && !b.data() && b.capacity() == 0);
  stringEx st("old");
  wstringEx wt(L"old");
  byteEx bt = Bytes("old");
  r.GetString(st);
  r.GetWString(wt);
  r.GetBlob(bt);
  EXPECT_TRUE(st.empty() && wt.empty() && bt.empty());
  r.IgnoreNext();
  EXPECT_EQ(r.bound, start - 11);
}

TYPED_TEST(ReaderChannelTest, ALengthZeroStringCostsFive) {
  TypeParam channel("0A 00 00 00 00 0A 00 00 00 00 0A 00 00 00 00");
  auto r = channel.Make(big_budget);
    const std::int64_t start = r.bound;  // memory: at most the bytes there
  char text[1] = {'x'};
  // Unlike a void, a string of length 0 still needs room for its terminator, so a size of 0 is too
  // small. The tag and length are consumed by then, 5 bytes, and as there is no payload the next
  // item follows directly.
  EXPECT_EQ(Thrown<isxfExp>([&] { r.GetString(text, 0); }).message,
            "CISXFReader::GetString - overflow: buffer too small\n  requested size = 0\n  user supplied  = 0");
  EXPECT_EQ(r.bound, start - 5);
  EXPECT_EQ(r.GetString(text, 1), 0u);
  EXPECT_EQ(text[0], 0);
  const stringEx owned = r.GetString();
  EXPECT_TRUE(owned.empty());
  EXPECT_EQ(r.bound, start - 15);
}

TYPED_TEST(ReaderChannelTest, CallerBuffersAtTheBorderOfTheSizeRule) {
  // The three payloads probe the size rule from both sides. A string needs its length plus one, so
  // 10 characters fit in 11 but not in 10. A wide string needs one character more in the same way,
  // and a blob needs just its length.
  const std::string ten = "0A 0A 00 00 00 30 31 32 33 34 35 36 37 38 39";
  const std::string wide12 = "0B 0C 00 00 00 61 00 00 00 62 00 00 00 63 00 00 00";
  const std::string blob10 = "0C 0A 00 00 00 30 31 32 33 34 35 36 37 38 39";
  {
    TypeParam channel(ten + ten);
    auto r = channel.Make(big_budget);
    const std::int64_t start = r.bound;  // memory: at most the bytes there
    char text[12];
    const auto failure = Thrown<isxfExp>([&] { r.GetString(text, 10); });
    EXPECT_EQ(failure.code, 2);
    EXPECT_EQ(failure.message,
              "CISXFReader::GetString - overflow: buffer too small\n  requested size = 10\n  user supplied  = 10");
    // The payload is left: its first byte is read as the next tag.
    EXPECT_EQ(r.bound, start - 5);
    EXPECT_EQ(Thrown<isxfExp>([&] { r.GetDWord(); }).message,
              "CISXFReader::_GetAndVerifyType - wrong data type\n  expected = 3\n  real     = 48");
    TypeParam again(ten);
    auto fits = again.Make(big_budget);
    // The filler shows how far the reader writes: ten characters and the terminator, with the
    // twelfth byte still x.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(fits.GetString(text, 11), 10u);
    EXPECT_EQ(std::string(text, 12), std::string("0123456789\0x", 12));
  }
  {
    TypeParam channel(wide12);
    auto r = channel.Make(big_budget);
    const std::int64_t start = r.bound;  // memory: at most the bytes there
    r.PeekType();
    wchar_t wide[5];
    // Both sizes in the message are bytes: 3 characters of 4 bytes make 12, equal to the payload,
    // which leaves no room for the terminator.
    EXPECT_EQ(Thrown<isxfExp>([&] { r.GetWString(wide, 3); }).message,
              "CISXFReader::GetWString - overflow: buffer too small\n  requested size = 12\n  user supplied  = 12");
    // Taken from before the peek: the tag was charged there and the length field here, 1 + 4 in
    // all.
    EXPECT_EQ(r.bound, start - 5);
    EXPECT_EQ(channel.Consumed(), 5u);
    TypeParam again(wide12);
    auto fits = again.Make(big_budget);
    EXPECT_EQ(fits.GetWString(wide, 4), 3u);
    EXPECT_EQ(std::wstring(wide, 4), std::wstring(L"abc\0", 4));
  }
  {
    TypeParam channel(blob10);
    auto r = channel.Make(big_budget);
    unsigned char blob[10];
    EXPECT_EQ(Thrown<isxfExp>([&] { r.GetBlob(blob, 9); }).message,
              "CISXFReader::GetBlob - overflow: buffer too small\n  requested size = 10\n  user supplied  = 9");
    TypeParam again(blob10);
    auto fits = again.Make(big_budget);
    EXPECT_EQ(fits.GetBlob(blob, 10), 10u);
    EXPECT_EQ(Hex(blob, 10), "30 31 32 33 34 35 36 37 38 39");
  }
  {
    // The wide rule in 64 bits: 0x40000001 characters are more than 8 bytes.
    TypeParam channel("0B 08 00 00 00 61 00 00 00 62 00 00 00");
    auto r = channel.Make(big_budget);
    wchar_t wide[3] = {L'x', L'x', L'x'};
    // 0x40000001 characters of 4 bytes are 0x100000004 bytes. Cut to 32 bits that would be 4, less
    // than the 8-byte payload, and the call would be refused. The reader writes only the two
    // characters and the terminator, so three elements are enough.
    EXPECT_EQ(r.GetWString(wide, 0x40000001), 2u);
    EXPECT_EQ(std::wstring(wide, 3), std::wstring(L"ab\0", 3));
  }
}

TYPED_TEST(ReaderChannelTest, WidePayloadsGiveWholeCharacters) {
  // A payload of 10 bytes holds two whole characters and two bytes over. The EE bytes must not
  // reach the result but must be passed, or the 09 behind them would not be the next tag.
  const std::string ten = "0B 0A 00 00 00 61 00 00 00 62 00 00 00 EE EE 09";
  for (int form = 0; form < 3; ++form) {
    TypeParam channel(ten);
    auto r = channel.Make(big_budget);
    const std::int64_t start = r.bound;  // memory: at most the bytes there
    if (form == 0) {
      EXPECT_EQ(Std(r.GetWString()), L"ab");
    } else if (form == 1) {
      wstringEx target(L"old text");
      r.GetWString(target);
      EXPECT_EQ(Std(target), L"ab");
      EXPECT_TRUE(target.is_c_string());
    } else {
      wchar_t wide[3] = {L'x', L'x', L'x'};
      EXPECT_EQ(r.GetWString(wide, 3), 2u);
      EXPECT_EQ(std::wstring(wide, 3), std::wstring(L"ab\0", 3));
    }
    // The charge follows the declared length, 5 + 10, not the 8 bytes that became characters.
    EXPECT_EQ(r.bound, start - 15);
    EXPECT_TRUE(r.GetBool());
  }
}

TYPED_TEST(ReaderChannelTest, ABudgetOfExactlyTheItemReadsItAndOneLessLeavesTheTargetAlone) {
  const std::string item = "0A 03 00 00 00 61 62 63";
  {
    TypeParam channel(item);
    auto r = channel.Make(8);
    EXPECT_EQ(Std(r.GetString()), "abc");
    EXPECT_EQ(r.bound, 0);
  }
  TypeParam channel(item);
  // The tag and length leave 2 of the 7, and the 3-byte payload would bring that to -1. The
  // payload is charged before the target is changed, which is why the old text survives.
  auto r = channel.Make(7);
  stringEx target("kept");
  EXPECT_EQ(Thrown<isxfExp>([&] { r.GetString(target); }).message,
            "CISXFBasic::_CheckBound - buffer overflow\n  expected size = 3\n  check bound   = -1");
  EXPECT_EQ(Std(target), "kept");
  EXPECT_EQ(channel.Consumed(), 5u);
}

TYPED_TEST(ReaderChannelTest, IgnoreNextChargesWhatTheGetterWould) {
  std::string blob100 = "0C 64 00 00 00";
  for (int i = 0; i < 100; ++i) blob100 += " 5A";
  struct Case {
    std::string hex;
    std::int64_t charge;
  };
  // Charges are a tag byte plus the payload, and for counted kinds 4 more for the length: the blob
  // costs 1 + 4 + 100 = 105. Skipping goes by bytes alone, so a wide string of 3 bytes, less than
  // one character, is passed like any other.
  const Case cases[] = {
      {"00", 1}, {"09", 1}, {"84 01 02 03 04", 5}, {blob100, 105}, {"08 00 00 00 00 00 00 00 80 FF 3F 00 00 00 00 00 00", 17},
      {"8D", 1}, {"0B 03 00 00 00 01 02 03", 8},
  };
  for (const Case& c : cases) {
    for (bool peeked : {false, true}) {
      SCOPED_TRACE(c.hex.substr(0, 20));
      TypeParam channel(c.hex + " 03 05 00 00 00");
      auto r = channel.Make(big_budget);
      if (peeked) r.PeekType();
      // Taken after the peek, so a peeked item costs one less here: its tag is already paid for.
      const std::int64_t before = r.bound;
      r.IgnoreNext();
      EXPECT_EQ(before - r.bound, peeked ? c.charge - 1 : c.charge);
      EXPECT_EQ(r.peeked_type, -1);
      // Proves that the skip ended exactly on the next item; a byte too many or too few would give
      // another tag.
      EXPECT_EQ(r.GetDWord(), 5u);
    }
  }
}

TYPED_TEST(ReaderChannelTest, UndefinedTagsStayPeekedAfterIgnoreNext) {
  // Tags with no meaning to the reader, taken from beside the defined ranges: 0D follows the
  // blob's 0C, 7F and 91 enclose the control kinds 80 to 90.
  for (const char* tag : {"04", "0D", "7F", "91", "FF"}) {
    SCOPED_TRACE(tag);
    TypeParam channel(std::string(tag) + " 00");
    auto r = channel.Make(big_budget);
    const std::int64_t start = r.bound;  // memory: at most the bytes there
    const auto failure = Thrown<isxfExp>([&] { r.IgnoreNext(); });
    EXPECT_EQ(failure.code, 3);
    EXPECT_EQ(failure.message, "CISXFReader::IgnoreNext - unknown data type\n  type = " +
                                   std::to_string(std::stoi(tag, nullptr, 16)));
    // IgnoreNext cannot know how long an unknown item is, so it keeps the tag pending. The caller
    // can still ask for it, and another IgnoreNext fails in the same way without consuming or
    // charging more.
    EXPECT_EQ(r.PeekType(), std::stoi(tag, nullptr, 16));
    EXPECT_EQ(Thrown<isxfExp>([&] { r.IgnoreNext(); }).code, 3);
    EXPECT_EQ(channel.Consumed(), 1u);
    EXPECT_EQ(r.bound, start - 1);
    // A getter takes the tag and fails with the wrong type.
    EXPECT_EQ(Thrown<isxfExp>([&] { r.GetByte(); }).code, 1);
    EXPECT_EQ(r.peeked_type, -1);
  }
}

TEST(ReaderStringTest, TargetsSharingTheirStorageAndViewsLeaveOtherStringsAlone) {
  byteEx stream = Bytes(Unhex("0A 03 00 00 00 61 62 63 0C 02 00 00 00 01 02 0A 02 00 00 00 78 79"));
  CByteIO io(&stream);
  stringEx target("shared old text");
  // Holds the old text along with target. If the reader wrote the new string into storage the two
  // have in common, this one would change as well.
  const stringEx other = target;
  stringEx view_target;
  byteEx blob_view;
  {
    CISXFReader<CByteIO> r(&io, isxf_unbounded);
    r.GetString(target);
    r.GetBlobView(blob_view);
    // A target that is a view lets go of it: nothing is written through it.
    view_target = stringEx::view(other.data(), 6);
    r.GetString(view_target);
  }
  EXPECT_EQ(Std(target), "abc");
  EXPECT_EQ(Std(other), "shared old text");
  EXPECT_EQ(Std(view_target), "xy");
  EXPECT_FALSE(view_target.is_view());
  // The view outlives its reader and points into the stream.
  EXPECT_TRUE(blob_view.is_view());
  // The first item takes 8 bytes, the blob's tag and length 5 more, so its payload starts at byte
  // 13. The view is good only while stream keeps that storage.
  EXPECT_EQ(blob_view.data(), stream.data() + 13);
  EXPECT_EQ(Hex(blob_view), "01 02");
}

TEST(ReaderStringTest, ViewsAreTheFourWordsSetByHand) {
  // A 3-byte string, two voids and a blob of length 0: 8 + 1 + 1 + 5 = 15 bytes, which the last
  // check finds used up.
  byteEx stream = Bytes(Unhex("0A 03 00 00 00 61 62 63 00 00 0C 00 00 00 00"));
  CByteIO io(&stream);
  CISXFReader<CByteIO> r(&io, isxf_unbounded);
  const stringEx view = r.GetStringView();
  EXPECT_EQ(view.data(), reinterpret_cast<const char*>(stream.data()) + 5);
  // A view takes no part in reference counting. Its capacity, the non_owned mark, is what tells it
  // from a string with storage of its own.
  EXPECT_EQ(view.use_count(), 0);
  EXPECT_EQ(view.length(), 3u);
  EXPECT_EQ(view.capacity(), stringEx::non_owned);
  EXPECT_EQ(io.position, 8u);
  stringEx target("old");
  r.GetStringView(target);  // void: all zero
  EXPECT_TRUE(!target.data() && target.capacity() == 0 && target.length() == 0);
  EXPECT_TRUE(r.GetBlobView().empty());
  byteEx empty_view = Bytes("old");
  r.GetBlobView(empty_view);
  EXPECT_EQ(empty_view.length(), 0u);
  // A blob of length 0 is not the same as a void: its view points at where the payload would be,
  // here one past the end of the stream, so the pointer must not be read through. A void gives a
  // null pointer.
  EXPECT_EQ(empty_view.data(), stream.data() + 15);
  EXPECT_EQ(r.bound, 0);
}

TEST(ReaderStringTest, ANullBufferPassesOverThePayloadInChunks) {
  // Each counted kind: a caller's null buffer skips the payload, read in
  // parts, and the next item follows.
  struct row {
    const char* tag;
    int call;  // 0 GetString, 1 GetWString, 2 GetBlob, 3 IgnoreNext
  };
  const row rows[] = {{"0A", 0}, {"0B", 1}, {"0C", 2}, {"0A", 3}, {"0B", 3}, {"0C", 3}};
  for (const row& c : rows) {
    // E8 03 00 00 is a length of 1000, followed by as many payload bytes.
    std::string hex = std::string(c.tag) + " E8 03 00 00";
    for (int i = 0; i < 1000; ++i) hex += " 11";
    ScriptedSource source(Unhex(hex + " 09"));
    CISXFReader<TDataSource> r(&source, isxf_unbounded);
    std::size_t got = 0;
    // The size of 5 does not matter with a null buffer: the 1000 bytes are passed over instead of
    // being refused as too large, and the count returned is 0.
    if (c.call == 0) got = r.GetString(nullptr, 5);
    if (c.call == 1) got = r.GetWString(nullptr, 5);
    if (c.call == 2) got = r.GetBlob(nullptr, 5);
    if (c.call == 3) r.IgnoreNext();
    EXPECT_EQ(got, 0u);
    // One request for the tag, one for the length, then the payload in parts of at most 384: 384 +
    // 384 + 232 = 1000. This is checked before GetBool, which would add a request of its own.
    EXPECT_EQ(source.requests, (std::vector<std::size_t>{1, 4, 384, 384, 232})) << c.tag << " " << c.call;
    EXPECT_TRUE(r.GetBool()) << c.tag << " " << c.call;
  }
}

// --- Faults mended -------------------------------------------------------------------------------

TEST(ReaderMemoryTest, NothingIsReadBeyondTheBufferWhateverTheBudgetAllowed) {
  // The buffer shrinks between items; the budget still thinks it holds them.
  byteEx stream = Bytes(Unhex("03 07 00 00 00 0A 03 00 00 00 61 62 63 03 09 00 00 00"));
  stream.shrink_to_fit();
  struct Case {
    std::size_t keep;  // bytes left after the first item
    std::int64_t read;  // 0 GetDWord, 1 GetString, 2 GetStringView, 3 IgnoreNext, 4 PeekType
    const char* message;
  };
  // The string starts at byte 5. With 5 bytes kept its tag is missing, with 8 there are two of the
  // four length bytes, and with 12 there are two of the three payload bytes, at 10 and 11. Views
  // and skips have to check this too, though they copy nothing.
  const Case cases[] = {
      {5, 4, "CISXFReader::_Read - unexpected end of data\n  expected size = 1\n  delivered     = 0"},
      {8, 1, "CISXFReader::_Read - unexpected end of data\n  expected size = 4\n  delivered     = 2"},
      {12, 1, "CISXFReader::_Read - unexpected end of data\n  expected size = 3\n  delivered     = 2"},
      {12, 2, "CISXFReader::_Read - unexpected end of data\n  expected size = 3\n  delivered     = 2"},
      {12, 3, "CISXFReader::_Read - unexpected end of data\n  expected size = 3\n  delivered     = 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    byteEx buffer = stream;
    buffer.set_length(18);
    CByteIO io(&buffer);
    CISXFReader<CByteIO> r(&io, 100);
    // The budget is settled here, once, from the full 18 bytes. After the DWord it still allows
    // 13, so it does not stop the reads that follow.
    EXPECT_EQ(r.bound, 18);
    EXPECT_EQ(r.GetDWord(), 7u);
    byteEx shorter(buffer.data(), c.keep);  // an exact block: past it is out of bounds
    // io points at the object buffer, not at its bytes, so the reader sees the shorter contents on
    // its next read while its budget stays as it was.
    buffer = shorter;
    const auto failure = Thrown<isxfExp>([&] {
      if (c.read == 1) r.GetString();
      if (c.read == 2) r.GetStringView();
      if (c.read == 3) r.IgnoreNext();
      if (c.read == 4) r.PeekType();
    });
    EXPECT_EQ(failure.code, 2);
    EXPECT_EQ(failure.message, c.message);
    EXPECT_LE(io.position, buffer.length());
  }
  // A position moved past the end between items.
  byteEx buffer = Bytes(Unhex("03 07 00 00 00 09"));
  CByteIO io(&buffer);
  CISXFReader<CByteIO> r(&io, isxf_unbounded);
  r.GetDWord();
  // The budget still allows the one byte of the 09. The position now lies beyond the 6-byte
  // buffer, where an unsigned 6 - 9 would wrap to a huge count; the reader must take it as nothing
  // left and deliver 0.
  io.position = 9;
  EXPECT_EQ(Thrown<isxfExp>([&] { r.GetBool(); }).message,
            "CISXFReader::_Read - unexpected end of data\n  expected size = 1\n  delivered     = 0");
}

TEST(ReaderSourceTest, ASourceThatEndsInsideAnItemFails) {
  struct Case {
    std::string hex;
    int read;  // 0 GetDWord, 1 GetString into a target, 2 caller's buffer, 3 GetWString, 4 IgnoreNext
    const char* lines;
    std::size_t target_length;
  };
  // The last column counts only for reads into a target. If the source ends within the length
  // field, the old text stays, 3 characters; if it ends within the payload, the target is left
  // empty. The last blob declares 1024 bytes, but a skip asks for 384 at a time, so the message
  // names 384.
  const Case cases[] = {
      {"", 0, "  expected size = 1\n  delivered     = 0", 0},
      {"03 07 00", 0, "  expected size = 4\n  delivered     = 2", 0},
      {"0A 03 00", 1, "  expected size = 4\n  delivered     = 2", 3},
      {"0A 05 00 00 00 61 62", 1, "  expected size = 5\n  delivered     = 2", 0},
      {"0A 05 00 00 00 61 62", 2, "  expected size = 5\n  delivered     = 2", 0},
      {"0B 08 00 00 00 61 00 00", 3, "  expected size = 8\n  delivered     = 3", 0},
      {"84 01", 4, "  expected size = 4\n  delivered     = 1", 0},
      {"0C 00 04 00 00 01", 4, "  expected size = 384\n  delivered     = 1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    // The message has to give the total delivered for a read, not the size of the last delivery,
    // so the way the source splits its bytes must make no difference.
    for (std::size_t chunk : {1, 3, 100}) {
      ScriptedSource source(Unhex(c.hex), {chunk});
      CISXFReader<TDataSource> r(&source, isxf_unbounded);
      stringEx target("old");
      char buffer[8] = "xxxxxxx";
      const auto failure = Thrown<isxfExp>([&] {
        if (c.read == 0) r.GetDWord();
        if (c.read == 1) r.GetString(target);
        if (c.read == 2) r.GetString(buffer, 8);
        if (c.read == 3) r.GetWString();
        if (c.read == 4) r.IgnoreNext();
      });
      EXPECT_EQ(failure.code, 2);
      EXPECT_EQ(failure.message, std::string("CISXFReader::_Read - unexpected end of data\n") + c.lines);
      if (c.read == 1) {
        EXPECT_EQ(target.length(), c.target_length);
      }
      if (c.read == 2) {
        // The two bytes that arrived stay in the buffer, and the terminator stands at index 5, the
        // declared length, although the payload fell short. The final zero comes from the
        // initialiser, not from the reader.
        EXPECT_EQ(std::string(buffer, 8), std::string("abxxx\0x\0", 8));
      }
      EXPECT_TRUE(source.IsEof());
    }
  }
}

TEST(ReaderSourceTest, AHugeLengthReservesLittleBeforeTheSourceEnds) {
  // The length field claims 4,294,967,295 bytes and ten follow. An unbounded reader has no budget
  // to refuse this, so storage may only grow as data arrives.
  ScriptedSource source(Unhex("0A FF FF FF FF 30 31 32 33 34 35 36 37 38 39"));
  CISXFReader<TDataSource> r(&source, isxf_unbounded);
  stringEx target;
  // The first part asked for is 1 MiB, 1,048,576 bytes, and that is the size the message names.
  // The capacity check below allows one byte more for the terminator.
  EXPECT_EQ(Thrown<isxfExp>([&] { r.GetString(target); }).message,
            "CISXFReader::_Read - unexpected end of data\n  expected size = 1048576\n  delivered     = 10");
  EXPECT_EQ(target.length(), 0u);
  EXPECT_LE(target.capacity(), (std::size_t{1} << 20) + 1);

  ScriptedSource blob(Unhex("0C FF FF FF FF 01 02"));
  CISXFReader<TDataSource> by_value(&blob, isxf_unbounded);
  EXPECT_EQ(Thrown<isxfExp>([&] { by_value.GetBlob(); }).code, 2);
}

TEST(ReaderSourceTest, LargePayloadsArriveInGrowingParts) {
  // Beyond the first 1 MiB the storage doubles: blobs, strings and wide
  // strings alike, each whole and at its own length.
  const std::size_t size = 2 * (std::size_t{1} << 20) + 8;
  // The 2 MiB + 8 bytes go past the first part and past one doubling, with a small rest. The size
  // is a multiple of 4, so the wide string uses it up completely as 524,290 characters.
  std::string payload(size, 'p');
  // Marks the last byte, so a tail that is lost or copied from elsewhere does not compare equal.
  payload[size - 1] = 'q';
  for (const char tag : {'\x0c', '\x0a', '\x0b'}) {
    std::string stream = std::string(1, tag) + std::string(4, '\0') + payload;
    // Writes the length 0x200008 in little-endian order as 08 00 20. The fourth length byte stays
    // 0, which holds only for sizes below 16 MiB.
    stream[1] = static_cast<char>(size);
    stream[2] = static_cast<char>(size >> 8);
    stream[3] = static_cast<char>(size >> 16);
    ScriptedSource source(stream, {100000});
    CISXFReader<TDataSource> r(&source, isxf_unbounded);
    if (tag == '\x0c') {
      byteEx blob;
      r.GetBlob(blob);
      EXPECT_EQ(blob.length(), size);
      // The last growth goes to the declared length and not to the next doubling, so no spare room
      // is left behind.
      EXPECT_EQ(blob.capacity(), size);
      EXPECT_TRUE(Text(blob) == payload);
    } else if (tag == '\x0a') {
      stringEx text;
      r.GetString(text);
      EXPECT_EQ(text.length(), size);
      EXPECT_EQ(text.c_str()[size], '\0');
      EXPECT_TRUE(std::string(text.data(), text.length()) == payload);
    } else {
      wstringEx wide;
      r.GetWString(wide);
      // Asserted, not just expected, because the next two checks read at this length and would run
      // outside the string if it were shorter.
      ASSERT_EQ(wide.length(), size / sizeof(wchar_t));
      EXPECT_EQ(wide.c_str()[size / sizeof(wchar_t)], L'\0');
      EXPECT_EQ(std::memcmp(wide.data(), payload.data(), size), 0);
    }
    EXPECT_TRUE(r.IsEof()) << int{tag};
  }
}

}  // namespace
