// The data-object interfaces: every class's identity, the synth answering
// alike through both sides, deletion through either side, WriteAll and
// ReadAll.
#include "io/data_object.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "io/buffered_data.h"
#include "io/file_data.h"
#include "io/sysfile_test_util.h"
#include "io/generic_data.h"
#include "io/mem_source.h"

namespace {

using namespace Velk;

// Bare implementations of the interfaces, which keep every default.
template <class Base>
struct BareSeeks : Base {
  void SeekBegin(std::int64_t offset) override { pos = offset; }
  void SeekCurrent(std::int64_t delta) override { pos += delta; }
  // The object acts as if it were 100 bytes long, the size GetSize reports, so a delta of -10
  // lands on 90. Nothing clamps the result to that range.
  void SeekEnd(std::int64_t delta) override { pos = 100 + delta; }
  std::int64_t GetCurrentPos() override { return pos; }
  std::int64_t GetSize() override { return 100; }
  std::int64_t pos = 0;
};

struct BareObject : IDataObject {
  bool IsOpen() const override { return open; }
  bool open = false;
};
// Base may itself be a BareSeeks, which is how the seekable source is put together: positions come
// from the inner layer, reading from this one. Reads give 0 bytes and IsEof is true, as for an
// empty source.
template <class Base>
struct BareReads : Base {
  bool IsOpen() const override { return open; }
  bool IsEof() override { return true; }
  std::size_t Read(void*, std::size_t) override { return 0; }
  bool open = false;
};
template <class Base>
struct BareWrites : Base {
  bool IsOpen() const override { return open; }
  std::size_t Write(const void*, std::size_t len) override { return len; }
  void Flush() override {}
  bool open = false;
};
// One override here serves both the source and the sink side, since a function in a derived class
// overrides the matching virtual of each base that declares it.
struct BareSynth : BareSeeks<TSeekableSynth> {
  bool IsOpen() const override { return open; }
  bool IsEof() override { return true; }
  std::size_t Read(void*, std::size_t) override { return 0; }
  std::size_t Write(const void*, std::size_t len) override { return len; }
  void Flush() override {}
  bool open = false;
};

// An object and each of its IDataObject parts (two for a synth).
struct Made {
  // Holds the object for as long as the pointers in `sides` are used; they own nothing themselves.
  std::shared_ptr<void> owner;
  std::vector<IDataObject*> sides;
};

// Takes ownership of `object`. The cast goes through TDataSource or TDataSink first because a
// synth holds two IDataObject parts, and a direct conversion would not know which one to pick.
template <class T>
Made MakeSides(T* object) {
  // The shared_ptr is built as shared_ptr<T> before it turns into shared_ptr<void>, so its deleter
  // still deletes a T. Ownership is in place before the vector below can throw.
  Made made{std::shared_ptr<T>(object), {}};
  if constexpr (std::is_base_of_v<TDataSource, T>) made.sides.push_back(static_cast<TDataSource*>(object));
  if constexpr (std::is_base_of_v<TDataSink, T>) made.sides.push_back(static_cast<TDataSink*>(object));
  // For an object that is neither source nor sink, such as BareObject. With if constexpr the
  // branch is dropped for a synth, where the plain conversion would be ambiguous.
  if constexpr (!std::is_base_of_v<TDataSource, T> && !std::is_base_of_v<TDataSink, T>) made.sides.push_back(object);
  return made;
}

// One buffer for the whole run, built on the first call. The identity test compares addresses
// against it, so it must be returned by reference. The length 10 leaves out the literal's
// terminating zero.
byteEx& SharedBytes() {
  static byteEx bytes(reinterpret_cast<const unsigned char*>("0123456789"), 10);
  return bytes;
}

struct IdentityCase {
  const char* name;
  // A factory rather than an object, so each case is built inside the loop and released at the end
  // of its own round.
  std::function<Made()> make;
  // -1 is the answer of the interface defaults, which the Bare types keep; the concrete classes in
  // the table give 1, 4 or 6.
  int kind;
  const char* type_name;
  bool open;
  // Whether GetMemBuffer returns true and makes the caller's buffer refer to the object's bytes.
  // When false, the caller's buffer must stay as it was.
  bool gives_buffer;
};

TEST(DataObjectTest, EveryClassAnswersItsKindNameAndOpenState) {
  const CByteIO io(&SharedBytes(), 3);
  const io_test::temp_dir tmp;
  // Declares two files: `file`, opened for reading and writing, and `none`, default constructed
  // and so closed. The lambdas below capture them by reference, so both must outlive the loop.
  const CSysFile file = io_test::Opened(tmp / "file", O_RDWR, O_CREAT), none;
  const IdentityCase cases[] = {
      {"IDataObject", [] { return MakeSides(new BareObject); }, -1, "Unknown Data Object", false, false},
      {"TDataSource", [] { return MakeSides(new BareReads<TDataSource>); }, -1, "Unknown Data Source", false, false},
      {"TDataSink", [] { return MakeSides(new BareWrites<TDataSink>); }, -1, "Unknown Data Sink", false, false},
      {"TSeekableSource", [] { return MakeSides(new BareReads<BareSeeks<TSeekableSource>>); }, -1,
       "Unknown Seekable Data Source", false, false},
      {"TSeekableSink", [] { return MakeSides(new BareWrites<BareSeeks<TSeekableSink>>); }, -1,
       "Unknown Seekable Data Sink", false, false},
      {"TSeekableSynth", [] { return MakeSides(new BareSynth); }, -1, "Unknown Seekable Data Synth", false, false},
      {"source", [&] { return MakeSides(new CGenericSeekableSource<CByteIO>(io)); }, 1,
       "Generic Seekable Data Source", true, false},
      {"sink", [&] { return MakeSides(new CGenericSeekableSink<CByteIO>(io)); }, 1, "Generic Seekable Data Sink",
       true, false},
      {"synth", [&] { return MakeSides(new CGenericSeekableSynth<CByteIO>(io)); }, 1,
       "Generic Seekable Data Synth", true, false},
      {"CMemSource", [] { return MakeSides(new CMemSource(SharedBytes())); }, 6, "Generic Seekable Data Source", true,
       true},
      {"file source", [&] { return MakeSides(new CGenericSeekableSource<CSysFile>(file)); }, 1,
       "Generic Seekable Data Source", true, false},
      {"file sink", [&] { return MakeSides(new CGenericSeekableSink<CSysFile>(file)); }, 1,
       "Generic Seekable Data Sink", true, false},
      {"file synth", [&] { return MakeSides(new CGenericSeekableSynth<CSysFile>(file)); }, 1,
       "Generic Seekable Data Synth", true, false},
      {"closed file synth", [&] { return MakeSides(new CGenericSeekableSynth<CSysFile>(none)); }, 1,
       "Generic Seekable Data Synth", false, false},
      {"buffered source", [&] { return MakeSides(new CBufferedSeekableSource<CSysFile>(file, 64)); }, 4,
       "Buffered Seekable Data Source", true, false},
      {"buffered sink", [&] { return MakeSides(new CBufferedSeekableSink<CSysFile>(file, 64)); }, 4,
       "Buffered Seekable Data Sink", true, false},
      {"closed buffered sink", [&] { return MakeSides(new CBufferedSeekableSink<CSysFile>(none, 64)); }, 4,
       "Buffered Seekable Data Sink", false, false},
  };
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.name);
    Made made = c.make();
    for (IDataObject* side : made.sides) {
      // The hooks do nothing: every answer is the same before and after.
      for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(side->GetKind(), c.kind);
        EXPECT_STREQ(side->GetTypeName(), c.type_name);
        EXPECT_EQ(side->IsOpen(), c.open);
        EXPECT_EQ(side->IsClosed(), !c.open);
        // Filled beforehand, so that a side which answers false but still changes the buffer is
        // caught by the pointer and length checks.
        byteEx buffer(reinterpret_cast<const unsigned char*>("keep"), 4);
        const unsigned char* before = buffer.data();
        EXPECT_EQ(side->GetMemBuffer(buffer), c.gives_buffer);
        if (c.gives_buffer) {
          // Equal addresses, not just equal contents: the bytes are shared with the source, not
          // copied.
          EXPECT_EQ(buffer.data(), SharedBytes().data());
          EXPECT_EQ(buffer.length(), 10u);
        } else {
          EXPECT_EQ(buffer.data(), before);
          EXPECT_EQ(buffer.length(), 4u);
        }
        side->ReservedHook1();
        side->ReservedHook2();
        side->ReservedHook3();
      }
    }
  }
}

