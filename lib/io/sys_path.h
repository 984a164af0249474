// A path as the C string that system calls take.
#pragma once

#include "string/basic_buffer.h"

namespace Velk::IMPL {

// The path's own elements when a 0 follows them, else a terminated copy.
// Null for a path that holds a 0 byte: the system would take it as the
// end and act on a shorter path, so callers fail such a path as missing.
class sys_path {
 public:
  explicit sys_path(const stringEx& path) {
    if (stringEx::traits_find(path.data(), path.length(), '\0')) return;
    if (path.is_c_string()) {
      text_ = path.c_str();
    } else {
      copy_.assign(path.data(), path.length());
      text_ = copy_.c_str();
    }
  }
  sys_path(const sys_path&) = delete;
  sys_path& operator=(const sys_path&) = delete;

  const char* get() const noexcept { return text_; }

 private:
  stringEx copy_;
  const char* text_ = nullptr;
};

}  // namespace Velk::IMPL
