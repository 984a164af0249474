// Seeded round trips: random rows of random bytes written and read back by
// the CSV pair with the tool's settings (rows between line ends, and each
// row ended) and by the JSON pair, in memory and through sinks and sources
// of random portion sizes; and outside oracles on the same seeds: libcsv
// reads the CSV writer's output, and every portion of it whole, RapidJSON
// the JSON writer's.
#include <csv.h>
#include <gtest/gtest.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "rows/csv_parser.h"
#include "rows/csv_writer.h"
#include "rows/json_parser.h"
#include "rows/json_writer.h"
#include "rows_test_util.h"

namespace {

using namespace Velk;
using namespace rows_test;
using table = std::vector<texts>;

constexpr unsigned seeds = 24;

// Bytes that matter to either format, and now and then any byte at all.
std::string Field(std::mt19937& random, bool printable) {
  static const std::string special = std::string("\",\r\n\\\0 ;`[]\t\xE9\xFF", 15);
  const std::size_t length = random() % 8 == 0 ? random() % 300 : random() % 12;
  std::string field;
  for (std::size_t i = 0; i < length; ++i) {
    char c;
    switch (random() % 4) {
      case 0: c = special[random() % special.size()]; break;
      case 1: c = static_cast<char>(random() % 256); break;
      default: c = static_cast<char>('a' + random() % 26); break;
    }
    // The JSON oracle takes bytes from 0x20 up, and CR and LF.
    if (printable && static_cast<unsigned char>(c) < 0x20 && c != '\r' && c != '\n') c = 'x';
    field += c;
  }
  return field;
}

table Rows(std::mt19937& random, bool printable) {
  table rows(1 + random() % 60);
  for (texts& row : rows) {
    row.resize(1 + random() % 8);
    for (std::string& field : row) field = Field(random, printable);
  }
  // A file without a final line end cannot carry a last row of one empty
  // field: it would be no row at all.
  if (rows.back() == texts{""}) rows.back().push_back("end");
  return rows;
}

// With `ended`, each row ended by its line end; `record`, where given,
// keeps the sink's record, of a sink that takes every byte offered.
std::string WriteCsv(const table& rows, std::mt19937& random, bool ended = false, sink_log* record = nullptr) {
  byteEx memory;
  CCsvWriter in_memory;
  in_memory.EndEachRow(ended);
  in_memory.Open(memory, ',', '"', "\r\n");
  sink_log own;
  sink_log& log = record ? *record : own;
  log.most = record ? SIZE_MAX : 1 + random() % 5000;
  {
    CCsvWriter to_sink;
    to_sink.EndEachRow(ended);
    to_sink.Open(Recording(log), ',', '"', "\r\n", static_cast<int>(1 + random() % 200));
    for (const texts& row : rows) {
      in_memory.WriteRow(Row(row));
      to_sink.WriteRow(Row(row));
    }
  }
  EXPECT_EQ(log.bytes, Str(in_memory.GetBuffer()));
  return log.bytes;
}

table ReadCsv(const std::string& bytes, std::mt19937& random, bool memory) {
  CCsvParser parser;
  parser.row_quota = UINT64_MAX;
  if (memory) {
    parser.Open(Bytes(bytes), ',', '"', "\r\n");
  } else {
    std::vector<std::size_t> chunks{1 + random() % 300, 1 + random() % 7};
    parser.Open(Chunked(bytes, chunks).first, ',', '"', "\r\n", static_cast<int>(1 + random() % 500));
  }
  const parsed result = ReadRows(parser);
  EXPECT_EQ(result.code, 0) << result.message;
  return result.rows;
}

TEST(RoundTrip, CsvRowsComeBackUnchanged) {
  for (unsigned seed = 0; seed < seeds; ++seed) {
    std::mt19937 random(seed);
    const table rows = Rows(random, false);
    const std::string bytes = WriteCsv(rows, random);
    EXPECT_EQ(ReadCsv(bytes, random, true), rows) << "seed " << seed;
    EXPECT_EQ(ReadCsv(bytes, random, false), rows) << "seed " << seed;
  }
}

// libcsv's reading of the bytes: every byte as it is (no blank trimming);
// it skips empty lines, so a row of one empty field does not show there.
// With `whole`, bytes that end inside a quoted field are no rows at all.
table LibcsvRows(const std::string& bytes, bool whole = false) {
  struct collect {
    table rows;
    texts row;
  } out;
  csv_parser parser;
  EXPECT_EQ(csv_init(&parser, whole ? CSV_STRICT_FINI : 0), 0);
  csv_set_space_func(&parser, [](unsigned char) { return 0; });
  const auto field = [](void* data, std::size_t n, void* state) {
    static_cast<collect*>(state)->row.emplace_back(data ? static_cast<const char*>(data) : "", n);
  };
  const auto end_row = [](int, void* state) {
    auto* c = static_cast<collect*>(state);
    c->rows.push_back(std::move(c->row));
    c->row.clear();
  };
  EXPECT_EQ(csv_parse(&parser, bytes.data(), bytes.size(), field, end_row, &out), bytes.size());
  const int end = csv_fini(&parser, field, end_row, &out);
  csv_free(&parser);
  if (whole && end != 0) return {{"<inside a quoted field>"}};
  return out.rows;
}

TEST(RoundTrip, LibcsvReadsTheCsvWritersOutput) {
  for (unsigned seed = 0; seed < seeds; ++seed) {
    std::mt19937 random(seed);
    table rows = Rows(random, false);
    const std::string bytes = WriteCsv(rows, random);
    std::erase(rows, texts{""});
    EXPECT_EQ(LibcsvRows(bytes), rows) << "seed " << seed;
  }
}

// Each row ended: libcsv reads the rows, and the bytes up to the end of
// each portion the sink took are whole rows of them, ended; the CSV reader
// reads every row back, a last row of one empty field too.
TEST(RoundTrip, RowsEachEndedReadWholeFromEveryPortion) {
  for (unsigned seed = 0; seed < seeds; ++seed) {
    std::mt19937 random(seed);
    table rows = Rows(random, false);
    if (seed % 3 == 0) rows.push_back({""});
    sink_log log;
    const std::string bytes = WriteCsv(rows, random, true, &log);
    EXPECT_EQ(ReadCsv(bytes, random, true), rows) << "seed " << seed;
    EXPECT_EQ(ReadCsv(bytes, random, false), rows) << "seed " << seed;
    table shown = rows;
    std::erase(shown, texts{""});
    EXPECT_EQ(LibcsvRows(bytes), shown) << "seed " << seed;
    ASSERT_FALSE(log.ends.empty());
    for (const std::size_t end : log.ends) {
      ASSERT_GE(end, 2u);
      EXPECT_EQ(bytes.substr(end - 2, 2), "\r\n") << "seed " << seed << ", at " << end;
      const table part = LibcsvRows(bytes.substr(0, end), true);
      ASSERT_LE(part.size(), shown.size()) << "seed " << seed << ", at " << end;
      EXPECT_TRUE(std::equal(part.begin(), part.end(), shown.begin())) << "seed " << seed << ", at " << end;
    }
  }
}

std::string WriteJson(const table& rows, std::mt19937& random, bool outer, const std::string& line_end) {
  byteEx memory, written;
  CJsonWriter in_memory;
  in_memory.Open(memory, outer, Ex(line_end));
  sink_log log;
  log.most = 1 + random() % 5000;
  CJsonWriter to_sink;
  to_sink.Open(Recording(log), outer, static_cast<int>(1 + random() % 200), Ex(line_end));
  for (const texts& row : rows) {
    in_memory.WriteRow(Row(row));
    to_sink.WriteRow(Row(row));
  }
  in_memory.Close(written);
  to_sink.Close();
  EXPECT_EQ(log.bytes, Str(written));
  return log.bytes;
}

TEST(RoundTrip, JsonRowsComeBackUnchanged) {
  for (unsigned seed = 0; seed < seeds; ++seed) {
    std::mt19937 random(seed);
    const table rows = Rows(random, false);
    const bool outer = seed % 2;
    const std::string line_end = seed % 3 == 0 ? "" : seed % 3 == 1 ? "\n" : "\r\n";
    const std::string bytes = WriteJson(rows, random, outer, line_end);
    for (const feeding& how : feedings) {
      CJsonParser parser;
      parser.row_quota = UINT64_MAX;
      if (how.memory)
        parser.Open(Bytes(bytes));
      else
        parser.Open(Chunked(bytes, how.chunks).first, how.buffer_size);
      const parsed result = ReadRows(parser);
      EXPECT_EQ(result.code, 0) << result.message;
      EXPECT_EQ(result.rows, rows) << "seed " << seed << ", " << how.name;
    }
  }
}

// RapidJSON's reading of an outer array of arrays of strings: its SAX
// reader, parsing in place (its document's value stack trips the sanitizer
// on its first push).
struct RapidJsonRows : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RapidJsonRows> {
  bool StartArray() { return ++depth <= 2; }
  bool EndArray(rapidjson::SizeType) {
    if (--depth == 1) {
      rows.push_back(std::move(row));
      row.clear();
    }
    return true;
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    row.emplace_back(text, length);
    return depth == 2;
  }
  bool Default() { return false; }  // anything but arrays and strings

  int depth = 0;
  table rows;
  texts row;
};

TEST(RoundTrip, RapidJsonReadsTheJsonWritersOutput) {
  for (unsigned seed = 0; seed < seeds; ++seed) {
    std::mt19937 random(seed);
    const table rows = Rows(random, true);
    std::string bytes = WriteJson(rows, random, true, seed % 2 ? "\n" : "\r\n");
    ASSERT_EQ(bytes.find('\0'), std::string::npos);
    rapidjson::InsituStringStream stream(bytes.data());
    RapidJsonRows collected;
    rapidjson::Reader reader;
    const rapidjson::ParseResult result = reader.Parse<rapidjson::kParseInsituFlag>(stream, collected);
    ASSERT_FALSE(result.IsError()) << "seed " << seed << ": error " << result.Code() << " at " << result.Offset();
    EXPECT_EQ(collected.rows, rows) << "seed " << seed;
  }
}

}  // namespace
