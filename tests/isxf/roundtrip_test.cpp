// Random item sequences written by CISXFWriter and read back by
// CISXFReader on every channel, with every getter form in rotation: in
// memory, through sources, through a real file and through a FIFO that a
// thread feeds in small pieces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "io/buffered_data.h"
#include "io/file_data.h"
#include "io/generic_data.h"
#include "io/io_test_util.h"
#include "isxf/isxf_reader.h"
#include "isxf/isxf_writer.h"
#include "isxf_test_util.h"

namespace {

using namespace Velk;
using namespace isxf_test;

// Every test takes its expected bytes from here. The unbounded marker keeps the budget out of the
// way, so that only the readers' bounds are under test.
byteEx WriteAll(const std::vector<Item>& items) {
  byteEx stream;
  CByteIO io(&stream);
  CISXFWriter<CByteIO> writer(&io, isxf_unbounded);
  for (const Item& item : items) PutItem(writer, item);
  return stream;
}

// Item i is read with form number i + rotation, so running rotations 0 to 6 moves each item
// through seven consecutive numbers. One misread item leaves the reader at a wrong place, and
// everything after it would fail as noise, hence the early return. HasFailure looks at the whole
// test, so after a failure later calls stop at their first item too.
template <class Reader>
void ReadAllBack(Reader& reader, const std::vector<Item>& items, int rotation) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE("item " + std::to_string(i));
    ReadItem(reader, items[i], static_cast<int>(i) + rotation);
    if (testing::Test::HasFailure()) return;
  }
}

// The four channels add 0, 3, 5 and 1 to the rotation, so in one pass the same item is read with
// different form numbers: item 0 at rotation 2 gets 2, 5, 7 and 3.
TEST(RoundTripTest, EveryChannelReadsWhatTheWriterWrote) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<Item> items = RandomItems(seed, 400);
    byteEx stream = WriteAll(items);
    const auto size = static_cast<std::int64_t>(stream.length());
    for (int rotation = 0; rotation < 7; ++rotation) {
      {
        CByteIO io(&stream);
        CISXFReader<CByteIO> reader(&io, isxf_unbounded);
        ReadAllBack(reader, items, rotation);
        // Zero is expected although the reader was given the unbounded marker, which a writer
        // keeps unchanged.
        EXPECT_EQ(reader.bound, 0);
        EXPECT_TRUE(reader.IsEof());
      }
      {
        CByteIO io(&stream);
        CISXFReader<CByteIO> reader(&io, size);
        ReadAllBack(reader, items, rotation + 3);
        EXPECT_EQ(reader.bound, 0);
      }
      {
        // Random part sizes, from a byte a call up.
        std::mt19937 rng(seed * 7 + rotation);
        std::vector<std::size_t> chunks;
        // Two sizes in three are 1 to 7 bytes, which cuts items apart; every third is 1 to 5,000
        // and can span many items. The generator's seed differs for each pair of seed and rotation
        // (1 and 6 give 13, 2 and 0 give 14), so a failing pair can be run again as it was.
        for (int i = 0; i < 97; ++i) chunks.push_back(1 + rng() % (i % 3 ? 7 : 5000));
        ScriptedSource source(Text(stream), chunks);
        CISXFReader<TDataSource> reader(&source, size);
        ReadAllBack(reader, items, rotation + 5);
        EXPECT_EQ(reader.bound, 0);
        EXPECT_TRUE(source.IsEof());
      }
      {
        CGenericSeekableSource<CByteIO> source{CByteIO(&stream)};
        CISXFReader<CGenericSeekableSource<CByteIO>> reader(&source, isxf_unbounded);
        ReadAllBack(reader, items, rotation + 1);
        EXPECT_TRUE(reader.IsEof());
      }
    }
  }
}

// Two readers walk one stream in step, each with a position of its own. Every branch must advance
// both by one item, or the comparisons that follow would pair different items.
TEST(RoundTripTest, ViewsEqualOwnedCopies) {
  const std::vector<Item> items = RandomItems(77, 300);
  byteEx stream = WriteAll(items);
  CByteIO for_views(&stream), for_copies(&stream);
  CISXFReader<CByteIO> views(&for_views, isxf_unbounded), copies(&for_copies, isxf_unbounded);
  std::vector<stringEx> kept;
  for (const Item& item : items) {
    if (item.kind == Kind::String) {
      kept.push_back(views.GetStringView());
      EXPECT_EQ(kept.back(), copies.GetString());
    } else if (item.kind == Kind::Blob) {
      const byteEx view = views.GetBlobView();
      EXPECT_EQ(view, copies.GetBlob());
    } else {
      views.IgnoreNext();
      copies.IgnoreNext();
    }
  }
  // The views outlive their reader: they point into the stream.
  std::size_t i = 0;
  // kept has one entry for each String item, so i moves on strings alone: with String, DWord,
  // String, kept[1] belongs to the third item.
  for (const Item& item : items) {
    if (item.kind == Kind::String) {
      EXPECT_EQ(Std(kept[i++]), item.bytes);
    }
  }
}

