// Conversions of text between the process's default multi-byte encoding,
// UTF-8 and wide text, through the calling thread's converters. None fails
// on account of a converter: when one cannot be had or throws, the text is
// copied plainly instead (each wide character's low 8 bits towards narrow
// text, each byte sign-extended towards wide text, the input's own bytes
// between UTF-8 and the default encoding). Only an allocation failure of
// that plain copy reaches the caller. Output strings must be owned.
//
// Each operation comes in three forms: returning a new string, assigning
// to out (its old text replaced) and appending to out. An appending form
// that falls back appends the plain copy alone, without what the converter
// had appended before it failed.
#pragma once

#include "string/basic_buffer.h"

namespace Velk {

// --- The default multi-byte encoding and wide text ----------------------------------
// Narrow text is taken to be in the default encoding already: these forms
// deliver it unchanged (ToMbcs shares the buffer), and only make sure the
// thread has its default converter. out and in may be one string.
stringEx ToMbcs(const stringEx& in);
void AssignMbcs(stringEx& out, const stringEx& in);
void AppendMbcs(stringEx& out, const stringEx& in);

// Wide text encoded by the thread's default converter.
stringEx ToMbcs(const wstringEx& in);
void AssignMbcs(stringEx& out, const wstringEx& in);
void AppendMbcs(stringEx& out, const wstringEx& in);

// Narrow text decoded by the thread's default converter.
wstringEx ToWide(const stringEx& in);
void AssignWide(wstringEx& out, const stringEx& in);
void AppendWide(wstringEx& out, const stringEx& in);

// --- UTF-8 and wide text, through the thread's UTF-8 converter -----------------------
// UTF-8 decoded into wide text: a new string, assigned to out, appended to
// out.
wstringEx Utf8ToWide(const stringEx& in);
void Utf8ToWide(wstringEx& out, const stringEx& in);
void AppendUtf8ToWide(wstringEx& out, const stringEx& in);
// Wide text encoded as UTF-8, in the same three forms.
stringEx WideToUtf8(const wstringEx& in);
void WideToUtf8(stringEx& out, const wstringEx& in);
void AppendWideToUtf8(stringEx& out, const wstringEx& in);

// --- UTF-8 and the default multi-byte encoding ----------------------------------------
// Through wide text: decoded by one of the thread's converters, encoded by
// the other. When the default encoding is UTF-8 the bytes pass unchanged
// (not validated), no converter is touched and a caller's scratch is left
// as it was; otherwise the scratch is cleared and holds the wide form
// afterwards, so one scratch can serve many calls. out and in may be one
// string.
stringEx Utf8ToMbcs(const stringEx& in);
void Utf8ToMbcs(stringEx& out, const stringEx& in);
void Utf8ToMbcs(stringEx& out, const stringEx& in, wstringEx& scratch);
void AppendUtf8ToMbcs(stringEx& out, const stringEx& in);
void AppendUtf8ToMbcs(stringEx& out, const stringEx& in, wstringEx& scratch);

// The reverse: text in the default encoding as UTF-8, by the same rules.
stringEx MbcsToUtf8(const stringEx& in);
void MbcsToUtf8(stringEx& out, const stringEx& in);
void MbcsToUtf8(stringEx& out, const stringEx& in, wstringEx& scratch);
void AppendMbcsToUtf8(stringEx& out, const stringEx& in);
void AppendMbcsToUtf8(stringEx& out, const stringEx& in, wstringEx& scratch);

}  // namespace Velk
