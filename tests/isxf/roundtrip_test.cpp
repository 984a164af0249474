// Random item sequences written by CISXFWriter and read back by
// CISXFReader on every channel, with every getter form in rotation.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "io/generic_data.h"
#include "isxf/isxf_reader.h"
#include "isxf/isxf_writer.h"
#include "isxf_test_util.h"

namespace {

using namespace Velk;
using namespace isxf_test;

byteEx WriteAll(const std::vector<Item>& items) {
  byteEx stream;
  CByteIO io(&stream);
  CISXFWriter<CByteIO> writer(&io, isxf_unbounded);
  for (const Item& item : items) PutItem(writer, item);
  return stream;
}

template <class Reader>
void ReadAllBack(Reader& reader, const std::vector<Item>& items, int rotation) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE("item " + std::to_string(i));
    ReadItem(reader, items[i], static_cast<int>(i) + rotation);
    if (testing::Test::HasFailure()) return;
  }
}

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
  for (const Item& item : items) {
    if (item.kind == Kind::String) {
      EXPECT_EQ(Std(kept[i++]), item.bytes);
    }
  }
}

}  // namespace
