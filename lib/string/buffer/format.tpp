// basic_buffer members: Printf-style formatting.
#pragma once

#include <climits>
#include <cstdio>

#include "string/narrow_format.h"
#include "string/wide_format.h"

namespace Velk {

namespace IMPL {

// Bytes of output formatted on the stack first: output that fits (nearly
// all of it) is formatted once and copied into a block of its own size;
// only longer output is formatted a second time, straight into its block.
inline constexpr std::size_t format_window_bytes = 1024;

// Ends a va_list on every way out.
struct va_list_end {
  va_list& args;
  ~va_list_end() { va_end(args); }
};

}  // namespace IMPL

template <class T>
void basic_buffer<T>::format_text(size_type max, const T* fmt, va_list args, bool appending) {
  // The formatters count in int: a larger maximum keeps all they can give.
  const size_type cap = std::min<size_type>(max, INT_MAX);
  constexpr size_type window = IMPL::format_window_bytes / sizeof(T);
  const size_type first = std::min(cap, window - 1);
  T stack[window];
  va_list again;
  va_copy(again, args);
  const IMPL::va_list_end end_again{again};

  size_type produced;
  if constexpr (std::is_same_v<T, char>) {
    const int r = IMPL::NarrowFormat(stack, first + 1, fmt, args);
    produced = r > 0 ? static_cast<size_type>(r) : 0;
  } else {
    // Measured only when a longer output could be kept. A conversion it
    // cannot write fails the whole call, as an output error of vsnprintf
    // does.
    const IMPL::wide_format_result result = IMPL::WideFormat(stack, first, fmt, args, cap > first);
    // So does output past INT_MAX, which vsnprintf cannot count.
    const bool failed = result.status == IMPL::wide_format_result::failed || result.length > INT_MAX;
    produced = failed ? 0 : result.length;
  }
  size_type keep = std::min(produced, cap);

  basic_buffer longer;
  const T* text = stack;
  if (keep > first) {
    longer.init_block(keep + 1);
    size_type stored;
    if constexpr (std::is_same_v<T, char>) {
      const int r = IMPL::NarrowFormat(longer.data_, keep + 1, fmt, again);
      stored = r > 0 ? std::min(static_cast<size_type>(r), keep) : 0;
    } else {
      const IMPL::wide_format_result result = IMPL::WideFormat(longer.data_, keep, fmt, again, false);
      stored = result.status == IMPL::wide_format_result::failed ? 0 : std::min(result.length, keep);
    }
    longer.length_ = keep = stored;
    longer.put_terminator();
    if (!appending) {
      if (stored)
        *this = std::move(longer);
      else
        clear();
      return;
    }
    text = longer.data_;
  }

  if (appending) {
    append(text, keep);
  } else if (keep) {
    assign(text, keep);
  } else {
    clear();
  }
}

template <class T>
basic_buffer<T>& basic_buffer<T>::format(const T* fmt, ...)
  requires text_element<T>
{
  va_list args;
  va_start(args, fmt);
  const IMPL::va_list_end end{args};
  format_text(format_default_max, fmt, args, false);
  return *this;
}

template <class T>
basic_buffer<T>& basic_buffer<T>::format(size_type max, const T* fmt, ...)
  requires text_element<T>
{
  va_list args;
  va_start(args, fmt);
  const IMPL::va_list_end end{args};
  format_text(max, fmt, args, false);
  return *this;
}

template <class T>
basic_buffer<T>& basic_buffer<T>::vformat(const T* fmt, va_list args)
  requires text_element<T>
{
  format_text(format_default_max, fmt, args, false);
  return *this;
}

template <class T>
basic_buffer<T>& basic_buffer<T>::vformat(size_type max, const T* fmt, va_list args)
  requires text_element<T>
{
  format_text(max, fmt, args, false);
  return *this;
}

template <class T>
basic_buffer<T>& basic_buffer<T>::append_format(const T* fmt, ...)
  requires text_element<T>
{
  va_list args;
  va_start(args, fmt);
  const IMPL::va_list_end end{args};
  format_text(format_default_max, fmt, args, true);
  return *this;
}

template <class T>
basic_buffer<T>& basic_buffer<T>::append_format(size_type max, const T* fmt, ...)
  requires text_element<T>
{
  va_list args;
  va_start(args, fmt);
  const IMPL::va_list_end end{args};
  format_text(max, fmt, args, true);
  return *this;
}

template <class T>
basic_buffer<T>& basic_buffer<T>::append_vformat(const T* fmt, va_list args)
  requires text_element<T>
{
  format_text(format_default_max, fmt, args, true);
  return *this;
}

template <class T>
basic_buffer<T>& basic_buffer<T>::append_vformat(size_type max, const T* fmt, va_list args)
  requires text_element<T>
{
  format_text(max, fmt, args, true);
  return *this;
}

template <class T>
int basic_buffer<T>::text_vsnprintf(T* buf, size_type cap, const T* fmt, va_list args) noexcept
  requires text_element<T>
{
  if constexpr (std::is_same_v<T, char>) {
    const int r = IMPL::NarrowFormat(buf, cap + 1, fmt, args);
    return r > 0 && static_cast<size_type>(r) > cap ? static_cast<int>(cap) : r;
  } else {
    const IMPL::wide_format_result result = IMPL::WideFormat(buf, cap + 1, fmt, args, false);
    if (result.status == IMPL::wide_format_result::failed) {
      buf[std::min(result.length, cap)] = 0;
      return -1;
    }
    const size_type length = result.status == IMPL::wide_format_result::done ? std::min(result.length, cap) : cap;
    buf[length] = 0;
    return length > INT_MAX ? -1 : static_cast<int>(length);
  }
}

template <class T>
int basic_buffer<T>::text_snprintf(T* buf, size_type cap, const T* fmt, ...) noexcept
  requires text_element<T>
{
  va_list args;
  va_start(args, fmt);
  const IMPL::va_list_end end{args};
  return text_vsnprintf(buf, cap, fmt, args);
}

}  // namespace Velk
