// CCsvWriter: the bytes of rows with the tool's and the registry's
// settings, the quoting modes, when pending bytes go to the sink, memory
// mode, and sinks that take part of the bytes, none, or fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "failure_test_util.h"
#include "rows/csv_writer.h"
#include "rows_test_util.h"

namespace {

using namespace Velk;
using namespace rows_test;
using failure_test::Thrown;

// The rows written in memory mode with the tool's settings.
std::string ToolCsv(const std::vector<texts>& rows, int mode = 0) {
  CCsvWriter writer;
  writer.quoting_mode = mode;
  byteEx buffer;
  writer.Open(buffer, ',', '"', "\r\n");
  for (const texts& row : rows) writer.WriteRow(Row(row));
  return Str(writer.GetBuffer());
}

TEST(CsvWriter, ToolSettings) {
  const struct {
    std::vector<texts> rows;
    std::string bytes;
  } cases[] = {
      {{{"a", "b"}, {"c"}}, "a,b\r\nc"},
      {{{"say \"hi\""}}, "\"say \"\"hi\"\"\""},
      {{{"1,5"}}, "\"1,5\""},
      {{{"a\rb", "a\nb", "\r\n"}}, "\"a\rb\",\"a\nb\",\"\r\n\""},
      {{{"\""}, {"\"\""}}, "\"\"\"\"\r\n\"\"\"\"\"\""},
      {{{"", "x", ""}}, ",x,"},
      {{{"a"}, {}}, "a\r\n"},              // a row of no fields after a first row
      {{{}, {}, {"a"}}, "\r\n\r\na"},      // ... and as the first row: nothing, but it counts
      {{{""}, {"b"}}, "\r\nb"},            // one empty field
      {{{"tab\there", "semi;colon", " lead"}}, "tab\there,semi;colon, lead"},
      {{{std::string("nul\0byte", 8), "\xE9t\xE9"}}, std::string("nul\0byte,\xE9t\xE9", 12)},
  };
  for (const auto& c : cases) EXPECT_EQ(ToolCsv(c.rows), c.bytes) << c.bytes;
}

TEST(CsvWriter, QuotingModes) {
  const struct {
    int mode;
    std::string empty, plain, special;
  } cases[] = {
      {0, "", "x", "\"a,b\""},
      {1, "\"\"", "x", "\"a,b\""},
      {2, "\"\"", "\"x\"", "\"a,b\""},
      {7, "", "x", "\"a,b\""},  // any other value as 0
      {-1, "", "x", "\"a,b\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToolCsv({{""}}, c.mode), c.empty) << c.mode;
    EXPECT_EQ(ToolCsv({{"x"}}, c.mode), c.plain) << c.mode;
    EXPECT_EQ(ToolCsv({{"a,b"}}, c.mode), c.special) << c.mode;
  }
}

TEST(CsvWriter, FieldsNamedPlainSkipTheTestButKeepTheMode) {
  for (const int mode : {0, 1, 2}) {
    CCsvWriter writer;
    writer.quoting_mode = mode;
    byteEx buffer;
    writer.Open(buffer, ',', '"', "\r\n");
    // Fields 0 to 2 named plain (and bits past the last field), field 3 not.
    writer.WriteRow(Row({"", "x", "yz", "a,b"}), 0xFFFFFFFFFFFFFFF7u);
    const char* expected[] = {",x,yz,\"a,b\"", "\"\",x,yz,\"a,b\"", "\"\",\"x\",\"yz\",\"a,b\""};
    EXPECT_EQ(Str(writer.GetBuffer()), expected[mode]) << mode;
  }
}

TEST(CsvWriter, RangesWithToldQuotingGiveTheBytesOfTextsInEveryMode) {
  // Fields told plain or special are taken at their word in mode 0, but
  // the mode still quotes empty and all fields; an untold field is tested.
  const texts fields = {"", "x", "a,b", "q\"q", "c\rd", "yz"};
  const std::uint64_t plain = 0b000011, special = 0b001100;  // fields 4, 5 untold
  for (const int mode : {0, 1, 2}) {
    CCsvWriter writer;
    writer.quoting_mode = mode;
    byteEx buffer;
    writer.Open(buffer, ',', '"', "\r\n");
    std::vector<CSV_FIELD> ranges;
    for (const std::string& f : fields) ranges.push_back({f.data(), f.size()});
    for (int row = 0; row < 2; ++row) writer.WriteRow(ranges.data(), ranges.size(), plain, special);
    const std::string line = ToolCsv({fields}, mode);
    EXPECT_EQ(Str(writer.GetBuffer()), line + "\r\n" + line) << mode;
  }
  // A field told special is quoted though it holds no such byte.
  CCsvWriter writer;
  byteEx buffer;
  writer.Open(buffer, ',', '"', "\r\n");
  const CSV_FIELD told[] = {{"ab", 2}, {"cd", 2}};
  writer.WriteRow(told, 2, 0, 0b10);
  EXPECT_EQ(Str(writer.GetBuffer()), "ab,\"cd\"");
}

TEST(CsvWriter, FieldsOfEveryShortLengthArrivedWhole) {
  // Short runs are copied by words that may overlap: every length up to
  // beyond that, each byte in its place.
  std::vector<texts> rows;
  std::string expected;
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string field;
    for (std::size_t i = 0; i < n; ++i) field += static_cast<char>('a' + (n + i) % 26);
    rows.push_back({field, "-"});
    expected += (n ? "\r\n" : "") + field + ",-";
  }
  EXPECT_EQ(ToolCsv(rows), expected);
}

TEST(CsvWriter, PaddedRowsAreTheRowsOfTheirRanges) {
  // Each field alone in an allocation of its read-ahead (or its length),
  // so that a read past the promise is the address sanitizer's; rows in
  // memory and through a sink whose buffer no row fits, in every mode.
  std::mt19937 random(20261215);
  const char bytes[] = {'a', 'b', ' ', ',', ';', '"', '\'', '\r', '\n', '7'};
  for (int round = 0; round < 400; ++round) {
    std::vector<std::unique_ptr<char[]>> storage;
    std::vector<CSV_FIELD> fields(random() % 10);
    for (CSV_FIELD& field : fields) {
      const std::size_t n = random() % 3 == 0 ? random() % 48 : random() % 20;
      storage.emplace_back(new char[std::max(n, CCsvWriter::FieldReadAhead)]);
      for (std::size_t i = 0; i < n; ++i) storage.back()[i] = bytes[random() % std::size(bytes)];
      field = {storage.back().get(), n};
    }
    const std::uint64_t plain = random(), special = random() & random();
    const int mode = static_cast<int>(random() % 3);
    const bool tool = round % 2 == 0;
    const auto write = [&](CCsvWriter& writer, bool padded) {
      writer.quoting_mode = mode;
      for (int row = 0; row < 3; ++row) {
        if (padded)
          writer.WritePaddedRow(fields.data(), fields.size(), plain, special);
        else
          writer.WriteRow(fields.data(), fields.size(), plain, special);
      }
    };
    CCsvWriter padded, ranges;
    byteEx padded_bytes, range_bytes;
    padded.Open(padded_bytes, tool ? ',' : ';', tool ? '"' : '\'', tool ? "\r\n" : "\n");
    ranges.Open(range_bytes, tool ? ',' : ';', tool ? '"' : '\'', tool ? "\r\n" : "\n");
    write(padded, true);
    write(ranges, false);
    ASSERT_EQ(Str(padded.GetBuffer()), Str(ranges.GetBuffer())) << "round " << round;
    sink_log log;
    {
      CCsvWriter through;
      through.Open(Recording(log), tool ? ',' : ';', tool ? '"' : '\'', tool ? "\r\n" : "\n", 16);
      write(through, true);
    }
    ASSERT_EQ(log.bytes, Str(ranges.GetBuffer())) << "round " << round;
  }
}

TEST(CsvWriter, EmptyLineEndIsTheLineFeedAndItsQuotingSet) {
  CCsvWriter writer;
  byteEx buffer;
  writer.Open(buffer, ',', '"', "");
  EXPECT_EQ(Str(writer.GetLineEnd()), "\n");
  EXPECT_EQ(Str(writer.GetQuotingSet()), "\",\n");
  writer.WriteRow(Row({"a\rb", "c"}));
  writer.WriteRow(Row({"d\ne"}));
  EXPECT_EQ(Str(writer.GetBuffer()), "a\rb,c\n\"d\ne\"");

  CCsvWriter tool;
  tool.Open(buffer, ',', '"', "\r\n");
  EXPECT_EQ(Str(tool.GetQuotingSet()), "\",\r\n");
}

// A line end given as a view of the caller's bytes is the writer's own
// copy: the caller may change or free them after Open.
TEST(CsvWriter, ALineEndGivenAsAViewIsCopied) {
  std::string line_end = "\r\n";
  CCsvWriter writer;
  byteEx buffer;
  writer.Open(buffer, ',', '"', stringEx::view(line_end.data(), line_end.size()));
  line_end.assign("XY");
  writer.WriteRow(Row({"a"}));
  writer.WriteRow(Row({"b"}));
  EXPECT_EQ(Str(writer.GetBuffer()), "a\r\nb");
  EXPECT_EQ(Str(writer.GetLineEnd()), "\r\n");
}

TEST(CsvWriter, RegistrySettingsLeaveALoneCarriageReturnUnquoted) {
  CCsvWriter writer;
  byteEx buffer;
  writer.Open(buffer, ';', '`', "\n");
  EXPECT_EQ(Str(writer.GetQuotingSet()), "`;\n");
  writer.WriteRow(Row({"a\rb", "x;y", "it`s", "\"q\"", "l\nf"}));
  EXPECT_EQ(Str(writer.GetBuffer()), "a\rb;`x;y`;`it``s`;\"q\";`l\nf`");
}

TEST(CsvWriter, MemoryModeTakesOverTheCallersStorage) {
  byteEx buffer;
  buffer.reserve(4096);
  buffer.append(reinterpret_cast<const unsigned char*>("old"), 3);
  const unsigned char* storage = buffer.data();

  CCsvWriter writer;
  writer.Open(buffer, ',', '"', "\r\n");
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.data(), nullptr);
  EXPECT_EQ(writer.GetBuffer().data(), storage);
  EXPECT_TRUE(writer.GetBuffer().empty());
  EXPECT_EQ(writer.GetBufferSize(), 0);
  EXPECT_FALSE(writer.GetSink());

