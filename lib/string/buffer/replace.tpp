// basic_buffer members: Find and replace.
#pragma once

namespace Velk {

template <class T>
inline typename basic_buffer<T>::size_type basic_buffer<T>::find_char(char_int element) const noexcept
  requires text_element<T>
{
  const T* hit = traits_find(data_, length_, static_cast<T>(element));
  return hit ? static_cast<size_type>(hit - data_) : npos;
}

// --- Set searches ----------------------------------------------------------------

template <class T>
template <class Key>
inline typename basic_buffer<T>::size_type basic_buffer<T>::find_in_set(const basic_buffer& set,
                                                                        size_type from) const noexcept {
  if constexpr (Key::exact) {
    if (set.length_ == 1) {
      const T* hit = traits_find(data_ + from, length_ - from, set.data_[0]);
      return hit ? static_cast<size_type>(hit - data_) : npos;
    }
  }
  for (size_type i = from; i < length_; ++i)
    if (set.set_holds_by<Key>(data_[i])) return i;
  return npos;
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::find_first_of_no_case(const basic_buffer& set,
                                                                           size_type start) const noexcept
  requires text_element<T>
{
  if (start >= length_ || set.length_ == 0) return npos;
  return find_in_set<fold_key>(set, start);
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::find_first_not_of_no_case(const basic_buffer& set,
                                                                               size_type start) const noexcept
  requires text_element<T>
{
  for (size_type i = start; i < length_; ++i)
    if (!set.set_holds_no_case(data_[i])) return i;
  return npos;
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::find_last_of_no_case(const basic_buffer& set,
                                                                          size_type start) const noexcept
  requires text_element<T>
{
  if (length_ == 0 || set.length_ == 0) return npos;
  for (size_type i = std::min(start, length_ - 1) + 1; i--;)
    if (set.set_holds_no_case(data_[i])) return i;
  return npos;
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::find_last_not_of_no_case(const basic_buffer& set,
                                                                              size_type start) const noexcept
  requires text_element<T>
{
  if (length_ == 0) return npos;
  for (size_type i = std::min(start, length_ - 1) + 1; i--;)
    if (!set.set_holds_no_case(data_[i])) return i;
  return npos;
}

// --- The two replacement drivers ---------------------------------------------------

template <class T>
template <class Unit>
std::int64_t basic_buffer<T>::replace_in_place(const basic_buffer& pattern, const basic_buffer& new_text,
                                               size_type start, bool all) {
  if (start >= length_ || pattern.length_ == 0) return 0;
  if (borrows_own_block(pattern) || borrows_own_block(new_text)) {
    // The first replacement may move or rewrite the block these view.
    const basic_buffer own_pattern = held_apart(pattern), own_new = held_apart(new_text);
    return replace_in_place<Unit>(own_pattern, own_new, start, all);
  }
  std::int64_t replaced = 0;
  for (size_type from = start; from < length_;) {
    size_type end;
    const size_type at = Unit::find(*this, pattern, from, end);
    if (at == npos) break;
    // replace_range unshares (or detaches a view) here, at the first write.
    const size_type inserted = new_text.length_;
    replace_range(at, end - at, new_text);
    ++replaced;
    if (!all) break;
    from = at + inserted;
  }
  return replaced;
}

template <class T>
template <class Unit>
std::int64_t basic_buffer<T>::replace_into(basic_buffer& out, const basic_buffer& pattern,
                                           const basic_buffer& new_text, size_type start,
                                           size_type extra_room) const {
  if (start >= length_ || pattern.length_ == 0) return 0;
  if (out.aliased_by(*this) || out.aliased_by(pattern) || out.aliased_by(new_text)) {
    // Growing out may move or free what these show.
    const basic_buffer text = out.held_apart(*this), own_pattern = out.held_apart(pattern),
                       own_new = out.held_apart(new_text);
    return text.replace_into<Unit>(out, own_pattern, own_new, start, extra_room);
  }
  out.reserve_exact(add_room(add_room(out.length_, length_ + terminator_room), extra_room));
  std::int64_t replaced = 0;
  size_type copied = 0;
  for (size_type from = start; from < length_;) {
    size_type end;
    const size_type at = Unit::find(*this, pattern, from, end);
    if (at == npos) break;
    out.append(data_ + copied, at - copied);
    out.append(new_text);
    ++replaced;
    copied = from = end;
  }
  out.append(data_ + copied, length_ - copied);
  return replaced;
}

// Room for sixteen replacements that each make the text longer.
namespace IMPL {
inline std::size_t GrowthRoom(std::size_t new_length, std::size_t unit_length) noexcept {
  return new_length > unit_length ? 16 * (new_length - unit_length) : 0;
}
}  // namespace IMPL

// --- In place ------------------------------------------------------------------------

template <class T>
std::int64_t basic_buffer<T>::replace(const basic_buffer& old_text, const basic_buffer& new_text, size_type start,
                                      bool all) {
  return replace_in_place<occurrence_unit<exact_key>>(old_text, new_text, start, all);
}

template <class T>
std::int64_t basic_buffer<T>::replace_no_case(const basic_buffer& old_text, const basic_buffer& new_text,
                                              size_type start, bool all)
  requires text_element<T>
{
  return replace_in_place<occurrence_unit<fold_key>>(old_text, new_text, start, all);
}

template <class T>
std::int64_t basic_buffer<T>::replace_any_of(const basic_buffer& set, const basic_buffer& new_text, size_type start,
                                             bool all) {
  return replace_in_place<element_unit<exact_key>>(set, new_text, start, all);
}

template <class T>
std::int64_t basic_buffer<T>::replace_any_of_no_case(const basic_buffer& set, const basic_buffer& new_text,
                                                     size_type start, bool all)
  requires text_element<T>
{
  return replace_in_place<element_unit<fold_key>>(set, new_text, start, all);
}

template <class T>
std::int64_t basic_buffer<T>::replace_runs_of(const basic_buffer& set, const basic_buffer& new_text,
                                              size_type start, bool all) {
  return replace_in_place<run_unit<exact_key>>(set, new_text, start, all);
}

template <class T>
std::int64_t basic_buffer<T>::replace_runs_of_no_case(const basic_buffer& set, const basic_buffer& new_text,
                                                      size_type start, bool all)
  requires text_element<T>
{
  return replace_in_place<run_unit<fold_key>>(set, new_text, start, all);
}

// --- Into an output buffer --------------------------------------------------------------

template <class T>
std::int64_t basic_buffer<T>::replace_append_to(basic_buffer& out, const basic_buffer& old_text,
                                                const basic_buffer& new_text) const {
  return replace_append_to(out, old_text, new_text, 0);
}

template <class T>
std::int64_t basic_buffer<T>::replace_append_to(basic_buffer& out, const basic_buffer& old_text,
                                                const basic_buffer& new_text, size_type start) const {
  return replace_into<occurrence_unit<exact_key>>(out, old_text, new_text, start,
                                                  IMPL::GrowthRoom(new_text.length_, old_text.length_));
}

template <class T>
std::int64_t basic_buffer<T>::replace_no_case_append_to(basic_buffer& out, const basic_buffer& old_text,
                                                        const basic_buffer& new_text, size_type start) const
  requires text_element<T>
{
  return replace_into<occurrence_unit<fold_key>>(out, old_text, new_text, start,
                                                 IMPL::GrowthRoom(new_text.length_, old_text.length_));
}

template <class T>
std::int64_t basic_buffer<T>::replace_any_of_append_to(basic_buffer& out, const basic_buffer& set,
                                                       const basic_buffer& new_text, size_type start) const {
  return replace_into<element_unit<exact_key>>(out, set, new_text, start, IMPL::GrowthRoom(new_text.length_, 1));
}

template <class T>
std::int64_t basic_buffer<T>::replace_any_of_no_case_append_to(basic_buffer& out, const basic_buffer& set,
                                                               const basic_buffer& new_text,
                                                               size_type start) const
  requires text_element<T>
{
  return replace_into<element_unit<fold_key>>(out, set, new_text, start, IMPL::GrowthRoom(new_text.length_, 1));
}

template <class T>
std::int64_t basic_buffer<T>::replace_runs_of_append_to(basic_buffer& out, const basic_buffer& set,
                                                        const basic_buffer& new_text, size_type start) const {
  return replace_into<run_unit<exact_key>>(out, set, new_text, start, 0);
}

template <class T>
std::int64_t basic_buffer<T>::replace_runs_of_no_case_append_to(basic_buffer& out, const basic_buffer& set,
                                                                const basic_buffer& new_text,
                                                                size_type start) const
  requires text_element<T>
{
  return replace_into<run_unit<fold_key>>(out, set, new_text, start, 0);
}

// --- Across a buffer boundary -------------------------------------------------------------

template <class T>
template <class Key>
typename basic_buffer<T>::size_type basic_buffer<T>::find_straddling_by(const basic_buffer& pattern,
                                                                        const basic_buffer& next) const noexcept {
  const size_type k = pattern.length_, n = length_;
  if (k == 0 || n == 0 || next.length_ == 0) return npos;
  // Occurrences wholly inside the text start before n - k + 1.
  const size_type first = n >= k ? n - k + 1 : 0;
  const auto lead = Key{}(pattern.data_[0]);
  for (size_type at = first; at < n; ++at) {
    if (Key{}(data_[at]) != lead) continue;
    const size_type inside = n - at, rest = k - inside;
    if (!equal_by<Key>(data_ + at, pattern.data_, inside)) continue;
    // Later candidates would need even more of `next`.
    if (next.length_ < rest) return npos;
    if (equal_by<Key>(next.data_, pattern.data_ + inside, rest)) return at;
  }
  return npos;
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::find_straddling(const basic_buffer& pattern,
                                                                     const basic_buffer& next) const noexcept {
  return find_straddling_by<exact_key>(pattern, next);
}

template <class T>
typename basic_buffer<T>::size_type basic_buffer<T>::find_straddling_no_case(const basic_buffer& pattern,
                                                                             const basic_buffer& next) const noexcept
  requires text_element<T>
{
  return find_straddling_by<fold_key>(pattern, next);
}

}  // namespace Velk
