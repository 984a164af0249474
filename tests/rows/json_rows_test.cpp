// CJsonWriter and CJsonParser: the written bytes and their escapes, the
// outer array, closing in memory and on a sink, when pending bytes go out;
// the reader's table, its failures, the quota and malformed input, read
// from memory and from sources of several portion sizes alike.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "failure_test_util.h"
#include "rows/json_parser.h"
#include "rows/json_writer.h"
#include "rows_test_util.h"

namespace {

using namespace Velk;
using namespace rows_test;
using failure_test::Thrown;

// The rows written in memory mode, closed into a buffer.
std::string Json(const std::vector<texts>& rows, bool outer, const std::string& line_end = "\n") {
  CJsonWriter writer;
  byteEx buffer;
  writer.Open(buffer, outer, Ex(line_end));
  for (const texts& row : rows) writer.WriteRow(Row(row));
  byteEx out;
  writer.Close(out);
  return Str(out);
}

TEST(JsonWriter, BytesOfRows) {
  const struct {
    std::vector<texts> rows;
    bool outer;
    std::string bytes;
  } cases[] = {
      {{{"a", "b"}, {"c"}}, true, "[\n[\"a\",\"b\"],\n[\"c\"]\n]"},
      {{{"a", "b"}, {"c"}}, false, "[\"a\",\"b\"],\n[\"c\"]"},
      {{}, true, "[\n\n]"},
      {{}, false, ""},
      {{{}}, false, "[]"},
      {{{""}}, false, "[\"\"]"},
      {{{"q\"b\\r\rl\n"}}, false, "[\"q\\\"b\\\\r\\rl\\n\"]"},
      // Every other byte as it is: TAB, other control bytes, NUL, non-ASCII.
      {{{std::string("\t\x01\0/\xE9", 5)}}, false, std::string("[\"\t\x01\0/\xE9\"]", 9)},
  };
  for (const auto& c : cases) EXPECT_EQ(Json(c.rows, c.outer), c.bytes) << c.bytes;
  EXPECT_EQ(Json({{"a"}, {"b"}}, true, ""), "[[\"a\"],[\"b\"]]");
  EXPECT_EQ(Json({{"a"}, {"b"}}, false, "\r\n"), "[\"a\"],\r\n[\"b\"]");
}

TEST(JsonWriter, ClosingInMemory) {
  CJsonWriter writer;
  byteEx buffer;
  buffer.reserve(1000);
  const unsigned char* storage = buffer.data();
  writer.Open(buffer, true, "\n");
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(writer.GetBuffer().data(), storage);
  EXPECT_EQ(Str(writer.GetBuffer()), "[\n");
  writer.WriteRow(Row({"a"}));
  EXPECT_EQ(writer.GetRowCount(), 1);

  // Close(out) leaves row count and line end; a later Close adds nothing.
  byteEx out;
  writer.Close(out);
  EXPECT_EQ(Str(out), "[\n[\"a\"]\n]");
  EXPECT_TRUE(writer.GetBuffer().empty());
  EXPECT_EQ(writer.GetRowCount(), 1);
  EXPECT_EQ(Str(writer.GetLineEnd()), "\n");
  writer.Close();
  EXPECT_TRUE(writer.GetBuffer().empty());
  EXPECT_EQ(writer.GetRowCount(), 0);
  EXPECT_TRUE(writer.GetLineEnd().empty());

  // Close() discards the memory output, with its closing bracket.
  writer.Open(buffer, true, "\n");
  writer.WriteRow(Row({"b"}));
  writer.Close();
  EXPECT_TRUE(writer.GetBuffer().empty());
  // An Open runs Close() first: nothing of the old output stays.
  writer.Open(buffer, false, "\n");
  writer.WriteRow(Row({"c"}));
  writer.Open(buffer, false, "\n");
  EXPECT_TRUE(writer.GetBuffer().empty());
  EXPECT_EQ(writer.GetRowCount(), 0);
}

TEST(JsonWriter, ClosingOnASink) {
  sink_log log, next;
  {
    CJsonWriter writer;
    writer.Open(Recording(log), true, 8192, "\n");
    writer.WriteRow(Row({"a", "b"}));
    writer.Flush();
    EXPECT_EQ(log.bytes, "[\n[\"a\",\"b\"]");
    EXPECT_EQ(log.flushes, 1);
    writer.WriteRow(Row({"c"}));
    // Another Open closes the array on the first sink and lets go of it.
    writer.Open(Recording(next), true, 8192, "\n");
    EXPECT_EQ(log.bytes, "[\n[\"a\",\"b\"],\n[\"c\"]\n]");
    EXPECT_EQ(log.flushes, 1);
    EXPECT_TRUE(log.destroyed);
  }
  // The destructor closes: no rows gives the bracket pair with two line ends.
  EXPECT_EQ(next.bytes, "[\n\n]");
  EXPECT_TRUE(next.destroyed);

  // A sink form without the outer array writes only the rows.
  sink_log bare;
  CJsonWriter writer;
  writer.Open(Recording(bare), false, 8192, "\n");
  writer.WriteRow(Row({"x"}));
  writer.Close();
  writer.Close();
  EXPECT_EQ(bare.bytes, "[\"x\"]");
  EXPECT_EQ(bare.writes.size(), 1u);
}

TEST(JsonWriter, WriteOutPointsFollowTheRuleByteForByte) {
  std::mt19937 random(7031);
  const char alphabet[] = "ab\"\\\r\n\t,[";
  for (int round = 0; round < 300; ++round) {
    const std::size_t size = 1 + random() % 40;
    const std::string line_end = random() % 2 ? "\r\n" : "\n";
    const bool outer = random() % 2;
    write_out_model expected{size, {}, {}};
    sink_log log;
    CJsonWriter writer;
    writer.Open(Recording(log), outer, static_cast<int>(size), Ex(line_end));
    if (outer) {
      expected.Byte('[');
      expected.Run(line_end);
    }
    const int rows = static_cast<int>(random() % 6);
    for (int r = 0; r < rows; ++r) {
      texts row(random() % 4);
      if (r) {
        expected.Byte(',');
        expected.Run(line_end);
      }
      expected.Byte('[');
      for (std::size_t f = 0; f < row.size(); ++f) {
        const std::size_t length = random() % 2 ? random() % 6 : random() % 50;
        for (std::size_t i = 0; i < length; ++i) row[f] += alphabet[random() % (sizeof alphabet - 1)];
        expected.Byte('"');
        for (const char c : row[f]) {
          const char letter = c == '\r' ? 'r' : c == '\n' ? 'n' : c == '"' || c == '\\' ? c : 0;
          if (letter)
            expected.Run(std::string{'\\', letter});
          else
            expected.Byte(c);
        }
        expected.Byte('"');
        if (f + 1 < row.size()) expected.Byte(',');
      }
      expected.Byte(']');
      writer.WriteRow(Row(row));
    }
    ASSERT_EQ(log.writes, expected.writes) << "round " << round << ", size " << size;
    ASSERT_EQ(Str(writer.GetBuffer()), expected.pending);
    if (outer) {
      expected.Run(line_end);
      expected.Byte(']');
    }
    expected.Out();
    writer.Close();
    ASSERT_EQ(log.writes, expected.writes) << "round " << round << ", closed";
  }
}

// Long fields with few escapes, at every position: the field's bytes go in
// one piece only where none needs its escape.
TEST(JsonWriter, SparseEscapesAtEveryPosition) {
  const std::string escaped = "\r\n\"\\";
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const char c : escaped) {
        // At `at` the escaped byte, or none where at == length.
        std::string field(length, 'x');
        for (std::size_t i = 0; i < length; ++i) field[i] = static_cast<char>('a' + i % 26);
        std::string expected = "[\"" + field + "\",\"" + field + "\"]";
        if (at < length) {
          field[at] = c;
          const std::string escape = {'\\', c == '\r' ? 'r' : c == '\n' ? 'n' : c};
          const std::string text = field.substr(0, at) + escape + field.substr(at + 1);
          expected = "[\"" + text + "\",\"" + text + "\"]";
        }
        ASSERT_EQ(Json({{field, field}}, false), expected) << "length " << length << ", at " << at;
      }
    }
  }
}

