// CISXFBasic: what the ISXF reader and writer share, the byte budget and
// the channel they move bytes through; and the module's failures, built
// out of line (isxf_messages.cpp) because they are rare.
#pragma once

#include <cstddef>
#include <cstdint>

#include "string/exceptions.h"  // isxfExp, what the module throws

namespace Velk {

// A budget of this value is no budget: never charged, never changed. It is
// the value of the limit constant Int64Min, taken at compile time so that
// readers and writers work before any start-up has run.
inline constexpr std::int64_t isxf_unbounded = INT64_MIN;

namespace IMPL {

// Each sets nothing but what its comment says and throws isxfExp.
// bound = 0, code 2: the charge n did not fit the budget.
[[noreturn]] void isxf_bound_overflow(std::int64_t& bound, std::uint64_t n);
// Code 2: a string, wide string or blob of more bytes than the length field
// holds; `operation` is the Put member's full name.
[[noreturn]] void isxf_item_too_long(const char* operation, std::uint64_t byte_length);
// Code 2: a data sink took k of n bytes and then nothing.
[[noreturn]] void isxf_short_write(std::uint64_t n, std::uint64_t k);
// Code 2: the channel ended after k of the n bytes a read needed.
[[noreturn]] void isxf_short_read(std::uint64_t n, std::uint64_t k);
// Code 1: the next item has tag `real`, not `expected` (nor void where
// void would do).
[[noreturn]] void isxf_wrong_type(int expected, int real);
// Code 1: a control getter met the void item; its fixed message.
[[noreturn]] void isxf_void_control(int tag);
// Code 2: a caller's buffer of `supplied` bytes cannot take an item of
// `requested`; `operation` is the getter's full name.
[[noreturn]] void isxf_buffer_too_small(const char* operation, std::uint64_t requested, std::uint64_t supplied);
// Code 3: IgnoreNext met a tag that no item has.
[[noreturn]] void isxf_unknown_type(int tag);

}  // namespace IMPL

// The budget and the channel. Channel is the channel object's type: the
// memory store CByteIO, a data source or sink interface, or a concrete
// buffered file object; `io` is not owned.
template <class Channel>
class CISXFBasic {
 public:
  // On the channel (not owned) with a budget of bound bytes.
  CISXFBasic(Channel* io, std::int64_t bound) noexcept : bound(bound), io(io) {}

  // Charges n bytes against the budget before they are read or written.
  // A charge above what is left (or any charge on a negative budget) sets
  // the budget to 0 and throws isxfExp code 2.
  void _CheckBound(std::uint64_t n) {
    if (bound == isxf_unbounded) return;
    if (bound < 0 || static_cast<std::uint64_t>(bound) < n) [[unlikely]]
      IMPL::isxf_bound_overflow(bound, n);
    bound -= static_cast<std::int64_t>(n);
  }

  // Bytes that may still be read or written, or isxf_unbounded.
  std::int64_t bound;
  // The channel, not owned.
  Channel* io;
};

}  // namespace Velk
