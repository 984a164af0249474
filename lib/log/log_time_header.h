// The time header of a log line, and the loggers' cache of it: the records
// of one second share the header of the first of them, with only their
// microseconds written anew, so a busy log formats a header once a second.
#pragma once

#include <cstddef>
#include <cstdint>

#include "string/basic_buffer.h"
#include "time/time.h"

namespace Velk {

// The time header of a log line, 30 characters: "[2024-03-05 14:07:09.012345
// UTC+0100][" in the process's local zone.
inline constexpr char LogTimeHeaderFormat[] = "[%Y-%M-%d %H:%T:%S.%us UTC%Z][";
inline constexpr std::size_t LogTimeHeaderFormatLength = sizeof LogTimeHeaderFormat - 1;

namespace IMPL {

class log_time_header {
 public:
  // Appends the header of `time` in the local zone as it is now (a changed
  // local offset takes effect with the next record).
  void Append(stringEx& line, const CTime& time);

 private:
  // The header of the second second_ (none while -1) in the zone zone_, and
  // where its six microsecond digits stand.
  stringEx header_;
  std::int64_t second_ = -1;
  int zone_ = 0;
  std::size_t micro_at_ = 0;
};

}  // namespace IMPL

}  // namespace Velk
