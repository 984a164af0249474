// Test helpers: a buffer of any instance from narrow text, and back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "string/basic_buffer.h"

namespace buffer_test {

template <class T>
Velk::basic_buffer<T> Make(std::string_view text) {
  const std::vector<T> elements(text.begin(), text.end());
  return Velk::basic_buffer<T>(elements.data(), elements.size());
}

template <class T>
std::string Text(const Velk::basic_buffer<T>& buffer) {
  std::string text;
  for (std::size_t i = 0; i < buffer.length(); ++i) text += static_cast<char>(buffer.data()[i]);
  return text;
}

}  // namespace buffer_test