TEST(DataObjectTest, SynthAnswersAlikeThroughBothSides) {
  byteEx bytes;
  // The braces matter: with parentheses the line would declare a function taking a CByteIO
  // reference named `bytes`.
  CGenericSeekableSynth<CByteIO> synth{CByteIO(&bytes)};
  TSeekableSource& source = synth;
  TSeekableSink& sink = synth;
  ISeekableObj& source_seek = source;
  ISeekableObj& sink_seek = sink;
  // The two seek interfaces are separate parts of one object. Were they the same part, the checks
  // below would not show that both sides agree on one position.
  ASSERT_NE(static_cast<void*>(&source_seek), static_cast<void*>(&sink_seek));

  EXPECT_EQ(sink.Write("hello world", 11), 11u);
  sink.FlushBuffer();  // the sink side's no-op
  sink.Flush();
  EXPECT_EQ(source_seek.GetCurrentPos(), 11);
  EXPECT_EQ(sink_seek.GetCurrentPos(), 11);
  EXPECT_EQ(source.GetSize(), 11);
  EXPECT_TRUE(source.IsEof());

  sink_seek.SeekBegin(6);
  EXPECT_EQ(source.GetCurrentPos(), 6);
  char text[8] = {};
  // Asks for 8 bytes from position 6 of 11 and gets the 5 that are left. The zeros already in
  // `text` end the string.
  EXPECT_EQ(source.Read(text, sizeof text), 5u);
  EXPECT_STREQ(text, "world");
  // 11 - 5 puts the position at 6, so the write replaces "world" in place and ends at 11 again;
  // the step of -11 then returns to 0.
  source_seek.SeekEnd(-5);
  EXPECT_EQ(sink.Write("WORLD", 5), 5u);
  source_seek.SeekCurrent(-11);
  EXPECT_EQ(sink.GetCurrentPos(), 0);
  char all[12] = {};
  EXPECT_EQ(source.Read(all, 11), 11u);
  EXPECT_STREQ(all, "hello WORLD");
}

