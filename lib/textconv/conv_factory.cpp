// The converter factory (see conv_selection.h).
#include "string/unit_modules.h"
#include "textconv/conv_selection.h"
#include "textconv/encoding_settings.h"
#include "textconv/libiconv_conv.h"
#include "textconv/libicu_conv.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

// Equal length and equal with ASCII letters folded.
bool SameName(const stringEx& a, const stringEx& b) noexcept {
  return a.length() == b.length() && a.compare_no_case(b) == 0;
}

// A back end's converter by name, else by code page; null when neither is
// asked for or can be made.
template <class Conv>
TTextConv* ByNameOrCodePage(int code_page, const stringEx& name) {
  if (!name.empty()) {
    try {
      return new Conv(name);
    } catch (...) {  // the code page next
    }
  }
  if (code_page != 0) {
    try {
      return new Conv(static_cast<unsigned>(code_page));
    } catch (...) {
    }
  }
  return nullptr;
}

}  // namespace

CTextConvHandle CreateTextConv(int code_page, const stringEx& name) {
  // The default code page wins before the name is looked at.
  if (code_page == GetDefaultCodePage() || SameName(name, GetSysCodeset())) return CreateDefaultConv();
  if (code_page == 65001 || SameName(name, stringEx::view("UTF-8"))) return CreateUtf8Conv();
  if (!IMPL::IsBackendIgnored(IgnoreIconv))
    if (TTextConv* conv = ByNameOrCodePage<CTextLibIConv>(code_page, name)) return CTextConvHandle(conv);
  if (!IMPL::IsBackendIgnored(IgnoreIcu))
    if (TTextConv* conv = ByNameOrCodePage<CTextLibIcu>(code_page, name)) return CTextConvHandle(conv);
  return CTextConvHandle(new TTextConv);
}

}  // namespace Velk
