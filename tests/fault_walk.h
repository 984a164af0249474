// Test helper: the fault seam (tests/shims/fault_shim.c, preloaded) seen
// from a test, and the walk that fails every counted call of an operation
// in turn. The operation runs once unfailed to count its calls K; then for
// each N from 1 to K it runs again with call N failing with EIO, ENOSPC and
// EDQUOT, interrupted (EINTR) and, for a write, short. After every run: the
// target holds its old or its new content whole, a failure was reported
// whenever the new content is not in place and success only when it is, an
// interrupted or short call was retried to success, and no temporary file
// is left beside the target.
//
// Planned() arms a plan of the seam's own text for one body of code, the
// way the failure paths of calls that are counted by name (pipe2, fork,
// posix_spawnp, the affinity calls, pthread_create, mmap, shm_open...) are
// reached; Descriptors(), Threads(), MappingsOf(), ShmNamesWith() and
// NoChildLeft() tell what such a failure left behind.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_again.h"

namespace fault_walk {

// What the planned call gets.
enum class fault { none, eio, enospc, edquot, eintr, short_write };

inline constexpr fault all_faults[] = {fault::eio, fault::enospc, fault::edquot, fault::eintr, fault::short_write};

inline const char* Name(fault f) {
  switch (f) {
    case fault::eio: return "EIO";
    case fault::enospc: return "ENOSPC";
    case fault::edquot: return "EDQUOT";
    case fault::eintr: return "EINTR";
    case fault::short_write: return "short";
    default: return "count";
  }
}

// The errno of a failing fault, 0 for the others.
inline int Errno(fault f) {
  return f == fault::eio ? EIO : f == fault::enospc ? ENOSPC : f == fault::edquot ? EDQUOT : 0;
}

// The seam's control functions, when it is loaded in this process.
struct seam_calls {
  void (*arm)(long target, int what, int error, int per_thread) = nullptr;
  void (*add)(long target, int what, int error) = nullptr;
  long (*disarm)() = nullptr;
  const char* (*name)(long number) = nullptr;
  int (*reached)() = nullptr;
  int (*plan)(const char* plan, int per_thread) = nullptr;
};

inline const seam_calls* Seam() {
  static const seam_calls calls = [] {
    seam_calls found;
    found.arm = reinterpret_cast<decltype(found.arm)>(::dlsym(RTLD_DEFAULT, "velk_fault_arm"));
    found.add = reinterpret_cast<decltype(found.add)>(::dlsym(RTLD_DEFAULT, "velk_fault_add"));
    found.disarm = reinterpret_cast<decltype(found.disarm)>(::dlsym(RTLD_DEFAULT, "velk_fault_disarm"));
    found.name = reinterpret_cast<decltype(found.name)>(::dlsym(RTLD_DEFAULT, "velk_fault_name"));
    found.reached = reinterpret_cast<decltype(found.reached)>(::dlsym(RTLD_DEFAULT, "velk_fault_reached"));
    found.plan = reinterpret_cast<decltype(found.plan)>(::dlsym(RTLD_DEFAULT, "velk_fault_plan"));
    return found;
  }();
  return calls.arm && calls.add && calls.disarm && calls.name && calls.reached && calls.plan ? &calls : nullptr;
}

// Runs `body` with `plan` armed, for this thread's calls or for every
// thread's; true when the first planned call was made.
template <class Body>
bool PlannedFor(bool this_thread_only, const char* plan, Body&& body) {
  const seam_calls& seam = *Seam();
  if (seam.plan(plan, this_thread_only ? 1 : 0) != 0) {
    ADD_FAILURE() << "the seam does not understand the plan " << plan;
    return false;
  }
  try {
    body();
  } catch (...) {
    seam.disarm();
    throw;
  }
  seam.disarm();
  return seam.reached() != 0;
}

// Runs `body` with `plan` ("pipe2@1:EMFILE", several joined by ",") armed
// for the calls of this thread only; true when the first planned call was
// made. A plan the seam does not understand fails the test.
template <class Body>
bool Planned(const char* plan, Body&& body) {
  return PlannedFor(true, plan, std::forward<Body>(body));
}

// As Planned, with the calls of every thread counted: for a call that a
// thread the body starts makes.
template <class Body>
bool PlannedForEveryThread(const char* plan, Body&& body) {
  return PlannedFor(false, plan, std::forward<Body>(body));
}

// --- What a failure leaves behind -------------------------------------------------------

// The entries of a /proc/self folder (open descriptors, threads).
inline int EntriesOf(const char* folder) {
  DIR* dir = ::opendir(folder);
  if (!dir) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count - (std::string_view(folder) == "/proc/self/fd" ? 1 : 0);  // the listing's own
}
inline int Descriptors() { return EntriesOf("/proc/self/fd"); }
inline int Threads() { return EntriesOf("/proc/self/task"); }

// The lines of /proc/self/maps that map the file at `path`, also after
// its removal (the line then ends in " (deleted)").
inline int MappingsOf(std::string_view path) {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    std::string_view file(line);
    if (file.ends_with(" (deleted)")) file.remove_suffix(10);
    if (file.ends_with(path) && file.size() > path.size() && file[file.size() - path.size() - 1] == ' ') ++count;
  }
  return count;
}

