// A block's row from its lines, as the scan hands them over: the date and
// time columns of a header whose timestamp is not the plain ASCII shape
// come from its fields (what a caller of the tool's functions may give;
// the scan's own headers always have the shape).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log2csv.h"
#include "rows/csv_writer.h"

namespace {

using Velk::byteEx;
using Velk::CCsvWriter;
using Velk::ROW_TARGET;
using Velk::STAT_BLOCK;
using Velk::stringEx;

TEST(Log2CsvRow, ATimestampWithoutItsShapeGivesItsFields) {
  std::vector<std::string> lines = {"[2024-6-1 8:05:00 UTC+0800][Info]    (cfgmgr.stat) statistics refreshed"};
  for (int k = 1; k <= 11; ++k) lines.push_back("k = v" + std::to_string(k));
  STAT_BLOCK block;
  for (const std::string& line : lines) block.Append(line.data(), line.size());
  CCsvWriter writer;
  byteEx buffer;
  writer.Open(buffer, ',', '"', stringEx::view("\r\n"));
  std::vector<stringEx> row;
  ROW_TARGET target{&writer, &row, 0};
  Velk::FlushStatBlock(block, target);
  const byteEx& csv = writer.GetBuffer();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(csv.data()), csv.length()), "2024-6-1,8:05,v1,v3,v5,v7,v9,v11");
  EXPECT_EQ(block.count, 0u);
}

}  // namespace
