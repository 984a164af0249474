// basic_buffer members: Token substitution through an IStrMatchCmd.
#pragma once

#include "string/str_match_cmd.h"

namespace Velk {

// --- Output ------------------------------------------------------------------------

template <class T>
void basic_buffer<T>::substitution_output::put(size_type at, size_type resume, const T* p, size_type n) {
  if (!out_) {
    fresh_.reserve_exact(text_.substitution_room(fresh_));
    out_ = &fresh_;
  }
  out_->append_elements(text_.data_ + copied_, at - copied_);
  out_->append_elements(p, n);
  copied_ = resume;
}

template <class T>
bool basic_buffer<T>::substitution_output::finish() {
  if (!out_) return false;
  out_->append_elements(text_.data_ + copied_, text_.length_ - copied_);
  copied_ = text_.length_;
  return true;
}

// --- The walks -----------------------------------------------------------------------

template <class T>
void basic_buffer<T>::walk_marked(substitution_output& output, T marker, IStrMatchCmd<basic_buffer>& cmd,
                                  bool drop_trailing, bool keep_double, basic_buffer& out) const {
  const size_type n = length_;
  for (size_type pos = 0; pos < n;) {
    const T* hit = traits_find(data_ + pos, n - pos, marker);
    if (!hit) break;
    const size_type m = static_cast<size_type>(hit - data_);
    if (m == n - 1) {
      if (drop_trailing) output.skip(m, n);
      break;
    }
    if (data_[m + 1] == marker) {
      if (!keep_double) output.skip(m + 1, m + 2);
      pos = m + 2;
      continue;
    }
    const size_type rest = n - m - 1;
    output.reach(m);
    const int result = cmd.Match(view(data_ + m + 1, rest), out);
    if (result == 0) {
      pos = m + 1;
      continue;
    }
    if (result != 1 && result != 2) break;
    // A command reporting more than its token (or less than nothing) must
    // not move the walk outside the text.
    const std::int64_t reported = cmd.GetMatchLen();
    const size_type k = reported <= 0 ? 0 : std::min(static_cast<size_type>(reported), rest);
    output.put(result == 1 ? m : m + 1, m + 1 + k, out.data_, out.length_);
    pos = m + 1 + k;
  }
}

template <class T>
void basic_buffer<T>::walk_delimited(substitution_output& output, const basic_buffer& open,
                                     const basic_buffer& close, IStrMatchCmd<basic_buffer>& cmd,
                                     bool keep_double, bool drop_trailing, basic_buffer& out) const {
  const size_type n = length_, lo = open.length_, lc = close.length_;
  const T first = open.data_[0];
  for (size_type pos = 0; pos < n;) {
    const T* hit = traits_find(data_ + pos, n - pos, first);
    if (!hit) break;
    const size_type d = static_cast<size_type>(hit - data_);
    if (d == n - 1) {
      if (drop_trailing) output.skip(d, n);
      break;
    }
    // The escape pair is tested first, so an `open` starting with a doubled
    // element never opens a token.
    if (data_[d + 1] == first) {
      if (!keep_double) output.skip(d + 1, d + 2);
      pos = d + 2;
      continue;
    }
    pos = d + 1;
    if (lo + lc > n - d || traits_compare(data_ + d, open.data_, lo) != 0) continue;
    const size_type s = d + lo;
    const size_type c = search_forward<exact_key>(close.data_, lc, s);
    if (c == npos) break;
    output.reach(d);
    const int result = cmd.Match(view(data_ + s, c - s), out);
    if (result == 1)
      output.put(d, c + lc, out.data_, out.length_);
    else if (result == 2)
      output.put(s, c, out.data_, out.length_);
    else if (result != 0)
      break;
    pos = c + lc;
  }
}

template <class T>
template <class Walk>
void basic_buffer<T>::substitute_in_place(Walk walk) {
  substitution_output output(*this, nullptr);
  try {
    walk(output);
  } catch (...) {
    // Keep what was done so far; failing that, the text as it was.
    try {
      if (output.finish()) *this = std::move(output.fresh());
    } catch (...) {
    }
    throw;
  }
  if (output.finish()) *this = std::move(output.fresh());
}

// --- Members ---------------------------------------------------------------------------

template <class T>
basic_buffer<T>& basic_buffer<T>::substitute(T marker, IStrMatchCmd<basic_buffer>& cmd, bool drop_trailing,
                                             bool keep_double) {
  basic_buffer out;
  substitute_in_place(
      [&](substitution_output& output) { walk_marked(output, marker, cmd, drop_trailing, keep_double, out); });
  return *this;
}

template <class T>
void basic_buffer<T>::substitute_append_to(basic_buffer& target, T marker, IStrMatchCmd<basic_buffer>& cmd,
                                           bool drop_trailing, bool keep_double) const {
  basic_buffer out;
  substitute_append_to(target, marker, cmd, drop_trailing, keep_double, out);
}

template <class T>
void basic_buffer<T>::substitute_append_to(basic_buffer& target, T marker, IStrMatchCmd<basic_buffer>& cmd,
                                           bool drop_trailing, bool keep_double, basic_buffer& scratch) const {
  scratch.clear();
  if (length_ == 0) return;
  target.reserve_exact(substitution_room(target));
  substitution_output output(*this, &target);
  walk_marked(output, marker, cmd, drop_trailing, keep_double, scratch);
  output.finish();
}

template <class T>
basic_buffer<T>& basic_buffer<T>::substitute_delimited(const basic_buffer& open, const basic_buffer& close,
                                                       IStrMatchCmd<basic_buffer>& cmd, bool keep_double,
                                                       bool drop_trailing) {
  if (open.length_ == 0 || close.length_ == 0) return *this;
  basic_buffer out;
  substitute_in_place([&](substitution_output& output) {
    walk_delimited(output, open, close, cmd, keep_double, drop_trailing, out);
  });
  return *this;
}

template <class T>
void basic_buffer<T>::substitute_delimited_append_to(basic_buffer& target, const basic_buffer& open,
                                                     const basic_buffer& close, IStrMatchCmd<basic_buffer>& cmd,
                                                     bool keep_double, bool drop_trailing) const {
  if (length_ == 0) return;
  if (open.length_ == 0 || close.length_ == 0) {
    target.append_elements(data_, length_);
    return;
  }
  target.reserve_exact(substitution_room(target));
  basic_buffer out;
  substitution_output output(*this, &target);
  walk_delimited(output, open, close, cmd, keep_double, drop_trailing, out);
  output.finish();
}

}  // namespace Velk