// The names in /dev/shm that hold `part` (a named semaphore's is
// "sem." and its name).
inline std::vector<std::string> ShmNamesWith(std::string_view part) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir("/dev/shm")) {
    while (const dirent* entry = ::readdir(dir))
      if (std::string_view(entry->d_name).find(part) != std::string_view::npos) names.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// True when this process has no child at all, ended or running.
inline bool NoChildLeft() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

// The shim's own codes of a fault.
inline int What(fault f) { return f == fault::none ? 0 : f == fault::eintr ? 2 : f == fault::short_write ? 3 : 1; }

// Whether a counted call takes bytes, so that it can be short.
inline bool IsWrite(std::string_view name) {
  return name == "write" || name == "pwrite" || name == "pwrite64" || name == "writev" || name == "copy_file_range";
}

// One run of the operation.
struct attempt {
  bool succeeded = false;  // the operation reported success
  bool reported = false;   // a failure was reported in the expected form
  std::string report;      // what it reported, shown when a check fails
  long calls = 0;          // the calls counted
  bool reached = false;    // the planned call was made
  std::vector<std::string> names;  // the counted calls, in order
};

// What the target holds after a run.
struct target_state {
  bool is_new = false;  // exactly the new content, whole
  bool is_old = false;  // exactly the old content (or nothing, where there was none)
  int left = 0;         // temporary files beside it
  std::string seen;     // shown when a check fails
};

// A further call that faults in the same run.
struct also {
  long target;
  fault f;
};

// Runs `body` on this thread with call `target` planned to get `f` (and
// the calls of `more` theirs); the calls counted and their names go to `a`.
template <class Body>
void Counted(attempt& a, long target, fault f, Body&& body, std::initializer_list<also> more = {}) {
  const seam_calls& seam = *Seam();
  seam.arm(target, What(f), Errno(f), 1);
  for (const also& extra : more) seam.add(extra.target, What(extra.f), Errno(extra.f));
  try {
    body();
  } catch (...) {
    seam.disarm();
    throw;
  }
  a.calls = seam.disarm();
  a.reached = seam.reached() != 0;
  for (long n = 1; n <= a.calls; ++n) {
    const char* name = seam.name(n);
    a.names.emplace_back(name ? name : "?");
  }
}

struct summary {
  std::string operation;
  long k = 0;
  int runs = 0, torn = 0, silent = 0, left = 0, not_retried = 0;
};

inline std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
  return text;
}

