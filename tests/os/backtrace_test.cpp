// The calling thread's call stack as text.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "os/process_context.h"

namespace {

using namespace Velk;

std::vector<std::string> Lines(const stringEx& text) {
  std::vector<std::string> lines;
  std::string all(text.data() ? text.data() : "", text.length());
  EXPECT_TRUE(all.empty() || all.back() == '\n');
  for (std::size_t from = 0; from < all.size();) {
    const std::size_t end = all.find('\n', from);
    lines.push_back(all.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

// The return address the C library shows in brackets at the end of a line.
std::uintptr_t Address(const std::string& line) {
  const std::size_t open = line.rfind("[0x");
  return open == std::string::npos ? 0 : std::strtoull(line.c_str() + open + 1, nullptr, 16);
}

[[gnu::noinline]] stringEx Nested(int depth) {
  if (depth == 0) return GetBacktraceText();
  stringEx text = Nested(depth - 1);
  asm volatile("" ::: "memory");  // keeps the frames apart
  return text;
}

TEST(Backtrace, OneIndentedLinePerFrameOwnFrameFirst) {
  const stringEx text = GetBacktraceText();
  const std::vector<std::string> lines = Lines(text);
  ASSERT_GE(lines.size(), 3u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("  ", 0), 0u) << line;
    EXPECT_GT(line.size(), 2u);
    EXPECT_NE(line[2], ' ');
  }
  // The first frame lies inside GetBacktraceText itself (the second under
  // AddressSanitizer, whose wrapper of backtrace comes first).
  const auto self = reinterpret_cast<std::uintptr_t>(&GetBacktraceText);
  const auto inside = [self](const std::string& line) {
    const std::uintptr_t at = Address(line);
    return at > self && at < self + 4096;
  };
  EXPECT_TRUE(inside(lines[0]) || inside(lines[1])) << lines[0] << "\n" << lines[1];
}

TEST(Backtrace, AtMost32Frames) {
  EXPECT_EQ(Lines(Nested(40)).size(), 32u);
  EXPECT_LT(Lines(Nested(0)).size(), 32u);
}

}  // namespace
