// The string regex layer: compile, match, find and free (see
// rx_string_layer.h).
#include "regex/rx_string_layer.h"

#include <memory>
#include <new>
#include <string>

#include "string/error_message.h"
#include "string/heap_calls.h"

namespace Velk {

namespace {
thread_local bool last_search_stopped = false;
}  // namespace

bool RxLastSearchStopped() noexcept { return last_search_stopped; }

namespace IMPL {

namespace {
thread_local std::uint64_t freed_patterns = 0;
}  // namespace

void RxSetLastSearchStopped(bool stopped) noexcept { last_search_stopped = stopped; }

void RxFreeCompiled(RxCompiled* object) noexcept {
  // Reaches nothing that exit releases: handles held by globals may go last.
  if (!object) return;
  RxFree(&object->record);
  delete object;
  ++freed_patterns;
}

std::uint64_t RxFreedPatterns() noexcept { return freed_patterns; }

template <class T>
bool RxCompileOrThrow(RxRecord* record, const T* pattern, std::size_t length, int cflags) {
  const std::uint64_t failures = HeapFailures();
  const int rc = RxCompile(record, pattern, length, cflags);
  // The engine's size limits refuse a pattern with RX_ERR_MEMORY too: only
  // a heap call that failed on the way makes it the heap's.
  if (rc == RX_ERR_MEMORY && HeapFailures() != failures) throw std::bad_alloc();
  return rc == RX_OK;
}

template <class T>
void RxThrowIfNoAnswer(int rc, std::uint64_t failures, const char* member, std::size_t length) {
  if (rc == RX_ERR_MEMORY && HeapFailures() != failures) throw std::bad_alloc();
  if (rc != RX_ERR_STOPPED) return;
  last_search_stopped = true;
  CErrorMessage(std::string(rx_layer_owner<T>::name) + "::" + member, "search stopped at its bound")
      .Detail("text length", length)
      .Throw<rxExp>(RX_ERR_STOPPED);
}

template <class T>
RxHandle RxCompilePattern(basic_buffer<T>& pattern, bool icase, bool newline, unsigned cflags, bool expand) {
  if (pattern.empty()) return RxHandle();
  if (RxIsDirected(pattern)) {
    expand = false;
    newline = RxDirectorAsksNewline(pattern);
  }
  if (expand) RxExpandPattern(pattern);
  const int flags = RxComposeFlags(cflags, icase, newline);
  // A failed compilation leaves nothing to free but the object.
  std::unique_ptr<RxCompiled> object(new RxCompiled{});
  if (!RxCompileOrThrow(&object->record, pattern.data(), pattern.length(), flags)) return RxHandle();
  object->cflags = flags;
  return RxHandle(object.release());
}

// RxExecute's code for regex_match's search; the empty handle matches
// nothing.
template <class T>
int MatchCode(const T* text, std::size_t length, const RxHandle& handle, unsigned eflags, bool not_eol) noexcept {
  RxCompiled* const compiled = handle.get();
  if (!compiled) return RX_ERR_NOMATCH;
  return RxExecute(&compiled->record, text, length, nullptr, 0, nullptr, RxExecuteFlags(eflags, not_eol));
}

template <class T>
bool RxMatchText(const T* text, std::size_t length, const RxHandle& handle, unsigned eflags, bool not_eol) noexcept {
  const int rc = MatchCode(text, length, handle, eflags, not_eol);
  last_search_stopped = rc == RX_ERR_STOPPED;
  return rc == RX_OK;
}

template <class T>
bool RxMatchTextOrThrow(const T* text, std::size_t length, const RxHandle& handle, unsigned eflags, bool not_eol) {
  last_search_stopped = false;
  const std::uint64_t failures = HeapFailures();
  const int rc = MatchCode(text, length, handle, eflags, not_eol);
  RxThrowIfNoAnswer<T>(rc, failures, "regex_match", length);
  return rc == RX_OK;
}

template <class T>
bool RxFindText(const T* text, std::size_t length, const RxHandle& handle, long& start, long& end, unsigned eflags,
                bool not_eol) noexcept {
  RxCompiled* const compiled = handle.get();
  // A pattern compiled with RX_NOSUB reports no span: the entry stays unset.
  RxMatch match{-1, -1};
  const int rc =
      compiled ? RxExecute(&compiled->record, text, length, nullptr, 1, &match, RxExecuteFlags(eflags, not_eol))
               : RX_ERR_NOMATCH;
  last_search_stopped = rc == RX_ERR_STOPPED;
  if (rc != RX_OK || match.start < 0) return false;
  start = static_cast<long>(match.start);
  end = static_cast<long>(match.end);
  return true;
}

template bool RxCompileOrThrow(RxRecord*, const char*, std::size_t, int);
template bool RxCompileOrThrow(RxRecord*, const wchar_t*, std::size_t, int);
template void RxThrowIfNoAnswer<char>(int, std::uint64_t, const char*, std::size_t);
template void RxThrowIfNoAnswer<wchar_t>(int, std::uint64_t, const char*, std::size_t);
template RxHandle RxCompilePattern(stringEx&, bool, bool, unsigned, bool);
template bool RxMatchText(const char*, std::size_t, const RxHandle&, unsigned, bool) noexcept;
template bool RxMatchTextOrThrow(const char*, std::size_t, const RxHandle&, unsigned, bool);
template bool RxFindText(const char*, std::size_t, const RxHandle&, long&, long&, unsigned, bool) noexcept;
// The wide forms hand every element to the engine as it is: full code
// points, no 16-bit masking and no UTF-16 step.
template RxHandle RxCompilePattern(wstringEx&, bool, bool, unsigned, bool);
template bool RxMatchText(const wchar_t*, std::size_t, const RxHandle&, unsigned, bool) noexcept;
template bool RxMatchTextOrThrow(const wchar_t*, std::size_t, const RxHandle&, unsigned, bool);
template bool RxFindText(const wchar_t*, std::size_t, const RxHandle&, long&, long&, unsigned, bool) noexcept;

}  // namespace IMPL

}  // namespace Velk
