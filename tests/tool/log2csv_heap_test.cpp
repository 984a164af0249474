// The tool's scan of a log under failing heap calls (tests/heap_walk.h):
// a header whose shape leaves the answer to the pattern is tested by the
// regex engine, whose storage may run out; the scan then fails, and never
// reads the line as no header (which would drop its block's row). Each run
// either gives every row or throws std::bad_alloc.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "heap_walk.h"
#include "log2csv.h"
#include "regex/rx_string_layer.h"
#include "rows/csv_writer.h"
#include "tool/tool_test_util.h"

namespace {

using namespace tool_test;
using Velk::byteEx;
using Velk::CCsvWriter;
using Velk::RxHandle;
using Velk::stringEx;

// Markers whose source holds a byte outside ASCII: no plain shape, so the
// pattern decides; an Error line between them closes each block.
std::string HeaderLog() {
  std::string log;
  for (int i = 0; i < 3; ++i) {
    log += "[2024-01-02 03:0" + std::to_string(i) +
           ":05.123456 UTC+0800][Info]    (caf\xc3\xa9) x  (cfgmgr.stat) statistics refreshed\n";
    for (int k = 1; k <= 11; ++k) log += "k = v" + std::to_string(k) + "\n";
    log += "[2024-01-02 03:04:06.000000 UTC+0800][Error]   (n\xc3\xa9t) lost\n";
  }
  return log;
}

std::string Rows() {
  std::string rows;
  for (int i = 0; i < 3; ++i)
    rows += std::string(i ? "\r\n" : "") + "2024-01-02,03:0" + std::to_string(i) + ",v1,v3,v5,v7,v9,v11";
  return rows;
}

TEST(Log2CsvHeap, AHeaderThePatternCannotTestFailsTheScan) {
  temp_dir dir;
  WriteText(dir / "a.log", HeaderLog());
  const std::vector<stringEx> logs{stringEx(std::string(dir / "a.log").c_str())};
  RxHandle header;
  CCsvWriter writer;
  byteEx output;
  std::vector<stringEx> row;
  std::string got;
  const auto prepare = [&] {
    // A pattern compiled afresh has cached nothing of its automaton yet:
    // the engine's first lines need storage.
    stringEx text = stringEx::view(Velk::HeaderPatternText);
    header = stringEx::regex_compile(text, false, true, Velk::RX_EXTENDED, false);
    ASSERT_TRUE(header);
    writer.Open(output, ',', '"', stringEx::view("\r\n"));
  };
  const auto op = [&] {
    try {
      Velk::OPEN_LOG open;
      Velk::OpenLog(open, logs, 0);
      stringEx buffer;
      Velk::ROW_TARGET target{&writer, &row, 0};
      Velk::ScanLogPortion(open, Velk::LOG_PORTION{}, buffer, header, target);
      const byteEx& bytes = writer.GetBuffer();
      got.assign(reinterpret_cast<const char*>(bytes.data()), bytes.length());
      return heap_walk::outcome::done;
    } catch (const std::bad_alloc&) {
      return heap_walk::outcome::failed;
    }
  };
  const auto check = [&](heap_walk::outcome result) {
    if (result == heap_walk::outcome::done) {
      EXPECT_EQ(got, Rows());
    }
    got.clear();
  };
  heap_walk::Report("the scan of non-plain headers", heap_walk::Walk("scan", prepare, op, check));
}

}  // namespace
