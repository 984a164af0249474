// basic_buffer members: Wildcard match.
#pragma once

namespace Velk {

// One pass with a single backtracking point, the last any-run passed: on a
// failure it covers one more text element and the pattern behind it is
// tried again from there.
template <class T>
template <class Key, bool Escape>
bool basic_buffer<T>::wildcard_run(const basic_buffer& pattern, size_type* position, size_type start, T one, T any,
                                   T escape) const noexcept {
  const size_type text_end = length_, pattern_end = pattern.length_;
  if (start >= text_end || pattern_end == 0) return false;
  const T* const text = data_;
  const T* const pat = pattern.data_;
  const Key key{};

  size_type t = start, p = 0;
  size_type resume = npos;  // pattern index behind the last any-run passed
  size_type covered = 0;    // text index where that any-run's match ends
  // Start of the text matched by the trailing wildcards (position forms).
  size_type mark = 0;
  bool in_run = false;
  for (;;) {
    if (p < pattern_end && pat[p] == any) {
      resume = ++p;
      covered = t;
      if (!in_run) {
        mark = t;
        in_run = true;
      }
      continue;
    }
    if (t == text_end) {
      if (p != pattern_end) return false;
      break;
    }
    if (p == pattern_end) {
      if (resume == pattern_end) {  // a trailing any-run takes the rest
        t = text_end;
        break;
      }
    } else if (Escape && pat[p] == escape) {
      if (p + 1 == pattern_end) return false;
      if (key(pat[p + 1]) == key(text[t])) {
        ++t;
        p += 2;
        in_run = false;
        continue;
      }
    } else if (pat[p] == one) {
      if (!in_run) {
        mark = t;
        in_run = true;
      }
      ++t;
      ++p;
      continue;
    } else if (key(pat[p]) == key(text[t])) {
      in_run = false;
      ++t;
      ++p;
      continue;
    }
    // Mismatch, or the pattern is used up with text left.
    if (resume == npos) return false;
    t = ++covered;
    p = resume;
  }
  if (position) *position = in_run ? mark : t;
  return true;
}

template <class T>
bool basic_buffer<T>::wildcard_match(const basic_buffer& pattern, size_type start, T one, T any,
                                     bool no_case) const noexcept
  requires text_element<T>
{
  return no_case ? wildcard_run<fold_key, false>(pattern, nullptr, start, one, any, T())
                 : wildcard_run<exact_key, false>(pattern, nullptr, start, one, any, T());
}

template <class T>
bool basic_buffer<T>::wildcard_match(const basic_buffer& pattern, size_type start, T one, T any, T escape,
                                     bool no_case) const noexcept
  requires text_element<T>
{
  return no_case ? wildcard_run<fold_key, true>(pattern, nullptr, start, one, any, escape)
                 : wildcard_run<exact_key, true>(pattern, nullptr, start, one, any, escape);
}

template <class T>
bool basic_buffer<T>::wildcard_match(const basic_buffer& pattern, size_type& position, size_type start, T one,
                                     T any, bool no_case) const noexcept
  requires text_element<T>
{
  return no_case ? wildcard_run<fold_key, false>(pattern, &position, start, one, any, T())
                 : wildcard_run<exact_key, false>(pattern, &position, start, one, any, T());
}

template <class T>
bool basic_buffer<T>::wildcard_match(const basic_buffer& pattern, size_type& position, size_type start, T one,
                                     T any, T escape, bool no_case) const noexcept
  requires text_element<T>
{
  return no_case ? wildcard_run<fold_key, true>(pattern, &position, start, one, any, escape)
                 : wildcard_run<exact_key, true>(pattern, &position, start, one, any, escape);
}

}  // namespace Velk
