// Helpers of the regex layer tests: the character types the layer is
// built for, and patterns and texts of either type from narrow text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "regex/rx_string_layer.h"
#include "string/buffer_test_util.h"

namespace rxlayer_test {

using LayerTypes = testing::Types<char, wchar_t>;

using buffer_test::Make;
using buffer_test::Text;

template <class T>
Velk::RxHandle Compile(const char* pattern, bool newline = false, unsigned cflags = Velk::RX_EXTENDED,
                       bool expand = false) {
  Velk::basic_buffer<T> p = Make<T>(pattern);
  return Velk::basic_buffer<T>::regex_compile(p, false, newline, cflags, expand);
}

}  // namespace rxlayer_test
