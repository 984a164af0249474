// CByteIO and the generic objects over it: growth, copy on write, gaps,
// bad positions, and a randomized run against a std::vector model.
#include "io/byte_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "io/generic_data.h"

namespace {

using namespace Velk;

const unsigned char* Bytes(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

// The explicit length keeps zero bytes, so content with a filled gap is compared in full instead
// of ending at its first zero.
std::string Text(const byteEx& bytes) { return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.length()); }

// --- Growth and placement ----------------------------------------------------

struct StoreCase {
  const char* name;
  std::size_t start_length, start_capacity;  // a private block of 'x' bytes
  std::uint64_t pos;
  std::size_t n;
  // Expected results. A private block that is too small grows to max(need | 31, capacity +
  // capacity / 2): 64 bytes over a capacity of 63 give max(95, 94) = 95, while 96 over 95 give
  // max(127, 142) = 142.
  std::size_t capacity, length;
  const char* content;  // '.' for a zero byte
};

// Each row runs as one Write and as n calls of Put, which must end at the same capacity. For 40
// bytes at 10 with capacity 31, Write needs 50 | 31 = 63 at once; Put grows only at byte 32, also
// to 63, and the rest fits.
TEST(ByteIOTest, StoresGrowAndFillGapsByTheGrowthRules) {
  const StoreCase cases[] = {
      {"10 into empty", 0, 0, 0, 10, 31, 10, "ABCDEFGHIJ"},
      {"40 more at 10", 10, 31, 10, 40, 63, 50, "xxxxxxxxxxABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn"},
      {"one past full 63", 63, 63, 63, 1, 95, 64, nullptr},
      {"half again wins", 95, 95, 95, 1, 142, 96, nullptr},
      {"3 at 5 of empty", 0, 0, 5, 3, 31, 8, ".....ABC"},
      {"3 at 5 with room", 2, 64, 5, 3, 64, 8, "xx...ABC"},
      {"inside the content", 6, 31, 2, 2, 31, 6, "xxABxx"},
      {"over the end", 6, 31, 4, 4, 31, 8, "xxxxABCD"},
  };
  const char* source = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (const StoreCase& c : cases) {
    for (bool by_put : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (by_put ? " by Put" : " by Write"));
      byteEx bytes;
      if (c.start_capacity) {
        bytes.reserve_exact(c.start_capacity);
        // Garbage behind the length: a gap must be zeroed, not kept.
        bytes.assign_fill(c.start_capacity, 'x');
        // Cuts only the length: the capacity stays and the 'x' bytes remain behind the end. With
        // length 2 and capacity 64, a store at 5 must therefore clear bytes 2 to 4 itself.
        bytes.set_length(c.start_length);
        ASSERT_EQ(bytes.capacity(), c.start_capacity);
      }
      CByteIO io(&bytes, c.pos);
      if (by_put) {
        for (std::size_t i = 0; i < c.n; ++i) io.Put(static_cast<unsigned char>(source[i]));
      } else {
        EXPECT_EQ(io.Write(source, c.n), c.n);
      }
      EXPECT_EQ(io.position, c.pos + c.n);
      EXPECT_EQ(bytes.length(), c.length);
      EXPECT_EQ(bytes.capacity(), c.capacity);
      if (c.content) {
        std::string text = Text(bytes);
        std::replace(text.begin(), text.end(), '\0', '.');
        EXPECT_EQ(text, c.content);
      }
    }
  }
}

// The position lies past the 6 bytes on purpose: a write of nothing must neither fill the gap from
// 6 to 9 nor take a private copy of the shared block.
TEST(ByteIOTest, ZeroBytesChangeNothingNotEvenSharing) {
  byteEx bytes(Bytes("shared"), 6);
  const byteEx other = bytes;
  CByteIO io(&bytes, 9);
  EXPECT_EQ(io.Write("abc", 0), 0u);
  EXPECT_EQ(io.position, 9u);
  EXPECT_EQ(bytes.data(), other.data());
  EXPECT_EQ(bytes.use_count(), 2);
  EXPECT_EQ(bytes.length(), 6u);
}

