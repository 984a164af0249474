// The encoding table: names to code pages and back, rows and enumeration.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "child_scenario.h"
#include "failure_test_util.h"
#include "textconv/text_conv.h"

namespace {

using namespace Velk;

// Checks that a fixed table of encodings gives consistent answers by name, by code page and by
// enumeration. The early tests pin single look-ups and the messages of failed ones. The
// enumeration test then walks the whole table with a cookie and feeds every row back into the
// look-ups, so the separate paths must agree. Rows are compared by address as well as by content,
// because look-ups hand out references to shared rows, even when threads ask at once.
std::string Std(const stringEx& text) { return std::string(text.data() ? text.data() : "", text.length()); }

// Case is ignored, and after "CP" blanks are skipped and digits read up to the first other
// character, so "CP12ab" gives 12 and no digits give 0. 4294967297 is 2^32 + 1, which leaves 1.
// The twenty nines give -1 because the number is clamped before it is cut to 32 bits; plain
// wrapping would give 1661992959.
TEST(EncodingTable, NamesToCodePages) {
  const struct {
    const char* name;
    int code_page;
  } cases[] = {
      {"utf-8", 65001},       {"UTF-8", 65001},    {"Utf-8", 65001},      {"c", 20127},
      {"iso-8859-8-I", 38598}, {"ASCII", 437},      {"us-ascii", 20127},   {"ANSI_X3.4-1968", 20127},
      {"ISO-8859-10", 28600}, {"ISO-8859-14", 28604},
      // "CP" and a number: the number, whatever it is, without the table.
      {"CP1252", 1252},       {"cp1252", 1252},    {"CP 1252", 1252},     {"CP", 0},
      {"CPxyz", 0},           {"CP12ab", 12},      {"CP-5", -5},          {"CP99999", 99999},
      {"CP4294967297", 1},    {"CP99999999999999999999", -1},  // the low 32 bits
  };
  for (const auto& c : cases) EXPECT_EQ(TTextConv::EncToCP(stringEx(c.name)), c.code_page) << c.name;
}

TEST(EncodingTable, UnknownNamesThrowWithTheName) {
  // Matching takes the whole name: a trailing blank or one extra letter is enough to miss, and the
  // empty name is an error too.
  for (const char* name : {"UTF8", "", "UTF-8 ", "ISO-8859-8-ii"}) {
    const auto failure = failure_test::Thrown<tconvExp>([&] { TTextConv::EncToCP(stringEx(name)); });
    EXPECT_EQ(failure.code, 1);
    EXPECT_EQ(failure.message,
              std::string("TTextConv::EncToCP - can't convert the encoding to codepage\n"
                          "  corresponding mapping doesn't exist\n"
                          "  encoding name = ") +
                  name);
  }
}

// Where several names share a code page, the first in table order is returned: 20127 gives
// "ANSI_x3.4-1968", not "c" or "us-ascii". A code page without a row becomes "CP" and its unsigned
// value, hence 4294967295 for -1.
TEST(EncodingTable, CodePagesToNames) {
  const struct {
    int code_page;
    const char* name;
  } cases[] = {
      {20127, "ANSI_x3.4-1968"}, {28591, "ISO-8859-1"}, {1200, "UCS-2"},       {65001, "UTF-8"},
      {437, "ASCII"},            {950, "BIG5"},         {1254, "ANSI-Turkish"}, {28594, "ISO-8859-4"},
      {28600, "ISO-8859-10"},    {28604, "ISO-8859-14"}, {0, "CP0"},           {1234, "CP1234"},
      {-1, "CP4294967295"},
  };
  for (const auto& c : cases) EXPECT_EQ(Std(TTextConv::CPToEnc(c.code_page)), c.name) << c.code_page;
  EXPECT_TRUE(TTextConv::CPToEnc(65001).is_view());  // the table's own text
}

TEST(EncodingTable, RowsByNameRewriteCodePageNames) {
  const struct {
    const char* asked;
    const char* name;
    int code_page;
    const char* description;
    bool right_to_left;
  } cases[] = {
      {"cp1252", "ANSI-LatinI", 1252, "Latin I - ANSI", false},
      {"CP28594", "ISO-8859-4", 28594, "Latin 4 (North European / Baltic) - ISO-8859-4", false},
      {"CP28600", "ISO-8859-10", 28600, "Latin 6 (Nordic) - ISO-8859-10", false},
      {"ISO-8859-8", "ISO-8859-8", 28598, "Hebrew - ISO-8859-8", true},
      {"macarabic", "macarabic", 10004, "Arabic - MAC", true},
  };
  for (const auto& c : cases) {
    // GetEncInfo takes the name by reference and may change it. Only the "CP" form is replaced by
    // the table's name; "macarabic" finds its row and keeps the caller's spelling.
    stringEx name(c.asked);
    const ENC_INFO& info = TTextConv::GetEncInfo(name);
    EXPECT_EQ(Std(name), c.name);
    EXPECT_EQ(info.code_page, c.code_page) << c.asked;
    EXPECT_EQ(Std(info.description), c.description);
    EXPECT_EQ(info.right_to_left, c.right_to_left) << c.asked;
    stringEx again(c.name);
    // Asking with the rewritten name must return the very same object, not an equal copy.
    EXPECT_EQ(&TTextConv::GetEncInfo(again), &info);
  }
}

TEST(EncodingTable, RowsOfUnknownNamesThrowWithTheNameAsRewritten) {
  for (const char* asked : {"CP1234", "", "UTF8"}) {
    stringEx name(asked);
    const auto failure = failure_test::Thrown<tconvExp>([&] { TTextConv::GetEncInfo(name); });
    // "CP1234" has no row, so rewriting it yields the same text and the message still shows what
    // was asked.
    EXPECT_EQ(Std(name), asked);
    EXPECT_EQ(failure.code, 2);
    EXPECT_EQ(failure.message, std::string("TTextConv::GetEncInfo - can't retrieve the encoding's infomation\n"
                                           "  encoding doesn't exist\n"
                                           "  encoding name = ") +
                                   asked);
  }
}

// The whole table through its enumeration, checked against the look-ups.
TEST(EncodingTable, EnumerationAgreesWithTheLookUps) {
  TTextConv::ENUM_COOKIE cookie;
  stringEx name;
  ENC_INFO info;
  std::vector<std::pair<stringEx, ENC_INFO>> rows;
  while (TTextConv::GetNextEncoding(cookie, name, info)) rows.emplace_back(name, info);
  // The call that returns false also empties the cookie and resets both outputs, so nothing of the
  // last row lingers.
  EXPECT_FALSE(cookie);
  EXPECT_TRUE(name.empty());
  EXPECT_EQ(info.code_page, 0);
  EXPECT_TRUE(info.description.empty());
  EXPECT_FALSE(info.right_to_left);

  // Adding or removing a row means updating this count, and possibly the totals below.
  ASSERT_EQ(rows.size(), 170u);
  EXPECT_EQ(Std(rows.front().first), "ANSI-Arabic");
  EXPECT_EQ(Std(rows.back().first), "Wansung-Korean");
  std::map<int, std::vector<std::string>> names_of;
  int right_to_left = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [row_name, row] = rows[i];
    if (i > 0) {
      // Strictly ascending without regard to case, which also rules out two names differing only
      // in case.
      EXPECT_LT(rows[i - 1].first.compare_no_case(row_name), 0) << Std(row_name);
    }
    EXPECT_EQ(TTextConv::EncToCP(row_name), row.code_page);
    // A copy, since the look-up needs a name it can modify and the row is const here.
    stringEx asked = row_name;
    const ENC_INFO& looked_up = TTextConv::GetEncInfo(asked);
    EXPECT_EQ(looked_up.description, row.description);
    EXPECT_EQ(looked_up.right_to_left, row.right_to_left);
    names_of[row.code_page].push_back(Std(row_name));
    right_to_left += row.right_to_left;
  }
  EXPECT_EQ(right_to_left, 11);
  EXPECT_EQ(names_of.size(), 146u);
  int shared = 0;
  for (const auto& [code_page, names] : names_of) {
    shared += names.size() > 1;
    // Names were collected in table order, so the front one is the name the reverse look-up must
    // choose.
    EXPECT_EQ(Std(TTextConv::CPToEnc(code_page)), names.front()) << code_page;
  }
  // 170 names over 146 code pages leave 24 extra names, spread over these 14 code pages.
  EXPECT_EQ(shared, 14);

