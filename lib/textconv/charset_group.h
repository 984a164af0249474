// Charset groups: which encodings of the table belong together. A group
// admits ordered pairs of names, a first and a second (see
// TTextConv::FindCharsetGroup); GetNextCharsetGroup hands out copies of the
// groups as below.
#pragma once

#include <set>

#include "textconv/text_conv.h"

namespace Velk {

// Orders encoding names as the table does: ASCII letters without case.
struct ENC_NAME_LESS {
  // True when a sorts before b.
  bool operator()(const stringEx& a, const stringEx& b) const noexcept { return a.compare_no_case(b) < 0; }
};

// A set of encoding names in the table's order.
using ENC_NAME_SET = std::set<stringEx, ENC_NAME_LESS>;

// A group of encodings that belong together.
struct CHARSET_GROUP {
  // The names a pair's first (second) name is taken from, as both_in_first
  // says.
  ENC_NAME_SET first;
  ENC_NAME_SET second;
  // True: the group admits a pair when `first` holds both names. False: when
  // `first` is empty or holds the first name, and `second` is empty or
  // holds the second.
  bool both_in_first = false;
  stringEx name;  // the group's name
};

}  // namespace Velk
