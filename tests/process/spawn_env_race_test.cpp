// Children started while other threads change the environment: none may
// hang before its program runs. A fork child that calls into the C
// library's environment waits forever when a writer held the library's
// environment lock at the fork, and the parent's wait never returns.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "env/environment.h"
#include "process/process.h"
#include "string/exceptions.h"
#include "string/sanitizer_build.h"
#include "time/time_span.h"

namespace Velk {
namespace {

// A few hundred starts: the hang came within the first few. Sanitized
// forks are slow, so fewer there.
#ifdef VELK_SANITIZED
constexpr int rounds_per_spawner = 40;
#else
constexpr int rounds_per_spawner = 150;
#endif
constexpr int spawners = 2;
// On a loaded machine the rounds stop here, once each spawner has made its
// least rounds however long they took: the hang came within the first few,
// so a run cut short still shows it.
constexpr std::chrono::seconds round_budget{10};
constexpr int least_rounds_per_spawner = 10;
constexpr int names_per_writer = 16;
// A child runs a shell that tests one variable: far below this unless hung,
// also when the machine is loaded.
constexpr std::int64_t child_wait_us = 60'000'000;
// Waited for in short steps (each polls an eighth of it), so that a round
// takes about as long as its child.
constexpr std::int64_t wait_step_us = 4'000;

// True when the child ended within the time-out.
bool AwaitChild(const CProcess& child) {
  for (std::int64_t waited = 0; waited < child_wait_us; waited += wait_step_us)
    if (child.Wait(CTimeSpan(wait_step_us))) return true;
  return false;
}

std::string WriterName(char writer, unsigned i) {
  return std::string("VELK_RACE_") + writer + '_' + std::to_string(i % names_per_writer);
}

// PutEnv sets and removes names, SetEnv sets and replaces them, in tight
// loops: the C library's array grows, shrinks and is replaced.
void PutEnvWriter(const std::atomic<bool>& stop) {
  for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i) {
    const std::string name = WriterName('P', i);
    PutEnv(stringEx((name + '=' + std::to_string(i)).c_str()));
    if (i % 3 == 0) PutEnv(stringEx((name + '=').c_str()));
  }
}

void SetEnvWriter(const std::atomic<bool>& stop) {
  for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i)
    SetEnv(stringEx(WriterName('S', i).c_str()), stringEx(std::to_string(i).c_str()), i % 5 != 0);
}

struct TALLY {
  std::atomic<int> started{0};
  std::atomic<int> timed_out{0};
  std::atomic<int> failed{0};
  std::atomic<bool> stop{false};  // set by the first hung child
};

// Three starts in four take the fork path (a working directory), the
// fourth posix_spawnp; each child checks that it got the list's variable.
void Spawner(TALLY& tally, std::chrono::steady_clock::time_point end) {
  const std::vector<stringEx> environment = {stringEx("VELK_RACE_CHILD=yes"), stringEx("VELK_RACE_GONE")};
  for (int round = 0; round < rounds_per_spawner && !tally.stop.load() &&
                     (round < least_rounds_per_spawner || std::chrono::steady_clock::now() < end);
       ++round) {
    CProcess child;
    try {
      child.Create(stringEx("sh -c 'test $VELK_RACE_CHILD = yes'"), stringEx(round % 4 != 3 ? "/" : ""),
                   environment, -1, false, false);
    } catch (const procExp&) {
      ++tally.failed;
      continue;
    }
    ++tally.started;
    if (!AwaitChild(child)) {
      ++tally.timed_out;
      tally.stop = true;
      child.Terminate(0);
      AwaitChild(child);
      continue;
    }
    if (child.GetExitCode() != 0) ++tally.failed;
  }
}

TEST(ProcessSpawnEnvRace, NoChildHangsBesideEnvironmentWriters) {
  std::atomic<bool> stop_writers{false};
  std::thread put_writer(PutEnvWriter, std::cref(stop_writers));
  std::thread set_writer(SetEnvWriter, std::cref(stop_writers));
  TALLY tally;
  std::vector<std::thread> spawning;
  const auto end = std::chrono::steady_clock::now() + round_budget;
  for (int i = 0; i < spawners; ++i) spawning.emplace_back(Spawner, std::ref(tally), end);
  for (std::thread& thread : spawning) thread.join();
  stop_writers = true;
  put_writer.join();
  set_writer.join();
  for (unsigned i = 0; i < names_per_writer; ++i) {
    unsetenv(WriterName('P', i).c_str());
    unsetenv(WriterName('S', i).c_str());
  }
  RecordProperty("started", tally.started.load());
  RecordProperty("timed_out", tally.timed_out.load());
  EXPECT_EQ(tally.timed_out.load(), 0) << "children that never ran their program, of " << tally.started.load()
                                       << " started";
  EXPECT_EQ(tally.failed.load(), 0);
  EXPECT_GE(tally.started.load(), tally.timed_out.load() == 0 ? spawners * least_rounds_per_spawner : 1);
}

}  // namespace
}  // namespace Velk
