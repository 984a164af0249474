// Test helper: strings of the library as text a test can compare (narrow
// text as it is, bytes as upper-case hex, wide elements as hex code
// values), what a converter makes of some text, and a library failure.
#pragma once

#include <cstdio>
#include <string>

#include "string/basic_buffer.h"
#include "string/exceptions.h"
#include "textconv/text_conv.h"

namespace text_dump {

inline std::string Std(const Velk::stringEx& text) {
  return std::string(text.data() ? text.data() : "", text.length());
}

// "E4 B8 AD " for three bytes.
inline std::string Hex(const Velk::stringEx& bytes) {
  std::string text;
  char digits[4];
  for (const char byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02X ", static_cast<unsigned char>(byte));
    text += digits;
  }
  return text;
}

// "4E2D 21 " for two elements; a negative element shows its 32 bits.
inline std::string Codes(const Velk::wstringEx& wide) {
  std::string text;
  char digits[16];
  for (const wchar_t c : wide) {
    std::snprintf(digits, sizeof digits, "%X ", static_cast<unsigned>(c));
    text += digits;
  }
  return text;
}

// The converter's decoding, as Codes, and its encoding, as Hex.
inline std::string Decoded(Velk::TTextConv& conv, const Velk::stringEx& bytes) {
  Velk::wstringEx wide;
  conv.AppendMBtoWC(wide, bytes);
  return Codes(wide);
}

inline std::string Encoded(Velk::TTextConv& conv, const Velk::wstringEx& wide) {
  Velk::stringEx bytes;
  conv.WCtoMB(bytes, wide);
  return Hex(bytes);
}

// "<code>: <message>" of the Exp that f throws, else "no failure".
template <class Exp, class F>
std::string Failure(F&& f) {
  try {
    f();
  } catch (const Exp& e) {
    return std::to_string(e.code) + ": " + Std(e.message);
  }
  return "no failure";
}

}  // namespace text_dump
