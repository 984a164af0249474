// A scratch file for the file benchmarks: made empty in /dev/shm, a memory
// file system, so that disk noise stays out of the figures (else in /tmp),
// and removed when the object goes.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace bench {

class scratch_file {
 public:
  scratch_file() {
    char name[] = "/dev/shm/velk-bench-XXXXXX";
    char fallback[] = "/tmp/velk-bench-XXXXXX";
    int fd = ::mkstemp(name);
    path_ = name;
    if (fd < 0) {
      fd = ::mkstemp(fallback);
      path_ = fallback;
    }
    if (fd < 0) std::abort();
    ::close(fd);
  }
  scratch_file(const scratch_file&) = delete;
  scratch_file& operator=(const scratch_file&) = delete;
  ~scratch_file() { ::unlink(path_.c_str()); }

  const std::string& path() const noexcept { return path_; }
  const char* c_str() const noexcept { return path_.c_str(); }

 private:
  std::string path_;
};

}  // namespace bench