  writer.WriteRow(Row({"a", "b"}));
  EXPECT_EQ(Str(writer.GetBuffer()), "a,b");
  writer.FlushBuffer();  // nothing to write to: the bytes stay
  writer.Flush();
  EXPECT_EQ(Str(writer.GetBuffer()), "a,b");
  EXPECT_EQ(writer.GetRowCount(), 1);

  writer.Close();
  EXPECT_TRUE(writer.GetBuffer().empty());
  EXPECT_TRUE(writer.GetLineEnd().empty());
  EXPECT_EQ(writer.GetRowCount(), 0);
}

// Rows gathered by writers side by side, in memory, then taken in turn into
// one writer: the bytes and the count of writing them all there, the
// gatherers emptied onto their own storage.
TEST(CsvWriter, RowsTakenFromGatherersAreTheRowsWrittenInOne) {
  const std::vector<std::vector<texts>> batches[] = {
      {{{"a", "b"}}, {{"c,d"}, {"e"}}},
      {{}, {{"a"}}, {}, {{"b"}}},        // gatherers with no row add nothing
      {{{}}, {{"x"}}},                   // a first row of no fields: nothing, but it counts
      {{{""}}, {{""}}, {{"\"q\""}}},
      {{}, {}},
  };
  for (const auto& batch : batches) {
    std::vector<texts> all;
    CCsvWriter gatherer, one;
    byteEx storage, whole;
    storage.reserve(1024);
    const unsigned char* own = storage.data();
    gatherer.Open(storage, ',', '"', "\r\n");
    one.Open(whole, ',', '"', "\r\n");
    for (const std::vector<texts>& rows : batch) {
      for (const texts& row : rows) {
        gatherer.WriteRow(Row(row));
        all.push_back(row);
      }
      one.TakeRows(gatherer);
      EXPECT_TRUE(gatherer.GetBuffer().empty());
      EXPECT_EQ(gatherer.GetBuffer().data(), own);
      EXPECT_EQ(gatherer.GetRowCount(), 0);
    }
    one.TakeRows(one);  // itself: nothing
    EXPECT_EQ(Str(one.GetBuffer()), ToolCsv(all));
    EXPECT_EQ(one.GetRowCount(), static_cast<std::int32_t>(all.size()));
  }
}

