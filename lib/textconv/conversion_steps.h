// The three forms of a conversion through a converter that appends to its
// output, each with its plain fallback: one set of steps for every
// conversion function. Exceptions of the converter, whatever their type,
// are replaced by the fallback; exceptions of the fallback reach the
// caller.
#pragma once

#include <cstddef>

namespace Velk::IMPL {

// A new string: what the converter made, else the plain copy.
template <class Out, class Convert, class Plain>
Out ConvertedCopy(Convert&& convert, Plain&& plain_copy) {
  try {
    Out out;
    convert(out);
    return out;
  } catch (...) {
  }
  return plain_copy();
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
