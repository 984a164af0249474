// Conversions between the default multi-byte encoding and wide text (see
// text_conversion.h).
#include "string/unit_modules.h"
#include "textconv/conversion_steps.h"
#include "textconv/text_conversion.h"
#include "textconv/thread_conv.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

void Encode(stringEx& out, const wstringEx& in) { GetThreadConv()->WCtoMB(out, in); }
void Decode(wstringEx& out, const stringEx& in) { GetThreadConv()->AppendMBtoWC(out, in); }

}  // namespace

// The narrow forms deliver from a shared copy of in, so that out may be in.
// Getting the converter cannot fail (it falls back by itself).

stringEx ToMbcs(const stringEx& in) {
  stringEx held = in;
  GetThreadConv();
  return held;
}

void AssignMbcs(stringEx& out, const stringEx& in) {
  const stringEx held = in;
  GetThreadConv();
  out.assign(held.data(), held.length());
}

void AppendMbcs(stringEx& out, const stringEx& in) {
  const stringEx held = in;
  GetThreadConv();
  out.append(held.data(), held.length());
}

stringEx ToMbcs(const wstringEx& in) {
  return IMPL::ConvertedCopy<stringEx>([&](stringEx& out) { Encode(out, in); }, [&] { return in.to_narrow(); });
}

void AssignMbcs(stringEx& out, const wstringEx& in) {
  IMPL::ConvertInto(out, [&](stringEx& to) { Encode(to, in); }, [&](stringEx& to) { to.append_wide(in); });
}

void AppendMbcs(stringEx& out, const wstringEx& in) {
  IMPL::ConvertAppending(out, [&](stringEx& to) { Encode(to, in); }, [&](stringEx& to) { to.append_wide(in); });
}

wstringEx ToWide(const stringEx& in) {
  return IMPL::ConvertedCopy<wstringEx>([&](wstringEx& out) { Decode(out, in); }, [&] { return in.to_wide(); });
}

void AssignWide(wstringEx& out, const stringEx& in) {
  IMPL::ConvertInto(out, [&](wstringEx& to) { Decode(to, in); }, [&](wstringEx& to) { to.append_narrow(in); });
}

void AppendWide(wstringEx& out, const stringEx& in) {
  IMPL::ConvertAppending(out, [&](wstringEx& to) { Decode(to, in); }, [&](wstringEx& to) { to.append_narrow(in); });
}

}  // namespace Velk