TEST(JsonWriter, ASinkThatTakesNothingGivesTheFailure) {
  sink_log log;
  log.most = 0;
  CJsonWriter writer;
  writer.Open(Recording(log), false, 4, "\n");
  const auto failure = Thrown<csvExp>([&] { writer.WriteRow(Row({"abcdef"})); });
  EXPECT_EQ(failure.code, 9);
  EXPECT_EQ(failure.message, "CJsonWriter/WriteOut - the sink took no more of the pending bytes");
  EXPECT_EQ(Str(writer.GetBuffer()), "[\"ab");
  log.most = 1;
  writer.Flush();
  EXPECT_EQ(log.bytes, "[\"ab");
  EXPECT_EQ(log.writes, (std::vector<std::size_t>{4, 4, 3, 2, 1}));
}

TEST(JsonWriter, TheDestructorReportsAFailedCloseUnlessUnwinding) {
  sink_log log;
  log.most = 0;
  EXPECT_THROW(
      {
        CJsonWriter writer;
        writer.Open(Recording(log), true, 8192, "\n");
      },
      csvExp);
  EXPECT_TRUE(log.destroyed);

  struct other_failure {};
  sink_log quiet;
  quiet.throw_at = 0;
  EXPECT_THROW(
      {
        CJsonWriter writer;
        writer.Open(Recording(quiet), true, 8192, "\n");
        throw other_failure{};
      },
      other_failure);
  EXPECT_TRUE(quiet.destroyed);
}