TEST(DataObjectTest, CallersReachPositionsThroughDynamicCast) {
  byteEx bytes(reinterpret_cast<const unsigned char*>("abcdef"), 6);
  CGenericSeekableSource<CByteIO> source(CByteIO(&bytes, 2));
  CGenericSeekableSynth<CByteIO> synth(CByteIO(&bytes, 4));
  CMemSource memory(bytes);
  // Each source starts at a different position, so a cast that reached the wrong object would show
  // in the number.
  const std::pair<TDataSource*, std::int64_t> sources[] = {{&source, 2}, {&synth, 4}, {&memory, 0}};
  for (const auto& [data_source, pos] : sources) {
    auto* seekable = dynamic_cast<TSeekableSource*>(data_source);
    ASSERT_NE(seekable, nullptr);
    EXPECT_EQ(seekable->GetCurrentPos(), pos);
    EXPECT_EQ(seekable->GetSize(), 6);
  }
  CGenericSeekableSink<CByteIO> sink(CByteIO(&bytes, 1));
  TDataSink* sinks[] = {&sink, &synth};
  for (TDataSink* data_sink : sinks) ASSERT_NE(dynamic_cast<TSeekableSink*>(data_sink), nullptr);
  EXPECT_EQ(dynamic_cast<TSeekableSink*>(sinks[0])->GetCurrentPos(), 1);
}

// A synth with a destructor of its own and memory to release.
struct TracedSynth : CGenericSeekableSynth<CByteIO> {
  TracedSynth(byteEx* bytes, bool* destroyed)
      : CGenericSeekableSynth<CByteIO>(CByteIO(bytes)), destroyed(destroyed), held(200, 'x') {}
  // Runs on a delete through a base pointer only if that base's destructor is virtual, which is
  // what the flag reports.
  ~TracedSynth() override { *destroyed = true; }
  bool* destroyed;
  // 200 characters do not fit inside a std::string in the common libraries, so the object owns
  // heap memory that a skipped destructor would leave behind.
  std::string held;
};

TEST(DataObjectTest, DeletingASynthThroughEitherSideDestroysIt) {
  byteEx bytes;
  for (int side = 0; side < 3; ++side) {
    bool destroyed = false;
    auto* synth = new TracedSynth(&bytes, &destroyed);
    if (side == 0) delete static_cast<TDataSink*>(synth);
    if (side == 1) delete static_cast<TDataSource*>(synth);
    // Goes by way of the sink side because the synth has two ISeekableObj parts and a direct cast
    // would be ambiguous.
    if (side == 2) delete static_cast<ISeekableObj*>(static_cast<TSeekableSink*>(synth));
    EXPECT_TRUE(destroyed) << "side " << side;
  }
}

// Takes at most `step` bytes per call, and nothing once `limit` is reached.
struct StingySink : TDataSink {
  bool IsOpen() const override { return true; }
  std::size_t Write(const void* src, std::size_t len) override {
    ++calls;
    // `taken` cannot grow past `limit`, since k is capped by what remains, so the unsigned
    // subtraction does not wrap. With step 3 and limit 5 the calls take 3, 2 and then 0.
    std::size_t k = std::min({len, step, limit - taken.size()});
    taken.append(static_cast<const char*>(src), k);
    return claim_extra ? len + 7 : k;
  }
  void Flush() override {}
  // Neither has a default; both must be set before the first Write.
  std::size_t step, limit;
  bool claim_extra = false;
  std::string taken;
  int calls = 0;
};