TEST(ByteIOTest, SharedAndBorrowedBuffersBecomePrivateFirst) {
  // A shared block: the private copy takes max(need, length) | 31, and the
  // other holder keeps its bytes.
  for (bool by_put : {false, true}) {
    byteEx bytes(Bytes("0123456789"), 10);
    const byteEx other = bytes;
    CByteIO io(&bytes, 2);
    if (by_put)
      io.Put('#');
    else
      io.Write("#", 1);
    EXPECT_EQ(Text(bytes), "01#3456789");
    EXPECT_EQ(Text(other), "0123456789");
    EXPECT_EQ(bytes.capacity(), 31u);
    EXPECT_EQ(bytes.use_count(), 1);
    EXPECT_EQ(other.use_count(), 1);
  }
  // A shared block whose need passes 31 and the length.
  byteEx big(40, 'a');
  const byteEx keep = big;
  CByteIO at_end(&big, 45);
  at_end.Write("bc", 2);
  // The need, 45 + 2 = 47, exceeds the 40 bytes held and decides the size: 47 | 31 is 63.
  EXPECT_EQ(big.capacity(), 47u | 31u);
  EXPECT_EQ(big.length(), 47u);
  EXPECT_EQ(keep.length(), 40u);
  // A borrowed view is read-only: its memory stays as it was.
  const char literal[] = "view";
  byteEx view = byteEx::view(Bytes(literal), 4);
  CByteIO io(&view, 1);
  io.Write("I", 1);
  EXPECT_EQ(Text(view), "vIew");
  EXPECT_STREQ(literal, "view");
  EXPECT_NE(view.data(), Bytes(literal));
  EXPECT_EQ(view.capacity(), 31u);
}

TEST(ByteIOTest, OwnBytesAsSourceSurviveTheBlockMoving) {
  for (bool shared : {false, true}) {
    byteEx bytes(Bytes("0123456789"), 10);
    // With the spare room gone, appending ten bytes needs a new block while the source still
    // points into the old one, so the bytes must be copied before that block is released.
    bytes.shrink_to_fit();
    byteEx other;
    if (shared) other = bytes;
    CByteIO io(&bytes, 10);
    io.Write(bytes.data(), 10);
    io.position = 3;
    // Moves "234567" from offset 2 to offset 3. A plain forward byte copy would read what it had
    // just overwritten and repeat the '2', so the store must handle overlap as memmove does.
    io.Write(bytes.data() + 2, 6);  // overlapping, in place
    EXPECT_EQ(Text(bytes), "01223456790123456789") << shared;
  }
}

// The throw must come before any change: no private copy, no new block, no moved position.
// Wrapping needs its own check, since position -1 plus 5 bytes gives 4 in 64 bits, a need that
// seems to fit.
TEST(ByteIOTest, BadPositionsThrowAllocationFailureAndChangeNothing) {
  const std::uint64_t positions[] = {
      static_cast<std::uint64_t>(-1),  // moved below zero
      static_cast<std::uint64_t>(-3),  // position + n overflows
      std::uint64_t(1) << 60,          // no memory holds it
  };
  for (std::uint64_t pos : positions) {
    for (bool shared : {false, true}) {
      SCOPED_TRACE(std::to_string(pos) + (shared ? " shared" : ""));
      byteEx bytes(Bytes("abc"), 3);
      byteEx other;
      if (shared) other = bytes;
      const unsigned char* data = bytes.data();
      const std::size_t capacity = bytes.capacity();
      CByteIO io(&bytes, pos);
      EXPECT_THROW(io.Write("12345", 5), std::bad_alloc);
      // One byte at -3 does not wrap but needs 2^64 - 2 bytes, so an overflow check alone would
      // not stop it.
      EXPECT_THROW(io.Put('1'), std::bad_alloc);
      EXPECT_EQ(io.position, pos);
      EXPECT_EQ(bytes.data(), data);
      EXPECT_EQ(bytes.length(), 3u);
      EXPECT_EQ(bytes.capacity(), capacity);
      EXPECT_EQ(bytes.use_count(), shared ? 2 : 1);
      char out[4];
      EXPECT_EQ(io.Read(out, 4), 0u);
      EXPECT_EQ(Text(bytes), "abc");
    }
  }
}

