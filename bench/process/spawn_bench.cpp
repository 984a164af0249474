// Starting children and capturing their output against the bare system
// calls: Create + Wait of `true` on the posix_spawnp path against
// posix_spawnp + waitpid, and on the fork path (a working directory given)
// against fork + chdir + execvp (goal: within 1.2x each); RunSysCmd
// capturing 64 MiB from `head -c` against popen + fread with a 64 KiB
// buffer (goal: within 3x; the runner reads 1 KiB per poll), and beside
// both the rule alone: 1 KiB reads, each after a poll, from popen's pipe.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "process/process.h"
#include "ratio_reporter.h"

extern char** environ;

namespace {

using Velk::CProcess;
using Velk::stringEx;

const std::vector<stringEx> no_env;

void CreateAndWait(const char* working_dir) {
  CProcess child;
  child.Create(stringEx("true"), stringEx(working_dir), no_env, -1, false, false);
  child.Wait();
}

void SpawnAndWait() {
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) != 0) std::abort();
  int status = 0;
  waitpid(pid, &status, 0);
}

void ForkExecAndWait() {
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir("/") != 0) _exit(250);
    execvp("true", argv);
    _exit(254);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

constexpr const char* capture_command = "head -c 67108864 /dev/zero";
constexpr std::size_t capture_size = 67108864;

void RunSysCmdCapture(stringEx& output) {
  CProcess::RunSysCmd(stringEx(capture_command), output, false, stringEx(), -1, no_env);
  if (output.length() != capture_size) std::abort();
}

void PopenCapture(std::vector<char>& output) {
  std::vector<char> buffer(65536);
  output.clear();
  FILE* pipe = popen(capture_command, "r");
  if (!pipe) std::abort();
  std::size_t got;
  while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    output.insert(output.end(), buffer.data(), buffer.data() + got);
  pclose(pipe);
  if (output.size() != capture_size) std::abort();
}

// The rule that bounds the capture alone: the runner asks for 1 KiB per
// read, each after a poll with a 100 ms wait, into a text that grows
// geometrically; here from popen's pipe, with no text class around it.
void PollReadCapture(std::vector<char>& output) {
  output.clear();
  output.reserve(2048);
  FILE* pipe = popen(capture_command, "r");
  if (!pipe) std::abort();
  const int fd = fileno(pipe);
  for (;;) {
    if (output.capacity() - output.size() < 1024) output.reserve(output.capacity() * 2);
    const std::size_t length = output.size();
    output.resize(length + 1024);
    pollfd wanted{fd, POLLIN, 0};
    const timespec wait{0, 100000000};
    if (ppoll(&wanted, 1, &wait, nullptr) <= 0) std::abort();
    const ssize_t got = read(fd, output.data() + length, 1024);
    output.resize(length + static_cast<std::size_t>(got > 0 ? got : 0));
    if (got <= 0) break;
  }
  pclose(pipe);
  if (output.size() != capture_size) std::abort();
}

// Each pair runs both sides in the same iterations, in turns first, so
// that the load of a shared machine falls on both alike; `ratio` is
// Velk / peer.
void BM_CreateSpawn_vs_posix_spawnp(benchmark::State& state) {
  bench::TimePair(state, [] { CreateAndWait(""); }, [] { SpawnAndWait(); });
}
BENCHMARK(BM_CreateSpawn_vs_posix_spawnp)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_CreateFork_vs_fork_exec(benchmark::State& state) {
  bench::TimePair(state, [] { CreateAndWait("/"); }, [] { ForkExecAndWait(); });
}
BENCHMARK(BM_CreateFork_vs_fork_exec)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_RunSysCmd64M_vs_popen(benchmark::State& state) {
  stringEx output;
  std::vector<char> peer_output;
  bench::TimePair(state, [&] { RunSysCmdCapture(output); }, [&] { PopenCapture(peer_output); });
}
BENCHMARK(BM_RunSysCmd64M_vs_popen)->UseManualTime()->Unit(benchmark::kMillisecond);

// The runner, popen and the rule alone in turns: vs_popen, vs_rule and
// rule_vs_popen.
void BM_RunSysCmd64M_InTurns(benchmark::State& state) {
  stringEx output;
  std::vector<char> peer_output, rule_output;
  const auto [velk, popen_s, rule] = bench::TimeInTurns(
      state, [&] { RunSysCmdCapture(output); }, [&] { PopenCapture(peer_output); },
      [&] { PollReadCapture(rule_output); });
  const auto n = static_cast<double>(state.iterations());
  state.counters["velk_ms"] = velk * 1e3 / n;
  state.counters["popen_ms"] = popen_s * 1e3 / n;
  state.counters["rule_ms"] = rule * 1e3 / n;
  state.counters["vs_popen"] = velk / popen_s;
  state.counters["vs_rule"] = velk / rule;
  state.counters["rule_vs_popen"] = rule / popen_s;
}
BENCHMARK(BM_RunSysCmd64M_InTurns)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
