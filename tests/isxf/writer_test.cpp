// CISXFWriter: item bytes and charges on every channel, the budget, the
// memory store, the parts a sink receives, and the refused and cut cases.
#include "isxf/isxf_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "failure_test_util.h"
#include "io/buffered_data.h"
#include "io/generic_data.h"
#include "io/io_test_util.h"
#include "isxf_test_util.h"

namespace {

using namespace Velk;
using namespace isxf_test;
using failure_test::Thrown;

// --- The channels, each with a writer of its own -----------------------------------

struct OnMemory {
  using Writer = CISXFWriter<CByteIO>;
  // io keeps the address of the buffer beside it, so a channel has to stay where it was made: a
  // copy's io would still point to the first object's buffer.
  byteEx buffer;
  CByteIO io{&buffer};
  Writer Make(std::int64_t bound) { return Writer(&io, bound); }
  std::string Written() { return Text(buffer); }
};

// The writer sees only the TDataSink interface, so each part goes through a virtual Write.
struct OnSink {
  using Writer = CISXFWriter<TDataSink>;
  RecordingSink sink;
  Writer Make(std::int64_t bound) { return Writer(&sink, bound); }
  std::string Written() { return sink.bytes; }
};

// A concrete sink class, called through its own type as the buffered file
// sink is.
struct OnConcreteSink {
  using Sink = CGenericSeekableSink<CByteIO>;
  using Writer = CISXFWriter<Sink>;
  byteEx buffer;
  Sink sink{CByteIO(&buffer)};
  Writer Make(std::int64_t bound) { return Writer(&sink, bound); }
  std::string Written() { return Text(buffer); }
};

// The generic memory sink through the sink interface: stored in place, as
// its Write calls would store.
struct OnMemorySink {
  using Writer = CISXFWriter<TDataSink>;
  byteEx buffer;
  CGenericSeekableSink<CByteIO> sink{CByteIO(&buffer)};
  Writer Make(std::int64_t bound) { return Writer(&sink, bound); }
  std::string Written() { return Text(buffer); }
};

// A real file written through the buffered file sink, called through its
// own type, and read back once the sink is gone. N is the buffer size:
// 8,192 as registry persistence gives it, or 7, which sends most payloads
// straight to the file.
template <std::uint64_t N>
struct OnFile {
  using Sink = CBufferedSeekableSink<CSysFile>;
  using Writer = CISXFWriter<Sink>;
  // The order of these members matters. Initialisers run from top to bottom, and the one for sink
  // reads path, which needs tmp. Destruction runs the other way, so the sink is gone before the
  // directory is.
  io_test::temp_dir tmp;
  std::string path = tmp / "stream";
  std::unique_ptr<Sink> sink = [this] {
    CSysFile file;
    file.Open(io_test::Ex(path), O_WRONLY, O_CREAT | O_TRUNC);
    return std::make_unique<Sink>(file, N);
  }();
  // The writer borrows the sink and does not keep it alive; once Written has run, it must not
  // store anything more.
  Writer Make(std::int64_t bound) { return Writer(sink.get(), bound); }
  std::string Written() {
    // Destroying the sink brings its buffered bytes to the file. A second call finds the pointer
    // already empty, does nothing here, and reads the same file again.
    sink.reset();
    return io_test::ReadText(path);
  }
};

// Each TYPED_TEST runs once for each channel in the list, with TypeParam as its type. The fixture
// holds no state: a test makes its own channel and needs only Make and Written from it, so a new
// channel has to provide just those two.
template <class Channel>
class WriterChannelTest : public testing::Test {};
using Channels = testing::Types<OnMemory, OnSink, OnConcreteSink, OnMemorySink, OnFile<8192>, OnFile<7>>;
TYPED_TEST_SUITE(WriterChannelTest, Channels);

// --- Every Put, its bytes and its charge --------------------------------------------

struct GoldenRow {
  Item item;
  // Compared as text with what Hex returns, so the spacing and the upper-case digits must match
  // exactly.
  const char* hex;
  // Equals the number of bytes in hex, tag and length field included: "abc" costs 1 + 4 + 3 = 8.
  int charge;
};

// A row is a tag, then the value with its low byte first (Word 0x1234 gives 02 34 12), or a 4-byte
// length and a payload. Up to Blob, a zero or empty value shrinks to the single byte 00; from
// CtrlCode on, a zero is written out in full behind its tag. The length counts bytes, not
// characters, so L"ab" has length 8. Negative zero also becomes 00, and true is its tag alone.
std::vector<GoldenRow> GoldenRows() {
  // A NaN is not equal to zero and must keep its own bits instead of shrinking to 00.
  const float nan_f = std::numeric_limits<float>::quiet_NaN();
  return {
      {Number(Kind::Void, 0), "00", 1},
      {Number(Kind::Byte, 0), "00", 1},
      {Number(Kind::Byte, 0xAB), "01 AB", 2},
      {Number(Kind::Word, 0), "00", 1},
      {Number(Kind::Word, 0x1234), "02 34 12", 3},
      {Number(Kind::DWord, 0), "00", 1},
      {Number(Kind::DWord, 7), "03 07 00 00 00", 5},
      {Number(Kind::QWord, 0), "00", 1},
      {Number(Kind::QWord, 0x0102030405060708), "05 08 07 06 05 04 03 02 01", 9},
      {Float(0.0f), "00", 1},
      {Float(-0.0f), "00", 1},
      {Float(nan_f), "06 00 00 C0 7F", 5},
      {Float(1.5f), "06 00 00 C0 3F", 5},
      {Double(0.0), "00", 1},
      {Double(-0.0), "00", 1},
      {Double(1.0), "07 00 00 00 00 00 00 F0 3F", 9},
      {LongDouble(0.0L), "00", 1},
      {LongDouble(-0.0L), "00", 1},
      {LongDouble(1.0L), "08 00 00 00 00 00 00 00 80 FF 3F 00 00 00 00 00 00", 17},
      {Number(Kind::Bool, 0), "00", 1},
      {Number(Kind::Bool, 1), "09", 1},
      {Counted(Kind::String, ""), "00", 1},
      {Counted(Kind::String, "abc"), "0A 03 00 00 00 61 62 63", 8},
      {Counted(Kind::String, "", true), "00", 1},
      {Counted(Kind::String, "abc", true), "0A 03 00 00 00 61 62 63", 8},
      {Wide(L""), "00", 1},
      {Wide(L"ab"), "0B 08 00 00 00 61 00 00 00 62 00 00 00", 13},
      {Wide(L"", true), "00", 1},
      {Wide(L"ab", true), "0B 08 00 00 00 61 00 00 00 62 00 00 00", 13},
      {Counted(Kind::Blob, ""), "00", 1},
      {Counted(Kind::Blob, std::string("\x00\xff", 2)), "0C 02 00 00 00 00 FF", 7},
      {Counted(Kind::Blob, "", true), "00", 1},
      {Counted(Kind::Blob, "z", true), "0C 01 00 00 00 7A", 6},
      {Number(Kind::CtrlCode, 0), "80 00", 2},
      {Number(Kind::CtrlCode, 0xFE), "80 FE", 2},
      {Number(Kind::SegNumber, 0), "81 00 00", 3},
      {Number(Kind::SegNumber, 0x0102), "81 02 01", 3},
      {Number(Kind::Enum, 0), "82 00 00 00 00", 5},
      {Number(Kind::Enum, 0x01020304), "82 04 03 02 01", 5},
      {Number(Kind::ID, 0), "83 00 00 00 00", 5},
      {Number(Kind::ID, 9), "83 09 00 00 00", 5},
      {Number(Kind::Size, 0), "84 00 00 00 00", 5},
      {Number(Kind::Size, 0xFFFFFFFF), "84 FF FF FF FF", 5},
      {Number(Kind::BigSize, 0), "85 00 00 00 00 00 00 00 00", 9},
      {Number(Kind::BigSize, 0x8000000000000001), "85 01 00 00 00 00 00 00 80", 9},
      {Number(Kind::Command, 0), "86 00 00 00 00", 5},
      {Number(Kind::Command, 0x10), "86 10 00 00 00", 5},
      {Number(Kind::BigID, 0), "87 00 00 00 00 00 00 00 00", 9},
      {Number(Kind::BigID, 0xFF), "87 FF 00 00 00 00 00 00 00", 9},
      {Number(Kind::SmallID, 0), "88 00 00", 3},
      {Number(Kind::SmallID, 0xBEEF), "88 EF BE", 3},
      {Number(Kind::TinyID, 0), "89 00", 2},
      {Number(Kind::TinyID, 3), "89 03", 2},
      {Number(Kind::SmallEnum, 0), "8A 00", 2},
      {Number(Kind::SmallEnum, 4), "8A 04", 2},
      {Number(Kind::SmallVersion, 0), "8B 00", 2},
      {Number(Kind::SmallVersion, 5), "8B 05", 2},
      {Number(Kind::Version, 0), "8C 00 00", 3},
      {Number(Kind::Version, 0x0300), "8C 00 03", 3},
      {Number(Kind::EofSegNumber, 0), "8D", 1},
      {Number(Kind::BigSegNumber, 0), "8E 00 00 00 00", 5},
      {Number(Kind::BigSegNumber, 0xA0B0C0D0), "8E D0 C0 B0 A0", 5},
      {Number(Kind::EofBigSegNumber, 0), "8F", 1},
      {Number(Kind::CompactCommand, 0), "90 00 00", 3},
      {Number(Kind::CompactCommand, 0x7FFF), "90 FF 7F", 3},
  };
}

TYPED_TEST(WriterChannelTest, EveryPutWritesItsBytesAndChargesItsSize) {
  const auto rows = GoldenRows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i) + ": " + rows[i].hex);
    // A new channel for each row keeps the bytes of one item from hiding a mistake in the next.
    TypeParam channel;
    {
      // The writer's block closes before Written is called, since on the file channels Written
      // destroys the sink that the writer points to.
      auto writer = channel.Make(1000);
      PutItem(writer, rows[i].item);
      EXPECT_EQ(writer.bound, 1000 - rows[i].charge);
    }
    EXPECT_EQ(Hex(channel.Written()), rows[i].hex);
  }
}