// A creation of 0 opens what exists; the writing side passes O_CREAT | O_TRUNC, so each seed
// starts from an empty file.
CSysFile OpenFile(const std::string& path, int access, int creation = 0) {
  CSysFile file;
  file.Open(io_test::Ex(path), access, creation);
  return file;
}

TEST(RoundTripTest, ARealFileHoldsTheMemoryBytesAndReadsThemBack) {
  const io_test::temp_dir tmp;
  const std::string path = tmp / "stream";
  for (std::uint32_t seed = 11; seed <= 13; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<Item> items = RandomItems(seed, 400);
    const byteEx stream = WriteAll(items);
    const auto size = static_cast<std::int64_t>(stream.length());
    {
      // The block ends the sink before the file is read: what its buffer still holds reaches the
      // file only then. The bound is the exact stream size, so zero at the end shows that charges
      // and bytes agree.
      CBufferedSeekableSink<CSysFile> sink(OpenFile(path, O_WRONLY, O_CREAT | O_TRUNC), 8192);
      CISXFWriter<CBufferedSeekableSink<CSysFile>> writer(&sink, size);
      for (const Item& item : items) PutItem(writer, item);
      EXPECT_EQ(writer.bound, 0);
    }
    ASSERT_TRUE(io_test::ReadText(path) == Text(stream));
    // With 5 bytes of buffer, a nonzero QWord (9 bytes) cannot fit in one filling, so items have
    // to be pieced together.
    for (const std::uint64_t buffer_size : {8192, 5}) {
      for (int rotation = 0; rotation < 7; rotation += 3) {
        CBufferedSeekableSource<CSysFile> source(OpenFile(path, O_RDONLY), buffer_size);
        CISXFReader<CBufferedSeekableSource<CSysFile>> reader(&source, rotation ? size : isxf_unbounded);
        ReadAllBack(reader, items, rotation);
        EXPECT_TRUE(reader.IsEof());
        EXPECT_EQ(source.GetCurrentPos(), size);
      }
    }
  }
}

// Writes the bytes into the FIFO in pieces of 1 to 300 bytes, pausing now
// and then so that the reader finds the pipe empty; stops early when the
// reader has gone.
void FeedFifo(const std::string& fifo, const std::string& bytes, std::uint32_t seed) {
  // Opening a FIFO for writing waits until the other end is opened for reading, so the feeder and
  // the reader meet here whichever comes first.
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::mt19937 rng(seed);
  for (std::size_t at = 0, piece = 0; at < bytes.size(); ++piece) {
    const std::size_t n = std::min<std::size_t>(1 + rng() % 300, bytes.size() - at);
    const ssize_t written = ::write(fd, bytes.data() + at, n);
    if (written <= 0) break;
    // A write may take less than the piece; the next one starts where this one really ended.
    at += static_cast<std::size_t>(written);
    if (piece % 16 == 15) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ::close(fd);
}

TEST(RoundTripTest, AFifoFedInSmallPiecesReadsAsMemoryDoes) {
  const io_test::temp_dir tmp;
  const std::string fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (std::uint32_t seed = 21; seed <= 22; ++seed) {
    const std::vector<Item> items = RandomItems(seed, 400);
    const byteEx stream = WriteAll(items);
    for (int rotation = 0; rotation < 7; ++rotation) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " rotation " + std::to_string(rotation));
      std::thread feeder(FeedFifo, fifo, Text(stream), seed * 10 + rotation);
      {
        // Each read gives what the pipe holds: often less than asked.
        CGenericSeekableSource<CSysFile> source(OpenFile(fifo, O_RDONLY));
        CISXFReader<CGenericSeekableSource<CSysFile>> reader(&source, static_cast<std::int64_t>(stream.length()));
        ReadAllBack(reader, items, rotation);
        EXPECT_EQ(reader.bound, 0);
        char more;
        // On an empty pipe this read waits while the feeder still has its end open, and gives 0
        // only once that end is closed, so it shows that nothing follows the last item.
        EXPECT_EQ(source.Read(&more, 1), 0u);
      }
      // The join comes before the next rotation opens the FIFO again, so two feeders never mix
      // their bytes in it.
      feeder.join();
    }
  }
}

}  // namespace
