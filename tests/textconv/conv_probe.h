// Test helper: which kind of converter a test got, and converters that
// fail on purpose, for the conversion functions' fallbacks.
#pragma once

#include <stdexcept>
#include <string>
#include <typeinfo>

#include "text_dump.h"
#include "textconv/libiconv_conv.h"
#include "textconv/libicu_conv.h"
#include "textconv/sys_default_conv.h"

namespace conv_probe {

// "iconv", "icu", "sysdef" (the C library's), "plain" or "test", then the
// encoding name.
inline std::string Describe(const Velk::TTextConv& conv) {
  const std::type_info& type = typeid(conv);
  const char* kind = type == typeid(Velk::CTextLibIConv)          ? "iconv"
                     : type == typeid(Velk::CTextLibIcu)          ? "icu"
                     : type == typeid(Velk::IMPL::CIsoSysDefConv) ? "sysdef"
                     : type == typeid(Velk::TTextConv)            ? "plain"
                                                                  : "test";
  return std::string(kind) + " " + text_dump::Std(conv.GetEncodingName());
}

// Throws on every conversion, a library exception one way and something
// that is no exception class at all the other.
class throwing_conv final : public Velk::TTextConv {
 public:
  void AppendMBtoWC(Velk::wstringEx&, const Velk::stringEx&) override {
    throw Velk::tconvExp(9, Velk::stringEx("decoding refused"));
  }
  void WCtoMB(Velk::stringEx&, const Velk::wstringEx&) override { throw 42; }
};

// Appends "ab" and then throws, the way a converter fails half-way.
class half_conv final : public Velk::TTextConv {
 public:
  void AppendMBtoWC(Velk::wstringEx& out, const Velk::stringEx&) override {
    out.append(L"ab");
    throw std::runtime_error("half decoded");
  }
  void WCtoMB(Velk::stringEx& out, const Velk::wstringEx&) override {
    out.append("ab");
    throw std::runtime_error("half encoded");
  }
};

// Counts its destructions in a counter the test owns.
class counted_conv final : public Velk::TTextConv {
 public:
  explicit counted_conv(int& destroyed) : destroyed_(destroyed) {}
  ~counted_conv() override { ++destroyed_; }

 private:
  int& destroyed_;
};

}  // namespace conv_probe
