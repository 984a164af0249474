// Integers as new strings, and the limit constants' module counter.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "subst/int_text.h"
#include "subst/limit_constants.h"

namespace {

using namespace Velk;

// Checks the text of signed and unsigned integers in several radixes, and that the limit constants
// are set once, however often their initialiser is called.
std::string Str(const stringEx& s) { return std::string(s.c_str(), s.length()); }

TEST(IntText, Table) {
  struct Case {
    std::int64_t value;
    int radix;
    const char* text;
  };
  // Only radix 10 writes a minus sign; elsewhere the magnitude is written, so -255 and 255 both
  // give "FF" in radix 16. Radixes 1 and 37 give "0" whatever the value.
  const Case cases[] = {
      {0, 10, "0"},    {INT64_MIN, 10, "-9223372036854775808"}, {-255, 16, "FF"}, {255, 16, "FF"}, {35, 36, "Z"},
      {7, 37, "0"},    {7, 1, "0"},                             {-5, 2, "101"},   {-1, 8, "1"},    {INT64_MAX, 36, "1Y2P0IJ32E8E7"},
  };
  for (const Case& c : cases) {
    const stringEx text = IntToStr(c.value, c.radix);
    EXPECT_EQ(Str(text), c.text) << c.value << " radix " << c.radix;
    EXPECT_TRUE(text.has_terminator());
  }
  EXPECT_EQ(Str(UIntToStr(UINT64_MAX, 16)), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(Str(UIntToStr(5, 2)), "101");
  EXPECT_EQ(Str(UIntToStr(0, 2)), "0");
  EXPECT_EQ(Str(UIntToStr(UINT64_MAX, 10)), "18446744073709551615");
  EXPECT_EQ(Str(UIntToStr(UINT64_MAX, -1)), "0");
}

TEST(LimitConstants, SetAtStartUpAndOnlyByTheFirstCall) {
  EXPECT_EQ(Int64MinusOne, -1);
  EXPECT_EQ(Int64Zero, 0);
  EXPECT_EQ(Int64Max, INT64_MAX);
  EXPECT_EQ(Int64Min, INT64_MIN);
  // The unit's own start-up has counted itself in: later calls only count.
  const int before = IMPL::LimitConstantsCount();
  EXPECT_GE(before, 1);
  // 5 is a marker: a call that set the constants again would overwrite it. The right value is put
  // back at the end, since other code in the process shares the variable.
  Int64Max = 5;
  InitLimitConstants();
  char unit_initialiser = 0;
  InitLimitConstants(&unit_initialiser);
  EXPECT_EQ(IMPL::LimitConstantsCount(), before + 2);
  EXPECT_EQ(Int64Max, 5);
  Int64Max = INT64_MAX;
}

}  // namespace