// Into a sink: rows taken that would be written out behind the pending
// bytes go out after them from the gatherer's buffer, in one write.
TEST(CsvWriter, RowsTakenIntoASinkGoOutFromTheGatherer) {
  sink_log log;
  CCsvWriter gatherer, writer;
  byteEx storage;
  gatherer.Open(storage, ',', '"', "\r\n");
  writer.Open(Recording(log), ',', '"', "\r\n", 8192);
  writer.WriteRow(Row({"head"}));
  for (int i = 0; i < 1000; ++i) gatherer.WriteRow(Row({std::string(9, 'y')}));
  writer.TakeRows(gatherer);
  EXPECT_EQ(log.writes, (std::vector<std::size_t>{6, 10998}));
  EXPECT_TRUE(writer.GetBuffer().empty());
  writer.TakeRows(gatherer);
  EXPECT_EQ(writer.GetRowCount(), 1001);
  // A few rows stay pending as rows written here would.
  gatherer.WriteRow(Row({"z"}));
  writer.TakeRows(gatherer);
  EXPECT_EQ(log.writes, (std::vector<std::size_t>{6, 10998}));
  writer.FlushBuffer();
  EXPECT_EQ(log.writes, (std::vector<std::size_t>{6, 10998, 3}));
  std::string expected = "head";
  for (int i = 0; i < 1000; ++i) expected += "\r\n" + std::string(9, 'y');
  EXPECT_EQ(log.bytes, expected + "\r\nz");
}

// A sink that fails part way through rows taken: what it did not take of
// them stays pending, to go out in order at the next write-out.
TEST(CsvWriter, RowsTakenThatTheSinkRefusesStayPending) {
  sink_log log;
  log.most = 4000;
  log.throw_at = 2;
  CCsvWriter gatherer, writer;
  byteEx storage;
  gatherer.Open(storage, ',', '"', "\r\n");
  writer.Open(Recording(log), ',', '"', "\r\n", 8192);
  writer.WriteRow(Row({"head"}));
  for (int i = 0; i < 1000; ++i) gatherer.WriteRow(Row({std::string(9, 'y')}));
  EXPECT_THROW(writer.TakeRows(gatherer), SinkFailure);
  EXPECT_EQ(log.writes, (std::vector<std::size_t>{6, 10998, 6998}));
  EXPECT_EQ(writer.GetBuffer().length(), 6998u);
  log.throw_at = SIZE_MAX;
  writer.FlushBuffer();
  std::string expected = "head";
  for (int i = 0; i < 1000; ++i) expected += "\r\n" + std::string(9, 'y');
  EXPECT_EQ(log.bytes, expected);
}

// 100 rows of one 100-byte field with the tool's settings at 8192: the first
// portion leaves when the 81st field would take the pending bytes past the
// size, the rest only through an ending call.
TEST(CsvWriter, WriteOutPatternAtTheBufferSize) {
  const std::string field(100, 'x');
  enum ending { flush_buffer, flush, close, reopen, destroy };
  for (const ending how : {flush_buffer, flush, close, reopen, destroy}) {
    sink_log log, next;
    {
      CCsvWriter writer;
      writer.Open(Recording(log), ',', '"', "\r\n", 8192);
      for (int i = 0; i < 100; ++i) {
        writer.WriteRow(Row({field}));
        const std::vector<std::size_t> expected = i < 80 ? std::vector<std::size_t>{} : std::vector<std::size_t>{8160};
        ASSERT_EQ(log.writes, expected) << "after row " << i + 1;
      }
      EXPECT_EQ(writer.GetBuffer().length(), 2038u);
      switch (how) {
        case flush_buffer: writer.FlushBuffer(); break;
        case flush: writer.Flush(); break;
        case close: writer.Close(); break;
        case reopen: writer.Open(Recording(next), ',', '"', "\r\n", 8192); break;
        case destroy: break;
      }
    }
    EXPECT_EQ(log.writes, (std::vector<std::size_t>{8160, 2038})) << how;
    EXPECT_EQ(log.bytes.size(), 100u * 100 + 99 * 2);
    EXPECT_EQ(log.flushes, how == flush ? 1 : 0) << how;
    EXPECT_TRUE(log.destroyed);
    EXPECT_TRUE(next.writes.empty());
  }
}

