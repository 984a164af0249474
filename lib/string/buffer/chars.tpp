// basic_buffer members: Character classes, case mapping and trimming.
#pragma once

#include <cctype>
#include <initializer_list>

#include "string/ucs.h"
#include "string/unit_startup.h"

namespace Velk {

namespace IMPL {
// The regex directors, built by the stringEx and wstringEx units.
extern constinit unit_global<basic_buffer<char>> regex_director_narrow;
extern constinit unit_global<basic_buffer<wchar_t>> regex_director_wide;

// A set of general categories as a bit mask over their numbers.
constexpr std::uint32_t UcsCategorySet(std::initializer_list<int> categories) {
  std::uint32_t set = 0;
  for (int category : categories) set |= std::uint32_t{1} << category;
  return set;
}
inline bool UcsCategoryIn(int ch, std::uint32_t set) noexcept { return set >> UcsCategory(ch) & 1; }

inline constexpr std::uint32_t ucs_all_categories = UcsCategorySet({
    UCS_Cn, UCS_Lu, UCS_Ll, UCS_Lt, UCS_Lm, UCS_Lo, UCS_Mn, UCS_Me, UCS_Mc, UCS_Nd, UCS_Nl, UCS_No, UCS_Zs, UCS_Zl, UCS_Zp,
    UCS_Cc, UCS_Cf, UCS_Co, UCS_Cs, UCS_Pc, UCS_Pd, UCS_Ps, UCS_Pe, UCS_Pi, UCS_Pf, UCS_Po, UCS_Sm, UCS_Sc, UCS_Sk, UCS_So});
inline constexpr std::uint32_t ucs_alpha = UcsCategorySet({UCS_Lu, UCS_Ll, UCS_Lt, UCS_Lm, UCS_Lo, UCS_Nl});
inline constexpr std::uint32_t ucs_alnum = ucs_alpha | UcsCategorySet({UCS_Nd, UCS_No});
inline constexpr std::uint32_t ucs_space = UcsCategorySet({UCS_Mc, UCS_Zs, UCS_Zl, UCS_Zp, UCS_Cc});
inline constexpr std::uint32_t ucs_graph =
    ucs_all_categories & ~UcsCategorySet({UCS_Cn, UCS_Mc, UCS_Zs, UCS_Zl, UCS_Zp, UCS_Cc, UCS_Cf});
inline constexpr std::uint32_t ucs_print = ucs_all_categories & ~UcsCategorySet({UCS_Cn, UCS_Cf});
inline constexpr std::uint32_t ucs_cntrl = UcsCategorySet({UCS_Cc, UCS_Cf});
inline constexpr std::uint32_t ucs_punct =
    UcsCategorySet({UCS_Pc, UCS_Pd, UCS_Ps, UCS_Pe, UCS_Pi, UCS_Pf, UCS_Po, UCS_Sm, UCS_Sc, UCS_Sk, UCS_So});

// Narrow whitespace: bits 0, 9, 10, 11, 13 and 32.
inline constexpr std::uint64_t narrow_space_mask = 0x100002E01;

// The C library's class tests take the byte as an unsigned value.
inline unsigned char CtypeByte(int c) noexcept { return static_cast<unsigned char>(c); }
}  // namespace IMPL

// --- Class tests ---------------------------------------------------------------

template <class T>
inline bool basic_buffer<T>::is_alnum(char_int c) noexcept
  requires text_element<T>
{
  if constexpr (std::is_same_v<T, char>)
    return std::isalnum(IMPL::CtypeByte(c)) != 0;
  else
    return IMPL::UcsCategoryIn(c, IMPL::ucs_alnum);
}

template <class T>
inline bool basic_buffer<T>::is_alpha(char_int c) noexcept
  requires text_element<T>
{
  if constexpr (std::is_same_v<T, char>)
    return std::isalpha(IMPL::CtypeByte(c)) != 0;
  else
    return IMPL::UcsCategoryIn(c, IMPL::ucs_alpha);
}

template <class T>
inline bool basic_buffer<T>::is_digit(char_int c) noexcept
  requires text_element<T>
{
  if constexpr (std::is_same_v<T, char>)
    return c >= '0' && c <= '9';
  else
    return UcsCategory(c) == UCS_Nd;
}

template <class T>
inline bool basic_buffer<T>::is_xdigit(char_int c) noexcept
  requires text_element<T>
{
  if constexpr (std::is_same_v<T, char>)
    return std::isxdigit(IMPL::CtypeByte(c)) != 0;
  else
    return UcsCategory(c) == UCS_Nd || static_cast<std::uint32_t>(c | 0x20) - 'a' < 6;
}

template <class T>
inline bool basic_buffer<T>::is_upper(char_int c) noexcept
  requires text_element<T>
{
  if constexpr (std::is_same_v<T, char>)
    return std::isupper(IMPL::CtypeByte(c)) != 0;
  else
    return UcsCategory(c) == UCS_Lu;
}

template <class T>
inline bool basic_buffer<T>::is_lower(char_int c) noexcept
  requires text_element<T>
{
  if constexpr (std::is_same_v<T, char>)
    return std::islower(IMPL::CtypeByte(c)) != 0;
  else
    return UcsCategory(c) == UCS_Ll;
}

template <class T>
inline bool basic_buffer<T>::is_ascii(char_int c) noexcept
  requires text_element<T>
{
  return static_cast<std::uint32_t>(c) <= 0x7F;
}

template <class T>
inline bool basic_buffer<T>::is_graph(char_int c) noexcept
  requires text_element<T>
{
  if constexpr (std::is_same_v<T, char>)
    return std::isgraph(IMPL::CtypeByte(c)) != 0;
  else
    return IMPL::UcsCategoryIn(c, IMPL::ucs_graph);
}

template <class T>
inline bool basic_buffer<T>::is_print(char_int c) noexcept
  requires text_element<T>
{
  if constexpr (std::is_same_v<T, char>)
    return std::isprint(IMPL::CtypeByte(c)) != 0;
  else
    return IMPL::UcsCategoryIn(c, IMPL::ucs_print);
}

template <class T>
inline bool basic_buffer<T>::is_cntrl(char_int c) noexcept
  requires text_element<T>
{
  if constexpr (std::is_same_v<T, char>)
    return std::iscntrl(IMPL::CtypeByte(c)) != 0;
  else
    return IMPL::UcsCategoryIn(c, IMPL::ucs_cntrl);
}

template <class T>
inline bool basic_buffer<T>::is_punct(char_int c) noexcept
  requires text_element<T>
{
  if constexpr (std::is_same_v<T, char>)
    return std::ispunct(IMPL::CtypeByte(c)) != 0;
  else
    return IMPL::UcsCategoryIn(c, IMPL::ucs_punct);
}

template <class T>
inline bool basic_buffer<T>::element_is_space(char_int c) noexcept {
  if constexpr (std::is_same_v<T, wchar_t>) {
    return IMPL::UcsCategoryIn(c, IMPL::ucs_space);
  } else {
    const auto u = static_cast<std::uint32_t>(c);
    return u <= 32 && (IMPL::narrow_space_mask >> u & 1);
  }
}

template <class T>
inline bool basic_buffer<T>::is_space(char_int c) noexcept
  requires text_element<T>
{
  return element_is_space(c);
}

template <class T>
inline bool basic_buffer<T>::is_char(char_int c) noexcept
  requires std::is_same_v<T, char>
{
  return c >= -128 && c <= 127;
}

template <class T>
inline bool basic_buffer<T>::is_defined(char_int c) noexcept
  requires std::is_same_v<T, wchar_t>
{
  return UcsCategory(c) != UCS_Cn;
}

template <class T>
inline bool basic_buffer<T>::is_cjk(char_int c) noexcept
  requires std::is_same_v<T, wchar_t>
{
  const auto u = static_cast<std::uint32_t>(c);
  return (u >= 0x2E80 && u <= 0xA4CF) || (u >= 0xAC00 && u <= 0xD7AF) || (u >= 0xF900 && u <= 0xFAFF) ||
         (u >= 0xFE30 && u <= 0xFE4F) || (u >= 0x20000 && u <= 0x2A6DF) || (u >= 0x2F800 && u <= 0x2FA1F);
}

template <class T>
inline int basic_buffer<T>::category(char_int c) noexcept
  requires std::is_same_v<T, wchar_t>
{
  return UcsCategory(c);
}

// --- Case of one element ---------------------------------------------------------

template <class T>
inline typename basic_buffer<T>::char_int basic_buffer<T>::element_upper(char_int c) noexcept {
  if constexpr (std::is_same_v<T, wchar_t>) {
    return static_cast<wchar_t>(UcsToUpper(c));
  } else {
    const int byte = static_cast<unsigned char>(c);
    return static_cast<unsigned>(byte - 'a') < 26 ? byte - ('a' - 'A') : byte;
  }
}

template <class T>
inline typename basic_buffer<T>::char_int basic_buffer<T>::element_lower(char_int c) noexcept {
  if constexpr (std::is_same_v<T, wchar_t>) {
    return static_cast<wchar_t>(UcsToLower(c));
  } else {
    const int byte = static_cast<unsigned char>(c);
    return static_cast<unsigned>(byte - 'A') < 26 ? byte + ('a' - 'A') : byte;
  }
}

template <class T>
inline typename basic_buffer<T>::char_int basic_buffer<T>::to_upper_char(char_int c) noexcept
  requires text_element<T>
{
  return element_upper(c);
}

template <class T>
inline typename basic_buffer<T>::char_int basic_buffer<T>::to_lower_char(char_int c) noexcept
  requires text_element<T>
{
  return element_lower(c);
}

template <class T>
inline int basic_buffer<T>::compare_no_case_char(char_int a, char_int b) noexcept
  requires text_element<T>
{
  const char_int x = element_lower(a), y = element_lower(b);
  return (x > y) - (x < y);
}

// --- Raw C-string operations -----------------------------------------------------

template <class T>
inline typename basic_buffer<T>::size_type basic_buffer<T>::text_length(const T* s) noexcept
  requires text_element<T>
{
  return traits_length(s);
}

template <class T>
inline int basic_buffer<T>::text_compare(const T* a, const T* b, size_type n) noexcept
  requires text_element<T>
{
  if (n == npos) n = std::min(traits_length(a), traits_length(b));
  return traits_compare(a, b, n);
}

template <class T>
inline T* basic_buffer<T>::text_copy(T* dest, const T* src, size_type n) noexcept
  requires text_element<T>
{
  traits_copy(dest, src, n == npos ? traits_length(src) : n);
  return dest;
}

template <class T>
inline T* basic_buffer<T>::text_move(T* dest, const T* src, size_type n) noexcept
  requires text_element<T>
{
  traits_move(dest, src, n == npos ? traits_length(src) : n);
  return dest;
}

template <class T>
inline basic_buffer<T> basic_buffer<T>::utf8_bom() noexcept
  requires text_element<T>
{
  if constexpr (std::is_same_v<T, wchar_t>) {
    static constexpr wchar_t bom[] = {0xFEFF};
    return basic_buffer(bom, 1, borrowed_tag{});
  } else {
    static constexpr T bom[] = {T(0xEF), T(0xBB), T(0xBF)};
    return basic_buffer(bom, 3, borrowed_tag{});
  }
}

template <class T>
inline basic_buffer<T> basic_buffer<T>::regex_director() noexcept
  requires text_element<T>
{
  if constexpr (std::is_same_v<T, wchar_t>)
    return IMPL::regex_director_wide.get();
  else
    return IMPL::regex_director_narrow.get();
}

// --- Case conversion ---------------------------------------------------------------

template <class T>
template <class Map>
basic_buffer<T>& basic_buffer<T>::map_elements(size_type pos, size_type count, Map map) {
  terminate();  // sole owner of a terminated block; a view is copied first
  if (pos >= length_) return *this;
  const size_type end = count > length_ - pos ? length_ : pos + count;
  for (T *p = data_ + pos, *stop = data_ + end; p != stop; ++p) *p = map(*p);
  return *this;
}

template <class T>
basic_buffer<T>& basic_buffer<T>::to_upper(size_type pos, size_type count)
  requires text_element<T>
{
  return map_elements(pos, count, [](T c) { return static_cast<T>(element_upper(c)); });
}

template <class T>
basic_buffer<T>& basic_buffer<T>::to_lower(size_type pos, size_type count)
  requires text_element<T>
{
  return map_elements(pos, count, [](T c) { return static_cast<T>(element_lower(c)); });
}

// --- Trimming ------------------------------------------------------------------------

template <class T>
template <class Match>
inline typename basic_buffer<T>::size_type basic_buffer<T>::leading_run(Match match) const noexcept {
  const T* p = data_;
  const T* const end = data_ + length_;
  while (p != end && match(*p)) ++p;
  return static_cast<size_type>(p - data_);
}

template <class T>
template <class Match>
inline typename basic_buffer<T>::size_type basic_buffer<T>::trailing_keep(Match match) const noexcept {
  size_type keep = length_;
  while (keep && match(data_[keep - 1])) --keep;
  return keep;
}

template <class T>
template <class Match>
basic_buffer<T>& basic_buffer<T>::trim_front_where(Match match) {
  // Counted before make_room: `match` may read a set inside this block.
  const size_type cut = leading_run(match);
  if (cut == 0) return *this;
  const size_type rest = length_ - cut;
  make_writable(rest + terminator_room, room::rounded_keep);
  traits_move(data_, data_ + cut, rest);
  length_ = rest;
  put_terminator();
  return *this;
}

template <class T>
template <class Match>
basic_buffer<T>& basic_buffer<T>::trim_back_where(Match match) {
  const size_type keep = trailing_keep(match);
  if (keep == length_) return *this;
  make_writable(keep + terminator_room, room::rounded_keep);
  length_ = keep;
  put_terminator();
  return *this;
}

template <class T>
inline basic_buffer<T> basic_buffer<T>::right_view(size_type keep) const noexcept {
  // An all-zero source gives the empty state, not a view of nothing that
  // make_owned could not detach.
  return data_ ? basic_buffer(data_, keep, borrowed_tag{}) : basic_buffer();
}

template <class T>
basic_buffer<T>& basic_buffer<T>::trim_left()
  requires text_element<T>
{
  return trim_front_where([](T c) { return element_is_space(c); });
}

template <class T>
basic_buffer<T>& basic_buffer<T>::trim_left(T c)
  requires text_element<T>
{
  return trim_front_where([c](T e) { return e == c; });
}

template <class T>
basic_buffer<T>& basic_buffer<T>::trim_left(const basic_buffer& set)
  requires text_element<T>
{
  return trim_front_where([&set](T e) { return set.set_holds(e); });
}

template <class T>
basic_buffer<T>& basic_buffer<T>::trim_right()
  requires text_element<T>
{
  return trim_back_where([](T c) { return element_is_space(c); });
}

template <class T>
basic_buffer<T>& basic_buffer<T>::trim_right(T c)
  requires text_element<T>
{
  return trim_back_where([c](T e) { return e == c; });
}

template <class T>
basic_buffer<T>& basic_buffer<T>::trim_right(const basic_buffer& set)
  requires text_element<T>
{
  return trim_back_where([&set](T e) { return set.set_holds(e); });
}

template <class T>
inline basic_buffer<T> basic_buffer<T>::trim_left_view() const noexcept
  requires text_element<T>
{
  const size_type cut = leading_run([](T c) { return element_is_space(c); });
  return cut == length_ ? basic_buffer() : basic_buffer(data_ + cut, length_ - cut, borrowed_tag{});
}

template <class T>
inline basic_buffer<T> basic_buffer<T>::trim_left_view(T c) const noexcept
  requires text_element<T>
{
  const size_type cut = leading_run([c](T e) { return e == c; });
  return cut == length_ ? basic_buffer() : basic_buffer(data_ + cut, length_ - cut, borrowed_tag{});
}

template <class T>
inline basic_buffer<T> basic_buffer<T>::trim_left_view(const basic_buffer& set) const noexcept
  requires text_element<T>
{
  const size_type cut = leading_run([&set](T e) { return set.set_holds(e); });
  return cut == length_ ? basic_buffer() : basic_buffer(data_ + cut, length_ - cut, borrowed_tag{});
}

template <class T>
inline basic_buffer<T> basic_buffer<T>::trim_right_view() const noexcept
  requires text_element<T>
{
  return right_view(trailing_keep([](T c) { return element_is_space(c); }));
}

template <class T>
inline basic_buffer<T> basic_buffer<T>::trim_right_view(T c) const noexcept
  requires text_element<T>
{
  return right_view(trailing_keep([c](T e) { return e == c; }));
}

template <class T>
inline basic_buffer<T> basic_buffer<T>::trim_right_view(const basic_buffer& set) const noexcept
  requires text_element<T>
{
  return right_view(trailing_keep([&set](T e) { return set.set_holds(e); }));
}

// --- Whole-string tests ----------------------------------------------------------------

template <class T>
bool basic_buffer<T>::all_ascii() const noexcept
  requires std::is_same_v<T, wchar_t>
{
  // OR each chunk together: vectorises, and stops early on long non-ASCII text.
  const T* p = data_;
  for (size_type left = length_; left;) {
    const size_type n = std::min<size_type>(left, 64);
    std::uint32_t bits = 0;
    for (size_type i = 0; i < n; ++i) bits |= static_cast<std::uint32_t>(p[i]);
    if (bits > 0x7F) return false;
    p += n;
    left -= n;
  }
  return true;
}

}  // namespace Velk
