// The per-thread cached search: each thread keeps the last pattern it
// searched with, compiled, one entry per character type, and compiles
// again only when the pattern text, the composed flags or the expansion
// switch change. Also the search passes and the report that the compiled
// searches and replace share with it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "regex/rx_string_layer.h"
#include "string/heap_calls.h"

namespace Velk {

// One thread's entry for one character type, reached through the regex
// cache slot of that type.
template <class T>
struct RxThreadCache {
  basic_buffer<T> pattern;  // as the caller passed it, unexpanded; empty while nothing is held
  int cflags = 0;           // composed flags of the held compilation
  RxRecord record{};        // valid exactly when pattern is not empty
  bool expanded = false;    // whether the held compilation was expanded
};

namespace IMPL {

// Compilations that the calling thread's cache entries have made: a test
// hook.
std::uint64_t RxCacheCompiles() noexcept;
// The calling thread's entry of the character type, or null: a test hook.
template <class T>
const RxThreadCache<T>* RxCachedEntry();

// One pattern tested against many texts, each test what regex_test with
// no flags from the text's start gives (a match anywhere), through the
// calling thread's cache: the first test that reaches the cache makes the
// entry hold the pattern as RxSearchCached does, and later tests run that
// compilation without looking the entry up or copying the pattern again.
// An empty pattern, or one that does not compile, leaves each test to
// regex_test, which frees the entry or compiles again for each text, as
// before. A test whose search stops at the bound throws rxExp, as
// regex_test's. While a tester is in use, its thread makes no other regex
// call of that character type.
template <class T>
class RxCachedTester {
 public:
  RxCachedTester(const basic_buffer<T>& pattern, bool icase, bool newline, unsigned cflags, bool expand) noexcept
      : pattern_(pattern), cflags_(cflags), icase_(icase), newline_(newline), expand_(expand) {}
  RxCachedTester(const RxCachedTester&) = delete;
  RxCachedTester& operator=(const RxCachedTester&) = delete;

  bool Test(const basic_buffer<T>& text);

 private:
  bool Run(const basic_buffer<T>& text) const;

  const basic_buffer<T>& pattern_;
  unsigned cflags_;
  bool icase_, newline_, expand_;
  // First: no test has reached the cache yet; then either the held
  // compilation, or every test through regex_test.
  enum class mode : unsigned char { first, held, each } mode_ = mode::first;
  RxRecord* record_ = nullptr;
};

// The beginning-of-line rule for a search that starts at pos > 0: a
// beginning of line only in newline mode after a line feed.
template <class T>
int RxLineStartFlags(int eflags, const T* text, std::size_t pos, bool newline_mode) noexcept {
  return newline_mode && text[pos - 1] == T('\n') ? eflags & ~RX_NOT_BOL : eflags | RX_NOT_BOL;
}

// The pairs of a match found at pos: the whole match, then groups 1 to
// min(group count, 9); a group that took no part is (npos, 0).
inline void RxReportMatch(range_vector& out, const RxMatch* matches, std::size_t groups, std::size_t pos) {
  const std::size_t pairs = 1 + std::min<std::size_t>(groups, 9);
  out.reserve(pairs);
  for (std::size_t i = 0; i < pairs; ++i) {
    const RxMatch& m = matches[i];
    if (m.start < 0)
      out.emplace_back(npos, 0);
    else
      out.emplace_back(pos + static_cast<std::size_t>(m.start), static_cast<std::size_t>(m.end - m.start));
  }
}

// Match number nth at or after start (start below the text's length). A
// later pass starts right after the previous match, one element further
// after an empty one. Every pass but a first one at 0 follows the
// beginning-of-line rule (the first one only with start_not_bol);
// newline_mode() is asked once, when first needed. A pass that stops at
// the bound fails the whole search as `member`'s (RxThrowIfNoAnswer),
// whatever earlier passes found: which match is the nth is not known.
template <class T, class NewlineMode>
bool RxSearchPasses(const basic_buffer<T>& text, RxRecord* record, std::size_t nth, std::size_t start, int eflags,
                    bool start_not_bol, NewlineMode newline_mode, range_vector& out, const char* member) {
  const T* const data = text.data();
  const std::size_t length = text.length();
  int newline = -1;  // not worked out yet
  RxMatch matches[10];
  std::size_t pos = start;
  for (std::size_t pass = 0;; ++pass) {
    if (pos != 0 && (pass != 0 || start_not_bol)) {
      if (newline < 0) newline = newline_mode() ? 1 : 0;
      eflags = RxLineStartFlags(eflags, data, pos, newline != 0);
    }
    // Unset, so that a pattern compiled with RX_NOSUB (no span reported)
    // reads as no match.
    matches[0] = {-1, -1};
    const std::uint64_t failures = HeapFailures();
    const int rc = RxExecute(record, data + pos, length - pos, nullptr, 10, matches, eflags);
    RxThrowIfNoAnswer<T>(rc, failures, member, length);
    if (rc != RX_OK || matches[0].start < 0) return false;
    if (pass == nth) {
      RxReportMatch(out, matches, record->subexp_count, pos);
      return true;
    }
    const auto end = static_cast<std::size_t>(matches[0].end);
    pos += end;
    if (end == 0 && ++pos >= length) return false;
  }
}

}  // namespace IMPL

}  // namespace Velk
