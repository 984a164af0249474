// CCsvParser: the row table, its failures and their messages, line ends
// and their detection, the row quota, and sources that trickle, fail or
// never end; each input read from memory and from sources of several
// portion sizes alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "rows/csv_parser.h"
#include "rows_test_util.h"

namespace {

using namespace Velk;
using namespace rows_test;

struct settings {
  std::string line_end = "\n";
  std::uint64_t quota = 65535;
  char delimiter = ',';
  char quote = '"';
};

parsed Parse(const std::string& input, const feeding& how, const settings& with = {}) {
  CCsvParser parser;
  parser.row_quota = with.quota;
  if (how.memory)
    parser.Open(Bytes(input), with.delimiter, with.quote, Ex(with.line_end));
  else
    parser.Open(Chunked(input, how.chunks).first, with.delimiter, with.quote, Ex(with.line_end), how.buffer_size);
  return ReadRows(parser);
}

// The same result from every feeding.
parsed ParseEveryWay(const std::string& input, const settings& with = {}) {
  const parsed first = Parse(input, feedings[0], with);
  for (const feeding& how : feedings) EXPECT_EQ(Parse(input, how, with), first) << how.name << ": " << input;
  return first;
}

TEST(CsvParser, RowTable) {
  const struct {
    std::string input;
    std::vector<texts> rows;
  } cases[] = {
      {"a,b,c\n", {{"a", "b", "c"}}},
      {"\n", {{""}}},
      {"a,,\n", {{"a", "", ""}}},
      {"a,", {{"a", ""}}},
      {",", {{"", ""}}},
      {"", {}},
      {"a\nb\n", {{"a"}, {"b"}}},
      {"a\n\nb", {{"a"}, {""}, {"b"}}},
      {"\"x,y\"\n", {{"x,y"}}},
      {"\"say \"\"hi\"\"\"", {{"say \"hi\""}}},
      {"a\"b,c\"\n", {{"a\"b", "c\""}}},
      {"\"a\rb\nc,d\"", {{"a\rb\nc,d"}}},
      {"\"\"", {{""}}},
      {"\"\",\"\"\n\"\"\"\"", {{"", ""}, {"\""}}},
      {"\"a\",b\n", {{"a", "b"}}},
      {" a , b \n", {{" a ", " b "}}},
      {std::string("\0,\xE9\xFF\n", 5), {{std::string(1, '\0'), "\xE9\xFF"}}},
  };
  for (const auto& c : cases) {
    const parsed result = ParseEveryWay(c.input);
    EXPECT_EQ(result.rows, c.rows) << c.input;
    EXPECT_EQ(result.code, 0) << c.input;
    EXPECT_TRUE(result.eof) << c.input;
  }
}

TEST(CsvParser, FailuresAndTheirMessages) {
  const struct {
    std::string input;
    std::vector<texts> rows;
    int code;
    std::string message;
    texts partial;
  } cases[] = {
      {"\"a\"b", {}, 1,
       "CCsvParser::GetNextRow - delimiter or line end mark not follow by end of qouter\n"
       "  char    = b (0x62)\n  expect  = ,\n  content = a",
       {"a"}},
      {"ok\nx,\"a\"\xE9", {{"ok"}}, 1,
       "CCsvParser::GetNextRow - delimiter or line end mark not follow by end of qouter\n"
       "  char    = \xE9 (0xffffffe9)\n  expect  = ,\n  content = a",
       {"x", "a"}},
      {"\"abc", {}, 1, "CCsvParser::GetNextRow - the last qouted field is not closed correctly\n  content = abc", {}},
      {"a,\"b\"\"c\n", {}, 1,
       "CCsvParser::GetNextRow - the last qouted field is not closed correctly\n  content = b\"c\n", {"a"}},
  };
  for (const auto& c : cases) {
    const parsed result = ParseEveryWay(c.input);
    EXPECT_EQ(result.rows, c.rows) << c.input;
    EXPECT_EQ(result.code, c.code) << c.input;
    EXPECT_EQ(result.message, c.message) << c.input;
    EXPECT_EQ(result.partial, c.partial) << c.input;
  }
}

TEST(CsvParser, TheRestOfTheLineEndIsSkippedUnread) {
  settings crlf;
  crlf.line_end = "\r\n";
  EXPECT_EQ(ParseEveryWay("a,b\r\nc\r\n", crlf).rows, (std::vector<texts>{{"a", "b"}, {"c"}}));
  // A lone CR ends the row and the byte after it goes; a lone LF stays.
  EXPECT_EQ(ParseEveryWay("a\rxb\nc\r\nd", crlf).rows, (std::vector<texts>{{"a"}, {"b\nc"}, {"d"}}));
  // The end of the input stops the skipping.
  EXPECT_EQ(ParseEveryWay("a\r", crlf).rows, (std::vector<texts>{{"a"}}));
  // After a closing quote, too.
  EXPECT_EQ(ParseEveryWay("\"a\r\nb\"\r\n\"c\"\rX", crlf).rows, (std::vector<texts>{{"a\r\nb"}, {"c"}}));

  settings long_end;
  long_end.line_end = "<br>";
  EXPECT_EQ(ParseEveryWay("a<br>b<xyzc<", long_end).rows, (std::vector<texts>{{"a"}, {"b"}, {"c"}}));
}

TEST(CsvParser, AnEmptyLineEndIsDetectedFromTheStartOfTheInput) {
  const struct {
    std::string input;
    std::uint64_t quota;
    std::string memory_line_end, source_line_end;
    std::vector<texts> rows;
  } cases[] = {
      {"a,b\r\nc\r\n", 65535, "\r\n", "\r\n", {{"a", "b"}, {"c"}}},
      {"a,b", 65535, "\n", "\n", {{"a", "b"}}},
      {"", 65535, "\n", "\n", {}},
      {"a\rb\rc", 65535, "\r", "\r", {{"a"}, {"b"}, {"c"}}},
      // Only the first quota bytes are looked at.
      {"ab\ncd\r\n\r\n\r\n", 3, "\n", "\n", {{"ab"}, {"cd\r"}, {"\r"}, {"\r"}}},
      // A quota of 0 probes 8192 bytes of memory, but reads none ahead.
      {"a\r\nb\r\n", 0, "\r\n", "\n", {}},
  };
  for (const auto& c : cases) {
    for (const bool memory : {true, false}) {
      CCsvParser parser;
      parser.row_quota = c.quota;
      if (memory)
        parser.Open(Bytes(c.input), ',', '"', "");
      else
        parser.Open(Chunked(c.input).first, ',', '"', "", 2);
      EXPECT_EQ(Str(parser.GetLineEnd()), memory ? c.memory_line_end : c.source_line_end)
          << c.input << (memory ? " memory" : " source");
      EXPECT_EQ(parser.GetRowCount(), 0);
    }
    // The bytes looked at are parsed first, then the rest in portions.
    if (c.quota) {
      settings detect;
      detect.line_end = "";
      detect.quota = c.quota;
      EXPECT_EQ(Parse(c.input, {"source 2", false, 2, {}}, detect).rows, c.rows) << c.input;
      EXPECT_EQ(Parse(c.input, feedings[0], detect).rows, c.rows) << c.input;
    }
  }
}

TEST(CsvParser, TheRowQuota) {
  settings three;
  three.quota = 3;
  EXPECT_EQ(ParseEveryWay("abc\n", three).rows, (std::vector<texts>{{"abc"}}));
  const std::string quota_message = "CCsvParser::GetNextRow - out of row length quota\n  current quota = 3";
  const parsed over = ParseEveryWay("ab\nabcd\n", three);
  EXPECT_EQ(over.rows, (std::vector<texts>{{"ab"}}));
  EXPECT_EQ(over.code, 5);
  EXPECT_EQ(over.message, quota_message);
  // The end comes before a fifth byte is asked for.
  EXPECT_EQ(ParseEveryWay("abcd", three).rows, (std::vector<texts>{{"abcd"}}));
  // Quotes and delimiters count; the skipped rest of a line end does not.
  EXPECT_EQ(ParseEveryWay("\"a\"\n", three).rows, (std::vector<texts>{{"a"}}));
  EXPECT_EQ(ParseEveryWay("\"ab\"\n", three).code, 5);
  EXPECT_EQ(ParseEveryWay("a,b\n", three).rows, (std::vector<texts>{{"a", "b"}}));
  const parsed fields = ParseEveryWay("a,bc,d\n", three);
  EXPECT_EQ(fields.code, 5);
  EXPECT_EQ(fields.partial, (texts{"a"}));
  three.line_end = "\r\n";
  EXPECT_EQ(ParseEveryWay("abc\r\nd\r\n", three).rows, (std::vector<texts>{{"abc"}, {"d"}}));

  settings zero;
  zero.quota = 0;
  EXPECT_EQ(ParseEveryWay("a", zero).rows, (std::vector<texts>{{"a"}}));
  EXPECT_EQ(ParseEveryWay("ab", zero).code, 5);
  settings unlimited;
  unlimited.quota = UINT64_MAX;
  EXPECT_EQ(ParseEveryWay(std::string(100000, 'z') + "\n", unlimited).rows,
            (std::vector<texts>{{std::string(100000, 'z')}}));
}

TEST(CsvParser, AfterTheLastRowNothingButEmptyRows) {
  CCsvParser parser;
  parser.Open(Bytes("a\nb"), ',', '"', "\n");
  std::vector<stringEx> row;
  EXPECT_FALSE(parser.IsEof());
  EXPECT_TRUE(parser.GetNextRow(row));
  EXPECT_TRUE(parser.GetNextRow(row));
  EXPECT_EQ(Texts(row), texts{"b"});
  EXPECT_EQ(parser.GetRowCount(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(parser.GetNextRow(row));
    EXPECT_TRUE(row.empty());
    EXPECT_TRUE(parser.IsEof());
  }
  parser.row_quota = 7;
  parser.Close();
  EXPECT_EQ(parser.row_quota, 7u);
  EXPECT_EQ(parser.GetRowCount(), 0);
  EXPECT_TRUE(parser.GetLineEnd().empty());
  EXPECT_FALSE(parser.GetNextRow(row));
  EXPECT_TRUE(parser.IsEof());

  // A source: IsEof is false while read bytes wait, then the source's.
  auto [source, chunk] = Chunked("x\ny\n");
  parser.Open(source, ',', '"', "\n", 3);
  EXPECT_FALSE(parser.IsEof());
  EXPECT_TRUE(parser.GetNextRow(row));
  EXPECT_FALSE(parser.IsEof());  // "\ny" read, "y\n" waiting
  EXPECT_TRUE(parser.GetNextRow(row));
  EXPECT_TRUE(parser.IsEof());
  EXPECT_FALSE(parser.GetNextRow(row));
}

// The row's strings are written over, so their storage serves again; a
// copy the caller kept keeps its text.
TEST(CsvParser, TheRowVectorIsFilledAfresh) {
  CCsvParser parser;
  parser.Open(Bytes("first,second,third\nx,y\n\"z\"q"), ',', '"', "\n");
  std::vector<stringEx> row;
  ASSERT_TRUE(parser.GetNextRow(row));
  const stringEx kept = row[0];
  const char* storage = row[1].data();
  ASSERT_TRUE(parser.GetNextRow(row));
  EXPECT_EQ(Texts(row), (texts{"x", "y"}));
  EXPECT_EQ(Str(kept), "first");
  EXPECT_EQ(row[1].data(), storage);  // the same block, written over
  EXPECT_THROW(parser.GetNextRow(row), csvExp);
  EXPECT_EQ(Texts(row), texts{"z"});  // the closed field, and nothing of before
  EXPECT_FALSE(parser.GetNextRow(row));
  EXPECT_TRUE(row.empty());
}

TEST(CsvParser, MemoryModeSharesTheCallersBytes) {
  byteEx bytes = Bytes("a,b\nc");
  CCsvParser parser;
  parser.Open(bytes, ',', '"', "\n");
  EXPECT_EQ(bytes.use_count(), 2);
  bytes.append(reinterpret_cast<const unsigned char*>("d"), 1);  // the caller's copy changes alone
  std::vector<stringEx> row;
  EXPECT_TRUE(parser.GetNextRow(row));
  EXPECT_TRUE(parser.GetNextRow(row));
  EXPECT_EQ(Texts(row), texts{"c"});
  EXPECT_FALSE(parser.GetNextRow(row));
  EXPECT_EQ(Str(bytes), "a,b\ncd");
}

TEST(CsvParser, ASourceFailingMidRowPassesItsFailureOn) {
  auto [source, chunk] = Chunked("a,b,cdef\nnext\n", {}, 5);
  CCsvParser parser;
  parser.Open(source, ',', '"', "\n", 2);
  std::vector<stringEx> row;
  EXPECT_THROW(parser.GetNextRow(row), SourceFailure);
  EXPECT_EQ(Texts(row), (texts{"a", "b"}));
}

// A source over given bytes whose Read numbered `fail_at` (from 0) throws
// SourceFailure once, delivering nothing; every other Read gives what is
// asked for.
class FailingOnceSource : public TDataSource {
 public:
  FailingOnceSource(std::string bytes, std::size_t fail_at) : bytes_(std::move(bytes)), fail_at_(fail_at) {}
  bool IsOpen() const override { return true; }
  bool IsEof() override { return position_ >= bytes_.size(); }
  std::size_t Read(void* dst, std::size_t len) override {
    if (reads_++ == fail_at_) throw SourceFailure{};
    const std::size_t k = std::min(len, bytes_.size() - position_);
    std::memcpy(dst, bytes_.data() + position_, k);
    position_ += k;
    return k;
  }

 private:
  std::string bytes_;
  std::size_t fail_at_;
  std::size_t reads_ = 0;
  std::size_t position_ = 0;
};

// A read that fails in the middle of a row leaves the reader at the row's
// start, with the row's bytes so far kept before the next ones: the next
// call reads the row again whole. Rows start inside a portion and span the
// next, so what is kept is moved to the buffer's start; each read fails
// once in turn, at every portion size.
TEST(CsvParser, ARowCutByAFailedReadIsReadAgainWhole) {
  const std::string input = "ab,cd\nefgh,\"i\r\nj\"\nklmnopq\n\"r\"\"s\",t\n,\nuvw";
  const std::vector<texts> expected = {{"ab", "cd"}, {"efgh", "i\r\nj"}, {"klmnopq"}, {"r\"s", "t"}, {"", ""}, {"uvw"}};
  for (const int size : {1, 2, 3, 4, 5, 7, 16}) {
    for (std::size_t fail_at = 0;; ++fail_at) {
      CCsvParser parser;
      parser.Open(DataSourceHandle(new FailingOnceSource(input, fail_at)), ',', '"', "\n", size);
      std::vector<texts> rows;
      std::vector<stringEx> row;
      int failures = 0;
      for (;;) {
        try {
          if (!parser.GetNextRow(row)) break;
          rows.push_back(Texts(row));
        } catch (const SourceFailure&) {
          ++failures;
        } catch (const csvExp& e) {
          rows.push_back({"<csvExp " + std::to_string(e.code) + ">"});
          break;
        }
      }
      EXPECT_EQ(rows, expected) << "size " << size << ", read " << fail_at << " failed";
      if (failures == 0) break;  // past the last read
      ASSERT_LT(fail_at, input.size() + 2);
    }
  }
}

TEST(CsvParser, MemoryStaysWithinTheQuotaAndTheBuffer) {
  // A quoted field that never closes, and a row that never ends.
  for (const std::string& start : {std::string("\""), std::string("x")}) {
    auto [source, chunk] = Chunked(start + std::string(1 << 20, 'q'));
    CCsvParser parser;
    parser.row_quota = 100;
    parser.Open(source, ',', '"', "\n", 64);
    std::vector<stringEx> row;
    try {
      parser.GetNextRow(row);
      ADD_FAILURE() << "no failure";
    } catch (const csvExp& e) {
      EXPECT_EQ(e.code, 5);
    }
    EXPECT_LE(chunk->delivered, 100u + 1 + 64);
  }
}

// A source that never has anything to give, and never says it ended.
class StalledSource : public TDataSource {
 public:
  bool IsOpen() const override { return true; }
  bool IsEof() override { return false; }
  std::size_t Read(void*, std::size_t) override {
    ++reads;
    return 0;
  }
  int reads = 0;
};

TEST(CsvParser, AReadThatGivesNothingEndsTheInput) {
  auto* stalled = new StalledSource;
  CCsvParser parser;
  parser.Open(DataSourceHandle(stalled), ',', '"', "\n", 16);
  std::vector<stringEx> row;
  EXPECT_FALSE(parser.GetNextRow(row));
  EXPECT_EQ(stalled->reads, 1);
  // A buffer size of 0 reads nothing at all.
  auto [source, chunk] = Chunked("a\n");
  parser.Open(source, ',', '"', "\n", 0);
  EXPECT_FALSE(parser.GetNextRow(row));
  EXPECT_EQ(chunk->reads, 0u);
}

// What the getters give in each state: new, open on a source with its
// settings, after rows, open on memory with a line end it found, closed.
TEST(CsvParser, TheGettersFollowOpenRowsAndClose) {
  CCsvParser parser;
  const auto made = Chunked("a;b\r\nc\r\n");
  const DataSourceHandle source = made.first;
  const ChunkSource* chunk = made.second;
  const auto state = [&](const char* name) {
    const auto shown = [](char c) { return c ? std::string(1, c) : std::string("\\0"); };
    return std::string(name) + ": rows " + std::to_string(parser.GetRowCount()) + ", delimiter " +
           shown(parser.GetDelimiter()) + ", quote " + shown(parser.GetQuote()) + ", line end '" +
           Str(parser.GetLineEnd()) + "', source " + (parser.GetSource() ? "set" : "none") + ", buffer " +
           std::to_string(parser.GetBufferSize());
  };
  const std::vector<std::string> seen = ReaderStates(
      parser,
      [&] {
        parser.Open(source, ';', '`', Ex("\r\n"), 512);
        EXPECT_EQ(parser.GetSource().get(), chunk);
      },
      [&] { parser.Open(Bytes("x|y\n"), '|', '\'', Ex("")); }, state);
  const std::vector<std::string> expected = {
      "new: rows 0, delimiter \\0, quote \\0, line end '', source none, buffer 0",
      "source: rows 0, delimiter ;, quote `, line end '\r\n', source set, buffer 512",
      "two rows: rows 2, delimiter ;, quote `, line end '\r\n', source set, buffer 512",
      "memory: rows 0, delimiter |, quote ', line end '\n', source none, buffer 0",
      "memory row: rows 1, delimiter |, quote ', line end '\n', source none, buffer 0",
      "closed: rows 0, delimiter |, quote ', line end '', source none, buffer 0",
  };
  EXPECT_EQ(seen, expected);
}

}  // namespace
