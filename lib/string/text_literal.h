// ASCII literals as elements of either text class, made at compile time, so
// that code templated on the element type spells each literal once:
// TextLiteral<T, "&amp;">() is a borrowed view of a static array.
#pragma once

#include <cstddef>

#include "string/basic_buffer.h"

namespace Velk::IMPL {

template <std::size_t N>
struct ascii_literal {
  char chars[N];
  consteval ascii_literal(const char (&s)[N]) {  // NOLINT: a literal converts
    for (std::size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
  static constexpr std::size_t length = N - 1;
};

template <class T, std::size_t N>
struct literal_elements {
  T elements[N];
};

template <class T, ascii_literal S>
inline constexpr literal_elements<T, S.length + 1> literal_array = [] {
  literal_elements<T, S.length + 1> result{};
  for (std::size_t i = 0; i <= S.length; ++i) result.elements[i] = static_cast<T>(S.chars[i]);
  return result;
}();

// The terminated elements, and a view of them.
template <class T, ascii_literal S>
constexpr const T* LiteralData() noexcept {
  return literal_array<T, S>.elements;
}
template <class T, ascii_literal S>
basic_buffer<T> TextLiteral() noexcept {
  return basic_buffer<T>::view(literal_array<T, S>.elements, S.length);
}

}  // namespace Velk::IMPL
