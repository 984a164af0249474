// The rows of the escape tables as one list of (long form, short form)
// literals, spelt once for the narrow and the wide unit: ROW(long, short)
// is expanded with each unit's literal prefix. The C escape table is the
// last seven rows. Include only in the units that build the tables.
#pragma once

#include <array>
#include <cstddef>

#include "string/escape_tables.h"

#define VELK_REGEX_ABBREVIATION_ROWS(ROW) \
  ROW("[[:alpha:]]", "a") \
  ROW("[[:lower:]]", "l") \
  ROW("[[:upper:]]", "u") \
  ROW("[[:space:]]", "s") \
  ROW("[[:digit:]]", "d") \
  ROW("[[:xdigit:]]", "x") \
  ROW("[[:print:]]", "p") \
  ROW("[0-7]", "o") \
  ROW("[^0-7]", "O") \
  ROW("[[:alnum:]_]", "w") \
  ROW("[^[:alnum:]_]", "W") \
  ROW("[^[:alpha:]]", "A") \
  ROW("[^[:lower:]]", "L") \
  ROW("[^[:upper:]]", "U") \
  ROW("[^[:space:]]", "S") \
  ROW("[^[:digit:]]", "D") \
  ROW("[^[:xdigit:]]", "X") \
  ROW("[^[:print:]]", "P") \
  ROW("[^[:alpha:]_]", "<") \
  ROW("[^[:alnum:]_]", ">") \
  ROW("\r", "r") \
  ROW("\n", "n") \
  ROW("\b", "b") \
  ROW("\t", "t") \
  ROW("\v", "v") \
  ROW("\"", "\"") \
  ROW("'", "'")

namespace Velk::IMPL {

// Literal rows of one instance, without the closing empty row.
template <class T>
struct escape_literal {
  const T* long_form;
  const T* short_form;
};

// Fills a table with views of the rows from First on and the closing row
// of two empty strings, which view an empty literal.
template <std::size_t First, class T, std::size_t Rows, std::size_t N>
void BuildEscapeTable(std::array<escape_pair<T>, Rows>& table, const escape_literal<T> (&rows)[N], const T* empty) {
  static_assert(First + Rows - 1 <= N, "the table takes more rows than the list holds");
  for (std::size_t i = 0; i + 1 < Rows; ++i) {
    table[i].long_form = basic_buffer<T>::view(rows[First + i].long_form);
    table[i].short_form = basic_buffer<T>::view(rows[First + i].short_form);
  }
  table[Rows - 1].long_form = basic_buffer<T>::view(empty);
  table[Rows - 1].short_form = basic_buffer<T>::view(empty);
}

}  // namespace Velk::IMPL
