// Walking narrow text by two-byte units: every member against the unit
// starts of a table of texts, and no read at or past the length.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "string/basic_buffer.h"

namespace {

using namespace Velk;

struct UnitCase {
  const char* name;
  std::string text;
  std::vector<std::size_t> starts;  // where each unit begins
};

const std::vector<UnitCase>& Cases() {
  static const std::vector<UnitCase> cases = {
      {"empty", "", {}},
      {"all ASCII", "abc", {0, 1, 2}},
      {"all two-byte units", "\x81\x41\x82\xBF\xFE\x80", {0, 2, 4}},
      {"lead byte at the end", "ab\x81", {0, 1, 2}},
      {"lead byte after a unit, at the end", "\x81\x41\xC3", {0, 2}},
      {"lead byte followed by a 0 byte", std::string("\x81\0A", 3), {0, 2}},
      {"lead byte followed by a byte above 0xBF", "\x81\xC0\x41", {0, 1}},
      {"run of high bytes pairs from the left", "\xC0\x81\x81\x81\x81", {0, 2, 4}},
      {"ASCII trail then a unit", "a\x90z\xA0\xA0q", {0, 1, 3, 5}},
  };
  return cases;
}

// Start and size of the unit holding byte p (p < length).
std::size_t UnitOf(const UnitCase& c, std::size_t p) {
  std::size_t u = 0;
  while (u + 1 < c.starts.size() && c.starts[u + 1] <= p) ++u;
  return u;
}
std::size_t UnitEnd(const UnitCase& c, std::size_t u) {
  return u + 1 < c.starts.size() ? c.starts[u + 1] : c.text.size();
}

// Every member at every position, against the unit starts of the case.
void CheckAll(const UnitCase& c, const stringEx& s) {
  SCOPED_TRACE(c.name);
  const std::size_t length = c.text.size(), units = c.starts.size();
  ASSERT_EQ(s.length(), length);
  EXPECT_EQ(s.mb_length(), units);
  for (std::size_t n = 0; n <= units + 2; ++n) {
    SCOPED_TRACE(testing::Message() << "unit " << n);
    EXPECT_EQ(s.mb_offset(n), n < units ? c.starts[n] : npos);
    EXPECT_EQ(s.mb_unit_size_of(n), n < units ? static_cast<int>(UnitEnd(c, n) - c.starts[n]) : -1);
  }
  for (std::size_t p = 0; p <= length + 2; ++p) {
    SCOPED_TRACE(testing::Message() << "byte " << p);
    if (p < length) {
      const std::size_t u = UnitOf(c, p);
      EXPECT_EQ(s.mb_unit_size(p), static_cast<int>(UnitEnd(c, u) - c.starts[u]));
      EXPECT_EQ(s.mb_next(p), u + 1 < units ? c.starts[u + 1] : npos);
    } else {
      EXPECT_EQ(s.mb_unit_size(p), -1);
      EXPECT_EQ(s.mb_next(p), npos);
    }
    const std::size_t back = p == 0 || length == 0 ? 0 : c.starts[UnitOf(c, std::min(p, length) - 1)];
    EXPECT_EQ(s.mb_back(p), back);
  }
  EXPECT_EQ(s.mb_offset(npos), npos);
  EXPECT_EQ(s.mb_back(npos), length == 0 ? 0 : c.starts.back());
}

TEST(TwoByteUnits, OwnedTexts) {
  for (const auto& c : Cases()) CheckAll(c, stringEx(c.text.data(), c.text.size()));
  CheckAll(Cases()[0], stringEx());
}

// Views over blocks of exactly their length: the sanitizer build reports any
// read of the byte behind the last one.
TEST(TwoByteUnits, ViewsWithNothingBehindThem) {
  for (const auto& c : Cases()) {
    if (c.text.empty()) continue;
    char* exact = static_cast<char*>(std::malloc(c.text.size()));
    ASSERT_NE(exact, nullptr);
    std::memcpy(exact, c.text.data(), c.text.size());
    CheckAll(c, stringEx::view(exact, c.text.size()));
    std::free(exact);
  }
}

// A view that stops at a lead byte whose trail follows in memory: the
// trail is not the view's, so the lead is a unit of one byte.
TEST(TwoByteUnits, ViewEndingAtALeadByte) {
  const stringEx whole("x\x81\x41");
  const stringEx s = stringEx::view(whole, 0, 2);
  EXPECT_EQ(s.mb_length(), 2u);
  EXPECT_EQ(s.mb_unit_size(1), 1);
  EXPECT_EQ(s.mb_unit_size_of(1), 1);
  EXPECT_EQ(s.mb_next(0), 1u);
  EXPECT_EQ(s.mb_next(1), npos);
  EXPECT_EQ(s.mb_back(2), 1u);
  EXPECT_EQ(whole.mb_length(), 2u);
}

}  // namespace