parsed Parse(const std::string& input, const feeding& how, std::uint64_t quota = 65535) {
  CJsonParser parser;
  parser.row_quota = quota;
  if (how.memory)
    parser.Open(Bytes(input));
  else
    parser.Open(Chunked(input, how.chunks).first, how.buffer_size);
  return ReadRows(parser);
}

parsed ParseEveryWay(const std::string& input, std::uint64_t quota = 65535) {
  const parsed first = Parse(input, feedings[0], quota);
  for (const feeding& how : feedings) EXPECT_EQ(Parse(input, how, quota), first) << how.name << ": " << input;
  return first;
}

TEST(JsonParser, RowTable) {
  const struct {
    std::string input;
    std::vector<texts> rows;
  } cases[] = {
      {"[\"a\",\"b\"],\n[\"c\"]", {{"a", "b"}, {"c"}}},
      {"[\n[\"a\",\"b\"],\n[\"c\"]\n]", {{"a", "b"}, {"c"}}},
      {"[\"q\\\"b\\\\r\\rl\\n\"]", {{"q\"b\\r\rl\n"}}},
      {"[\"\\t\\/\\u0041\\x\"]", {{"\t/u0041x"}}},
      {"[\"\t\"]", {{"\t"}}},
      {"[]", {{""}}},
      {"[\"\"]", {{""}}},
      {"[1, 2]", {{"1", "2"}}},
      {"[1 , 2]", {{"1 ", "2"}}},
      {"[\"a\",]", {{"a", ""}}},
      {"[\"a\",,]", {{"a", "", ""}}},
      {"[\"a\" junk]", {{"a"}}},
      {"[\"a\"junk, \"b\" ]", {{"a", "b"}}},
      {"[\n\n]", {{""}}},
      {"", {}},
      {" \t\r\n", {}},
      {"[[[[", {}},
      {"]", {}},
      {"]\"a\"", {}},  // a "]" outside a row ends the reading
      {"\"a\",]", {{"a"}}},  // ... after fields, as the end of the input does
      {"[\"a\"] x", {{"a"}, {"x"}}},
      {"bare", {{"bare"}}},
      {std::string("[\"\0\xE9\xFF\"]", 7), {{std::string("\0\xE9\xFF", 3)}}},
  };
  for (const auto& c : cases) {
    const parsed result = ParseEveryWay(c.input);
    EXPECT_EQ(result.rows, c.rows) << c.input;
    EXPECT_EQ(result.code, 0) << c.input;
  }
}