TEST(CsvWriter, ARunLongerThanTheBufferStaysPendingUntilTheNextWriteOut) {
  sink_log log;
  CCsvWriter writer;
  writer.Open(Recording(log), ',', '"', "\r\n", 8192);
  writer.WriteRow(Row({"head"}));
  writer.WriteRow(Row({std::string(10000, 'y')}));
  // The line end went first: 4 + 2 + 10000 reached the size before the field.
  EXPECT_EQ(log.writes, (std::vector<std::size_t>{6}));
  EXPECT_EQ(writer.GetBuffer().length(), 10000u);
  writer.WriteRow(Row({"z"}));
  EXPECT_EQ(log.writes, (std::vector<std::size_t>{6, 10000}));
  // A quoted field goes byte by byte: out as soon as the size is reached.
  writer.WriteRow(Row({std::string(9000, ',')}));
  EXPECT_EQ(log.writes, (std::vector<std::size_t>{6, 10000, 8192}));
  writer.FlushBuffer();
  EXPECT_EQ(log.bytes, "head\r\n" + std::string(10000, 'y') + "\r\nz\r\n\"" + std::string(9000, ',') + "\"");
}

// The write-out points of any rows and any buffer size are those of the
// rule applied one event at a time: a run (line end, unquoted field) goes
// out before it when it would take the pending bytes to the size, a single
// byte after it when they reach it.
TEST(CsvWriter, WriteOutPointsFollowTheRuleByteForByte) {
  std::mt19937 random(20240611);
  const char alphabet[] = "ab,\"\r\n ";
  for (int round = 0; round < 300; ++round) {
    const std::size_t size = 1 + random() % 40;
    write_out_model expected{size, {}, {}};
    sink_log log;
    CCsvWriter writer;
    writer.Open(Recording(log), ',', '"', "\r\n", static_cast<int>(size));
    const int rows = 1 + static_cast<int>(random() % 8);
    for (int r = 0; r < rows; ++r) {
      texts row(random() % 4);
      if (r) expected.Run("\r\n");
      for (std::size_t f = 0; f < row.size(); ++f) {
        const std::size_t length = random() % 2 ? random() % 6 : random() % 60;
        for (std::size_t i = 0; i < length; ++i) row[f] += alphabet[random() % (sizeof alphabet - 1)];
        if (row[f].find_first_of(",\"\r\n") == std::string::npos) {
          expected.Run(row[f]);
        } else {
          expected.Byte('"');
          for (const char c : row[f]) {
            expected.Byte(c);
            if (c == '"') expected.Byte(c);
          }
          expected.Byte('"');
        }
        if (f + 1 < row.size()) expected.Byte(',');
      }
      writer.WriteRow(Row(row));
    }
    ASSERT_EQ(log.writes, expected.writes) << "round " << round << ", size " << size;
    ASSERT_EQ(Str(writer.GetBuffer()), expected.pending);
  }
}

TEST(CsvWriter, ASecondOpenWritesThePendingBytesToTheFirstSink) {
  sink_log first, second;
  CCsvWriter writer;
  writer.Open(Recording(first), ',', '"', "\r\n", 8192);
  writer.WriteRow(Row({"a", "b"}));
  writer.Open(Recording(second), ';', '`', "\n", 100);
  EXPECT_EQ(first.bytes, "a,b");
  EXPECT_EQ(first.flushes, 0);
  EXPECT_TRUE(first.destroyed);  // the writer held its last handle
  EXPECT_EQ(writer.GetRowCount(), 0);
  writer.WriteRow(Row({"c;d"}));
  writer.WriteRow(Row({"e"}));
  writer.Close();
  EXPECT_EQ(second.bytes, "`c;d`\ne");
  EXPECT_EQ(second.flushes, 0);
  EXPECT_TRUE(second.destroyed);

  // A sink that someone else still holds is only let go of.
  sink_log shared;
  DataSinkHandle mine = Recording(shared);
  writer.Open(mine, ',', '"', "\r\n", 8192);
  writer.WriteRow(Row({"x"}));
  byteEx memory;
  writer.Open(memory, ',', '"', "\r\n");
  EXPECT_EQ(shared.bytes, "x");
  EXPECT_FALSE(shared.destroyed);
  EXPECT_EQ(mine.use_count(), 1);
}

TEST(CsvWriter, ASinkThatTakesAFewBytesACallGetsEveryByteInOrder) {
  sink_log log;
  log.most = 1000;
  std::string expected;
  {
    CCsvWriter writer;
    writer.Open(Recording(log), ',', '"', "\r\n", 8192);
    for (int i = 0; i < 300; ++i) {
      const std::string field = std::to_string(i) + std::string(i % 50, 'v');
      writer.WriteRow(Row({field, "q\"" + field}));
      expected += (i ? "\r\n" : "") + field + ",\"q\"\"" + field + "\"";
    }
  }
  EXPECT_EQ(log.bytes, expected);
  // Each call offers again what the one before left.
  ASSERT_GT(log.writes.size(), 20u);
  for (std::size_t i = 0; i + 1 < log.writes.size(); ++i) {
    if (log.writes[i] > 1000) {
      EXPECT_EQ(log.writes[i + 1], log.writes[i] - 1000) << i;
    }
  }
}

