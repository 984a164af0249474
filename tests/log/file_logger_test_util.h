// Test helpers of the file and period loggers: a local zone set for the
// test's time, times given by local calendar fields, files read back, and
// standard error caught in a file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "io/io_test_util.h"
#include "io/sysfile.h"
#include "time/time.h"
#include "time/time_base.h"

namespace log_test {

// The cached local zone set for the scope, put back afterwards.
class local_zone {
 public:
  explicit local_zone(std::int16_t minutes) : saved_(static_cast<std::int16_t>(Velk::GetLocalZoneMinutes())) {
    Velk::SetLocalZoneMinutes(minutes);
  }
  local_zone(const local_zone&) = delete;
  local_zone& operator=(const local_zone&) = delete;
  ~local_zone() { Velk::SetLocalZoneMinutes(saved_); }

 private:
  std::int16_t saved_;
};

// A time given by its fields in the local zone.
inline Velk::CTime LocalTime(int year, int month, int day, int hour, int minute, int second, int microsecond = 0) {
  Velk::CTime time;
  time.Set(year, month, static_cast<std::uint16_t>(day), static_cast<std::uint16_t>(hour),
           static_cast<std::uint16_t>(minute), static_cast<std::uint16_t>(second),
           static_cast<std::uint32_t>(microsecond), Velk::LocalZoneMark);
  return time;
}

// Standard error goes to a file while the scope lives.
class stderr_to_file {
 public:
  explicit stderr_to_file(const std::string& path) : saved_(::dup(2)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
  }
  stderr_to_file(const stderr_to_file&) = delete;
  stderr_to_file& operator=(const stderr_to_file&) = delete;
  ~stderr_to_file() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

// A file created (or emptied) for writing.
inline Velk::CSysFile CreateFile(const std::string& path) {
  Velk::CSysFile file;
  file.Open(io_test::Ex(path), O_WRONLY, O_CREAT | O_TRUNC);
  return file;
}

}  // namespace log_test
