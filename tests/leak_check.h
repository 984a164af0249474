// Test helper: leak checks. An operation repeated many times must leave the
// process's resources where a warm-up left them: descriptors, heap in use,
// threads, mappings, the entries of the test's own temporary folder, the
// /dev/shm names with the test's own prefix, and child processes (zombies
// included). A check fails naming each resource that grew past its
// allowance, with the growth in all and per round and the entries that
// are new, and prints one line of its figures. LeakSanitizer sees only
// what is unreachable at exit; these checks see what stays reachable and
// still grows.
//
// The heap figure is glibc's (mallinfo2: bytes in use in every arena plus
// the large blocks mapped on their own); under a sanitizer its allocator
// keeps its own books, and that check is left out there.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "string/sanitizer_build.h"

namespace leak_check {

// What a snapshot counts.
enum resource : int { descriptors, heap, threads, mappings, temp_files, shm_names, children, resource_count };

inline const char* Name(resource r) {
  static constexpr const char* names[] = {"descriptors",     "heap in use (bytes)", "threads",        "mappings",
                                          "temporary files", "/dev/shm names",      "child processes"};
  return names[r];
}

// Built with a sanitizer: slower, and with an allocator of its own, so
// that the heap figure means something only without one.
#ifdef VELK_SANITIZED
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif
inline constexpr bool heap_measured = !sanitized;

// A run's rounds for the build: a sanitized one, several times slower each
// and without the heap figure, runs `sanitized_rounds`, or else a tenth of
// them (at least 20).
inline int Rounds(int rounds, int sanitized_rounds = 0) {
  if (!sanitized) return rounds;
  return sanitized_rounds > 0 ? sanitized_rounds : std::max(rounds / 10, 20);
}

using counts = std::array<std::int64_t, resource_count>;

// How much each resource may grow over the whole run: by default nothing
// but 8 KiB of heap (a buffer that reaches its size late, the allocator's
// own bookkeeping), less than one block of 32 bytes a round over 256
// rounds and more.
struct allowance {
  counts most{0, 8 * 1024, 0, 0, 0, 0, 0};
  allowance& Set(resource r, std::int64_t growth) {
    most[r] = growth;
    return *this;
  }
};

// The resources at one moment: their counts, and what each counted entry
// is (none for the heap), to name what is new.
struct snapshot {
  counts count{};
  std::array<std::vector<std::string>, resource_count> entries;
};

namespace detail {

// The entries of a directory, "." and ".." left out.
inline std::vector<std::string> Entries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name(entry->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
  }
  return names;
}

// Each descriptor with what it leads to ("7 -> /tmp/x"); the stream that
// read the folder had one of them, which is gone by now.
inline std::vector<std::string> Descriptors() {
  std::vector<std::string> open;
  for (const std::string& fd : Entries("/proc/self/fd")) {
    char target[512];
    const ssize_t n = ::readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target);
    if (n >= 0) open.push_back(fd + " -> " + std::string(target, static_cast<std::size_t>(n)));
  }
  return open;
}

inline std::int64_t HeapInUse() {
  if constexpr (!heap_measured) {
    return 0;
  } else {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
  }
}

inline std::vector<std::string> Lines(const char* path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each thread with its name ("1234 velk_thread_te").
inline std::vector<std::string> Threads() {
  std::vector<std::string> threads;
  for (const std::string& task : Entries("/proc/self/task")) {
    std::ifstream comm("/proc/self/task/" + task + "/comm");
    std::string name;
    std::getline(comm, name);
    threads.push_back(task + " " + name);
  }
  return threads;
}

// Our children, as every thread of ours lists its own (a zombie stays on
// the list until it is reaped), with their state ("1234 Z").
inline std::vector<std::string> Children() {
  std::vector<std::string> children;
  for (const std::string& task : Entries("/proc/self/task")) {
    std::ifstream list("/proc/self/task/" + task + "/children");
    for (long pid; list >> pid;) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      const std::size_t close = line.rfind(')');
      children.push_back(std::to_string(pid) + " " + (close + 2 < line.size() ? line.substr(close + 2, 1) : "?"));
    }
  }
  return children;
}

inline std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> paths;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
    paths.push_back(it->path().string());
  return paths;
}

}  // namespace detail

// Our children now, with their states ("1234 Z"), zombies included.
inline std::vector<std::string> ChildProcesses() { return detail::Children(); }