  // An emptied cookie starts over.
  ASSERT_TRUE(TTextConv::GetNextEncoding(cookie, name, info));
  EXPECT_EQ(Std(name), "ANSI-Arabic");
  EXPECT_EQ(info.code_page, 1256);
}

TEST(EncodingTable, CopiesOfACookieShareTheirPlace) {
  TTextConv::ENUM_COOKIE cookie;
  stringEx name;
  ENC_INFO info;
  ASSERT_TRUE(TTextConv::GetNextEncoding(cookie, name, info));
  TTextConv::ENUM_COOKIE copy = cookie;
  ASSERT_TRUE(TTextConv::GetNextEncoding(copy, name, info));
  ASSERT_TRUE(TTextConv::GetNextEncoding(cookie, name, info));
  // The position counts the rows handed out: three calls through two cookies give 3. Separate
  // positions would leave this one at 2.
  EXPECT_EQ(*cookie, 3u);
}

TEST(EncodingTable, ConcurrentFirstRowLookUpsShareOneRow) {
  // In a child, so that the rows are made there for the first time.
  EXPECT_EQ(child_scenario::RunInChild({}, [] {
              // Sized before the threads start, so each writes only its own element and no lock is
              // needed; the joins come before the reads.
              std::vector<const ENC_INFO*> seen(8);
              std::vector<std::thread> threads;
              for (std::size_t i = 0; i < seen.size(); ++i)
                threads.emplace_back([&seen, i] {
                  // Each thread needs its own string because the look-up rewrites it.
                  stringEx name("cp65001");
                  seen[i] = &TTextConv::GetEncInfo(name);
                });
              for (std::thread& thread : threads) thread.join();
              std::string report;
              // One mark per thread: "=" when it got the same row address as the first thread and
              // the code page is right.
              for (const ENC_INFO* row : seen) report += row == seen[0] && row->code_page == 65001 ? "=" : "x";
              return report;
            }),
            "========");
}

}  // namespace
