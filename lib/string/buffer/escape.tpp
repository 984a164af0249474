// basic_buffer members: Escape and unescape through pair tables.
#pragma once

#include <cstdint>

namespace Velk {

// One row of an escape table: the marker followed by the short form stands
// for the long form. A table ends with a row of two empty strings.
template <class T>
struct escape_pair {
  basic_buffer<T> long_form;
  basic_buffer<T> short_form;
};

namespace IMPL {

// The elements at which an escaping walk may have something to write: the
// marker and the first element of each long form, kept by their low byte
// (a wide element that shares it is a false alarm that the rows reject).
template <class T>
class escape_starts {
 public:
  escape_starts(T marker, const escape_pair<T>* table) noexcept {
    add(marker);
    for (; !table->long_form.empty(); ++table) add(table->long_form[0]);
  }
  bool may_start(T c) const noexcept {
    const unsigned b = low_byte(c);
    return bits_[b >> 6] >> (b & 63) & 1;
  }

 private:
  static unsigned low_byte(T c) noexcept { return static_cast<std::make_unsigned_t<T>>(c) & 0xFFu; }
  void add(T c) noexcept {
    const unsigned b = low_byte(c);
    bits_[b >> 6] |= std::uint64_t{1} << (b & 63);
  }
  std::uint64_t bits_[4] = {};
};

}  // namespace IMPL

template <class T>
basic_buffer<T>& basic_buffer<T>::escape(T marker, const escape_pair<T>* table, bool double_markers) {
  if (double_markers) {
    const T doubled[2] = {marker, marker};
    replace(view(&marker, 1), view(doubled, 2), 0, true);
  }
  for (; !table->long_form.empty(); ++table) {
    basic_buffer escaped(1, marker);
    escaped.append(table->short_form);
    replace(table->long_form, escaped, 0, true);
  }
  return *this;
}

template <class T>
basic_buffer<T>& basic_buffer<T>::escape_scratch(T marker, const escape_pair<T>* table, basic_buffer& scratch,
                                                 bool double_markers) {
  const auto pass = [&](const basic_buffer& from, const basic_buffer& to) {
    scratch.clear();  // an unshared block is kept for the pass
    replace_append_to(scratch, from, to);
    swap(scratch);
  };
  if (double_markers) {
    const T doubled[2] = {marker, marker};
    pass(view(&marker, 1), view(doubled, 2));
  }
  for (; !table->long_form.empty(); ++table) {
    basic_buffer escaped(1, marker);
    escaped.append(table->short_form);
    pass(table->long_form, escaped);
  }
  return *this;
}

template <class T>
void basic_buffer<T>::escape_append_to(basic_buffer& target, T marker, const escape_pair<T>* table,
                                       bool double_markers) const {
  if (target.aliased_by(*this)) {
    // Growing target may move or free what this shows.
    const basic_buffer text = target.held_apart(*this);
    text.escape_append_to(target, marker, table, double_markers);
    return;
  }
  const size_type n = length_;
  target.reserve_exact(add_room(target.length_, add_room(n, n / 8 + terminator_room)));
  const IMPL::escape_starts<T> starts(marker, table);
  const T* const p = data_;
  size_type i = 0, copied = 0;
  while (i < n) {
    const T c = p[i];
    if (!starts.may_start(c)) {
      ++i;
      continue;
    }
    if (c == marker) {
      target.append(p + copied, i - copied);
      target.append(double_markers ? 2 : 1, marker);
      copied = ++i;
      continue;
    }
    const escape_pair<T>* row = table;
    for (; !row->long_form.empty(); ++row) {
      const size_type k = row->long_form.length_;
      if (k <= n - i && traits_compare(p + i, row->long_form.data_, k) == 0) break;
    }
    if (row->long_form.empty()) {
      ++i;
      continue;
    }
    target.append(p + copied, i - copied);
    target.push_back(marker);
    target.append(row->short_form);
    copied = i += row->long_form.length_;
  }
  target.append(p + copied, n - copied);
}

template <class T>
basic_buffer<T>& basic_buffer<T>::unescape(T marker, const escape_pair<T>* table, bool drop_unmatched,
                                           bool keep_double) {
  const T* const p = data_;
  const size_type n = length_;
  const T* hit = traits_find(p, n, marker);
  if (!hit) return *this;  // nothing to do: the text is not even unshared
  // The result is built apart and swapped in; offsets below are the text's.
  basic_buffer out;
  out.reserve(add_room(n, n / 2 + 16));
  size_type copied = 0;
  while (hit) {
    const size_type m = static_cast<size_type>(hit - p);
    out.append(p + copied, m - copied);
    copied = m;
    size_type next = m + 1;
    if (m + 1 == n) {
      if (drop_unmatched) copied = n;
      break;
    }
    if (p[m + 1] == marker) {
      out.append(keep_double ? 2 : 1, marker);
      copied = next = m + 2;
    } else {
      const escape_pair<T>* row = table;
      for (; !(row->long_form.empty() && row->short_form.empty()); ++row) {
        const size_type k = row->short_form.length_;
        if (k <= n - m - 1 && traits_compare(p + m + 1, row->short_form.data_, k) == 0) break;
      }
      if (!(row->long_form.empty() && row->short_form.empty())) {
        out.append(row->long_form);
        copied = next = m + 1 + row->short_form.length_;
      } else if (drop_unmatched) {
        copied = m + 1;  // the marker goes, the escaped element stays
        next = m + 2;
      } else {
        next = m + 2;  // both stay; the escaped element is no marker
      }
    }
    hit = next < n ? traits_find(p + next, n - next, marker) : nullptr;
  }
  out.append(p + copied, n - copied);
  swap(out);
  return *this;
}

}  // namespace Velk