// The test's own corner: a private temporary folder that TMPDIR names
// while the object lives (tests run in parallel and /tmp is shared), and a
// prefix for the names of process-shared objects. The folder goes with
// everything in it at the end.
class scope {
 public:
  scope() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir && *tmpdir) old_tmpdir_ = tmpdir;
    std::string name = (old_tmpdir_ ? *old_tmpdir_ : std::string("/tmp")) + "/velk-leak-XXXXXX";
    if (!::mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed for " + name);
    folder_ = std::filesystem::canonical(name).string() + "/";
    ::setenv("TMPDIR", folder_.c_str(), 1);
    prefix_ = "velk-leak-" + std::to_string(::getpid()) + "-";
  }
  scope(const scope&) = delete;
  scope& operator=(const scope&) = delete;
  ~scope() {
    old_tmpdir_ ? ::setenv("TMPDIR", old_tmpdir_->c_str(), 1) : ::unsetenv("TMPDIR");
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }

  // The folder, with "/" at the end, and a path in it.
  const std::string& folder() const noexcept { return folder_; }
  std::string operator/(std::string_view name) const { return folder_ + std::string(name); }
  // A name for a process-shared object ("velk-leak-<pid>-<tag>"), without
  // the "/" the classes put in front: counted among this test's names.
  std::string ShmName(std::string_view tag) const { return prefix_ + std::string(tag); }

  snapshot Take() const {
    snapshot s;
    s.entries[descriptors] = detail::Descriptors();
    s.count[heap] = detail::HeapInUse();
    s.entries[threads] = detail::Threads();
    s.entries[mappings] = detail::Lines("/proc/self/maps");
    s.entries[temp_files] = detail::Tree(folder_);
    for (std::string& name : detail::Entries("/dev/shm"))
      if (name.find(prefix_) != std::string::npos) s.entries[shm_names].push_back(std::move(name));  // "sem.<name>" too
    s.entries[children] = detail::Children();
    for (int r = 0; r < resource_count; ++r)
      if (r != heap) s.count[r] = static_cast<std::int64_t>(s.entries[r].size());
    return s;
  }

 private:
  std::optional<std::string> old_tmpdir_;
  std::string folder_;
  std::string prefix_;
};

// The figures of one check.
struct result {
  std::string what;
  int warm_up = 0, rounds = 0;
  snapshot start, end;
  double seconds = 0;
  bool grew = false;
};

namespace detail {

using clock = std::chrono::steady_clock;

// The time a settling wait may take: threads that end on their own (a
// detached thread, a logging thread) leave the task list a moment after
// their object says they are done, and later under a sanitizer.
inline clock::duration Patience() { return sanitized ? std::chrono::seconds(20) : std::chrono::seconds(5); }

}  // namespace detail

// The threads of the process now. A sanitizer's runtime starts a thread of
// its own with the first thread the program makes: one made and joined
// before the first count keeps it out of every difference.
inline std::int64_t ThreadCount() {
  static const bool runtime_started = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)runtime_started;
  return static_cast<std::int64_t>(detail::Entries("/proc/self/task").size());
}

