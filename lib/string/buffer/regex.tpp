// basic_buffer members: Regular expressions. Each member hands over to the
// regex layer, which defines these entry points for char and wchar_t.
#pragma once

#include <cstdint>

#include "string/shared_handle.h"

namespace Velk {

namespace IMPL {

// Frees a compiled pattern: the engine's record, then the object.
void RxFreeCompiled(RxCompiled* object) noexcept;

// What RxHandle shares: the compiled pattern, freed by the last release.
struct rx_compiled_traits {
  using value_type = RxCompiled*;
  static constexpr RxCompiled* Null() noexcept { return nullptr; }
  static void Release(RxCompiled* object) noexcept { RxFreeCompiled(object); }
};

template <class T>
RxHandle RxCompilePattern(basic_buffer<T>& pattern, bool icase, bool newline, unsigned cflags, bool expand);
template <class T>
bool RxMatchText(const T* text, std::size_t length, const RxHandle& handle, unsigned eflags, bool not_eol) noexcept;
template <class T>
bool RxFindText(const T* text, std::size_t length, const RxHandle& handle, long& start, long& end, unsigned eflags,
                bool not_eol) noexcept;
template <class T>
bool RxSearchCached(const basic_buffer<T>& text, range_vector& out, basic_buffer<T>& pattern, std::size_t nth,
                    std::size_t start, bool icase, bool newline, unsigned cflags, unsigned eflags, bool not_eol,
                    bool expand, bool start_not_bol, const char* member);
template <class T>
void RxReleaseThreadCache();
template <class T>
bool RxSearchWith(const basic_buffer<T>& text, range_vector& out, const RxHandle& handle, std::size_t nth,
                  std::size_t start, unsigned eflags, bool not_eol, bool start_not_bol, const char* member);
template <class T>
std::int64_t RxReplaceInPlace(basic_buffer<T>& text, const basic_buffer<T>& pattern, basic_buffer<T>& tpl, bool icase,
                              bool newline, unsigned cflags, unsigned eflags, bool not_eol, bool expand);
template <class T>
std::int64_t RxReplaceAppend(const basic_buffer<T>& text, basic_buffer<T>& target, const basic_buffer<T>& pattern,
                             basic_buffer<T>& tpl, bool icase, bool newline, unsigned cflags, unsigned eflags,
                             bool not_eol, bool expand);
template <class T>
std::int64_t RxReplaceInPlace(basic_buffer<T>& text, const RxHandle& handle, basic_buffer<T>& tpl, unsigned eflags,
                              bool not_eol, bool expand);
template <class T>
std::int64_t RxReplaceAppend(const basic_buffer<T>& text, basic_buffer<T>& target, const RxHandle& handle,
                             basic_buffer<T>& tpl, unsigned eflags, bool not_eol, bool expand);

}  // namespace IMPL

template <class T>
RxHandle basic_buffer<T>::regex_compile(basic_buffer& pattern, bool icase, bool newline, unsigned cflags, bool expand)
  requires text_element<T>
{
  return IMPL::RxCompilePattern(pattern, icase, newline, cflags, expand);
}

template <class T>
inline bool basic_buffer<T>::regex_match(const RxHandle& handle, unsigned eflags, bool not_eol) const noexcept
  requires text_element<T>
{
  return IMPL::RxMatchText(c_str(), length_, handle, eflags, not_eol);
}

template <class T>
bool basic_buffer<T>::regex_find(const RxHandle& handle, long& start, long& end, unsigned eflags,
                                 bool not_eol) const noexcept
  requires text_element<T>
{
  return IMPL::RxFindText(c_str(), length_, handle, start, end, eflags, not_eol);
}

template <class T>
void basic_buffer<T>::regex_free(RxCompiled* object) noexcept
  requires text_element<T>
{
  IMPL::RxFreeCompiled(object);
}

template <class T>
bool basic_buffer<T>::regex_search(range_vector& out, basic_buffer& pattern, size_type nth, size_type start,
                                   bool icase, bool newline, unsigned cflags, unsigned eflags, bool not_eol,
                                   bool expand, bool start_not_bol) const
  requires text_element<T>
{
  return IMPL::RxSearchCached(*this, out, pattern, nth, start, icase, newline, cflags, eflags, not_eol, expand,
                              start_not_bol, "regex_search");
}

template <class T>
bool basic_buffer<T>::regex_test(const basic_buffer& pattern, size_type nth, size_type start, bool icase,
                                 bool newline, unsigned cflags, unsigned eflags, bool not_eol, bool expand,
                                 bool start_not_bol) const
  requires text_element<T>
{
  basic_buffer copy = pattern;  // expansion copies it on write
  range_vector pairs;
  return IMPL::RxSearchCached(*this, pairs, copy, nth, start, icase, newline, cflags, eflags, not_eol, expand,
                              start_not_bol, "regex_test");
}

template <class T>
void basic_buffer<T>::regex_release_thread_cache() noexcept
  requires text_element<T>
{
  try {
    IMPL::RxReleaseThreadCache<T>();
  } catch (...) {
  }
}

template <class T>
bool basic_buffer<T>::regex_search_compiled(range_vector& out, const RxHandle& handle, size_type pos,
                                            unsigned eflags, bool not_eol, bool start_not_bol) const
  requires text_element<T>
{
  return IMPL::RxSearchWith(*this, out, handle, 0, pos, eflags, not_eol, start_not_bol, "regex_search_compiled");
}

template <class T>
bool basic_buffer<T>::regex_search_nth_compiled(range_vector& out, const RxHandle& handle, size_type nth,
                                                size_type start, unsigned eflags, bool not_eol,
                                                bool start_not_bol) const
  requires text_element<T>
{
  return IMPL::RxSearchWith(*this, out, handle, nth, start, eflags, not_eol, start_not_bol,
                            "regex_search_nth_compiled");
}

template <class T>
std::int64_t basic_buffer<T>::regex_replace(const basic_buffer& pattern, basic_buffer& tpl, bool icase, bool newline,
                                            unsigned cflags, unsigned eflags, bool not_eol, bool expand)
  requires text_element<T>
{
  return IMPL::RxReplaceInPlace(*this, pattern, tpl, icase, newline, cflags, eflags, not_eol, expand);
}

template <class T>
std::int64_t basic_buffer<T>::regex_replace(basic_buffer& target, const basic_buffer& pattern, basic_buffer& tpl,
                                            bool icase, bool newline, unsigned cflags, unsigned eflags,
                                            bool not_eol, bool expand) const
  requires text_element<T>
{
  return IMPL::RxReplaceAppend(*this, target, pattern, tpl, icase, newline, cflags, eflags, not_eol, expand);
}

template <class T>
std::int64_t basic_buffer<T>::regex_replace(const RxHandle& handle, basic_buffer& tpl, unsigned eflags,
                                            bool not_eol, bool expand)
  requires text_element<T>
{
  return IMPL::RxReplaceInPlace(*this, handle, tpl, eflags, not_eol, expand);
}

template <class T>
std::int64_t basic_buffer<T>::regex_replace(basic_buffer& target, const RxHandle& handle, basic_buffer& tpl,
                                            unsigned eflags, bool not_eol, bool expand) const
  requires text_element<T>
{
  return IMPL::RxReplaceAppend(*this, target, handle, tpl, eflags, not_eol, expand);
}

}  // namespace Velk