// Strings and bare fields of every length up to 70, their stops (a quote,
// an escape, a comma or a bracket) at random places among random bytes:
// read alike however fed, and as built. The stops of one kind are plain
// bytes in the other.
TEST(JsonParser, FieldsOfEveryLength) {
  std::mt19937 random(77);
  const std::string plain_in_bare = "ab \"\\[\t\xE9";
  const std::string plain_in_string = "ab ,][\n\xFF";
  for (int round = 0; round < 400; ++round) {
    std::string input = "[";
    texts row;
    for (int f = 0, fields = 1 + static_cast<int>(random() % 4); f < fields; ++f) {
      if (f) input += ',';
      const std::size_t length = random() % 71;
      std::string field;
      if (random() % 2) {
        input += '"';
        while (field.size() < length) {
          const unsigned pick = static_cast<unsigned>(random() % 40);
          if (pick == 0) {
            input += "\\\"";
            field += '"';
          } else if (pick == 1) {
            input += "\\n";
            field += '\n';
          } else {
            const char c = pick < 10 ? plain_in_string[pick % plain_in_string.size()] : static_cast<char>('c' + pick);
            input += c;
            field += c;
          }
        }
        input += '"';
      } else {
        // A bare field starts with a byte that is not structural.
        field = "x";
        while (field.size() < length) {
          const unsigned pick = static_cast<unsigned>(random() % 40);
          field += pick < 10 ? plain_in_bare[pick % plain_in_bare.size()] : static_cast<char>('c' + pick);
        }
        input += field;
      }
      row.push_back(field);
    }
    input += "]";
    const parsed result = ParseEveryWay(input);
    ASSERT_EQ(result.code, 0) << input;
    ASSERT_EQ(result.rows, std::vector<texts>{row}) << input;
  }
}

TEST(JsonParser, AStringNotClosed) {
  const std::string message = "CJsonParser::GetNextRow - the last qouted field is not closed correctly\n  content = ";
  const struct {
    std::string input;
    std::string content;
    texts partial;
  } cases[] = {
      {"[\"a\"", "a", {"a"}},  // closed, but the input ends before "," or "]"
      {"[\"a", "a", {}},
      {"[\"x\",\"a\\", "a", {"x"}},
      {"[\"b\"],[\"a\\\"", "a\"", {}},
  };
  for (const auto& c : cases) {
    const parsed result = ParseEveryWay(c.input);
    EXPECT_EQ(result.code, 1) << c.input;
    EXPECT_EQ(result.message, message + c.content) << c.input;
    EXPECT_EQ(result.partial, c.partial) << c.input;
  }
}

TEST(JsonParser, TheQuota) {
  EXPECT_EQ(ParseEveryWay("[\"a\"]", 3).rows, (std::vector<texts>{{"a"}}));
  const parsed over = ParseEveryWay("[\"ab\"]", 3);
  EXPECT_EQ(over.code, 5);
  EXPECT_EQ(over.message, "CJsonParser::GetNextRow - out of row length quota\n  current quota = 3");
  // What follows a closing quote does not count.
  EXPECT_EQ(ParseEveryWay("[\"a\"          ,\"\"]", 6).rows, (std::vector<texts>{{"a", ""}}));
  // The separator before a row counts towards it.
  EXPECT_EQ(ParseEveryWay("[\"a\"],\n[\"b\"]", 3).code, 5);
  EXPECT_EQ(ParseEveryWay("[\"a\"],\n[\"b\"]", 5).rows, (std::vector<texts>{{"a"}, {"b"}}));
}

