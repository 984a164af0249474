// The system default converter: the C library's multi-byte functions in
// the process's current character-type locale. The converter of last resort
// for the default multi-byte encoding, made only by the converter selection
// and the factory.
#pragma once

#include "textconv/text_conv.h"

namespace Velk::IMPL {

// Converts whatever encoding LC_CTYPE names at the moment of the call. An
// undecodable byte becomes '?' on the way in (a decoded NUL ends the
// input), an unrepresentable character '?' on the way out; nothing throws
// but the growth of the output.
class CIsoSysDefConv final : public TTextConv {
 public:
  // Reads the default multi-byte encoding first, which applies a configured
  // one to the locale.
  CIsoSysDefConv() noexcept;

  TTextConv* CreateByCodePage(int code_page) const override;
  TTextConv* CreateByName(const stringEx& name) const override;
  TTextConv* Clone() const override;

  void AppendMBtoWC(wstringEx& out, const stringEx& in) override;
  void WCtoMB(stringEx& out, const wstringEx& in) override;

  // The system codeset and the default code page.
  stringEx GetEncodingName() const override;
  int GetCodePage() const override;
};

}  // namespace Velk::IMPL
