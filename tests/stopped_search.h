// Test helper: a regex search that stops at the engine's bound, made in
// one place for every suite that shows what a caller sees then. While a
// forced_stop lives, a search of `pattern` (compiled with `cflags`) over
// Text() stops; the bound comes back when it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "regex/rx_engine.h"

namespace stopped_search {

inline constexpr const char* pattern = "^((a+)\\2)+$";
inline constexpr unsigned cflags = Velk::RX_ADVANCED;
// The same pattern in the engine's director syntax, for callers that
// compile with flags of their own.
inline constexpr const char* directed_pattern = "***:^((a+)\\2)+$";

// `length` 'a's: a text whose search stops. File names hold 255 bytes at
// most, and the search over that many stops too.
inline constexpr std::size_t length = 300;
inline constexpr std::size_t name_length = 255;
inline std::string Text(std::size_t n = length) { return std::string(n, 'a'); }

// Lowers the bound of every search in the process while it lives.
class forced_stop {
 public:
  forced_stop() noexcept { Velk::RxSetSearchSteps(1); }
  ~forced_stop() { Velk::RxSetSearchSteps(0); }
  forced_stop(const forced_stop&) = delete;
  forced_stop& operator=(const forced_stop&) = delete;
};

}  // namespace stopped_search
