// The per-thread cached search (see rx_thread_cache.h).
#include "regex/rx_thread_cache.h"
#include "string/heap_calls.h"

#include "thread/thread_caches.h"
#include "thread/tls_slot.h"

namespace Velk {

namespace IMPL {

namespace {

// The regex cache slots, one per character type: made on first use under
// the library lock, deleted at normal exit. Entries still held by threads
// then are not freed.
constinit CGlobalTlsSlot narrow_cache_slot;
constinit CGlobalTlsSlot wide_cache_slot;

template <class T>
CGlobalTlsSlot& CacheSlot() noexcept {
  if constexpr (std::is_same_v<T, char>)
    return narrow_cache_slot;
  else
    return wide_cache_slot;
}

thread_local std::uint64_t cache_compiles = 0;

// Frees the entry and what it holds.
template <class T>
void FreeEntry(RxThreadCache<T>* entry) noexcept {
  if (!entry->pattern.empty()) RxFree(&entry->record);
  delete entry;
}

// Compiles the caller's pattern into the entry. The entry takes a share of
// the pattern before expansion, which then copies the caller's string on
// write: the entry keeps the text as the caller passed it. Until the
// compilation succeeds the entry holds nothing, so a failure (or memory
// running out on the way, thrown) leaves it empty and consistent.
template <class T>
bool CompileInto(RxThreadCache<T>& entry, basic_buffer<T>& pattern, int flags, bool expand) {
  if (!entry.pattern.empty()) {
    RxFree(&entry.record);
    entry.pattern.clear();
  }
  pattern.make_owned();
  basic_buffer<T> unexpanded = pattern;
  if (expand) pattern.unescape(T('\\'), RegexAbbreviationTable<T>(), false, true);
  ++cache_compiles;
  if (!RxCompileOrThrow(&entry.record, pattern.data(), pattern.length(), flags)) return false;
  entry.pattern = std::move(unexpanded);
  entry.cflags = flags;
  entry.expanded = expand;
  return true;
}

// A new entry, held by the thread's slot (or freed when the slot refuses it)
// and released at the latest when the thread ends.
template <class T>
RxThreadCache<T>* NewEntry(CTlsSlot& slot) {
  auto* entry = new RxThreadCache<T>;
  try {
    slot.SetValue(entry);
  } catch (...) {
    delete entry;
    throw;
  }
  ArmThreadEndRelease();
  return entry;
}

template <class T>
bool HoldsCompilation(const RxThreadCache<T>& entry, const basic_buffer<T>& pattern, int flags, bool expand) noexcept {
  return !entry.pattern.empty() && entry.pattern == pattern && entry.cflags == flags && entry.expanded == expand;
}

}  // namespace

std::uint64_t RxCacheCompiles() noexcept { return cache_compiles; }

template <class T>
const RxThreadCache<T>* RxCachedEntry() {
  return static_cast<const RxThreadCache<T>*>(CacheSlot<T>().GetValue());
}

template <class T>
bool RxSearchCached(const basic_buffer<T>& text, range_vector& out, basic_buffer<T>& pattern, std::size_t nth,
                    std::size_t start, bool icase, bool newline, unsigned cflags, unsigned eflags, bool not_eol,
                    bool expand, bool start_not_bol, const char* member) {
  out.clear();
  RxSetLastSearchStopped(false);
  CTlsSlot& slot = CacheSlot<T>().Slot();
  auto* entry = static_cast<RxThreadCache<T>*>(slot.GetValue());
  if (pattern.empty()) {
    // The slot forgets the entry before it goes: should that fail, the
    // entry is still there and reachable.
    slot.SetValue(nullptr);
    if (entry) FreeEntry(entry);
    return false;
  }
  if (start >= text.length()) return false;
  if (!entry) entry = NewEntry<T>(slot);
  const int flags = RxComposeFlags(cflags, icase, newline);
  const bool directed = RxIsDirected(pattern);
  if (directed) expand = false;
  if (!HoldsCompilation(*entry, pattern, flags, expand) && !CompileInto(*entry, pattern, flags, expand)) return false;
  const auto newline_mode = [&] { return directed ? RxDirectorAsksNewline(pattern) : newline; };
  return RxSearchPasses(text, &entry->record, nth, start, RxExecuteFlags(eflags, not_eol), start_not_bol,
                        newline_mode, out, member);
}

namespace {

// RxSearchCached's steps up to the search, for a pattern that is not
// empty: the entry made when missing, holding the pattern's compilation
// (compiled when it holds another); null when the pattern does not
// compile.
template <class T>
RxRecord* HoldCompilation(basic_buffer<T>& pattern, bool icase, bool newline, unsigned cflags, bool expand) {
  CTlsSlot& slot = CacheSlot<T>().Slot();
  auto* entry = static_cast<RxThreadCache<T>*>(slot.GetValue());
  if (!entry) entry = NewEntry<T>(slot);
  const int flags = RxComposeFlags(cflags, icase, newline);
  if (RxIsDirected(pattern)) expand = false;
  if (!HoldsCompilation(*entry, pattern, flags, expand) && !CompileInto(*entry, pattern, flags, expand)) return nullptr;
  return &entry->record;
}

}  // namespace

template <class T>
bool RxCachedTester<T>::Test(const basic_buffer<T>& text) {
  RxSetLastSearchStopped(false);
  if (mode_ == mode::held) return Run(text);
  // An empty pattern frees the entry at each test; an empty text ends the
  // search before the entry is looked at, so the next text is the first.
  if (mode_ == mode::first && pattern_.empty()) mode_ = mode::each;
  if (mode_ == mode::each || text.empty())
    return text.regex_test(pattern_, 0, 0, icase_, newline_, cflags_, 0, false, expand_, true);
  basic_buffer<T> copy = pattern_;  // expansion copies it on write
  record_ = HoldCompilation(copy, icase_, newline_, cflags_, expand_);
  if (!record_) {
    // This text's compilation failed; the next ones try again each.
    mode_ = mode::each;
    return false;
  }
  mode_ = mode::held;
  return Run(text);
}

// The first pass of RxSearchPasses at the text's start, which asks for a
// match anywhere with its span set: a pattern compiled with RX_NOSUB
// reports no span, and so matches nothing. Any other match has its span,
// which the test does not need: the engine is asked for none, and ends at
// the first place it knows there is a match.
template <class T>
bool RxCachedTester<T>::Run(const basic_buffer<T>& text) const {
  if (text.empty() || (RxComposeFlags(cflags_, icase_, newline_) & RX_NOSUB)) return false;
  const std::uint64_t failures = HeapFailures();
  const int rc = RxExecute(record_, text.data(), text.length(), nullptr, 0, nullptr, RxExecuteFlags(0, false));
  RxThrowIfNoAnswer<T>(rc, failures, "regex_test", text.length());
  return rc == RX_OK;
}

template <class T>
void RxReleaseThreadCache() {
  range_vector pairs;
  basic_buffer<T> empty;
  RxSearchCached(basic_buffer<T>::global_empty(), pairs, empty, 0, 0, false, false, 0, 0, false, false, false,
                 "regex_release_thread_cache");
}

template bool RxSearchCached(const stringEx&, range_vector&, stringEx&, std::size_t, std::size_t, bool, bool, unsigned,
                             unsigned, bool, bool, bool, const char*);
template void RxReleaseThreadCache<char>();
template class RxCachedTester<char>;
template const RxThreadCache<char>* RxCachedEntry();
template bool RxSearchCached(const wstringEx&, range_vector&, wstringEx&, std::size_t, std::size_t, bool, bool,
                             unsigned, unsigned, bool, bool, bool, const char*);
template void RxReleaseThreadCache<wchar_t>();
template class RxCachedTester<wchar_t>;
template const RxThreadCache<wchar_t>* RxCachedEntry();

}  // namespace IMPL

}  // namespace Velk
