// Failure messages in the library's one layout (see error_message.h).
#include "string/error_message.h"

#include <cstring>

namespace Velk {

CErrorMessage::CErrorMessage(std::string_view operation, std::string_view what)
    : what_column_(operation.size() + 3) {
  first_line_.reserve(what_column_ + what.size());
  first_line_.append(operation).append(" - ").append(what);
}

CErrorMessage& CErrorMessage::ContinueWhat(std::string_view more) {
  first_line_.append(1, '\n').append(what_column_, ' ').append(more);
  return *this;
}

CErrorMessage& CErrorMessage::Detail(std::string_view name, std::string_view value) {
  details_.push_back({std::string(name), std::string(value), true});
  return *this;
}

CErrorMessage& CErrorMessage::Line(std::string_view text) {
  details_.push_back({std::string(text), std::string(), false});
  return *this;
}

CErrorMessage& CErrorMessage::SysError(int error, std::initializer_list<SysErrorText> expected) {
  return SysError("error code", error, expected);
}

CErrorMessage& CErrorMessage::SysError(std::string_view code_label, int error,
                                       std::initializer_list<SysErrorText> expected) {
  return SysError(code_label, error, std::span<const SysErrorText>(expected.begin(), expected.size()));
}

CErrorMessage& CErrorMessage::SysError(int error, std::span<const SysErrorText> expected) {
  return SysError("error code", error, expected);
}

CErrorMessage& CErrorMessage::SysError(std::string_view code_label, int error, std::span<const SysErrorText> expected) {
  Detail(code_label, error);
  return Detail("error desc", DescribeError(error, expected));
}

CErrorMessage& CErrorMessage::SysError(int error, std::initializer_list<SysErrorText> expected,
                                       std::string_view unexpected) {
  Detail("error code", error);
  for (const SysErrorText& known : expected)
    if (known.error == error) return Detail("error desc", known.text);
  return Detail("error desc", unexpected);
}

CErrorMessage& CErrorMessage::Errno(std::string_view number_label, std::string_view text_label, int error) {
  Detail(number_label, error);
  return Detail(text_label, ErrorText(error));
}

CErrorMessage& CErrorMessage::LabelWidth(std::size_t width) {
  label_width_ = width;
  return *this;
}

CErrorMessage& CErrorMessage::FinalLineFeed() {
  final_line_feed_ = true;
  return *this;
}

CErrorMessage& CErrorMessage::Cause(const stringEx& lower_message) {
  cause_.assign(lower_message.data() ? lower_message.data() : "", lower_message.length());
  has_cause_ = true;
  return *this;
}

std::string CErrorMessage::DescribeError(int error, std::initializer_list<SysErrorText> expected) {
  return DescribeError(error, std::span<const SysErrorText>(expected.begin(), expected.size()));
}

std::string CErrorMessage::DescribeError(int error, std::span<const SysErrorText> expected) {
  for (const SysErrorText& known : expected)
    if (known.error == error) return std::string(known.text);
  return "unexpect system error: " + ErrorText(error);
}

std::string CErrorMessage::ErrorText(int error) {
  char buffer[256];
  const char* text = strerror_r(error, buffer, sizeof buffer);  // GNU form
  buffer[sizeof buffer - 1] = '\0';  // in case a text written there was cut short
  return text ? std::string(text) : std::string();
}

int CErrorMessage::ErrnoIn(std::string_view message) {
  // SysError's number line comes right before its "error desc" line,
  // whatever its own label.
  constexpr std::string_view desc = "\n  error desc";
  for (std::size_t at = message.find(desc); at != std::string_view::npos; at = message.find(desc, at + 1)) {
    const std::string_view line = message.substr(0, at);
    const std::size_t equals = line.rfind(" = ");
    if (equals == std::string_view::npos || line.find('\n', equals) != std::string_view::npos) continue;
    const std::string_view digits = line.substr(equals + 3);
    int value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9' || value > 100000) return 0;
      value = value * 10 + (c - '0');
    }
    return digits.empty() ? 0 : value;
  }
  return 0;
}

stringEx CErrorMessage::Text() const {
  std::size_t width = label_width_;
  for (const detail& line : details_)
    if (line.has_value) width = std::max(width, line.name.size());
  std::string text = first_line_;
  for (const detail& line : details_) {
    text.append("\n  ").append(line.name);
    if (line.has_value) text.append(width - line.name.size(), ' ').append(" = ").append(line.value);
  }
  if (has_cause_) text.append("\n@ ").append(cause_);
  if (final_line_feed_) text.push_back('\n');
  return stringEx(text.data(), text.size());
}

}  // namespace Velk