TEST(CsvWriter, ASinkThatTakesNothingGivesTheFailureAndKeepsTheBytes) {
  sink_log log;
  log.most = 0;
  CCsvWriter writer;
  writer.Open(Recording(log), ',', '"', "\r\n", 16);
  writer.WriteRow(Row({"0123456789"}));
  const auto failure = Thrown<csvExp>([&] { writer.WriteRow(Row({"abcdefghij"})); });
  EXPECT_EQ(failure.code, 9);
  EXPECT_EQ(failure.message, "CCsvWriter/WriteOut - the sink took no more of the pending bytes");
  EXPECT_EQ(Str(writer.GetBuffer()), "0123456789\r\n");
  EXPECT_EQ(writer.GetRowCount(), 1);

  // Once it takes bytes again, they leave in order.
  log.most = 4;
  log.writes.clear();
  writer.FlushBuffer();
  EXPECT_EQ(log.bytes, "0123456789\r\n");
  EXPECT_EQ(log.writes, (std::vector<std::size_t>{12, 8, 4}));
  EXPECT_TRUE(writer.GetBuffer().empty());
}

TEST(CsvWriter, ASinkThatFailsPartWayLeavesTheRestPending) {
  sink_log log;
  log.most = 3;
  log.throw_at = 2;  // two calls take 3 bytes each, the third fails
  CCsvWriter writer;
  writer.Open(Recording(log), ',', '"', "\r\n", 8192);
  writer.WriteRow(Row({"abcdefghijkl"}));
  EXPECT_THROW(writer.FlushBuffer(), SinkFailure);
  EXPECT_EQ(log.bytes, "abcdef");
  EXPECT_EQ(Str(writer.GetBuffer()), "ghijkl");
  log.throw_at = SIZE_MAX;
  writer.Flush();
  EXPECT_EQ(log.bytes, "abcdefghijkl");
  EXPECT_EQ(log.flushes, 1);

  // A Close whose write-out fails keeps the sink and the bytes.
  log.throw_at = log.writes.size();
  writer.WriteRow(Row({"mn"}));
  EXPECT_THROW(writer.Close(), SinkFailure);
  EXPECT_EQ(Str(writer.GetBuffer()), "\r\nmn");
  EXPECT_TRUE(writer.GetSink());
  EXPECT_EQ(writer.GetRowCount(), 2);
}

TEST(CsvWriter, TheDestructorReportsAFailedWriteOutUnlessUnwinding) {
  sink_log log;
  log.most = 0;
  EXPECT_THROW(
      {
        CCsvWriter writer;
        writer.Open(Recording(log), ',', '"', "\r\n", 8192);
        writer.WriteRow(Row({"lost"}));
      },
      csvExp);
  EXPECT_TRUE(log.destroyed);  // let go of all the same

  struct other_failure {};
  sink_log quiet;
  quiet.most = 0;
  EXPECT_THROW(
      {
        CCsvWriter writer;
        writer.Open(Recording(quiet), ',', '"', "\r\n", 8192);
        writer.WriteRow(Row({"lost"}));
        throw other_failure{};
      },
      other_failure);
  EXPECT_TRUE(quiet.destroyed);
}

TEST(CsvWriter, AFailureToDestroyTheSinkReachesTheCaller) {
  sink_log log;
  log.throw_on_destroy = true;
  CCsvWriter writer;
  writer.Open(Recording(log), ',', '"', "\r\n", 8192);
  writer.WriteRow(Row({"a"}));
  EXPECT_THROW(writer.Close(), SinkFailure);
  EXPECT_EQ(log.bytes, "a");
  EXPECT_FALSE(writer.GetSink());
  EXPECT_TRUE(writer.GetBuffer().empty());
  writer.WriteRow(Row({"b"}));  // closed: collected in memory, not written
  EXPECT_EQ(log.bytes, "a");
}


// --- Each row ended by its own line end ---------------------------------------

// The rows written in memory mode with the tool's settings, each row ended.
std::string EndedCsv(const std::vector<texts>& rows, int mode = 0) {
  CCsvWriter writer;
  writer.EndEachRow(true);
  writer.quoting_mode = mode;
  byteEx buffer;
  writer.Open(buffer, ',', '"', "\r\n");
  for (const texts& row : rows) writer.WriteRow(Row(row));
  return Str(writer.GetBuffer());
}

// One row's bytes with the tool's settings, without a line end.
std::string RowText(const texts& row, int mode = 0) { return ToolCsv({row}, mode); }

// The rows' bytes each followed by the line end, and where each row ends.
std::string EachEnded(const std::vector<texts>& rows, std::vector<std::size_t>& ends, int mode = 0) {
  std::string bytes;
  for (const texts& row : rows) {
    bytes += RowText(row, mode) + "\r\n";
    ends.push_back(bytes.size());
  }
  return bytes;
}

// Whether every call of the sink ended where a row ends.
bool WritesEndAtRowEnds(const sink_log& log, const std::vector<std::size_t>& ends) {
  return std::all_of(log.ends.begin(), log.ends.end(),
                     [&](std::size_t at) { return std::binary_search(ends.begin(), ends.end(), at); });
}

TEST(CsvWriterRowEnds, TheModeIsOffUntilSetAndNoOpenOrCloseChangesIt) {
  CCsvWriter writer;
  EXPECT_FALSE(writer.EndsEachRow());
  writer.EndEachRow(true);
  EXPECT_TRUE(writer.EndsEachRow());
  sink_log log;
  byteEx buffer;
  writer.Open(Recording(log), ',', '"', "\r\n", 64);
  EXPECT_TRUE(writer.EndsEachRow());
  writer.Open(buffer, ';', '`', "\n");
  EXPECT_TRUE(writer.EndsEachRow());
  writer.Close();
  EXPECT_TRUE(writer.EndsEachRow());
  writer.EndEachRow(false);
  EXPECT_FALSE(writer.EndsEachRow());
  writer.Open(buffer, ',', '"', "\r\n");
  EXPECT_FALSE(writer.EndsEachRow());
}