// The walk over `run(n, f)`, each run after `prepare()`, judged by
// `check(a)`. Prints one line of counts; every broken rule is a test
// failure naming the call and the fault.
template <class Prepare, class Run, class Check>
summary Walk(const std::string& operation, Prepare&& prepare, Run&& run, Check&& check) {
  summary s;
  s.operation = operation;
  prepare();
  const attempt counted = run(0L, fault::none);
  const target_state done = check(counted);
  EXPECT_TRUE(counted.succeeded && done.is_new && done.left == 0)
      << operation << " failed unfailed: " << counted.report << done.seen;
  s.k = counted.calls;
  EXPECT_GT(s.k, 0) << operation << ": no call counted";
  for (long n = 1; n <= s.k; ++n) {
    const std::string call = n <= static_cast<long>(counted.names.size()) ? counted.names[n - 1] : "?";
    for (const fault f : all_faults) {
      if (f == fault::short_write && !IsWrite(call)) continue;
      prepare();
      const attempt a = run(n, f);
      const target_state t = check(a);
      ++s.runs;
      const std::string where =
          operation + ", call " + std::to_string(n) + " (" + call + ") " + Name(f) + ": " + a.report + t.seen;
      EXPECT_TRUE(a.reached) << where << " (the call was not made)";
      if (!t.is_new && !t.is_old) {
        ++s.torn;
        ADD_FAILURE() << "torn: " << where;
      }
      if (a.succeeded ? !t.is_new : !a.reported) {
        ++s.silent;
        ADD_FAILURE() << (a.succeeded ? "success without the new content: " : "failure not reported as it should: ")
                      << where;
      }
      if (t.left) {
        ++s.left;
        ADD_FAILURE() << t.left << " temporary files left: " << where;
      }
      if ((f == fault::eintr || f == fault::short_write) && (!a.succeeded || !t.is_new)) {
        ++s.not_retried;
        ADD_FAILURE() << "not retried: " << where;
      }
    }
  }
  std::cout << "walk " << operation << ": K=" << s.k << " (" << Joined(counted.names) << "), " << s.runs
            << " runs: " << s.torn << " torn, " << s.silent << " silent, " << s.left << " temporary left, "
            << s.not_retried << " not retried\n";
  return s;
}

// --- Running with the seam preloaded --------------------------------------------------

// How the current test ran again, alone, in a child with the seam preloaded.
struct preloaded_run {
  int status = -1;     // the child's wait status
  std::string output;  // its standard output and error together
};

// What must come before the seam in LD_PRELOAD: a sanitizer's runtime that
// is a library of its own (g++ links it so, and it must come first), none
// where it is part of the program (clang++).
inline std::string PreloadedFirst() {
  Dl_info runtime{}, program{};
  void* const init = ::dlsym(RTLD_DEFAULT, "__asan_init");
  if (!init || !::dladdr(init, &runtime) || !runtime.dli_fname) return {};
  if (::dladdr(reinterpret_cast<void*>(&PreloadedFirst), &program) && program.dli_fname &&
      std::string_view(program.dli_fname) == runtime.dli_fname)
    return {};
  return std::string(runtime.dli_fname) + ":";
}

// Runs the current test again, alone, in a child with the seam preloaded
// (LD_PRELOAD) and `extra` added to its environment ("NAME=value"); gtest's
// own variables are left out.
inline preloaded_run RunPreloaded(std::initializer_list<std::string_view> extra = {}) {
  preloaded_run run;
  std::vector<std::string> added = {"LD_PRELOAD=" + PreloadedFirst() + VELK_FAULT_SHIM};
  added.insert(added.end(), extra.begin(), extra.end());
  test_again::command again(test_again::ThisTest(), {}, {"LD_PRELOAD="}, added);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    run.output = "[pipe failed]";
    return run;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execve(again.argv[0], again.argv.data(), again.envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  run.output = test_again::ReadAll(out[0]);
  ::close(out[0]);
  while (::waitpid(child, &run.status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

// True when the seam is loaded here and the test goes on. Otherwise the
// current test runs again in a child with the seam preloaded; its output
// is passed on, its failure is this test's, and false tells the caller to
// return.
inline bool Preloaded() {
  if (Seam()) return true;
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload && std::string_view(preload).find(VELK_FAULT_SHIM) != std::string_view::npos) {
    ADD_FAILURE() << "the seam is preloaded but its functions are not found";
    return false;
  }
  const preloaded_run run = RunPreloaded();
  std::cout << run.output;
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "the run with the seam preloaded failed";
  return false;
}

}  // namespace fault_walk
