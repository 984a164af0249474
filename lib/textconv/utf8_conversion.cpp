// UTF-8 conversions (see text_conversion.h).
#include "string/fast_path.h"
#include "string/unit_modules.h"
#include "textconv/conversion_steps.h"
#include "textconv/default_encoding.h"
#include "textconv/text_conversion.h"
#include "textconv/thread_conv.h"

namespace Velk {

namespace {

// Converts text among UTF-8, wide text and the default multi-byte encoding. The wide forms call
// the thread's UTF-8 converter once; the byte-to-byte forms choose a route and go through
// Returned, Assigned or Appended, which first test whether both encodings are the same. Otherwise
// each form hands a conversion and a plain fallback, as two callables, to ConvertedCopy,
// ConvertInto or ConvertAppending.
const IMPL::lock_unit_modules modules;

void EncodeUtf8(stringEx& out, const wstringEx& in) { GetThreadUtf8Conv()->WCtoMB(out, in); }
void DecodeUtf8(wstringEx& out, const stringEx& in) { GetThreadUtf8Conv()->AppendMBtoWC(out, in); }

// Between UTF-8 and the default encoding through wide text: decoded by one
// of the thread's converters, encoded by the other.
struct route {
  // Getters are kept here, not converters: the routes are constants shared by all threads, so the
  // converter has to be looked up on the thread that converts.
  TTextConv* (*decoder)() noexcept;
  TTextConv* (*encoder)() noexcept;
};
constexpr route from_utf8{&GetThreadUtf8Conv, &GetThreadConv};
constexpr route to_utf8{&GetThreadConv, &GetThreadUtf8Conv};

// The input, decoded into the scratch (cleared first) and encoded onto out.
void Transcode(const route& way, stringEx& out, const stringEx& in, wstringEx& scratch) {
  // AppendMBtoWC adds to what is there, so a reused scratch still holding "ab" would turn the
  // input "c" into "abc".
  scratch.clear();
  way.decoder()->AppendMBtoWC(scratch, in);
  // With from_utf8 and ISO-8859-1 as the default, the bytes C3 A9 become U+00E9 in the scratch and
  // leave here as the single byte E9.
  way.encoder()->WCtoMB(out, scratch);
}

// The shortcut is decided from the cached answer without publishing it.
// The fallback is always the input's own bytes; a shared copy of the input
// is held, so that out may be in.

stringEx Returned(const route& way, const stringEx& in) {
  if (IMPL::MbcsIsUtf8()) {
    IMPL::MarkFastPath(IMPL::FAST_PATH::utf8_same_encoding);
    return in;
  }
  return IMPL::ConvertedCopy<stringEx>(
      [&](stringEx& out) {
        wstringEx scratch;
        Transcode(way, out, in, scratch);
      },
      [&] { return in; });
}

void Assigned(const route& way, stringEx& out, const stringEx& in, wstringEx& scratch) {
  if (IMPL::MbcsIsUtf8()) {
    IMPL::MarkFastPath(IMPL::FAST_PATH::utf8_same_encoding);
    out.assign(in.data(), in.length());
    return;
  }
  const stringEx held = in;
  IMPL::ConvertInto(
      out, [&](stringEx& to) { Transcode(way, to, held, scratch); },
      [&](stringEx& to) { to.assign(held.data(), held.length()); });
}

void Appended(const route& way, stringEx& out, const stringEx& in, wstringEx& scratch) {
  if (IMPL::MbcsIsUtf8()) {
    IMPL::MarkFastPath(IMPL::FAST_PATH::utf8_same_encoding);
    // When out is in, this pointer leads into out's own buffer, which may have to grow, so append
    // must accept its own text as the source.
    out.append(in.data(), in.length());
    return;
  }
  const stringEx held = in;
  IMPL::ConvertAppending(
      out, [&](stringEx& to) { Transcode(way, to, held, scratch); },
      [&](stringEx& to) { to.append(held.data(), held.length()); });
}

}  // namespace

// --- UTF-8 and wide text --------------------------------------------------------------

wstringEx Utf8ToWide(const stringEx& in) {
  return IMPL::ConvertedCopy<wstringEx>([&](wstringEx& out) { DecodeUtf8(out, in); }, [&] { return in.to_wide(); });
}

void Utf8ToWide(wstringEx& out, const stringEx& in) {
  // The fallback only appends, so replacing the old text rests on ConvertInto handing it an
  // emptied string.
  IMPL::ConvertInto(out, [&](wstringEx& to) { DecodeUtf8(to, in); }, [&](wstringEx& to) { to.append_narrow(in); });
}

void AppendUtf8ToWide(wstringEx& out, const stringEx& in) {
  IMPL::ConvertAppending(out, [&](wstringEx& to) { DecodeUtf8(to, in); },
                         [&](wstringEx& to) { to.append_narrow(in); });
}

stringEx WideToUtf8(const wstringEx& in) {
  // If the converter throws, U+20AC comes out as its low byte AC instead of E2 82 AC.
  return IMPL::ConvertedCopy<stringEx>([&](stringEx& out) { EncodeUtf8(out, in); }, [&] { return in.to_narrow(); });
}

void WideToUtf8(stringEx& out, const wstringEx& in) {
  IMPL::ConvertInto(out, [&](stringEx& to) { EncodeUtf8(to, in); }, [&](stringEx& to) { to.append_wide(in); });
}

void AppendWideToUtf8(stringEx& out, const wstringEx& in) {
  IMPL::ConvertAppending(out, [&](stringEx& to) { EncodeUtf8(to, in); }, [&](stringEx& to) { to.append_wide(in); });
}

// --- UTF-8 and the default multi-byte encoding ----------------------------------------

stringEx Utf8ToMbcs(const stringEx& in) { return Returned(from_utf8, in); }

void Utf8ToMbcs(stringEx& out, const stringEx& in) {
  // Assigned takes the scratch by reference, so one is made even when the encodings match; it then
  // stays empty.
  wstringEx scratch;
  Assigned(from_utf8, out, in, scratch);
}

void Utf8ToMbcs(stringEx& out, const stringEx& in, wstringEx& scratch) { Assigned(from_utf8, out, in, scratch); }

void AppendUtf8ToMbcs(stringEx& out, const stringEx& in) {
  wstringEx scratch;
  Appended(from_utf8, out, in, scratch);
}

void AppendUtf8ToMbcs(stringEx& out, const stringEx& in, wstringEx& scratch) {
  Appended(from_utf8, out, in, scratch);
}

stringEx MbcsToUtf8(const stringEx& in) { return Returned(to_utf8, in); }

void MbcsToUtf8(stringEx& out, const stringEx& in) {
  wstringEx scratch;
  Assigned(to_utf8, out, in, scratch);
}

void MbcsToUtf8(stringEx& out, const stringEx& in, wstringEx& scratch) { Assigned(to_utf8, out, in, scratch); }

// With ISO-8859-1 as the default, the byte E9 is decoded to U+00E9 and C3 A9 is added after out's
// old text.
void AppendMbcsToUtf8(stringEx& out, const stringEx& in) {
  wstringEx scratch;
  Appended(to_utf8, out, in, scratch);
}

void AppendMbcsToUtf8(stringEx& out, const stringEx& in, wstringEx& scratch) { Appended(to_utf8, out, in, scratch); }

}  // namespace Velk