// --- The generic objects over memory ----------------------------------------

TEST(ByteIOTest, GenericObjectsOverMemory) {
  byteEx bytes(Bytes("0123456789"), 10);
  CByteIO caller(&bytes, 4);
  CGenericSeekableSource<CByteIO> source(caller);
  EXPECT_EQ(source.GetIO().buffer, &bytes);
  char out[16] = {};
  EXPECT_EQ(source.Read(out, 3), 3u);
  EXPECT_STREQ(out, "456");
  EXPECT_EQ(caller.position, 4u);  // the object moves its own copy
  // Only 3 of the 16 bytes are left, which gives a short count and no error. The zeros set at the
  // start still end the string in out.
  EXPECT_EQ(source.Read(out, 16), 3u);
  EXPECT_STREQ(out, "789");
  EXPECT_TRUE(source.IsEof());
  EXPECT_EQ(source.Read(out, 16), 0u);
  EXPECT_EQ(source.Read(out, 0), 0u);

  // Seeks only set the position: 10 - 3 = 7 from the end, then 7 + 20 = 27, which is allowed. End
  // of file means a position at or past the length, so seeking back ends that state.
  source.SeekEnd(-3);
  EXPECT_EQ(source.GetCurrentPos(), 7);
  source.SeekCurrent(0);
  EXPECT_EQ(source.GetCurrentPos(), 7);
  EXPECT_FALSE(source.IsEof());
  source.SeekCurrent(20);
  EXPECT_EQ(source.GetCurrentPos(), 27);
  EXPECT_TRUE(source.IsEof());
  EXPECT_EQ(source.Read(out, 1), 0u);
  source.SeekBegin(-2);  // stored unchecked; reads find nothing there
  EXPECT_EQ(source.GetCurrentPos(), -2);
  EXPECT_TRUE(source.IsEof());
  EXPECT_EQ(source.Read(out, 1), 0u);
  EXPECT_EQ(source.GetSize(), 10);

  // Starts two bytes past the end of the buffer the source read, so the write adds two zeros and
  // the length becomes 12 + 2 = 14.
  CGenericSeekableSink<CByteIO> sink(CByteIO(&bytes, 12));
  EXPECT_EQ(sink.Write("ab", 2), 2u);
  sink.Flush();
  sink.FlushBuffer();
  EXPECT_EQ(sink.GetCurrentPos(), 14);
  EXPECT_EQ(sink.GetSize(), 14);
  EXPECT_EQ(Text(bytes), std::string("0123456789\0\0ab", 14));
  sink.SeekCurrent(-20);
  EXPECT_THROW(sink.Write("x", 1), std::bad_alloc);
  EXPECT_EQ(sink.GetCurrentPos(), -6);
}

// --- Randomized run against a std::vector model ---------------------------

struct Model {
  std::vector<std::uint8_t> bytes;
  std::uint64_t pos = 0;
  std::size_t capacity = 0;

  // The capacity after storing n bytes at pos, by the growth rules.
  void Grow(std::size_t n, bool shared) {
    // Call this before Store, which changes the pos and size used here. A shared block is sized
    // anew from need and content, so the capacity can fall: 96 bytes in a shared block of 142,
    // overwritten in place, end at 96 | 31 = 127.
    if (n == 0) return;
    const std::size_t need = pos + n;
    if (shared)
      capacity = std::max(need, bytes.size()) | 31;
    else if (need > capacity)
      capacity = std::max(need | 31, capacity + capacity / 2);
  }
  void Store(const std::uint8_t* p, std::size_t n) {
    if (n == 0) return;
    if (pos + n > bytes.size()) bytes.resize(pos + n, 0);
    std::copy(p, p + n, bytes.begin() + static_cast<std::ptrdiff_t>(pos));
    pos += n;
  }
};

