// The calling thread's errno and its text.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "os/process_context.h"

namespace {

using namespace Velk;

// The length is taken from the object, so a text with embedded nulls compares whole; a null data
// pointer is swapped for an empty literal.
std::string Str(const stringEx& s) { return std::string(s.data() ? s.data() : "", s.length()); }

TEST(ErrnoText, TheCallingThreadsErrno) {
  errno = EACCES;
  EXPECT_EQ(GetErrno(), EACCES);
  errno = 0;
  EXPECT_EQ(GetErrno(), 0);
}

// Every error number the C library names, and numbers around and far
// beyond them, against its strerror.
TEST(ErrnoText, TheLibrarysTextOwnedAndUntrimmedInside) {
  // Steps by one up to 200, then by 977, which adds 1177, 2154 and 3131.
  for (int error = -3; error <= 4096; error += error < 200 ? 1 : 977) {
    const stringEx text = GetErrnoText(error);
    EXPECT_EQ(Str(text), std::strerror(error)) << error;
    EXPECT_FALSE(text.is_view());
  }
}

TEST(ErrnoText, OneTrailingLineFeedThenOneCarriageReturnGo) {
  const struct {
    std::string text, expected;
  } cases[] = {
      {"Bad thing\r\n", "Bad thing"}, {"Bad thing\n", "Bad thing"}, {"Bad thing\r", "Bad thing"},
      {"Bad\r\nthing", "Bad\r\nthing"}, {"x\n\n", "x\n"},         {"x\r\r\n", "x\r"},
      {"x\n\r", "x\n"},                   {"\r\n", ""},               {"", ""},
      {" x \t", " x \t"},
  };
  for (const auto& c : cases) {
    // The line feed is looked for first, then one carriage return: "x\r\r\n" loses "\n" and one
    // "\r", leaving "x\r", while "x\n\r" loses just "\r".
    const stringEx trimmed = IMPL::TrimErrnoText(c.text.data(), c.text.size());
    EXPECT_EQ(Str(trimmed), c.expected) << testing::PrintToString(c.text);
  }
}

}  // namespace