TYPED_TEST(WriterChannelTest, TheUnboundedMarkerIsNeverCharged) {
  TypeParam channel;
  std::string expected;
  {
    auto writer = channel.Make(isxf_unbounded);
    // One round is 257 bytes, so 50 rounds make 12,850, more than the 8,192-byte file buffer
    // holds: it has to be emptied while items are still coming.
    for (int round = 0; round < 50; ++round)
      for (const GoldenRow& row : GoldenRows()) {
        PutItem(writer, row.item);
        // Gathered in the first round only; the size check then multiplies it by 50, and the
        // content check compares just the first round.
        if (round == 0) expected += Unhex(row.hex);
      }
    EXPECT_EQ(writer.bound, isxf_unbounded);
  }
  const std::string written = channel.Written();
  ASSERT_EQ(written.size(), 50 * expected.size());
  EXPECT_EQ(written.substr(0, expected.size()), expected);
}

// --- The budget ----------------------------------------------------------------------

TYPED_TEST(WriterChannelTest, AnItemThatDoesNotFitWritesNothingAndEmptiesTheBudget) {
  {
    TypeParam channel;
    // The DWord costs exactly 5, and using the budget up to zero is allowed. The Void after it
    // fails at 0 - 1 = -1, yet the bound is left at 0 and not at the -1 that the message reports.
    auto writer = channel.Make(5);
    writer.PutDWord(7);
    EXPECT_EQ(writer.bound, 0);
    const auto failure = Thrown<isxfExp>([&] { writer.PutVoid(); });
    EXPECT_EQ(failure.code, 2);
    EXPECT_EQ(failure.message,
              "CISXFBasic::_CheckBound - buffer overflow\n  expected size = 1\n  check bound   = -1");
    EXPECT_EQ(writer.bound, 0);
    EXPECT_EQ(Hex(channel.Written()), "03 07 00 00 00");
  }
  struct Case {
    std::int64_t bound;
    Item item;
    const char* message;
  };
  // The check bound in a message is the budget less the whole charge: 3 - 5 = -2 and 16 - 17 = -1.
  // The item is charged as a whole before its tag is stored, so a refused item leaves no partial
  // bytes behind.
  const Case cases[] = {
      {3, Number(Kind::DWord, 7),
       "CISXFBasic::_CheckBound - buffer overflow\n  expected size = 5\n  check bound   = -2"},
      {7, Counted(Kind::String, "abc"),
       "CISXFBasic::_CheckBound - buffer overflow\n  expected size = 8\n  check bound   = -1"},
      {16, LongDouble(2.0L),
       "CISXFBasic::_CheckBound - buffer overflow\n  expected size = 17\n  check bound   = -1"},
      // An explicit negative budget fails the first charge.
      {-4, Number(Kind::Void, 0),
       "CISXFBasic::_CheckBound - buffer overflow\n  expected size = 1\n  check bound   = -5"},
      {0, Number(Kind::CtrlCode, 0),
       "CISXFBasic::_CheckBound - buffer overflow\n  expected size = 2\n  check bound   = -2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TypeParam channel;
    auto writer = channel.Make(c.bound);
    const auto failure = Thrown<isxfExp>([&] { PutItem(writer, c.item); });
    EXPECT_EQ(failure.code, 2);
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(writer.bound, 0);
    // On the file channels this call destroys the sink while the writer still points to it. The
    // Put below may follow only because the empty budget refuses it before the sink is touched.
    EXPECT_EQ(channel.Written(), "");
    // Every later Put fails the same way.
    EXPECT_EQ(Thrown<isxfExp>([&] { writer.PutBool(true); }).code, 2);
  }
  // Eight bytes are exactly what "abc" needs, so this Put succeeds and leaves nothing.
  TypeParam channel;
  auto writer = channel.Make(8);
  writer.PutString(stringEx("abc"));
  EXPECT_EQ(writer.bound, 0);
}

// Charges are unsigned 64-bit numbers and bounds are signed, so a plain subtraction could wrap
// into a positive budget and let a huge item through.
TEST(CheckBoundTest, ChargesNeverOverflowAndTheCheckBoundSaturates) {
  struct Case {
    std::int64_t bound;
    std::uint64_t n;
    const char* check;
  };
  // Row one would be 0 - (2^64 - 1), which no signed 64-bit number holds, so the lowest one is
  // reported instead. The other rows fit exactly and must not be rounded: 5 - (2^63 + 4) is one
  // above the lowest, and INT64_MAX - 2^63 is -1. A charge of 0 against a bound of -1 still fails,
  // as the bound is below zero already.
  const Case cases[] = {
      {0, UINT64_MAX, "-9223372036854775808"},
      {5, 0x8000000000000005u, "-9223372036854775808"},
      {5, 0x8000000000000004u, "-9223372036854775807"},
      {INT64_MAX, UINT64_MAX, "-9223372036854775808"},
      {INT64_MAX, 0x8000000000000000u, "-1"},
      {-1, 0, "-1"},
      {INT64_MIN + 1, 1, "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    // Charging works on the bound alone and does not touch the channel, so a null one will do
    // here.
    CISXFBasic<CByteIO> basic(nullptr, c.bound);
    const auto failure = Thrown<isxfExp>([&] { basic._CheckBound(c.n); });
    EXPECT_EQ(failure.message, "CISXFBasic::_CheckBound - buffer overflow\n  expected size = " + std::to_string(c.n) +
                                   "\n  check bound   = " + c.check);
    EXPECT_EQ(basic.bound, 0);
  }
  // The largest signed charge against the largest bound fits exactly. With the unbounded marker,
  // even UINT64_MAX passes and the marker stays as it was.
  CISXFBasic<CByteIO> exact(nullptr, INT64_MAX);
  exact._CheckBound(0x7FFFFFFFFFFFFFFFu);
  EXPECT_EQ(exact.bound, 0);
  CISXFBasic<CByteIO> unbounded(nullptr, isxf_unbounded);
  unbounded._CheckBound(UINT64_MAX);
  EXPECT_EQ(unbounded.bound, isxf_unbounded);
}

// --- The memory store ----------------------------------------------------------------

TEST(WriterMemoryTest, ItemsAreStoredAtThePositionByTheStoreRule) {
  // Three bytes are stored at position 2 of a 4-byte buffer: two replace 03 04 and one extends the
  // length to 5.
  byteEx buffer = Bytes(Unhex("01 02 03 04"));
  CByteIO io(&buffer, 2);
  CISXFWriter<CByteIO> writer(&io, isxf_unbounded);
  writer.PutWord(0x0506);
  EXPECT_EQ(Hex(buffer), "01 02 02 06 05");
  EXPECT_EQ(io.position, 5u);

  // The item ends at byte 7, so capacity 4 forces a growth, 7 fits exactly and 64 leaves room to
  // spare; the gap at bytes 4 and 5 has to be zero in all three cases.
  for (std::size_t capacity : {4, 7, 64}) {
    SCOPED_TRACE(capacity);
    byteEx gapped;
    gapped.reserve_exact(capacity);
    gapped.assign_fill(capacity, 0xEE);  // garbage behind the length must not show
    gapped.set_length(4);
    CByteIO at6(&gapped, 6);
    CISXFWriter<CByteIO>(&at6, 10).PutVoid();
    EXPECT_EQ(Hex(gapped), "EE EE EE EE 00 00 00");
    EXPECT_EQ(at6.position, 7u);
  }
}

// A copy of a byteEx shares its storage until one side writes. The writer must take storage of its
// own before it stores, or the bytes would land behind the copy's content too; the differing data
// pointers show that it did.
TEST(WriterMemoryTest, ASharedBufferIsWrittenPrivately) {
  for (bool value : {false, true}) {
    // Room behind the content, but shared: a value item must not go there.
    byteEx buffer = Bytes("hello");
    buffer.reserve_exact(64);
    const byteEx copy = buffer;
    CByteIO io(&buffer, 5);
    CISXFWriter<CByteIO> writer(&io, isxf_unbounded);
    value ? writer.PutDWord(7) : writer.PutVoid();
    EXPECT_EQ(Text(copy), "hello");
    EXPECT_EQ(Hex(buffer), value ? "68 65 6C 6C 6F 03 07 00 00 00" : "68 65 6C 6C 6F 00");
    EXPECT_NE(buffer.data(), copy.data());
  }
  byteEx buffer = Bytes("hello");
  const byteEx copy = buffer;
  CByteIO io(&buffer, 5);
  CISXFWriter<CByteIO> writer(&io, isxf_unbounded);
  writer.PutString(stringEx("!"));
  writer.PutBlob(buffer);  // its own content as the payload
  EXPECT_EQ(Text(copy), "hello");
  // The blob's length is 0x0B, 11 bytes: the 5 of "hello" and the 6 of the string item. Its
  // payload is thus the content as it stood before the blob was added.
  EXPECT_EQ(Hex(buffer), "68 65 6C 6C 6F 0A 01 00 00 00 21 0C 0B 00 00 00 68 65 6C 6C 6F 0A 01 00 00 00 21");
}

TEST(WriterMemoryTest, APayloadInsideTheBufferSurvivesItsGrowthAndOverlap) {
  // The buffer itself, and a view of it, as the payload written over it.
  byteEx buffer = Bytes("ABCDEFGH");
  // With no spare capacity, the 5 + 8 = 13 bytes of the item force new storage while the payload
  // still lies in the old one, which must not be released until the payload has been copied.
  buffer.shrink_to_fit();
  CByteIO io(&buffer, 0);
  CISXFWriter<CByteIO> writer(&io, isxf_unbounded);
  writer.PutBlob(buffer);
  EXPECT_EQ(Hex(buffer), "0C 08 00 00 00 41 42 43 44 45 46 47 48");
  const byteEx view = byteEx::view(buffer, 5, 3);
  // The header now covers bytes 1 to 5 and the payload bytes 6 to 8, while the view reads bytes 5
  // to 7. Storing the header first would overwrite the "A" at byte 5, so the payload has to be
  // moved or copied before it.
  io.position = 1;
  writer.PutBlob(view);
  EXPECT_EQ(Hex(buffer), "0C 0C 03 00 00 00 41 42 43 45 46 47 48");
}

// These calls go to the CByteIO itself, with no writer between. They still follow its position and
// its gap rule: position 8 in a 6-byte buffer puts two zeros in front of FE FF.
TEST(WriterMemoryTest, RawWordsCarryNoTagAndNoCharge) {
  byteEx buffer;
  CByteIO io(&buffer);
  io.WriteWord(0x3144);
  EXPECT_EQ(Hex(buffer), "44 31");
  EXPECT_EQ(io.position, 2u);
  io.WriteDWord(0x01020304);
  EXPECT_EQ(Hex(buffer), "44 31 04 03 02 01");
  EXPECT_EQ(io.position, 6u);
  io.position = 8;
  io.WriteWord(0xFFFE);
  EXPECT_EQ(Hex(buffer), "44 31 04 03 02 01 00 00 FE FF");
}

TEST(WriterMemoryTest, APositionNoBufferCanReachStoresNothing) {
  byteEx buffer = Bytes("data");
  // The two positions fail in different ways. 2^62 is merely more than memory can give, while
  // UINT64_MAX - 2 plus the 5 bytes of a DWord wraps round to 2, which would look like a small end
  // offset if the sum were not checked.
  for (std::uint64_t position : {std::uint64_t{1} << 62, UINT64_MAX - 2}) {
    CByteIO io(&buffer, position);
    CISXFWriter<CByteIO> writer(&io, 100);
    EXPECT_THROW(writer.PutDWord(7), std::bad_alloc);
    EXPECT_THROW(writer.PutString(stringEx("abc")), std::bad_alloc);
    EXPECT_THROW(writer.PutVoid(), std::bad_alloc);
    // The position must stay put after a failed store, since three Puts in a row start from it.
    EXPECT_EQ(io.position, position);
    EXPECT_EQ(Text(buffer), "data");
    // Charged in full all the same, as the item was.
    EXPECT_EQ(writer.bound, 100 - 5 - 8 - 1);
  }
}

// --- Sinks ---------------------------------------------------------------------------

TEST(WriterSinkTest, EachPartIsOneWrite) {
  struct Case {
    Item item;
    // The length passed to each Write call, in order.
    std::vector<std::size_t> calls;
  };
  // The parts are the tag, then the value, or the length field and then the payload. An item of
  // one byte makes a single call, and a long double's 16 bytes go out together.
  const Case cases[] = {
      {Number(Kind::DWord, 7), {1, 4}},
      {Number(Kind::DWord, 0), {1}},
      {Counted(Kind::String, "abc"), {1, 4, 3}},
      {Wide(L"ab", true), {1, 4, 8}},
      {Counted(Kind::Blob, "xy", true), {1, 4, 2}},
      {LongDouble(1.0L), {1, 16}},
      {Number(Kind::EofSegNumber, 0), {1}},
      {Number(Kind::CtrlCode, 0), {1, 1}},
      {Number(Kind::Bool, 1), {1}},
  };
  for (const Case& c : cases) {
    RecordingSink sink;
    CISXFWriter<TDataSink> writer(&sink, isxf_unbounded);
    PutItem(writer, c.item);
    EXPECT_EQ(sink.calls, c.calls);
  }
  RecordingSink sink;
  CISXFWriter<TDataSink> writer(&sink, isxf_unbounded);
  writer.PutDWord(7);
  EXPECT_EQ(Hex(sink.bytes), "03 07 00 00 00");
}

TEST(WriterSinkTest, ASinkTakingPartsByTheByteGetsTheWholeStream) {
  RecordingSink sink(1);
  CISXFWriter<TDataSink> writer(&sink, isxf_unbounded);
  writer.PutDWord(7);
  writer.PutString(stringEx("abc"));
  EXPECT_EQ(Hex(sink.bytes), "03 07 00 00 00 0A 03 00 00 00 61 62 63");
  // The sink records what it is offered and takes one byte each time, so the rest of a part is
  // offered again: 4, 3, 2, 1 for a 4-byte value. The DWord accounts for the first five calls, and
  // the string for 1, then 4 to 1, then 3 to 1.
  EXPECT_EQ(sink.calls, (std::vector<std::size_t>{1, 4, 3, 2, 1, 1, 4, 3, 2, 1, 3, 2, 1}));
}

TEST(WriterSinkTest, ASinkThatTakesNothingFails) {
  {
    // A Write that returns 0 has to end the retries, or the writer would offer the same bytes
    // forever. The tag is the first part, so the message speaks of 1 byte and not of the whole
    // item's 9.
    RecordingSink sink(0);
    CISXFWriter<TDataSink> writer(&sink, isxf_unbounded);
    const auto failure = Thrown<isxfExp>([&] { writer.PutQWord(0x0102030405060708); });
    EXPECT_EQ(failure.code, 2);
    EXPECT_EQ(failure.message,
              "CISXFWriter::_Write - short write to the data sink\n  expected size = 1\n  written       = 0");
  }
  // Taking half of a part and then nothing.
  class HalfSink : public RecordingSink {
   public:
    std::size_t Write(const void* src, std::size_t len) override {
      // The size of calls is read before this call is recorded: at 0 the tag passes whole, at 1
      // half of the 8 value bytes are taken, and from 2 on nothing is. The message must give the
      // sum over the retries, 4 of 8, and not the last call's 0.
      return RecordingSink::Write(src, calls.size() == 1 ? len / 2 : calls.size() > 1 ? 0 : len);
    }
  } half;
  CISXFWriter<TDataSink> writer(&half, isxf_unbounded);
  EXPECT_EQ(Thrown<isxfExp>([&] { writer.PutQWord(0x0102030405060708); }).message,
            "CISXFWriter::_Write - short write to the data sink\n  expected size = 8\n  written       = 4");
}

TEST(WriterSinkTest, ASinkFailurePassesThroughAfterTheCharge) {
  // The sink accepts two writes, the tag and the length field, and throws on the payload. The full
  // charge of 8 was made before the first of them and is not given back, which leaves 92.
  RecordingSink sink(SIZE_MAX, 2);
  CISXFWriter<TDataSink> writer(&sink, 100);
  EXPECT_THROW(writer.PutString(stringEx("abc")), SinkFailure);
  EXPECT_EQ(Hex(sink.bytes), "0A 03 00 00 00");
  EXPECT_EQ(writer.bound, 92);
}

// --- Faults mended -------------------------------------------------------------------

TYPED_TEST(WriterChannelTest, LongDoublePaddingIsZero) {
  alignas(16) unsigned char storage[sizeof(long double)];
  // Only 10 of the 16 bytes belong to the value; the other six keep this 0xAB pattern, so a writer
  // that copied the object as it lies in memory would show it in the output.
  std::memset(storage, 0xAB, sizeof storage);
  auto* value = new (storage) long double;
  // Reading through volatile keeps the compiler from knowing the value, and so from storing a
  // ready-made 16-byte constant over the pattern.
  volatile int one = 1;
  *value = one;  // a computed value: the store fills the 10 bytes of the value alone
  // Tells the compiler that the storage may be looked at here, so it cannot drop the fill as a
  // store nobody reads.
  asm volatile("" : : "r"(storage) : "memory");
  TypeParam channel;
  {
    auto writer = channel.Make(isxf_unbounded);
    writer.PutLongDouble(*value);
  }
  EXPECT_EQ(Hex(channel.Written()), "08 00 00 00 00 00 00 00 80 FF 3F 00 00 00 00 00 00");
}

TYPED_TEST(WriterChannelTest, LengthsBeyondTheFieldAreRefusedUnread) {
  // Payloads that claim more than they hold: any byte read beyond the
  // first unit or the 4-byte block is out of bounds for the sanitizers.
  const auto block = std::make_unique<unsigned char[]>(4);
  const auto unit_block = std::make_unique<wchar_t[]>(1);
  const wchar_t* unit = unit_block.get();
  // Hidden from the optimiser, which would warn of the reads it cannot
  // tell are never made.
  asm volatile("" : "+r"(unit));
  // 2^32 is the first length that a 4-byte field cannot hold; the blob below claims one more.
  const stringEx long_text = stringEx::view(reinterpret_cast<const char*>(block.get()), 0x100000000);
  const byteEx long_blob = byteEx::view(block.get(), 0x100000001);
  TypeParam channel;
  auto writer = channel.Make(1000);
  // 0x40000000 units of 4 bytes make 2^32 bytes. Worked out in 32 bits that would be 0, and the
  // item would pass for an empty string.
  const auto wide = Thrown<isxfExp>([&] { writer.PutWString(unit, 0x40000000); });
  EXPECT_EQ(wide.code, 2);
  EXPECT_EQ(wide.message, "CISXFWriter::PutWString - item too long\n  byte length = 4294967296");
  EXPECT_EQ(Thrown<isxfExp>([&] { writer.PutWString(unit, 0xFFFFFFFF); }).message,
            "CISXFWriter::PutWString - item too long\n  byte length = 17179869180");
  EXPECT_EQ(Thrown<isxfExp>([&] { writer.PutString(long_text); }).message,
            "CISXFWriter::PutString - item too long\n  byte length = 4294967296");
  EXPECT_EQ(Thrown<isxfExp>([&] { writer.PutBlob(long_blob); }).message,
            "CISXFWriter::PutBlob - item too long\n  byte length = 4294967297");
  // A length that is refused is never charged, unlike an item over the budget, which empties it.
  EXPECT_EQ(writer.bound, 1000);
  EXPECT_EQ(channel.Written(), "");
  // The largest count that fits is charged in 64 bits: 5 + 0xFFFFFFFC.
  const auto charge = Thrown<isxfExp>([&] { writer.PutWString(unit, 0x3FFFFFFF); });
  EXPECT_EQ(charge.message, "CISXFBasic::_CheckBound - buffer overflow\n  expected size = 4294967297\n"
                            "  check bound   = -4294966297");
  EXPECT_EQ(channel.Written(), "");
  // A length of exactly what the field holds is no item too long: the
  // budget alone refuses it, charged 5 + 0xFFFFFFFF (each on a writer of
  // its own, as a refused charge empties the budget).
  const char* text = reinterpret_cast<const char*>(block.get());
  const auto refused = [&](const auto& put) {
    // Written has already run, so on the file channels the sink is gone and Make passes a null
    // pointer. The puts given to this helper must therefore be refused at the charge, before the
    // channel is used.
    auto edge = channel.Make(1000);
    return Thrown<isxfExp>([&] { put(edge); }).message;
  };
  const std::string over_budget = "CISXFBasic::_CheckBound - buffer overflow\n  expected size = 4294967300\n"
                                  "  check bound   = -4294966300";
  // The pointer forms and the object forms must draw the line at the same length, so both are
  // tried for strings and for blobs.
  EXPECT_EQ(refused([&](auto& w) { w.PutString(text, 0xFFFFFFFF); }), over_budget);
  EXPECT_EQ(refused([&](auto& w) { w.PutString(stringEx::view(text, 0xFFFFFFFF)); }), over_budget);
  EXPECT_EQ(refused([&](auto& w) { w.PutBlob(block.get(), 0xFFFFFFFF); }), over_budget);
  EXPECT_EQ(refused([&](auto& w) { w.PutBlob(byteEx::view(block.get(), 0xFFFFFFFF)); }), over_budget);
  EXPECT_EQ(channel.Written(), "");
}

// --- A random sequence against an outside encoder -----------------------------------

const std::string data_dir = VELK_ISXF_TEST_DATA "/";

// A file that cannot be opened gives an empty string and no error; the size assertions in the test
// that uses it catch that.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The item lines that tests/tools/isxf_golden.py writes.
std::vector<Item> ReadItems(const std::string& path) {
  // The index of a name is cast straight to Kind, so this list has to keep the order of that enum:
  // "DWord" at index 3 becomes the Kind with value 3.
  static const char* const names[kind_count] = {
      "Void", "Byte", "Word", "DWord", "QWord", "Float", "Double", "LongDouble", "Bool", "String",
      "WString", "Blob", "CtrlCode", "SegNumber", "Enum", "ID", "Size", "BigSize", "Command", "BigID",
      "SmallID", "TinyID", "SmallEnum", "SmallVersion", "Version", "EofSegNumber", "BigSegNumber",
      "EofBigSegNumber", "CompactCommand"};
  std::vector<Item> items;
  std::istringstream lines(ReadFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, value;
    fields >> name >> value;
    Item item;
    const int kind = static_cast<int>(std::find(names, names + kind_count, name) - names);
    if (kind == kind_count) ADD_FAILURE() << "unknown kind " << name;
    item.kind = static_cast<Kind>(kind);
    // Items at odd places take the pointer form, so a sequence exercises both forms.
    item.pointer_form = items.size() % 2;
    if (item.kind == Kind::Float) {
      // Floats and doubles come as the hex digits of their bits, which keeps every bit exact where
      // decimal text might round.
      const auto bits = static_cast<std::uint32_t>(std::stoul(value, nullptr, 16));
      std::memcpy(&item.f, &bits, 4);
    } else if (item.kind == Kind::Double) {
      const std::uint64_t bits = std::stoull(value, nullptr, 16);
      std::memcpy(&item.d, &bits, 8);
    } else if (item.kind == Kind::String || item.kind == Kind::Blob) {
      // A dash stands for an empty payload, since reading with >> cannot tell an empty field from
      // a missing one.
      if (value != "-") item.bytes = Unhex(value);
    } else if (item.kind == Kind::WString) {
      // Units are hex numbers split by commas, so "61,62" becomes L"ab".
      std::istringstream units(value == "-" ? "" : value);
      for (std::string unit; std::getline(units, unit, ',');)
        item.wide.push_back(static_cast<wchar_t>(std::stoul(unit, nullptr, 16)));
    } else if (!value.empty()) {
      // Read as decimal, unlike the hex fields above. A line with a name alone leaves value empty,
      // and number then keeps its default.
      item.number = std::stoull(value);
    }
    items.push_back(std::move(item));
  }
  return items;
}

TYPED_TEST(WriterChannelTest, ARandomSequenceMatchesTheOutsideEncoder) {
  const std::vector<Item> items = ReadItems(data_dir + "random_items.txt");
  const std::string expected = ReadFile(data_dir + "random_items.bin");
  // These two assertions stop the test when the data is missing or cut short; two empty files
  // would otherwise agree with each other.
  ASSERT_EQ(items.size(), 400u);
  ASSERT_GT(expected.size(), 1000u);
  TypeParam channel;
  {
    // Three bytes more than the stream needs: ending at exactly 3 shows that the 400 charges add
    // up to the bytes written, neither more nor less.
    auto writer = channel.Make(static_cast<std::int64_t>(expected.size()) + 3);
    for (const Item& item : items) PutItem(writer, item);
    EXPECT_EQ(writer.bound, 3);
  }
  const std::string written = channel.Written();
  // The streams are compared as a bool so that a failure does not print them whole. The mismatch
  // search stops at the end of the shorter one, so it also works when the lengths differ and then
  // reports that shorter length.
  EXPECT_TRUE(written == expected) << "first difference at byte "
                                   << std::mismatch(expected.begin(), expected.end(), written.begin(), written.end())
                                              .first -
                                          expected.begin();
}

}  // namespace
