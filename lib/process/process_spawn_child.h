// Inside the spawn: what a fork child needs to set itself up, all made
// before the fork so that the child only makes system calls. Another
// thread of the parent may hold any lock at the fork (the C library's
// environment lock, the allocator's), so the child must neither allocate
// nor lock: its environment and the paths of its program are worked out
// here, the way putenv and execvp would have done them in the child.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "string/basic_buffer.h"

namespace Velk::IMPL {

// An account to run as: its ids and its own supplementary groups.
struct SPAWN_USER {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;
};

// A null-ended array of pointers into texts that outlive it (and do not
// move: a short text lives inside its string).
std::vector<char*> PointerArray(std::vector<std::string>& texts);

// The environment entries after putenv of each list entry in order: one
// with '=' replaces the first entry of its name or is added at the end
// ("B=" gives B an empty value, "=x" is an entry of the empty name); one
// without '=' removes every entry of its name; an empty one does nothing.
// An entry ends at its first NUL, as putenv reads it.
void ApplyPutEnvList(std::vector<std::string>& entries, const std::vector<stringEx>& list);

// The paths execvp tries for `file`, in order, with `path` as the value of
// PATH (null: unset, confstr's default path): the name itself when it
// holds a '/', whatever its length; none for an empty name or, without a
// '/', one longer than NAME_MAX; else the name in each element, an empty
// element being the current directory.
// An element of PATH_MAX bytes or more is skipped, and when more follow,
// the current directory is tried in its place, as the C library does.
std::vector<std::string> ExecCandidates(const std::string& file, const char* path);

// The program's side of a fork spawn, built in the parent: the whole
// environment (the caller's, copied under the environment lock, with the
// list applied), the candidate paths looked up through that environment's
// PATH, and the shell's argument vector for a file without a format the
// kernel runs. Not copyable: the arrays point into its own texts.
class EXEC_PLAN {
 public:
  EXEC_PLAN(char* const* arguments, const std::vector<stringEx>& list);
  EXEC_PLAN(const EXEC_PLAN&) = delete;
  EXEC_PLAN& operator=(const EXEC_PLAN&) = delete;

  char* const* Environment() noexcept { return environment_array_.data(); }
  char* const* Candidates() noexcept { return candidate_array_.data(); }
  // "/bin/sh", a slot the child fills with the candidate, the arguments
  // after the first, null.
  char** ScriptArguments() noexcept { return script_arguments_.data(); }

 private:
  std::vector<std::string> environment_;
  std::vector<std::string> candidates_;
  std::vector<char*> environment_array_;
  std::vector<char*> candidate_array_;
  std::vector<char*> script_arguments_;
};

struct CHILD_SETUP {
  char* const* arguments = nullptr;    // null-ended; [0] names the program
  char* const* environment = nullptr;  // null-ended: the program's whole environment
  char* const* candidates = nullptr;   // null-ended: the paths to execute, in order
  char** script_arguments = nullptr;   // for a file the kernel refuses (ENOEXEC)
  const char* working_dir = nullptr;   // null: the caller's
  std::int32_t priority = -1;
  bool suspended = false;
  bool detached = false;
  SPAWN_USER user;
  int input = -1;  // the child's ends, -1 without redirection
  int output = -1;
  int error = -1;
  // A vfork child's: the mask its program starts with (the caller's,
  // without the library's own signals), every signal blocked until the
  // program runs; null for a fork child, which keeps the caller's and
  // unblocks the library's own.
  const sigset_t* signal_mask = nullptr;
  // What the program gets at its default: the signals the library ignores
  // that the program had not (os/child_signals.h). Both empty until set.
  sigset_t default_signals = {};
  // The library's own blocked signals.
  sigset_t library_blocked = {};
};

// The fork child's set-up, then its signals (the library's ignores at
// their defaults, its mask), then execve of each candidate as execvp would;
// ends the child with its step's exit code when one fails. Never returns
// and never throws; makes system calls only, and writes no memory of the
// caller's but the script slot (a vfork child shares it).
[[noreturn]] void RunChildSetup(const CHILD_SETUP& setup) noexcept;

}  // namespace Velk::IMPL