// Waits until the process has at most `most` threads, within the patience;
// false when it ran out. A thread's end is announced (a TThread's event,
// a join) before the system thread is gone: a round that starts a thread
// awaits its leaving, so that the next one does not start beside it (glibc
// would give the newcomer an arena and a stack of its own, kept for reuse,
// as many as ever overlapped).
inline bool AwaitThreads(std::int64_t most) {
  const detail::clock::time_point give_up = detail::clock::now() + detail::Patience();
  while (ThreadCount() > most) {
    if (detail::clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// For rounds that start threads: under a sanitizer, whose runtime maps
// regions of its own for threads as it sees fit, a few mappings more.
inline allowance ThreadStarts() { return allowance().Set(mappings, sanitized ? 8 : 0); }

namespace detail {

// A snapshot once the threads and children have stopped changing (ten
// looks in a row, about 20 ms), or when the patience runs out.
inline snapshot Settled(const scope& s) {
  const clock::time_point give_up = clock::now() + Patience();
  snapshot last = s.Take();
  for (int same = 0; same < 10 && clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    snapshot now = s.Take();
    same = now.count[threads] == last.count[threads] && now.count[children] == last.count[children] ? same + 1 : 0;
    last = std::move(now);
  }
  return last;
}

inline bool Within(const snapshot& start, const snapshot& end, const allowance& a, int r) {
  if (r == heap && !heap_measured) return true;
  return end.count[r] - start.count[r] <= a.most[r];
}

inline bool AllWithin(const snapshot& start, const snapshot& end, const allowance& a) {
  for (int r = 0; r < resource_count; ++r)
    if (!Within(start, end, a, r)) return false;
  return true;
}

// The end snapshot: taken again, briefly apart, while something is past
// its allowance and the patience lasts (what ends asynchronously has then
// had its time), so that only growth that stays is reported.
inline snapshot End(const scope& s, const snapshot& start, const allowance& a) {
  const clock::time_point give_up = clock::now() + Patience();
  snapshot end = s.Take();
  while (!AllWithin(start, end, a) && clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    end = s.Take();
  }
  return end;
}

// The entries of `end` that `start` lacks, at most ten of them.
inline std::string New(const std::vector<std::string>& start, const std::vector<std::string>& end) {
  std::vector<std::string> before = start, after = end, added;
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  std::string text;
  for (std::size_t i = 0; i < added.size() && i < 10; ++i) text += "\n  new: " + added[i];
  if (added.size() > 10) text += "\n  ... and " + std::to_string(added.size() - 10) + " more";
  return text;
}

inline std::string Figures(const result& r) {
  std::ostringstream line;
  line << "leak " << r.what << ": " << r.rounds << " rounds after " << r.warm_up << " warm-up, " << std::fixed;
  line.precision(2);
  line << r.seconds << " s:";
  for (int i = 0; i < resource_count; ++i) {
    const auto kind = static_cast<resource>(i);
    line << (i ? ", " : " ") << Name(kind) << " ";
    if (kind == heap && !heap_measured) {
      line << "not measured";
      continue;
    }
    const std::int64_t growth = r.end.count[i] - r.start.count[i];
    line << r.start.count[i] << " -> " << r.end.count[i];
    if (kind == heap) line << " (" << (growth >= 0 ? "+" : "") << growth << ")";
  }
  return line.str();
}

}  // namespace detail

// Runs `operation(round)` warm_up times, takes a snapshot (threads settled),
// runs it `rounds` times more, takes another, prints the figures and fails
// for each resource grown past its allowance. The operation reports its
// own failures through gtest; the check stops at the first fatal one.
template <class Operation>
result Run(const scope& s, int warm_up, int rounds, Operation&& operation, const allowance& a = allowance()) {
  result r;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  r.what = std::string(test->test_suite_name()) + "." + test->name();
  r.warm_up = warm_up;
  r.rounds = rounds;
  for (int i = 0; i < warm_up; ++i) {
    operation(i);
    if (::testing::Test::HasFatalFailure()) return r;
  }
  r.start = detail::Settled(s);
  const detail::clock::time_point began = detail::clock::now();
  for (int i = 0; i < rounds; ++i) {
    operation(warm_up + i);
    if (::testing::Test::HasFatalFailure()) return r;
  }
  r.seconds = std::chrono::duration<double>(detail::clock::now() - began).count();
  r.end = detail::End(s, r.start, a);
  std::cout << detail::Figures(r) << "\n";
  // Heap past its allowance: as many rounds again. A leak grows again by
  // about as much and fails over both batches; a block made once late (a
  // path that only a slow or loaded run takes first) does not, and the
  // heap is then judged by the second batch alone.
  int measured = rounds;
  if (heap_measured && !detail::Within(r.start, r.end, a, heap)) {
    // Only its counts are kept: held whole, its lists would weigh on the
    // second figure.
    snapshot first_end;
    first_end.count = r.end.count;
    r.end = snapshot();
    for (int i = 0; i < rounds; ++i) {
      operation(warm_up + rounds + i);
      if (::testing::Test::HasFatalFailure()) return r;
    }
    r.end = detail::End(s, first_end, a);
    measured = 2 * rounds;
    const std::int64_t again = r.end.count[heap] - first_end.count[heap];
    std::cout << "leak " << r.what << ": heap then grew by " << again << " over " << rounds << " rounds more\n";
    if (again <= a.most[heap]) r.start.count[heap] = first_end.count[heap] - again;
  }
  for (int i = 0; i < resource_count; ++i) {
    if (detail::Within(r.start, r.end, a, i)) continue;
    r.grew = true;
    const std::int64_t growth = r.end.count[i] - r.start.count[i];
    ADD_FAILURE() << r.what << ": " << Name(static_cast<resource>(i)) << " grew by " << growth << " over " << measured
                  << " rounds (" << static_cast<double>(growth) / measured << " per round), from " << r.start.count[i]
                  << " to " << r.end.count[i] << ", past the allowance of " << a.most[i]
                  << detail::New(r.start.entries[i], r.end.entries[i]);
  }
  return r;
}

}  // namespace leak_check
