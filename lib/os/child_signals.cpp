// The library's own signal changes and what its children get instead.
#include "os/child_signals.h"

#include <pthread.h>
#include <sched.h>

namespace Velk {

namespace {

constexpr int library_ignored[] = {SIGPIPE, SIGURG, SIGTTIN, SIGTTOU, SIGXFSZ, SIGXCPU};

// Bit n - 1 for signal n: the signals the library ignores now that the
// program had not. Written at start-up and, under the gate held alone, by
// the changes; read by the spawns under the gate held shared.
constinit std::atomic<std::uint64_t> child_defaults{0};
constinit std::atomic<bool> start_up_recorded{false};

constexpr std::uint64_t Bit(int signal) noexcept { return std::uint64_t{1} << (signal - 1); }

// Set while a change waits for the spawns inside, or runs.
constexpr std::uint64_t changing = std::uint64_t{1} << 63;

constinit IMPL::child_signal_gate gate;

}  // namespace

void IMPL::IgnoreLibrarySignals() noexcept {
  const bool first = !start_up_recorded.exchange(true);
  struct sigaction ignore = {};
  sigemptyset(&ignore.sa_mask);
  ignore.sa_handler = SIG_IGN;
  std::uint64_t defaults = 0;
  for (const int signal : library_ignored) {
    struct sigaction before = {};
    if (sigaction(signal, &ignore, &before) == 0 && before.sa_handler != SIG_IGN) defaults |= Bit(signal);
  }
  if (first) child_defaults.fetch_or(defaults);
}

sigset_t IMPL::LibraryBlockedSignals() noexcept {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGRTMIN);
  return blocked;
}

void IMPL::BlockLibrarySignals() noexcept {
  const sigset_t blocked = LibraryBlockedSignals();
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

void IMPL::RemoveLibraryBlockedSignals(sigset_t& mask) noexcept { sigdelset(&mask, SIGRTMIN); }

sigset_t IMPL::ChildDefaultSignals() noexcept {
  const std::uint64_t bits = child_defaults.load(std::memory_order_relaxed);
  sigset_t set;
  sigemptyset(&set);
  for (int signal = 1; signal <= 64; ++signal)
    if (bits & Bit(signal)) sigaddset(&set, signal);
  return set;
}

void IMPL::AddCLibrarySignals(sigset_t& defaults) noexcept {
#if defined(__GLIBC__) && defined(__SIGRTMIN)
  constexpr int word_bits = 8 * sizeof defaults.__val[0];
  for (int signal = __SIGRTMIN; signal < SIGRTMIN; ++signal)
    defaults.__val[(signal - 1) / word_bits] |= 1UL << ((signal - 1) % word_bits);
#else
  (void)defaults;
#endif
}

void IMPL::SetLibraryIgnore(int signal, bool ignored) noexcept {
  if (ignored)
    child_defaults.fetch_or(Bit(signal), std::memory_order_relaxed);
  else
    child_defaults.fetch_and(~Bit(signal), std::memory_order_relaxed);
}

// The gate's waits are short: a spawn waits for two sigactions, a change
// for the spawns inside to start their children.
void IMPL::child_signal_gate::LockShared() noexcept {
  std::uint64_t seen = state_.load(std::memory_order_relaxed);
  for (;;) {
    if (seen & changing) {
      sched_yield();
      seen = state_.load(std::memory_order_relaxed);
      continue;
    }
    if (state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
  }
}

void IMPL::child_signal_gate::UnlockShared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

void IMPL::child_signal_gate::LockAlone() noexcept {
  state_.fetch_or(changing, std::memory_order_acquire);
  while (state_.load(std::memory_order_acquire) != changing) sched_yield();
}

void IMPL::child_signal_gate::UnlockAlone() noexcept { state_.fetch_and(~changing, std::memory_order_release); }

IMPL::child_signal_gate& IMPL::ChildSignalGate() noexcept { return gate; }

}  // namespace Velk
