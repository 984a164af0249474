// Starting children and capturing their output against the bare system
// calls: Create + Wait of `true` on the posix_spawnp path against
// posix_spawnp + waitpid, and on the fork path (a working directory given)
// against fork + chdir + execvp (goal: within 1.2x each); RunSysCmd
// capturing 64 MiB from `head -c` against popen + fread with a 64 KiB
// buffer (goal: within 3x; the runner reads 1 KiB per poll).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "ratio_reporter.h"
#include "sys/process.h"

extern char** environ;

namespace {

using Velk::CProcess;
using Velk::stringEx;

const std::vector<stringEx> no_env;

void BM_CreateSpawn(benchmark::State& state) {
  for (auto _ : state) {
    CProcess child;
    child.Create(stringEx("true"), stringEx(), no_env, -1, false, false);
    child.Wait();
  }
}
BENCHMARK(BM_CreateSpawn)->UseRealTime();

void BM_posix_spawnp(benchmark::State& state) {
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
    int status = 0;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_posix_spawnp)->UseRealTime();

void BM_CreateFork(benchmark::State& state) {
  for (auto _ : state) {
    CProcess child;
    child.Create(stringEx("true"), stringEx("/"), no_env, -1, false, false);
    child.Wait();
  }
}
BENCHMARK(BM_CreateFork)->UseRealTime();

void BM_fork_exec(benchmark::State& state) {
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir("/") != 0) _exit(250);
      execvp("true", argv);
      _exit(254);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_fork_exec)->UseRealTime();

constexpr const char* capture_command = "head -c 67108864 /dev/zero";

void BM_RunSysCmd64M(benchmark::State& state) {
  stringEx output;
  for (auto _ : state) {
    CProcess::RunSysCmd(stringEx(capture_command), output, false, stringEx(), -1, no_env);
    if (output.length() != 67108864u) state.SkipWithError("short output");
  }
}
BENCHMARK(BM_RunSysCmd64M)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_popen64M(benchmark::State& state) {
  std::vector<char> output;
  std::vector<char> buffer(65536);
  for (auto _ : state) {
    output.clear();
    FILE* pipe = popen(capture_command, "r");
    std::size_t got;
    while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.insert(output.end(), buffer.data(), buffer.data() + got);
    pclose(pipe);
    if (output.size() != 67108864u) state.SkipWithError("short output");
  }
}
BENCHMARK(BM_popen64M)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithRatios(argc, argv,
                              {{"BM_CreateSpawn/real_time", "BM_posix_spawnp/real_time"},
                               {"BM_CreateFork/real_time", "BM_fork_exec/real_time"},
                               {"BM_RunSysCmd64M/real_time", "BM_popen64M/real_time"}});
}
