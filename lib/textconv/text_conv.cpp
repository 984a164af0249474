// The converter interface's own behaviour: the plain converter.
#include "textconv/text_conv.h"

#include "string/unit_modules.h"

namespace Velk {

namespace {

// Supplies the plain converter's own bodies: the string class does the actual widening and
// narrowing, and since the object has no data members, each creating call just returns a fresh
// one.
const IMPL::lock_unit_modules modules;

}  // namespace

TTextConv::~TTextConv() noexcept(false) = default;

TTextConv* TTextConv::CreateByCodePage(int) const { return new TTextConv; }

TTextConv* TTextConv::CreateByName(const stringEx&) const { return new TTextConv; }

TTextConv* TTextConv::Clone() const { return new TTextConv; }

// With an empty input, out is not touched at all.
void TTextConv::AppendMBtoWC(wstringEx& out, const stringEx& in) {
  if (!in.empty()) out.append_narrow(in);
}

void TTextConv::WCtoMB(stringEx& out, const wstringEx& in) {
  if (!in.empty()) out.append_wide(in);
}

stringEx TTextConv::GetEncodingName() const { return stringEx::view("ASCII", 5); }

int TTextConv::GetCodePage() const { return 437; }

}  // namespace Velk