TEST(JsonParser, SourcesAndClosing) {
  auto [source, chunk] = Chunked("[\"a\"],[\"b\"]", {}, 8);
  CJsonParser parser;
  parser.Open(source, 4);
  std::vector<stringEx> row;
  EXPECT_TRUE(parser.GetNextRow(row));
  EXPECT_EQ(parser.GetRowCount(), 1);
  EXPECT_THROW(parser.GetNextRow(row), SourceFailure);
  parser.Close();
  EXPECT_EQ(parser.GetRowCount(), 0);
  EXPECT_FALSE(parser.GetSource());
  EXPECT_FALSE(parser.GetNextRow(row));
  EXPECT_TRUE(parser.IsEof());

  // Memory stays within the quota and the buffer.
  auto [endless, counter] = Chunked("[\"" + std::string(1 << 20, 's'));
  parser.row_quota = 200;
  parser.Open(endless, 32);
  EXPECT_EQ(Thrown<csvExp>([&] { parser.GetNextRow(row); }).code, 5);
  EXPECT_LE(counter->delivered, 200u + 1 + 32);
}

// What the writer's getters give in each state: new, open on a sink, after
// rows, open in memory, closed.
TEST(JsonWriter, TheGettersFollowOpenRowsAndClose) {
  CJsonWriter writer;
  sink_log log;
  const auto state = [&](const char* name) {
    return std::string(name) + ": rows " + std::to_string(writer.GetRowCount()) + ", outer " +
           (writer.HasOuterArray() ? "yes" : "no") + ", line end '" + Str(writer.GetLineEnd()) + "', sink " +
           (writer.GetSink() ? "set" : "none") + ", buffer " + std::to_string(writer.GetBufferSize()) +
           ", pending '" + Str(writer.GetBuffer()) + "'";
  };
  std::vector<std::string> seen{state("new")};
  const DataSinkHandle sink = Recording(log);
  writer.Open(sink, true, 8192, Ex("\r\n"));
  seen.push_back(state("sink"));
  EXPECT_EQ(writer.GetSink().get(), sink.get());
  writer.WriteRow(Row({"a"}));
  writer.WriteRow(Row({"b", "c"}));
  seen.push_back(state("two rows"));
  byteEx memory;
  writer.Open(memory, false, Ex(""));
  seen.push_back(state("memory"));
  writer.WriteRow(Row({"d"}));
  seen.push_back(state("memory row"));
  writer.Close();
  seen.push_back(state("closed"));
  const std::vector<std::string> expected = {
      "new: rows 0, outer no, line end '', sink none, buffer 0, pending ''",
      "sink: rows 0, outer yes, line end '\r\n', sink set, buffer 8192, pending '[\r\n'",
      "two rows: rows 2, outer yes, line end '\r\n', sink set, buffer 8192, pending '[\r\n[\"a\"],\r\n[\"b\",\"c\"]'",
      "memory: rows 0, outer no, line end '', sink none, buffer 0, pending ''",
      "memory row: rows 1, outer no, line end '', sink none, buffer 0, pending '[\"d\"]'",
      "closed: rows 0, outer no, line end '', sink none, buffer 0, pending ''",
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(log.bytes, "[\r\n[\"a\"],\r\n[\"b\",\"c\"]\r\n]");
}

// What the reader's getters give in each state: new, open on a source,
// after rows, open in memory, closed.
TEST(JsonParser, TheGettersFollowOpenRowsAndClose) {
  CJsonParser parser;
  const auto made = Chunked("[\"a\"],[\"b\"]");
  const DataSourceHandle source = made.first;
  const ChunkSource* chunk = made.second;
  const auto state = [&](const char* name) {
    return std::string(name) + ": rows " + std::to_string(parser.GetRowCount()) + ", source " +
           (parser.GetSource() ? "set" : "none") + ", buffer " + std::to_string(parser.GetBufferSize());
  };
  const std::vector<std::string> seen = ReaderStates(
      parser,
      [&] {
        parser.Open(source, 512);
        EXPECT_EQ(parser.GetSource().get(), chunk);
      },
      [&] { parser.Open(Bytes("[\"x\"]")); }, state);
  const std::vector<std::string> expected = {
      "new: rows 0, source none, buffer 0",        "source: rows 0, source set, buffer 512",
      "two rows: rows 2, source set, buffer 512",  "memory: rows 0, source none, buffer 0",
      "memory row: rows 1, source none, buffer 0", "closed: rows 0, source none, buffer 0",
  };
  EXPECT_EQ(seen, expected);
}

}  // namespace
