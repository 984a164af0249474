// The calling thread's errno and its text.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "subst/process_context.h"

namespace {

using namespace Velk;

// Checks that GetErrno returns the errno last set in the calling thread, and that GetErrnoText
// gives strerror's words, for unknown and negative numbers too, in a string that is not a view.
std::string Str(const stringEx& s) { return std::string(s.data() ? s.data() : "", s.length()); }

TEST(ErrnoText, TheCallingThreadsErrno) {
  errno = EACCES;
  EXPECT_EQ(GetErrno(), EACCES);
  errno = 0;
  EXPECT_EQ(GetErrno(), 0);
}

TEST(ErrnoText, TheLibrarysTextOwnedAndUntrimmedInside) {
  for (const int error : {ENOENT, EINTR, EACCES, ENAMETOOLONG, 0, 4095, -3}) {
    const stringEx text = GetErrnoText(error);
    EXPECT_EQ(Str(text), std::strerror(error)) << error;
    EXPECT_FALSE(text.is_view());
  }
}

}  // namespace