TEST(ByteIOTest, RandomizedAgainstVectorModel) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The standard fixes this engine's output but not that of its distributions, so plain rng() %
    // n lets a reported seed replay the same steps on another library.
    std::mt19937_64 rng(seed);
    auto below = [&rng](std::uint64_t n) { return n ? rng() % n : 0; };
    byteEx bytes;
    // The braces matter: with parentheses this would declare a function with a CByteIO& parameter
    // called bytes.
    CGenericSeekableSynth<CByteIO> synth{CByteIO(&bytes)};
    // A reference into the synth, so Put on it moves the same position that the synth's own calls
    // use.
    CByteIO& io = synth.GetIO();
    Model model;
    byteEx other;  // a second holder of the block, now and then
    std::vector<std::uint8_t> other_bytes;
    std::uint8_t data[128];
    for (int step = 0; step < 1500; ++step) {
      const std::uint64_t op = below(100);
      // Read before the step, because a write ends the sharing that the model must account for.
      const bool shared = bytes.use_count() > 1;
      if (op < 30) {
        const std::size_t n = below(5) == 0 ? 0 : below(sizeof data) + 1;
        for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(rng());
        model.Grow(n, shared);
        model.Store(data, n);
        ASSERT_EQ(synth.Write(data, n), n);
      } else if (op < 55) {
        const auto b = static_cast<std::uint8_t>(rng());
        model.Grow(1, shared);
        model.Store(&b, 1);
        io.Put(b);
      } else if (op < 75) {
        const std::size_t n = below(sizeof data);
        // Testing the position first also keeps the subtraction from wrapping when it is past the
        // end.
        const std::size_t k =
            model.pos >= model.bytes.size() ? 0 : std::min<std::size_t>(n, model.bytes.size() - model.pos);
        ASSERT_EQ(synth.IsEof(), model.pos >= model.bytes.size());
        ASSERT_EQ(synth.Read(data, n), k);
        // With k at 0 the position may be past the end, where even forming the iterator is
        // undefined.
        if (k) {
          ASSERT_TRUE(std::equal(data, data + k, model.bytes.begin() + static_cast<std::ptrdiff_t>(model.pos)));
        }
        model.pos += k;
      } else if (op < 92) {
        // A seek to somewhere from the start to a little past the end.
        const auto size = static_cast<std::int64_t>(model.bytes.size());
        // Ranges from 0 to size + 39 and is never negative, so later writes may leave gaps but do
        // not throw. All three seeks must reach this same target.
        const auto target = static_cast<std::int64_t>(below(static_cast<std::uint64_t>(size) + 40));
        const std::uint64_t how = below(3);
        if (how == 0) synth.SeekBegin(target);
        if (how == 1) synth.SeekCurrent(target - static_cast<std::int64_t>(model.pos));
        if (how == 2) synth.SeekEnd(target - size);
        model.pos = static_cast<std::uint64_t>(target);
      } else if (op < 96) {
        // From here the next write of at least one byte must take a private copy; other_bytes
        // keeps the content of this moment to show that the second holder is unaffected.
        other = bytes;
        other_bytes = model.bytes;
      } else {
        other = byteEx();
        other_bytes.clear();
      }
      ASSERT_EQ(synth.GetCurrentPos(), static_cast<std::int64_t>(model.pos));
      ASSERT_EQ(synth.GetSize(), static_cast<std::int64_t>(model.bytes.size()));
      ASSERT_EQ(bytes.capacity(), model.capacity) << "step " << step;
      ASSERT_TRUE(std::equal(model.bytes.begin(), model.bytes.end(), bytes.data()));
      ASSERT_EQ(other.length(), other_bytes.size());
      if (other.length()) {
        ASSERT_TRUE(std::equal(other_bytes.begin(), other_bytes.end(), other.data()));
      }
    }
  }
}

}  // namespace
