// Failure messages in the library's one layout, for every module:
//
//   <operation> - <what went wrong>
//                 <more of it>       lined up under the text above
//     <name>  = <value>          one line per detail, the '=' aligned
//     <text>                     a detail line without a value
//     error code = <errno>       a failed system call
//     error desc = <text>
//   @ <whole message of a lower failure>
//
// The first line ends in a line feed only when more lines follow; the last
// line does only where a message asks for it (FinalLineFeed). A failure with nothing more to say is a borrowed view of
// its literal (ThrowFixed). A text given that holds a control byte is
// remembered (IMPL::RememberQuoted), so that the fatal line tells its line
// feeds from the message's own.
#pragma once

#include <concepts>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "string/exceptions.h"

namespace Velk {

// The text an operation gives for an errno it expects.
struct SysErrorText {
  int error;              // the errno
  std::string_view text;  // its "error desc" line
};

// Builds a library error message in its one layout and throws it.
class CErrorMessage {
 public:
  // The head line "<operation> - <what>"; the texts are copied.
  CErrorMessage(std::string_view operation, std::string_view what);

  // A further head line of what went wrong, lined up under the first's.
  CErrorMessage& ContinueWhat(std::string_view more);

  // A detail line "  <name> = <value>", in the order given; the value as
  // text, a number in decimal.
  CErrorMessage& Detail(std::string_view name, std::string_view value);
  // A detail line that is text alone, in its place among the others; it
  // does not count for the alignment of the '='.
  CErrorMessage& Line(std::string_view text);
  // Detail with the value given as a string, a C string or an integer.
  CErrorMessage& Detail(std::string_view name, const stringEx& value) {
    return Detail(name, std::string_view(value.data(), value.length()));
  }
  CErrorMessage& Detail(std::string_view name, const char* value) { return Detail(name, std::string_view(value)); }
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  CErrorMessage& Detail(std::string_view name, I value) {
    return Detail(name, std::string_view(std::to_string(value)));
  }

  // "error code" with the errno, then "error desc" with the expected text
  // for it, or "unexpect system error: " and the C library's text.
  CErrorMessage& SysError(int error, std::initializer_list<SysErrorText> expected = {});
  // The same with a module's own label for the number line.
  CErrorMessage& SysError(std::string_view code_label, int error, std::initializer_list<SysErrorText> expected = {});
  // The same with a table kept as constant data.
  CErrorMessage& SysError(int error, std::span<const SysErrorText> expected);
  CErrorMessage& SysError(std::string_view code_label, int error, std::span<const SysErrorText> expected);
  // The same with a fixed description for every errno not expected, for
  // modules that never quote the C library's text.
  CErrorMessage& SysError(int error, std::initializer_list<SysErrorText> expected, std::string_view unexpected);

  // The errno under `number_label` and the C library's own text for it
  // under `text_label`, for modules that give no texts of their own.
  CErrorMessage& Errno(std::string_view number_label, std::string_view text_label, int error);

  // The '=' of the detail lines stand at least this far behind the two
  // leading blanks: for a message whose labels line up with a sibling's.
  CErrorMessage& LabelWidth(std::size_t width);
  // A line feed after the last line, for the messages that end with one.
  CErrorMessage& FinalLineFeed();

  // A lower failure reported as this one: "@ " and its whole message.
  CErrorMessage& Cause(const vkExp& lower) { return Cause(lower.message); }
  CErrorMessage& Cause(const stringEx& lower_message);

  // The whole message.
  stringEx Text() const;

  // Throws Exp (a class of the vkExp tree) with the code and Text().
  template <class Exp>
  [[noreturn]] void Throw(int code) const {
    throw Exp(code, Text());
  }

  // The description of an errno: the expected text, else
  // "unexpect system error: " and strerror_r's text.
  static std::string DescribeError(int error, std::initializer_list<SysErrorText> expected = {});
  static std::string DescribeError(int error, std::span<const SysErrorText> expected);
  // strerror_r's text alone; empty when it gives none.
  static std::string ErrorText(int error);
  // The errno of a failed system call in a message of this layout: the
  // number of the line before its first "error desc" line (SysError's);
  // 0 when it has none.
  static int ErrnoIn(std::string_view message);

 private:
  std::string first_line_;  // with its continuation lines
  std::size_t what_column_;
  struct detail {
    std::string name;  // the whole text of a line without a value
    std::string value;
    bool has_value;
  };
  std::vector<detail> details_;
  std::string cause_;
  std::size_t label_width_ = 0;
  bool has_cause_ = false;
  bool final_line_feed_ = false;
};

namespace IMPL {

// The texts from outside that messages took in with a control byte in
// them (a name quoted in a detail, a caller's words), the last
// QuotedSlots of them and of each its first QuotedRoom bytes, kept where
// the fatal line (os/fatal_line.h) can read them without the heap or a
// lock: every control byte inside one is its text's, not the message's
// layout, and is written escaped there. Lock-free and async-signal-safe.
inline constexpr std::size_t QuotedSlots = 8;
inline constexpr std::size_t QuotedRoom = 4096;
void RememberQuoted(std::string_view text) noexcept;
// The length of the longest remembered text that `text` starts with; 0
// where none does.
std::size_t QuotedLengthAt(std::string_view text) noexcept;

}  // namespace IMPL

// Throws a failure whose whole message is a literal (no allocation).
template <class Exp, std::size_t N>
[[noreturn]] void ThrowFixed(int code, const char (&text)[N]) {
  throw Exp(code, stringEx::view(text, N - 1));
}

}  // namespace Velk
