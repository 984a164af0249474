// The string regex layer: compile, match, find and free (see
// rx_string_layer.h).
#include "regex/rx_string_layer.h"

namespace Velk {

namespace IMPL {

namespace {
thread_local std::uint64_t freed_patterns = 0;
}  // namespace

void RxFreeCompiled(RxCompiled* object) noexcept {
  // Reaches nothing that exit releases: handles held by globals may go last.
  if (!object) return;
  RxFree(&object->record);
  delete object;
  ++freed_patterns;
}

std::uint64_t RxFreedPatterns() noexcept { return freed_patterns; }

template <class T>
RxHandle RxCompilePattern(basic_buffer<T>& pattern, bool icase, bool newline, unsigned cflags, bool expand) {
  if (pattern.empty()) return RxHandle();
  if (RxIsDirected(pattern)) {
    expand = false;
    newline = RxDirectorAsksNewline(pattern);
  }
  if (expand) RxExpandPattern(pattern);
  const int flags = RxComposeFlags(cflags, icase, newline);
  auto* object = new RxCompiled{};
  if (RxCompile(&object->record, pattern.data(), pattern.length(), flags) != RX_OK) {
    delete object;  // a failed compilation leaves nothing to free
    return RxHandle();
  }
  object->cflags = flags;
  return RxHandle(object);
}

template <class T>
bool RxMatchText(const T* text, std::size_t length, const RxHandle& handle, unsigned eflags, bool not_eol) noexcept {
  RxCompiled* const compiled = handle.get();
  return compiled &&
         RxExecute(&compiled->record, text, length, nullptr, 0, nullptr, RxExecuteFlags(eflags, not_eol)) == RX_OK;
}

template <class T>
bool RxFindText(const T* text, std::size_t length, const RxHandle& handle, long& start, long& end, unsigned eflags,
                bool not_eol) noexcept {
  RxCompiled* const compiled = handle.get();
  if (!compiled) return false;
  // A pattern compiled with RX_NOSUB reports no span: the entry stays unset.
  RxMatch match{-1, -1};
  if (RxExecute(&compiled->record, text, length, nullptr, 1, &match, RxExecuteFlags(eflags, not_eol)) != RX_OK ||
      match.start < 0)
    return false;
  start = static_cast<long>(match.start);
  end = static_cast<long>(match.end);
  return true;
}

template RxHandle RxCompilePattern(stringEx&, bool, bool, unsigned, bool);
template bool RxMatchText(const char*, std::size_t, const RxHandle&, unsigned, bool) noexcept;
template bool RxFindText(const char*, std::size_t, const RxHandle&, long&, long&, unsigned, bool) noexcept;
// The wide forms hand every element to the engine as it is: full code
// points, no 16-bit masking and no UTF-16 step.
template RxHandle RxCompilePattern(wstringEx&, bool, bool, unsigned, bool);
template bool RxMatchText(const wchar_t*, std::size_t, const RxHandle&, unsigned, bool) noexcept;
template bool RxFindText(const wchar_t*, std::size_t, const RxHandle&, long&, long&, unsigned, bool) noexcept;

}  // namespace IMPL

}  // namespace Velk
