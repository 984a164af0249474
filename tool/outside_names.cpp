// Names from outside (the pattern, folders, logs, the output) on standard
// error: a control byte in a name could clear the screen or start a line
// that looks like the tool's own, so each is written as \xHH, and a
// backslash as \\ so that the escaped form reads back one way.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "log2csv.h"

namespace Velk {

namespace {

bool IsControl(unsigned char byte) noexcept { return byte < 0x20 || byte == 0x7f; }

bool NeedsEscape(std::string_view name) noexcept {
  return std::any_of(name.begin(), name.end(),
                     [](char c) { return c == '\\' || IsControl(static_cast<unsigned char>(c)); });
}

void AppendHex(std::string& to, unsigned char byte) {
  static constexpr char digits[] = "0123456789abcdef";
  to += "\\x";
  to += digits[byte >> 4];
  to += digits[byte & 0xf];
}

// The names of the run that need escaping: normally none.
std::vector<std::string>& Remembered() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

std::string EscapedName(std::string_view name) {
  std::string text;
  text.reserve(name.size());
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\')
      text += "\\\\";
    else if (IsControl(byte))
      AppendHex(text, byte);
    else
      text += c;
  }
  return text;
}

void RememberOutsideName(std::string_view name) {
  if (!NeedsEscape(name)) return;
  std::vector<std::string>& names = Remembered();
  if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

std::string EscapedReport(std::string_view text) {
  // The run's own names first, whole: a line feed inside one is then
  // written escaped wherever it stands.
  std::string report(text);
  std::vector<std::string> names = Remembered();
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& name : names) {
    const std::string escaped = EscapedName(name);
    for (std::size_t at = report.find(name); at != std::string::npos; at = report.find(name, at + escaped.size()))
      report.replace(at, name.size(), escaped);
  }
  // Any other control byte, but the line feeds that start the message's
  // own detail and cause lines or end it.
  std::string out;
  out.reserve(report.size());
  for (std::size_t i = 0; i < report.size(); ++i) {
    const auto byte = static_cast<unsigned char>(report[i]);
    if (!IsControl(byte)) {
      out += report[i];
      continue;
    }
    const std::string_view rest = std::string_view(report).substr(i + 1);
    if (byte == '\n' && (rest.empty() || rest.starts_with("  ") || rest.starts_with("@ "))) {
      out += '\n';
      continue;
    }
    AppendHex(out, byte);
  }
  return out;
}

}  // namespace Velk
