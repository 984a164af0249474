// The three forms of a conversion through a converter that appends to its
// output, each with its plain fallback: one set of steps for every
// conversion function. Exceptions of the converter, whatever their type,
// are replaced by the fallback; exceptions of the fallback reach the
// caller.
#pragma once

#include <cstddef>

namespace Velk::IMPL {

// A new string: what the converter made, else the plain copy. One named
// result, built in the caller's place: a string moved out of a local the
// callee has just written would be read back in halves the processor
// cannot forward from its stores.
template <class Out, class Convert, class Plain>
Out ConvertedCopy(Convert&& convert, Plain&& plain_copy) {
  Out out;
  try {
    convert(out);
  } catch (...) {
    out = Out();  // what the converter made goes first
    out = plain_copy();
  }
  return out;
}

// out replaced: what the converter made, else the plain copy appended to
// the emptied out.
template <class Out, class Convert, class Plain>
void ConvertInto(Out& out, Convert&& convert, Plain&& plain_append) {
  out.clear();
  try {
    convert(out);
    return;
  } catch (...) {
  }
  out.clear();
  plain_append(out);
}

// out appended to: what the converter appended, else the plain copy alone,
// after out is cut back to its text on entry (the converter may have
// appended part of the text before it failed).
template <class Out, class Convert, class Plain>
void ConvertAppending(Out& out, Convert&& convert, Plain&& plain_append) {
  const std::size_t kept = out.length();
  try {
    convert(out);
    return;
  } catch (...) {
  }
  if (out.length() > kept) out.set_length_terminated(kept);
  plain_append(out);
}

}  // namespace Velk::IMPL
