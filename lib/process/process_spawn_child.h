// Inside the spawn: what a fork child needs to set itself up, all made
// before the fork so that the child only makes system calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace Velk::IMPL {

// An account to run as: its ids and its own supplementary groups.
struct SPAWN_USER {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;
};

struct CHILD_SETUP {
  char* const* arguments = nullptr;    // null-ended; [0] names the program
  char* const* environment = nullptr;  // null-ended entries for putenv
  const char* working_dir = nullptr;   // null: the caller's
  std::int32_t priority = -1;
  bool suspended = false;
  bool detached = false;
  SPAWN_USER user;
  int input = -1;  // the child's ends, -1 without redirection
  int output = -1;
  int error = -1;
};

// The fork child's set-up, then execvp; ends the child with its step's
// exit code when one fails. Never returns and never throws.
[[noreturn]] void RunChildSetup(const CHILD_SETUP& setup) noexcept;

}  // namespace Velk::IMPL
