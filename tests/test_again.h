// Test helper: the current test run again, alone, in a child process: the
// program (/proc/self/exe), its arguments and its environment, made before
// the fork so that the child only calls execve. The environment leaves out
// gtest's own variables (sharding, output files), which belong to the run
// that started it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace test_again {

// The current test: ThisTest().
inline const ::testing::TestInfo& ThisTest() { return *::testing::UnitTest::GetInstance()->current_test_info(); }

struct command {
  std::vector<std::string> texts;
  std::vector<char*> argv;
  std::vector<char*> envp;

  // The test alone, `arguments` after its filter; the environment without
  // the entries that start with one of `left_out`, and with `added`.
  command(const ::testing::TestInfo& test, std::initializer_list<std::string_view> arguments,
          std::initializer_list<std::string_view> left_out, const std::vector<std::string>& added) {
    texts.push_back("/proc/self/exe");
    texts.push_back(std::string("--gtest_filter=") + test.test_suite_name() + "." + test.name());
    for (const std::string_view argument : arguments) texts.emplace_back(argument);
    const std::size_t argument_count = texts.size();
    for (char** entry = environ; *entry; ++entry) {
      const std::string_view text(*entry);
      bool leave = text.starts_with("GTEST_") || text.starts_with("XML_OUTPUT_FILE=");
      for (const std::string_view prefix : left_out) leave = leave || text.starts_with(prefix);
      if (!leave) texts.emplace_back(text);
    }
    texts.insert(texts.end(), added.begin(), added.end());
    for (std::size_t i = 0; i < texts.size(); ++i) (i < argument_count ? argv : envp).push_back(texts[i].data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
  }
};

// Everything the descriptor gives until its end (a child's output through
// a pipe); a read that fails but for EINTR ends it.
inline std::string ReadAll(int fd) {
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n > 0)
      output.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR)
      break;
  }
  return output;
}

}  // namespace test_again