// A complete move of n bytes against a side that moves at most `step`
// bytes a call and none past `limit`, or claims more than it was offered:
// the count the move returns and the calls it made.
struct MoveCase {
  std::size_t n, step, limit;
  bool claim_extra;
  // For a move with an excessive claim this is n, not the sum claimed: an offer of 16 is answered
  // with 23, and the move still reports 16.
  std::size_t result;
  int calls;
};

// The call count shows when the loop stops. Sixteen bytes at three a call need five full calls and
// one for the last byte, six in all; an empty move makes none.
TEST(DataObjectTest, WriteAllOffersTheRestUntilTakenOrRefused) {
  const std::string text = "0123456789abcdef";
  const MoveCase cases[] = {
      {16, 3, 100, false, 16, 6},  // taken three bytes at a time
      {16, 100, 100, false, 16, 1},
      {16, 3, 5, false, 5, 3},  // a call that takes nothing ends it
      {0, 3, 100, false, 0, 0},
      {16, 3, 100, true, 16, 1},  // a claim beyond what was offered
  };
  for (const MoveCase& c : cases) {
    StingySink sink;
    sink.step = c.step;
    sink.limit = c.limit;
    sink.claim_extra = c.claim_extra;
    EXPECT_EQ(WriteAll(sink, text.data(), c.n), c.result) << c.step << " " << c.limit;
    EXPECT_EQ(sink.calls, c.calls);
    // With an excessive claim the sink really took one step, 3 bytes, although the result is 16,
    // so the two are compared separately.
    EXPECT_EQ(sink.taken, text.substr(0, std::min(c.result, c.claim_extra ? c.step : c.result)));
  }
  byteEx bytes;
  CGenericSeekableSink<CByteIO> memory{CByteIO(&bytes)};
  EXPECT_EQ(WriteAll(memory, text.data(), text.size()), text.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.length()), text);
}

// Gives at most `step` bytes per call, and nothing once `limit` is reached.
struct StingySource : TDataSource {
  bool IsOpen() const override { return true; }
  bool IsEof() override { return given >= limit; }
  std::size_t Read(void* dst, std::size_t len) override {
    ++calls;
    // `limit` must not exceed the 16 characters of `text`, or the copy would run past its end;
    // `given` stays within `limit`, so the difference does not wrap.
    const std::size_t k = std::min({len, step, limit - given});
    std::memcpy(dst, text.data() + given, k);
    given += k;
    return claim_extra ? len + 7 : k;
  }
  std::string text = "0123456789abcdef";
  std::size_t step, limit;
  bool claim_extra = false;
  std::size_t given = 0;
  int calls = 0;
};

// The row of 10 bytes at 4 a call is served as 4, 4 and 2: the last request is cut to what is
// missing, though the source could give more.
TEST(DataObjectTest, ReadAllAsksForTheRestUntilDeliveredOrEnded) {
  const MoveCase cases[] = {
      {16, 3, 16, false, 16, 6},  // three bytes at a time
      {16, 100, 16, false, 16, 1},
      {16, 3, 5, false, 5, 3},  // a call that gives nothing is the end
      {10, 4, 16, false, 10, 3},  // the last call asks for the rest only
      {0, 3, 16, false, 0, 0},
      {16, 3, 16, true, 16, 1},  // a claim beyond what was asked
  };
  for (const MoveCase& c : cases) {
    StingySource source;
    source.step = c.step;
    source.limit = c.limit;
    source.claim_extra = c.claim_extra;
    // The largest n is 16, so at least four dots lie behind the requested range to reveal an
    // overrun.
    std::string got(20, '.');
    EXPECT_EQ(ReadAll(source, got.data(), c.n), c.result) << c.n << " " << c.step << " " << c.limit;
    EXPECT_EQ(source.calls, c.calls) << c.n << " " << c.step << " " << c.limit;
    EXPECT_EQ(source.given, std::min(c.claim_extra ? c.step : c.result, c.limit));
    EXPECT_EQ(got.substr(0, source.given), source.text.substr(0, source.given));
    // Nothing beyond the n bytes asked for is touched.
    EXPECT_EQ(got.substr(c.n), std::string(20 - c.n, '.'));
  }
  // A memory source at its end delivers what is left.
  byteEx bytes(reinterpret_cast<const unsigned char*>("0123456789"), 10);
  CMemSource memory(bytes);
  char first[4] = {};
  EXPECT_EQ(ReadAll(memory, first, 4), 4u);
  EXPECT_EQ(std::string(first, 4), "0123");
  char rest[10] = {};
  // Four bytes are already consumed, so a request for 10 ends short at 6, and the next one gives 0
  // rather than failing.
  EXPECT_EQ(ReadAll(memory, rest, 10), 6u);
  EXPECT_EQ(std::string(rest, 6), "456789");
  EXPECT_EQ(ReadAll(memory, rest, 10), 0u);
}

}  // namespace
