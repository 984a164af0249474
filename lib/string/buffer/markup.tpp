// basic_buffer members: JSON, XML and HTML escaping and restoring, and HTML
// defusing.
#pragma once

#include "string/str_match_cmd.h"
#include "string/text_literal.h"

namespace Velk {

namespace IMPL {

// U+200C, the character that defusing inserts, in each text class.
template <class T>
basic_buffer<T> DefuseMark() noexcept {
  if constexpr (std::is_same_v<T, char>)
    return basic_buffer<T>::view("\xE2\x80\x8C", 3);
  else
    return basic_buffer<T>::view(L"\x200C", 1);
}

// The entity a restorer knows by `token` (compared with case): `out` then
// views its character and the result is 1; else 0.
template <class T, std::size_t N>
int MatchEntity(const basic_buffer<T> (&names)[N], const basic_buffer<T> (&chars)[N], const basic_buffer<T>& token,
                basic_buffer<T>& out) {
  if (token.empty()) return 0;
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == token) {
      out = chars[i];
      return 1;
    }
  }
  return 0;
}

}  // namespace IMPL

// --- JSON ------------------------------------------------------------------------

template <class T>
void basic_buffer<T>::json_escape_append_to(basic_buffer& target) const
  requires text_element<T>
{
  if (length_ == 0) return;
  target.reserve_exact(add_room(add_room(target.length_, length_ + length_ / 8), 1));
  size_type copied = 0;
  for (size_type i = 0; i < length_; ++i) {
    T letter;
    switch (data_[i]) {
      case T('\b'): letter = T('b'); break;
      case T('\f'): letter = T('f'); break;
      case T('\n'): letter = T('n'); break;
      case T('\r'): letter = T('r'); break;
      case T('\t'): letter = T('t'); break;
      case T('"'): letter = T('"'); break;
      case T('\\'): letter = T('\\'); break;
      default: continue;
    }
    const T escape[2] = {T('\\'), letter};
    target.append_elements(data_ + copied, i - copied);
    target.append_elements(escape, 2);
    copied = i + 1;
  }
  target.append_elements(data_ + copied, length_ - copied);
}

template <class T>
void basic_buffer<T>::json_restore_append_to(basic_buffer& target) const
  requires text_element<T>
{
  if (length_ == 0) return;
  // Answers the escape letter after a backslash with its character.
  class CJsonRestorer final : public IStrMatchCmd<basic_buffer> {
   public:
    int Match(const basic_buffer& token, basic_buffer& out) override {
      switch (token.empty() ? T(0) : token[0]) {
        case T('"'): out = quote_; break;
        case T('b'): out = IMPL::TextLiteral<T, "\b">(); break;
        case T('f'): out = IMPL::TextLiteral<T, "\f">(); break;
        case T('n'): out = line_feed_; break;
        case T('r'): out = carriage_return_; break;
        case T('t'): out = tab_; break;
        default: return 0;
      }
      return 1;
    }
    std::int64_t GetMatchLen() override { return 1; }

   private:
    const basic_buffer carriage_return_ = IMPL::TextLiteral<T, "\r">();
    const basic_buffer line_feed_ = IMPL::TextLiteral<T, "\n">();
    const basic_buffer tab_ = IMPL::TextLiteral<T, "\t">();
    const basic_buffer quote_ = IMPL::TextLiteral<T, "\"">();
  };
  CJsonRestorer restorer;
  substitute_append_to(target, T('\\'), restorer, false, false);
}

// --- XML and HTML ----------------------------------------------------------------------

template <class T>
void basic_buffer<T>::entity_escape_into(basic_buffer& target, bool apostrophe) const
  requires text_element<T>
{
  if (length_ == 0) return;
  target.reserve_exact(add_room(add_room(target.length_, length_), 1));
  size_type copied = 0;
  for (size_type i = 0; i < length_; ++i) {
    basic_buffer entity;
    switch (data_[i]) {
      case T('<'): entity = IMPL::TextLiteral<T, "&lt;">(); break;
      case T('>'): entity = IMPL::TextLiteral<T, "&gt;">(); break;
      case T('&'): entity = IMPL::TextLiteral<T, "&amp;">(); break;
      case T('"'): entity = IMPL::TextLiteral<T, "&quot;">(); break;
      case T('\''):
        if (!apostrophe) continue;
        entity = IMPL::TextLiteral<T, "&apos;">();
        break;
      default: continue;
    }
    target.append_elements(data_ + copied, i - copied);
    target.append_elements(entity.data_, entity.length_);
    copied = i + 1;
  }
  target.append_elements(data_ + copied, length_ - copied);
}

template <class T>
void basic_buffer<T>::xml_escape_append_to(basic_buffer& target) const
  requires text_element<T>
{
  entity_escape_into(target, true);
}

template <class T>
void basic_buffer<T>::html_escape_append_to(basic_buffer& target) const
  requires text_element<T>
{
  entity_escape_into(target, false);
}

