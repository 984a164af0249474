// Test helper: a death-test style for one scope. gtest keeps a flag that a
// test sets for every later test of the run; this gives the style the run
// had back at the end of the scope.
#pragma once

#include <gtest/gtest.h>

#include <string>

class scoped_death_test_style {
 public:
  explicit scoped_death_test_style(const char* style) : before_(GTEST_FLAG_GET(death_test_style)) {
    GTEST_FLAG_SET(death_test_style, style);
  }
  ~scoped_death_test_style() { GTEST_FLAG_SET(death_test_style, before_); }
  scoped_death_test_style(const scoped_death_test_style&) = delete;
  scoped_death_test_style& operator=(const scoped_death_test_style&) = delete;

 private:
  std::string before_;
};
