// Test helper: a text of either instance from ASCII, for the rules that
// hold for the narrow and the wide form alike.
#pragma once

#include "string/basic_buffer.h"

namespace env_test {

template <class Text>
Text Of(const char* ascii) {
  Text text;
  for (const char* c = ascii; *c; ++c) text.push_back(static_cast<typename Text::value_type>(*c));
  return text;
}

}  // namespace env_test