TEST(CsvWriterRowEnds, EveryRowIsFollowedByTheLineEnd) {
  const struct {
    std::vector<texts> rows;
    std::string bytes;
  } cases[] = {
      {{{"a", "b"}, {"c"}}, "a,b\r\nc\r\n"},
      {{{"say \"hi\""}}, "\"say \"\"hi\"\"\"\r\n"},
      {{{"a\r\nb", "1,5"}}, "\"a\r\nb\",\"1,5\"\r\n"},
      {{{}}, "\r\n"},                      // a row of no fields: the line end alone
      {{{"a"}, {}, {"b"}}, "a\r\n\r\nb\r\n"},
      {{{""}, {""}}, "\r\n\r\n"},          // one empty field: an empty line too
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EndedCsv(c.rows), c.bytes) << c.bytes;
  // Each quoting mode as without the mode.
  for (const int mode : {0, 1, 2}) {
    const std::vector<texts> rows = {{"", "x", "a,b"}, {"y"}};
    EXPECT_EQ(EndedCsv(rows, mode), ToolCsv(rows, mode) + "\r\n") << mode;
  }
  // Another format's line end.
  CCsvWriter writer;
  writer.EndEachRow(true);
  byteEx buffer;
  writer.Open(buffer, ';', '`', "");
  writer.WriteRow(Row({"a;b", "c"}));
  writer.WriteRow(Row({"d"}));
  EXPECT_EQ(Str(writer.GetBuffer()), "`a;b`;c\nd\n");
  EXPECT_EQ(writer.GetRowCount(), 2);
}

// Rows of varied sizes for the sink: short and long, quoted fields holding
// line ends and quotes, an empty field and a row of none, a row longer
// than any small buffer.
const std::vector<texts> varied_rows = {
    {"a", "b"},
    {"line\r\nend", "x"},
    {std::string(70, 'L')},
    {},
    {""},
    {"say \"hi\"", "1,5", "\n"},
    {"z"},
    {"k\r", std::string(20, 'm'), "\r\n\r\n"},
    {"end"},
};

// Through a sink, today's way and each row ended: the first cuts rows
// anywhere and leaves the last without a line end; the second hands the
// sink whole rows only, each call ending where a row ends, and goes out
// before a row that would take the pending bytes to the size.
TEST(CsvWriterRowEnds, TheSinkGetsWholeRowsEachEnded) {
  std::vector<std::size_t> ends;
  const std::string ended = EachEnded(varied_rows, ends);
  for (const int size : {1, 7, 16, 40, 64, 8192}) {
    SCOPED_TRACE("size " + std::to_string(size));
    sink_log old_log;
    {
      CCsvWriter writer;
      writer.Open(Recording(old_log), ',', '"', "\r\n", size);
      for (const texts& row : varied_rows) writer.WriteRow(Row(row));
    }
    EXPECT_EQ(old_log.bytes, ToolCsv(varied_rows));
    EXPECT_EQ(old_log.bytes + "\r\n", ended);
    // Today's way cuts rows wherever the size falls.
    if (size >= 7 && size <= 64) {
      EXPECT_FALSE(WritesEndAtRowEnds(old_log, ends));
    }

    sink_log log;
    write_out_model model{static_cast<std::size_t>(size), {}, {}};
    {
      CCsvWriter writer;
      writer.Open(Recording(log), ',', '"', "\r\n", size);
      writer.EndEachRow(true);
      for (const texts& row : varied_rows) {
        writer.WriteRow(Row(row));
        model.WholeRow(RowText(row) + "\r\n");
        ASSERT_EQ(log.writes, model.writes);
        ASSERT_EQ(Str(writer.GetBuffer()), model.pending);
      }
    }
    model.Out();
    EXPECT_EQ(log.writes, model.writes);
    EXPECT_EQ(log.bytes, ended);
    EXPECT_TRUE(WritesEndAtRowEnds(log, ends));
  }
}

// The row longer than the buffer stays pending alone and goes out whole
// before the next row, not with it.
TEST(CsvWriterRowEnds, ARowLongerThanTheBufferGoesOutWholeAtTheNextRow) {
  sink_log log;
  CCsvWriter writer;
  writer.EndEachRow(true);
  writer.Open(Recording(log), ',', '"', "\r\n", 16);
  writer.WriteRow(Row({"head"}));
  writer.WriteRow(Row({std::string(40, ',')}));  // quoted: 44 bytes with the line end
  EXPECT_EQ(log.writes, (std::vector<std::size_t>{6}));
  EXPECT_EQ(writer.GetBuffer().length(), 44u);
  writer.WriteRow(Row({"z"}));
  EXPECT_EQ(log.writes, (std::vector<std::size_t>{6, 44}));
  EXPECT_EQ(Str(writer.GetBuffer()), "z\r\n");
  writer.FlushBuffer();
  EXPECT_EQ(log.bytes, "head\r\n\"" + std::string(40, ',') + "\"\r\nz\r\n");
}

