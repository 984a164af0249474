// The global log and the fatal end, as the layers below logging reach them
// (see log_seam.h).
#include "os/log_seam.h"

#include <unistd.h>

#include <atomic>

#include "os/fatal_line.h"

namespace Velk {

namespace {

// Each call on its own word, constant-initialised: installed once, before
// any thread exists, and read without a lock from then on.
constinit std::atomic<decltype(IMPL::log_seam_calls::enabled)> enabled_call{nullptr};
constinit std::atomic<decltype(IMPL::log_seam_calls::log)> log_call{nullptr};
constinit std::atomic<decltype(IMPL::log_seam_calls::log_v)> log_v_call{nullptr};
constinit std::atomic<decltype(IMPL::log_seam_calls::fatal_end)> fatal_end_call{nullptr};
constinit std::atomic<decltype(IMPL::log_seam_calls::new_failure)> new_failure_call{nullptr};
constinit std::atomic<decltype(IMPL::log_seam_calls::thread_started)> thread_started_call{nullptr};

}  // namespace

// The six stores are separate, so a call running at the same time could find some entries set and
// others still null; each caller therefore checks its own pointer. The release order, paired with
// the acquire loads below, makes whatever the installer prepared beforehand visible to a thread
// that sees the pointer.
void IMPL::InstallLogSeam(const log_seam_calls& calls) noexcept {
  enabled_call.store(calls.enabled, std::memory_order_release);
  log_call.store(calls.log, std::memory_order_release);
  log_v_call.store(calls.log_v, std::memory_order_release);
  fatal_end_call.store(calls.fatal_end, std::memory_order_release);
  new_failure_call.store(calls.new_failure, std::memory_order_release);
  thread_started_call.store(calls.thread_started, std::memory_order_release);
}

// With nothing installed the answer is false for each level.
bool IMPL::SeamLogEnabled(int level) noexcept {
  const auto call = enabled_call.load(std::memory_order_acquire);
  return call && call(level);
}

void IMPL::SeamLog(int level, const stringEx& source, const stringEx& text) noexcept {
  if (const auto call = log_call.load(std::memory_order_acquire)) call(level, source, text);
}

void IMPL::SeamLogF(int level, const char* source, const char* format, ...) noexcept {
  const auto call = log_v_call.load(std::memory_order_acquire);
  // Leaving before va_start keeps each va_start matched by its va_end.
  if (!call) return;
  va_list args;
  va_start(args, format);
  call(level, source, format, args);
  va_end(args);
}

void IMPL::SeamFatalEnd(bool flush, fatal_saying say) noexcept {
  // An installed call does not return, by the contract of log_seam_calls; the lines below serve
  // the case where none is installed.
  if (const auto call = fatal_end_call.load(std::memory_order_acquire)) call(flush, say);
  fatal_line line;
  // The constructor has already put the prefix in the buffer, so `say` adds only the reason; End
  // then writes it out, which must come before _exit because that flushes nothing.
  say(line);
  line.End();
  _exit(255);
}

// The fallback builds its text in the fixed buffer of fatal_line, so it needs no heap at the
// moment the heap has failed.
void IMPL::SeamNewFailure() noexcept {
  if (const auto call = new_failure_call.load(std::memory_order_acquire)) call();
  IMPL::fatal_line().Text("not enough memory").End();
  _exit(255);
}

void IMPL::SeamThreadStarted() noexcept {
  if (const auto call = thread_started_call.load(std::memory_order_acquire)) call();
}

}  // namespace Velk
