// CMemSource: a shared copy of the caller's bytes, handed out on request.
#include "io/mem_source.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Velk;

TEST(MemSourceTest, KeepsItsContentWhenTheCallerChangesItsBuffer) {
  byteEx caller(reinterpret_cast<const unsigned char*>("row,1\nrow,2\n"), 12);
  CMemSource source(caller);
  EXPECT_EQ(caller.use_count(), 2);  // shared, not copied
  caller.at(0) = 'R';
  CByteIO(&caller, 12).Write("row,3\n", 6);
  EXPECT_EQ(caller.length(), 18u);

  EXPECT_EQ(source.GetCurrentPos(), 0);
  EXPECT_EQ(source.GetSize(), 12);
  char text[32] = {};
  EXPECT_EQ(source.Read(text, sizeof text), 12u);
  EXPECT_STREQ(text, "row,1\nrow,2\n");
  EXPECT_TRUE(source.IsEof());
}

TEST(MemSourceTest, GetMemBufferSharesTheSameBytes) {
  byteEx caller(reinterpret_cast<const unsigned char*>("abcdef"), 6);
  const unsigned char* data = caller.data();
  CMemSource source(caller);
  caller = byteEx();

  byteEx previous(reinterpret_cast<const unsigned char*>("old"), 3);
  byteEx out = previous;
  ASSERT_EQ(previous.use_count(), 2);
  EXPECT_TRUE(source.GetMemBuffer(out));
  EXPECT_EQ(out.data(), data);
  EXPECT_EQ(out.length(), 6u);
  EXPECT_EQ(out.use_count(), 2);      // with the source's own buffer
  EXPECT_EQ(previous.use_count(), 1);  // out let go of what it held

  // Reading is unaffected by the handed-out copy, and seeks stay its own.
  source.SeekBegin(4);
  char text[4] = {};
  EXPECT_EQ(source.Read(text, 3), 2u);
  EXPECT_STREQ(text, "ef");
}

}  // namespace
