// Inside CDir: where the temporary names come from, the random bits and
// the candidate system temporary directories. The system's by default;
// only tests put others in, while no other thread makes temporary names.
#pragma once

#include <cstdint>

namespace Velk::IMPL {

struct TEMP_NAME_SOURCES {
  // 64 random bits per call: the hex digits of file names, and the seed
  // of directory names.
  std::uint64_t (*random)() noexcept;
  // Tried in order when TMPDIR is unset or empty (each ends with "/");
  // the last one is taken without a test.
  const char* candidates[4];
};
extern TEMP_NAME_SOURCES temp_name_sources;
// The system's, to put back.
extern const TEMP_NAME_SOURCES system_temp_name_sources;

}  // namespace Velk::IMPL
