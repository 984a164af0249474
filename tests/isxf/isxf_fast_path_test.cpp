// ISXF's fast routes, each checked to serve where it should: a value
// appended into room behind the memory buffer, and a generic memory object
// given through the data-object interface, whose store is written and read
// in place without its Write and Read, in every processor form. The bytes
// are checked too: an edit that turns a route off changes none of them,
// and fails here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fast_paths.h"
#include "io/generic_data.h"
#include "io/mem_source.h"
#include "isxf/isxf_reader.h"
#include "isxf/isxf_writer.h"

namespace {

using namespace Velk;
using fast_paths::ExpectRoute;
using fast_paths::InEveryForm;
using IMPL::FAST_PATH;

std::string StoredHex(const byteEx& bytes) {
  std::string text;
  char digits[4];
  for (std::size_t i = 0; i < bytes.length(); ++i) {
    std::snprintf(digits, sizeof digits, "%02X ", bytes.data()[i]);
    text += digits;
  }
  return text;
}

TEST(IsxfFastPath, MemoryRoutes) {
  InEveryForm([] {
    constexpr std::int64_t unbounded = isxf_unbounded;
    byteEx direct;
    direct.reserve(64);
    CByteIO io(&direct);
    CISXFWriter<CByteIO> memory(&io, unbounded);
    ExpectRoute(FAST_PATH::isxf_value_in_room, [&] { memory.PutDWord(0x01020304); });

    byteEx stored;
    CGenericSeekableSink<CByteIO> sink{CByteIO(&stored)};
    CISXFWriter<TDataSink> through_interface(&sink, unbounded);
    ExpectRoute(FAST_PATH::isxf_memory_object, [&] { through_interface.PutDWord(0x01020304); });
    EXPECT_EQ(StoredHex(stored), StoredHex(direct));
    EXPECT_EQ(StoredHex(stored), "03 04 03 02 01 ");

    CMemSource source(stored);
    CISXFReader<TDataSource> reader(&source, unbounded);
    std::uint32_t value = 0;
    ExpectRoute(FAST_PATH::isxf_memory_object, [&] { value = reader.GetDWord(); });
    EXPECT_EQ(value, 0x01020304u);
    // The generic source over a memory store, as well as the memory source.
    CGenericSeekableSource<CByteIO> generic{CByteIO(&stored)};
    CISXFReader<TDataSource> generic_reader(&generic, unbounded);
    value = 0;
    ExpectRoute(FAST_PATH::isxf_memory_object, [&] { value = generic_reader.GetDWord(); });
    EXPECT_EQ(value, 0x01020304u);
  });
}

}  // namespace