// Seeded rows of any bytes through each way of writing a row, any quoting
// mode and buffer size: the write-outs of the rule, whole rows each, and
// the bytes of the rows each ended.
TEST(CsvWriterRowEnds, WriteOutPointsFollowTheRowRule) {
  std::mt19937 random(20250302);
  const char alphabet[] = "ab,\"\r\n ;";
  for (int round = 0; round < 300; ++round) {
    const std::size_t size = 1 + random() % 60;
    const int mode = static_cast<int>(random() % 3);
    std::vector<texts> rows(1 + random() % 12);
    for (texts& row : rows) {
      row.resize(random() % 5);
      for (std::string& field : row) {
        const std::size_t length = random() % 4 ? random() % 8 : random() % 90;
        for (std::size_t i = 0; i < length; ++i) field += alphabet[random() % (sizeof alphabet - 1)];
      }
    }
    std::vector<std::size_t> ends;
    const std::string ended = EachEnded(rows, ends, mode);
    write_out_model model{size, {}, {}};
    sink_log log;
    {
      CCsvWriter writer;
      writer.EndEachRow(true);
      writer.quoting_mode = mode;
      writer.Open(Recording(log), ',', '"', "\r\n", static_cast<int>(size));
      for (const texts& row : rows) {
        // Fields in storage with the read-ahead to spare, for the padded way.
        std::vector<std::string> padded;
        std::vector<CSV_FIELD> ranges;
        padded.reserve(row.size());
        for (const std::string& field : row) {
          padded.push_back(field + std::string(CCsvWriter::FieldReadAhead, '\0'));
          ranges.push_back({padded.back().data(), field.size()});
        }
        switch (random() % 3) {
          case 0: writer.WriteRow(Row(row)); break;
          case 1: writer.WriteRow(ranges.data(), ranges.size()); break;
          default: writer.WritePaddedRow(ranges.data(), ranges.size()); break;
        }
        model.WholeRow(RowText(row, mode) + "\r\n");
      }
      ASSERT_EQ(log.writes, model.writes) << "round " << round << ", size " << size;
    }
    ASSERT_EQ(log.bytes, ended) << "round " << round;
    ASSERT_TRUE(WritesEndAtRowEnds(log, ends)) << "round " << round;
  }
}

// Turning the mode on after rows written without it ends the last of them
// at once; turning it off after ended rows puts no second line end before
// the next row. So the rows stay one line end apart either way.
TEST(CsvWriterRowEnds, SwitchingAfterRowsKeepsOneLineEndBetweenThem) {
  // Each step: a row of one field, "+" the mode on, "-" off.
  const struct {
    std::vector<std::string> steps;
    std::string bytes;
  } cases[] = {
      {{"a", "b", "+", "c"}, "a\r\nb\r\nc\r\n"},
      {{"a", "+", "-", "b"}, "a\r\nb"},
      {{"+", "a", "-", "b", "c"}, "a\r\nb\r\nc"},
      {{"+", "a", "-", "+", "b"}, "a\r\nb\r\n"},
      {{"a", "+", "+", "b"}, "a\r\nb\r\n"},       // on twice: one line end
      {{"+", "a", "-", "-", "b"}, "a\r\nb"},
      {{"+", "-", "a", "+"}, "a\r\n"},            // no rows yet: nothing to end
      {{"+", "-", "+", "a"}, "a\r\n"},
      {{"-", "a", "-"}, "a"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& step : c.steps) shown += step + " ";
    for (const bool sink : {false, true}) {
      sink_log log;
      byteEx buffer;
      CCsvWriter writer;
      if (sink)
        writer.Open(Recording(log), ',', '"', "\r\n", 4);
      else
        writer.Open(buffer, ',', '"', "\r\n");
      for (const std::string& step : c.steps) {
        if (step == "+" || step == "-")
          writer.EndEachRow(step == "+");
        else
          writer.WriteRow(Row({step}));
      }
      writer.FlushBuffer();
      EXPECT_EQ(sink ? log.bytes : Str(writer.GetBuffer()), c.bytes) << shown << (sink ? "sink" : "memory");
    }
  }
  // A row of no fields written first without the mode writes nothing yet;
  // the mode turned on then ends it: the empty row, then the next.
  CCsvWriter writer;
  byteEx buffer;
  writer.Open(buffer, ',', '"', "\r\n");
  writer.WriteRow(Row({}));
  writer.EndEachRow(true);
  writer.WriteRow(Row({"x"}));
  EXPECT_EQ(Str(writer.GetBuffer()), "\r\nx\r\n");
  // An Open starts afresh: no line end before its first row.
  writer.Open(buffer, ',', '"', "\r\n");
  writer.EndEachRow(false);
  writer.WriteRow(Row({"y"}));
  writer.WriteRow(Row({"z"}));
  EXPECT_EQ(Str(writer.GetBuffer()), "y\r\nz");
}

// The mode turned on over a sink whose pending bytes hold the tail of a
// row cut earlier: the line end joins them, and from there every call
// ends at a row's end.
TEST(CsvWriterRowEnds, TurnedOnMidStreamTheNextWriteOutEndsAtARowEnd) {
  sink_log log;
  CCsvWriter writer;
  writer.Open(Recording(log), ',', '"', "\r\n", 16);
  writer.WriteRow(Row({"0123456789"}));
  writer.WriteRow(Row({"abcdefghij"}));  // the line end went out, the row waits
  EXPECT_EQ(log.bytes, "0123456789\r\n");
  writer.EndEachRow(true);
  EXPECT_EQ(Str(writer.GetBuffer()), "abcdefghij\r\n");
  writer.WriteRow(Row({"klmno"}));
  EXPECT_EQ(log.bytes, "0123456789\r\nabcdefghij\r\n");
  writer.FlushBuffer();
  EXPECT_EQ(log.bytes, "0123456789\r\nabcdefghij\r\nklmno\r\n");
  EXPECT_EQ(log.ends, (std::vector<std::size_t>{12, 24, 31}));
}

