// Helpers shared by the regex engine tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "regex/rx_driver.h"
#include "regex/rx_engine.h"

namespace rxtest {

// A compiled record released at scope end.
struct Compiled {
  Velk::RxRecord rec{};
  int rc;
  Compiled(std::string_view pattern, int cflags)
      : rc(Velk::RxCompile(&rec, pattern.data(), pattern.size(), cflags)) {}
  ~Compiled() {
    if (rc == Velk::RX_OK) Velk::RxFree(&rec);
  }
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  Velk::IMPL::RxInnards<char>* innards() const {
    return static_cast<Velk::IMPL::RxInnards<char>*>(rec.innards);
  }
};

inline int CompileCode(std::string_view pattern, int cflags) {
  Compiled c(pattern, cflags);
  return c.rc;
}

}  // namespace rxtest
