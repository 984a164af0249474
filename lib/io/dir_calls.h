// Inside CDir: the seam over the directory stream calls, whose failures the
// machine cannot give on demand. The C library's functions by default;
// only tests put others in, while no other thread lists directories.
#pragma once

#include <dirent.h>

namespace Velk::IMPL {

struct DIR_CALLS {
  DIR* (*opendir)(const char* path);
  struct dirent* (*readdir)(DIR* stream);
  int (*closedir)(DIR* stream);
};
extern DIR_CALLS dir_calls;
// The C library's functions, to put back.
extern const DIR_CALLS system_dir_calls;

}  // namespace Velk::IMPL