// Rows gathered in memory and taken into a sink writer of the mode: whole
// rows to the sink, before or after the taken ones, never inside; and the
// bytes of writing every row there, whichever mode each gatherer has.
TEST(CsvWriterRowEnds, RowsTakenGoOutAsWholeRows) {
  std::vector<texts> all;
  std::vector<std::vector<texts>> batches;
  for (int b = 0; b < 12; ++b) {
    std::vector<texts> batch(static_cast<std::size_t>(b % 4));
    for (std::size_t r = 0; r < batch.size(); ++r) {
      batch[r] = {std::string(static_cast<std::size_t>(3 + (b * 7 + r * 13) % 30), static_cast<char>('a' + b)),
                  r % 2 ? "q\"\r\n" : ""};
      all.push_back(batch[r]);
    }
    batches.push_back(batch);
  }
  std::vector<std::size_t> ends;
  const std::string ended = EachEnded(all, ends);
  for (const int size : {1, 10, 40, 100, 8192}) {
    for (const int gatherers : {0, 1, 2}) {  // of the mode: none, all, every other
      sink_log log;
      {
        CCsvWriter writer, gatherer;
        writer.EndEachRow(true);
        writer.Open(Recording(log), ',', '"', "\r\n", size);
        byteEx storage;
        gatherer.Open(storage, ',', '"', "\r\n");
        for (std::size_t b = 0; b < batches.size(); ++b) {
          gatherer.EndEachRow(gatherers == 1 || (gatherers == 2 && b % 2 == 0));
          for (const texts& row : batches[b]) gatherer.WriteRow(Row(row));
          writer.TakeRows(gatherer);
          EXPECT_TRUE(gatherer.GetBuffer().empty());
          EXPECT_EQ(gatherer.GetRowCount(), 0);
        }
        EXPECT_EQ(writer.GetRowCount(), static_cast<std::int32_t>(all.size()));
      }
      const std::string shown = "size " + std::to_string(size) + ", gatherers " + std::to_string(gatherers);
      EXPECT_EQ(log.bytes, ended) << shown;
      EXPECT_TRUE(WritesEndAtRowEnds(log, ends)) << shown;
    }
  }
  // Ended rows taken into a writer without the mode: the bytes of writing
  // them there, the last without its line end.
  CCsvWriter gatherer, one;
  byteEx storage, whole;
  gatherer.EndEachRow(true);
  gatherer.Open(storage, ',', '"', "\r\n");
  one.Open(whole, ',', '"', "\r\n");
  one.WriteRow(Row({"first"}));
  gatherer.WriteRow(Row({"a"}));
  gatherer.WriteRow(Row({"b"}));
  one.TakeRows(gatherer);
  EXPECT_EQ(Str(one.GetBuffer()), "first\r\na\r\nb");
  one.WriteRow(Row({"c"}));
  EXPECT_EQ(Str(one.GetBuffer()), "first\r\na\r\nb\r\nc");
}

// Rows taken while the rows pending here cannot go out: nothing is taken,
// and once the sink takes bytes again the same call takes them, each
// ended once.
TEST(CsvWriterRowEnds, RowsTakenAgainAfterAFailedWriteOutAreEndedOnce) {
  sink_log log;
  CCsvWriter writer, gatherer;
  writer.EndEachRow(true);
  writer.Open(Recording(log), ',', '"', "\r\n", 16);
  writer.WriteRow(Row({"0123456789"}));
  byteEx storage;
  gatherer.Open(storage, ',', '"', "\r\n");  // without the mode
  gatherer.WriteRow(Row({"a"}));
  gatherer.WriteRow(Row({"b"}));
  log.throw_at = 0;
  EXPECT_THROW(writer.TakeRows(gatherer), SinkFailure);
  EXPECT_EQ(writer.GetRowCount(), 1);
  EXPECT_EQ(gatherer.GetRowCount(), 2);
  log.throw_at = SIZE_MAX;
  writer.TakeRows(gatherer);
  writer.FlushBuffer();
  EXPECT_EQ(log.bytes, "0123456789\r\na\r\nb\r\n");
  EXPECT_EQ(writer.GetRowCount(), 3);
}

// A write-out that fails before a row in the mode: the row is not written
// (nor counted), what the sink did not take stays pending, and once the
// sink takes bytes again the row written anew follows whole.
TEST(CsvWriterRowEnds, AFailedWriteOutBeforeARowLeavesTheRowUnwritten) {
  for (const bool throws : {false, true}) {
    sink_log log;
    CCsvWriter writer;
    writer.EndEachRow(true);
    writer.Open(Recording(log), ',', '"', "\r\n", 16);
    writer.WriteRow(Row({"0123456789"}));
    log.most = 5;
    log.throw_at = throws ? 1 : SIZE_MAX;
    if (!throws) log.most = 0;
    if (throws)
      EXPECT_THROW(writer.WriteRow(Row({"abcdefghij"})), SinkFailure);
    else
      EXPECT_EQ(Thrown<csvExp>([&] { writer.WriteRow(Row({"abcdefghij"})); }).code, 9);
    EXPECT_EQ(writer.GetRowCount(), 1);
    EXPECT_EQ(Str(writer.GetBuffer()), throws ? "56789\r\n" : "0123456789\r\n");
    log.most = SIZE_MAX;
    log.throw_at = SIZE_MAX;
    writer.WriteRow(Row({"abcdefghij"}));
    writer.FlushBuffer();
    EXPECT_EQ(log.bytes, "0123456789\r\nabcdefghij\r\n") << throws;
    EXPECT_EQ(writer.GetRowCount(), 2);
  }
}

}  // namespace