template <class T>
void basic_buffer<T>::xml_restore_append_to(basic_buffer& target) const
  requires text_element<T>
{
  if (length_ == 0) return;
  class CXmlRestorer final : public IStrMatchCmd<basic_buffer> {
   public:
    int Match(const basic_buffer& token, basic_buffer& out) override {
      return IMPL::MatchEntity(names_, chars_, token, out);
    }

   private:
    const basic_buffer names_[5] = {IMPL::TextLiteral<T, "lt">(), IMPL::TextLiteral<T, "gt">(),
                                    IMPL::TextLiteral<T, "amp">(), IMPL::TextLiteral<T, "apos">(),
                                    IMPL::TextLiteral<T, "quot">()};
    const basic_buffer chars_[5] = {IMPL::TextLiteral<T, "<">(), IMPL::TextLiteral<T, ">">(),
                                    IMPL::TextLiteral<T, "&">(), IMPL::TextLiteral<T, "'">(),
                                    IMPL::TextLiteral<T, "\"">()};
  };
  CXmlRestorer restorer;
  substitute_delimited_append_to(target, IMPL::TextLiteral<T, "&">(), IMPL::TextLiteral<T, ";">(), restorer, true,
                                 true);
}

template <class T>
void basic_buffer<T>::html_restore_append_to(basic_buffer& target) const
  requires text_element<T>
{
  if (length_ == 0) return;
  // As the XML restorer, without "apos".
  class CHtmlRestorer final : public IStrMatchCmd<basic_buffer> {
   public:
    int Match(const basic_buffer& token, basic_buffer& out) override {
      return IMPL::MatchEntity(names_, chars_, token, out);
    }

   private:
    const basic_buffer names_[4] = {IMPL::TextLiteral<T, "amp">(), IMPL::TextLiteral<T, "gt">(),
                                    IMPL::TextLiteral<T, "lt">(), IMPL::TextLiteral<T, "quot">()};
    const basic_buffer chars_[4] = {IMPL::TextLiteral<T, "&">(), IMPL::TextLiteral<T, ">">(),
                                    IMPL::TextLiteral<T, "<">(), IMPL::TextLiteral<T, "\"">()};
  };
  CHtmlRestorer restorer;
  substitute_delimited_append_to(target, IMPL::TextLiteral<T, "&">(), IMPL::TextLiteral<T, ";">(), restorer, true,
                                 true);
}

// --- Defusing ----------------------------------------------------------------------------

template <class T>
bool basic_buffer<T>::defuse_mark_at(size_type at) const noexcept
  requires text_element<T>
{
  if constexpr (std::is_same_v<T, char>)
    return at + 2 < length_ && static_cast<unsigned char>(data_[at]) == 0xE2 &&
           static_cast<unsigned char>(data_[at + 1]) == 0x80 && static_cast<unsigned char>(data_[at + 2]) == 0x8C;
  else
    return at < length_ && data_[at] == T(0x200C);
}

template <class T>
void basic_buffer<T>::defuse_into(basic_buffer& target, bool scheme) const
  requires text_element<T>
{
  if (length_ == 0) return;
  target.reserve_exact(add_room(add_room(target.length_, length_ + length_ / 8), 1));
  const basic_buffer mark = IMPL::DefuseMark<T>();
  // The word ends right before `at`, compared without case; what stands in
  // front of it does not matter.
  const auto word_before = [this](size_type at, const basic_buffer& word) noexcept {
    return at >= word.length_ && compare_parts_no_case(data_ + at - word.length_, word.length_, word.data_,
                                                       word.length_) == 0;
  };
  size_type copied = 0;
  for (size_type i = 0; i < length_; ++i) {
    const T c = data_[i];
    if (c == T('<')) {
      if (i + 1 == length_) break;
      const T next = data_[i + 1];
      if ((next >= T('a') && next <= T('z')) || (next >= T('A') && next <= T('Z')) || next == T('/') ||
          next == T('!')) {
        target.append_elements(data_ + copied, i + 1 - copied);
        target.append_elements(mark.data_, mark.length_);
        copied = i + 1;
      }
    } else if (scheme && c == T(':')) {
      if (word_before(i, IMPL::TextLiteral<T, "javascript">()) || word_before(i, IMPL::TextLiteral<T, "data">())) {
        target.append_elements(data_ + copied, i - copied);
        target.append_elements(mark.data_, mark.length_);
        copied = i;
      }
    }
  }
  target.append_elements(data_ + copied, length_ - copied);
}

template <class T>
void basic_buffer<T>::html_defuse_append_to(basic_buffer& target) const
  requires text_element<T>
{
  defuse_into(target, false);
}

template <class T>
void basic_buffer<T>::html_defuse_scheme_append_to(basic_buffer& target) const
  requires text_element<T>
{
  defuse_into(target, true);
}

template <class T>
void basic_buffer<T>::html_defuse_restore_append_to(basic_buffer& target) const
  requires text_element<T>
{
  if (length_ == 0) return;
  target.reserve_exact(add_room(add_room(target.length_, length_), 1));
  const T lead = IMPL::DefuseMark<T>()[0];
  size_type copied = 0;
  for (size_type at = 0; at < length_;) {
    const T* hit = traits_find(data_ + at, length_ - at, lead);
    if (!hit) break;
    at = static_cast<size_type>(hit - data_);
    if (!defuse_mark_at(at)) {
      ++at;
      continue;
    }
    const size_type after = at + defuse_mark_length;
    if (after < length_ && ((at > 0 && data_[at - 1] == T('<')) || data_[after] == T(':'))) {
      target.append_elements(data_ + copied, at - copied);
      copied = after;
    }
    at = after;
  }
  target.append_elements(data_ + copied, length_ - copied);
}

}  // namespace Velk
