// The names of bracket expressions: each collating-element name stated
// here, "[[.name.]]", matches its one character and no other of the 128
// ASCII ones, narrow and wide; each character class of the 8-bit engine
// matches, in the "C" locale, the bytes the C library's regexec matches.
#include <regex.h>
#include <gtest/gtest.h>

#include <string>

#include "regex/rx_charset.h"
#include "rx_test_util.h"

namespace {

using namespace Velk;
using namespace rxtest;

// Checks the names a bracket expression may hold by compiling one small pattern per name and
// running it on one-character texts. The table pairs each collating name with its character code,
// and the typed test walks it once for each character type in Widths. The class test has no such
// table: it takes regexec's answer for the same pattern as the expected one. Both tests gather the
// codes concerned into a string and compare it once per name, so a failure lists them together.
constexpr struct {
  const char* name;
  int code;
} collating_names[] = {
    {"NUL", 0x00}, {"SOH", 0x01}, {"STX", 0x02}, {"ETX", 0x03}, {"EOT", 0x04}, {"ENQ", 0x05}, {"ACK", 0x06},
    {"BEL", 0x07}, {"alert", 0x07}, {"BS", 0x08}, {"backspace", 0x08}, {"HT", 0x09}, {"tab", 0x09},
    {"LF", 0x0a}, {"newline", 0x0a}, {"VT", 0x0b}, {"vertical-tab", 0x0b}, {"FF", 0x0c}, {"form-feed", 0x0c},
    {"CR", 0x0d}, {"carriage-return", 0x0d}, {"SO", 0x0e}, {"SI", 0x0f}, {"DLE", 0x10}, {"DC1", 0x11},
    {"DC2", 0x12}, {"DC3", 0x13}, {"DC4", 0x14}, {"NAK", 0x15}, {"SYN", 0x16}, {"ETB", 0x17}, {"CAN", 0x18},
    {"EM", 0x19}, {"SUB", 0x1a}, {"ESC", 0x1b}, {"IS4", 0x1c}, {"FS", 0x1c}, {"IS3", 0x1d}, {"GS", 0x1d},
    {"IS2", 0x1e}, {"RS", 0x1e}, {"IS1", 0x1f}, {"US", 0x1f}, {"space", 0x20}, {"exclamation-mark", 0x21},
    {"quotation-mark", 0x22}, {"number-sign", 0x23}, {"dollar-sign", 0x24}, {"percent-sign", 0x25},
    {"ampersand", 0x26}, {"apostrophe", 0x27}, {"left-parenthesis", 0x28}, {"right-parenthesis", 0x29},
    {"asterisk", 0x2a}, {"plus-sign", 0x2b}, {"comma", 0x2c}, {"hyphen", 0x2d}, {"hyphen-minus", 0x2d},
    {"period", 0x2e}, {"full-stop", 0x2e}, {"slash", 0x2f}, {"solidus", 0x2f}, {"zero", 0x30}, {"one", 0x31},
    {"two", 0x32}, {"three", 0x33}, {"four", 0x34}, {"five", 0x35}, {"six", 0x36}, {"seven", 0x37},
    {"eight", 0x38}, {"nine", 0x39}, {"colon", 0x3a}, {"semicolon", 0x3b}, {"less-than-sign", 0x3c},
    {"equals-sign", 0x3d}, {"greater-than-sign", 0x3e}, {"question-mark", 0x3f}, {"commercial-at", 0x40},
    {"left-square-bracket", 0x5b}, {"backslash", 0x5c}, {"reverse-solidus", 0x5c},
    {"right-square-bracket", 0x5d}, {"circumflex", 0x5e}, {"circumflex-accent", 0x5e}, {"underscore", 0x5f},
    {"low-line", 0x5f}, {"grave-accent", 0x60}, {"left-brace", 0x7b}, {"left-curly-bracket", 0x7b},
    {"vertical-line", 0x7c}, {"right-brace", 0x7d}, {"right-curly-bracket", 0x7d}, {"tilde", 0x7e},
    {"DEL", 0x7f},
};

template <class Ch>
class RxCollatingNames : public testing::Test {};
TYPED_TEST_SUITE(RxCollatingNames, Widths);

TYPED_TEST(RxCollatingNames, EveryNameIsItsOneCharacter) {
  using Ch = TypeParam;
  // Adding or dropping a row stops the build until this count is changed too. Synonyms count
  // separately: "BEL" and "alert" are two rows for 0x07.
  static_assert(std::size(collating_names) == 95);
  for (const auto& row : collating_names) {
    SCOPED_TRACE(row.name);
    CompiledAs<Ch> pattern(std::string("[[.") + row.name + ".]]", RX_EXTENDED);
    // A refused name ends the test for this width, leaving the later rows untried, while a wrong
    // match below lets the loop go on.
    ASSERT_EQ(pattern.rc, RX_OK);
    std::string matched;
    for (int code = 0; code < 128; ++code) {
      // Built by count, so code 0 gives a text of one NUL character, not an empty one.
      const std::basic_string<Ch> text(1, static_cast<Ch>(code));
      RxMatch match[1];
      if (pattern.Run(std::basic_string_view<Ch>(text), 1, match) == RX_OK) matched += std::to_string(code) + " ";
    }
    // For "tab" the string must be "9 "; a pattern that also took newline would give "9 10 ".
    EXPECT_EQ(matched, std::to_string(row.code) + " ");
  }
}

TEST(RxClassNames, EveryClassMatchesTheBytesOfTheCLibrary) {
  ASSERT_TRUE(IMPL::RxCtypeIsC());
  for (const char* name : {"alnum", "alpha", "blank", "cntrl", "digit", "graph", "lower", "print", "punct", "space",
                           "upper", "xdigit"}) {
    SCOPED_TRACE(name);
    const std::string pattern = std::string("[[:") + name + ":]]";
    Compiled ours(pattern, RX_EXTENDED);
    ASSERT_EQ(ours.rc, RX_OK);
    regex_t posix;
    // REG_NOSUB fits the calls below, which ask regexec for no match positions.
    ASSERT_EQ(regcomp(&posix, pattern.c_str(), REG_EXTENDED | REG_NOSUB), 0);
    std::string differences;
    // Starts at 1 because regexec reads a NUL-terminated text, in which byte 0 would be an empty
    // string.
    for (int byte = 1; byte < 256; ++byte) {
      const char text[2] = {static_cast<char>(byte), '\0'};
      RxMatch match[1];
      const bool here = ours.Run(std::string_view(text, 1), 1, match) == RX_OK;
      // Records a byte when just one side matches, whichever it is.
      if (here != (regexec(&posix, text, 0, nullptr, 0) == 0)) differences += std::to_string(byte) + " ";
    }
    regfree(&posix);
    EXPECT_EQ(differences, "");
  }
}

}  // namespace
