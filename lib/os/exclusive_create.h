// Opening a named system object, else creating it exclusively: of several
// processes that race on one name, exactly one is the creator, and the
// others open what it made.
#pragma once

#include <cerrno>

namespace Velk::IMPL {

// Rounds of "open, else create" while other processes keep creating and
// removing the name between the two calls.
inline constexpr int exclusive_create_rounds = 16;

// `open()` and `create()` make one attempt each (the creating one with
// O_CREAT | O_EXCL) and return true on success, else leave errno set.
// Returns 0 when the object was opened or created (`created` tells which),
// else the errno of the last creating attempt. After an open failure other
// than a missing name (EACCES, say), one creating attempt decides; when it
// finds the name taken, the open's errno is the cause (a user refused an
// object that exists learns why, not that it exists).
template <class Open, class Create>
int OpenOrCreateExclusively(Open&& open, Create&& create, bool& created) {
  int error = 0;
  for (int round = 0; round < exclusive_create_rounds; ++round) {
    if (open()) {
      created = false;
      return 0;
    }
    const int open_error = errno;
    if (create()) {
      created = true;
      return 0;
    }
    error = errno;
    if (error != EEXIST) break;
    if (open_error != ENOENT) return open_error;
  }
  return error;
}

}  // namespace Velk::IMPL
