// The marks of the process-shared records: eight bytes of text at a fixed
// place of every mutex and event record, naming the record's kind, layout
// and protocol. Processes share a record only under one mark: a process
// that meets another refuses it at open, naming both, rather than misread
// it or wait for a wake-up that the other side never gives. A build that
// changes a record's layout or protocol changes its mark.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "string/basic_buffer.h"
#include "string/error_message.h"

namespace Velk::IMPL {

using record_mark = std::uint64_t;

// A mark from its eight characters, which lie in the record in this order.
consteval record_mark MarkOf(const char (&text)[9]) {
  record_mark mark = 0;
  for (int at = 7; at >= 0; --at) mark = mark << 8 | static_cast<unsigned char>(text[at]);
  return mark;
}

// This build's marks.
inline constexpr record_mark event_mark = MarkOf("VELKEV01");      // futex waits on the generation word
inline constexpr record_mark mutex_mark = MarkOf("VELKMX01");      // the C library's recursive mutex
inline constexpr record_mark companion_mark = MarkOf("VELKEL01");  // the same, robust, for an event
// A record that its creator is setting up or taking down: openers wait.
inline constexpr record_mark busy_mark = MarkOf("VELKBUSY");

// The mark slot of a mapped record, read and written across processes.
inline std::atomic_ref<record_mark> MarkAt(void* record, std::size_t offset) noexcept {
  return std::atomic_ref<record_mark>(*reinterpret_cast<record_mark*>(static_cast<unsigned char*>(record) + offset));
}

// A mark for a message: its characters (and what this build marks with
// it), "none" for the builds before the marks, or its value in hex.
inline stringEx MarkText(record_mark mark) {
  if (mark == 0) return stringEx("none (a build before records were marked)");
  char text[9] = {};
  for (int at = 0; at < 8; ++at) {
    const unsigned char byte = static_cast<unsigned char>(mark >> (8 * at));
    if (byte < 0x20 || byte > 0x7e) {
      stringEx hex;
      hex.format(32, "%#018llx", static_cast<unsigned long long>(mark));
      return hex;
    }
    text[at] = static_cast<char>(byte);
  }
  stringEx result(text);
  if (mark == event_mark) result.append(" (an event)");
  if (mark == mutex_mark) result.append(" (a mutex)");
  if (mark == companion_mark) result.append(" (an event's companion mutex)");
  return result;
}

// The refusal of a record of another mark: "<operation> - named <what> of
// another build", the name, the record's mark and the one wanted.
inline CErrorMessage ForeignRecord(std::string_view operation, std::string_view what, std::string_view name_label,
                                   const stringEx& name, record_mark found, record_mark wanted) {
  std::string head = "named ";
  head.append(what).append(" of another build");
  CErrorMessage message(operation, head);
  message.Detail(name_label, name).Detail("record mark", MarkText(found)).Detail("wanted mark", MarkText(wanted));
  return message;
}

}  // namespace Velk::IMPL
