// Environment-variable expansion: the $NAME and ${NAME} forms, "$$",
// values expanded in later rounds, the round limit, and the length bound
// that keeps self-multiplying values in check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "env/env_expand.h"
#include "env/env_test_util.h"
#include "textconv/child_scenario.h"

namespace {

using namespace Velk;
using env_test::Of;

class EnvExpand : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("HOME", "/home/u", 1);
    setenv("A", "$B", 1);
    setenv("B", "x", 1);
    setenv("S", "x$S", 1);
    setenv("D", "p$$q", 1);
    setenv("E", "", 1);
    unsetenv("NOPE");
    setenv("1", "one", 1);
    setenv("A B", "spaced", 1);
    setenv("DBL", "$DBL$DBL", 1);
  }
};

// Each text and what it expands to, in either form.
struct expansion_row {
  const char* text;
  std::string expected;
};

std::vector<expansion_row> ExpansionRows() {
  const std::string sixty_four_x(64, 'x');
  return {
      {"$HOME/a", "/home/u/a"},
      {"${HOME}a", "/home/ua"},
      {"$HOMEa", "$HOMEa"},
      {"$NOPE ${NOPE} $E ${E}", "$NOPE ${NOPE} $E ${E}"},
      {"$$HOME", "$HOME"},
      {"$${HOME}", "${HOME}"},
      {"a$$$HOME", "a$/home/u"},
      {"$$", "$"},
      {"$A", "x"},
      {"$S", sixty_four_x + "$S"},
      {"$D", "p$q"},
      {"cost 5$", "cost 5"},
      {"$", ""},
      {"cost 5$$", "cost 5$"},
      {"x${y$", "x${y$"},
      {"${HOME", "${HOME"},
      {"${HOME}${", "/home/u${"},
      {"$1", "one"},
      {"${A B}", "spaced"},
      {"${A}$-${}", "x$-${}"},
      {"", ""},
  };
}

TEST_F(EnvExpand, Table) {
  const std::vector<expansion_row> rows = ExpansionRows();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const stringEx text(row.text);
    const stringEx expanded = ExpandEnvStr(text);
    EXPECT_EQ(std::string(expanded.c_str(), expanded.length()), row.expected);
    EXPECT_EQ(text, stringEx(row.text));
  }
}

// The wide form gives the same texts; its names and values go through the
// thread's converter (C.UTF-8's, in a child: converters are made once per
// process).
TEST_F(EnvExpand, WideFormExpandsTheSameWay) {
  EXPECT_EQ(child_scenario::RunInChild({{"LANG", "C.UTF-8"}, {"U", "\xC3\xA9\xE6\x97\xA5"}},
                                       [] {
                                         std::string differences;
                                         for (const expansion_row& row : ExpansionRows()) {
                                           const wstringEx expanded = ExpandEnvStr(stringEx(row.text).to_wide());
                                           if (expanded != stringEx(row.expected.c_str()).to_wide())
                                             differences += std::string(row.text) + "; ";
                                         }
                                         const wstringEx multibyte = ExpandEnvStr(wstringEx(L"${U}-$U"));
                                         return differences +
                                                (multibyte == wstringEx(L"\xE9\x65E5-\xE9\x65E5") ? "ok" : "misread");
                                       }),
            "ok");
}

// What follows a '$' starts a name only when it is an ASCII letter, digit
// or '_'; any other character, beyond ASCII too, leaves the '$' and what
// follows as written, even where a variable of that name is set. Every
// byte, with a variable named after it set, against that rule written out
// here; the same for wide characters up to U+017F and a few beyond (some
// whose low byte is a name character) in the wide form.
bool StartsAName(unsigned value) {
  return (value >= '0' && value <= '9') || (value >= 'A' && value <= 'Z') || (value >= 'a' && value <= 'z') ||
         value == '_';
}

// A character's UTF-8 bytes (the child's locale is C.UTF-8).
std::string Utf8(wchar_t value) {
  const auto u = static_cast<unsigned>(value);
  std::string bytes;
  if (u < 0x80) {
    bytes += static_cast<char>(u);
  } else if (u < 0x800) {
    bytes += static_cast<char>(0xC0 | (u >> 6));
    bytes += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    bytes += static_cast<char>(0xE0 | (u >> 12));
    bytes += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    bytes += static_cast<char>(0xF0 | (u >> 18));
    bytes += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    bytes += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (u & 0x3F));
  }
  return bytes;
}

// What "$<c>Q" expands to with the variable "<c>Q" set to "v".
std::string ExpectedAfterMarker(char c) {
  if (StartsAName(static_cast<unsigned char>(c))) return "v";
  if (c == '$') return "$Q";  // a doubled marker
  return std::string("$") + c + "Q";
}

TEST_F(EnvExpand, OnlyANameCharacterStartsAName) {
  for (int value = 1; value < 256; ++value) {
    const char c = static_cast<char>(value);
    if (c == '=') continue;  // no variable's name holds it
    const std::string name = std::string(1, c) + "Q";
    ASSERT_EQ(setenv(name.c_str(), "v", 1), 0);
    const stringEx expanded = ExpandEnvStr(stringEx(("$" + name).c_str()));
    EXPECT_EQ(std::string(expanded.c_str(), expanded.length()), ExpectedAfterMarker(c)) << "byte " << value;
    unsetenv(name.c_str());
  }
}

TEST_F(EnvExpand, OnlyANameCharacterStartsAWideName) {
  EXPECT_EQ(child_scenario::RunInChild({{"LANG", "C.UTF-8"}}, [] {
    std::vector<wchar_t> values;
    for (wchar_t value = 1; value <= 0x17F; ++value) values.push_back(value);
    for (const wchar_t value : {0x141, 0x15F, 0x130, 0x2030, 0x4E2D, 0x10041}) values.push_back(value);
    std::string differences;
    for (const wchar_t value : values) {
      if (value == L'=') continue;
      const std::wstring name = std::wstring(1, value) + L"Q";
      const std::string bytes = Utf8(value) + "Q";
      if (setenv(bytes.c_str(), "v", 1) != 0) return std::string("no variable for ") + std::to_string(value);
      const std::wstring marked = L"$" + name;
      const wstringEx expanded = ExpandEnvStr(wstringEx(marked.c_str(), marked.size()));
      const std::wstring expected = StartsAName(static_cast<unsigned>(value)) ? L"v" : value == L'$' ? L"$Q" : marked;
      if (std::wstring(expanded.data(), expanded.length()) != expected) differences += std::to_string(value) + " ";
      unsetenv(bytes.c_str());
    }
    return differences.empty() ? std::string("ok") : differences;
  }),
            "ok");
}

TEST_F(EnvExpand, MarkerAndDelimiters) {
  EXPECT_EQ(GetEnvVarMarker(), '$');
  stringEx open, close;
  GetEnvDelimiters(open, close);
  EXPECT_EQ(open, stringEx("${"));
  EXPECT_EQ(close, stringEx("}"));
  EXPECT_FALSE(open.is_view());
  wstringEx wide_open, wide_close;
  GetEnvDelimiters(wide_open, wide_close);
  EXPECT_EQ(wide_open, wstringEx(L"${"));
  EXPECT_EQ(wide_close, wstringEx(L"}"));
}

// The rules that hold for both forms, run over each (ASCII names and values
// read the same in any default encoding).
template <class Text>
class EnvExpandForms : public EnvExpand {};
using TextForms = testing::Types<stringEx, wstringEx>;
TYPED_TEST_SUITE(EnvExpandForms, TextForms);

// A view comes back as a string of its own.
TYPED_TEST(EnvExpandForms, ViewGivesOwnedResult) {
  using Text = TypeParam;
  for (const char* plain : {"plain", "$HOME"}) {
    const Text text = Of<Text>(plain);
    const Text expanded = ExpandEnvStr(Text::view(text.data(), text.length()));
    EXPECT_EQ(expanded, Of<Text>(plain[0] == '$' ? "/home/u" : plain));
    EXPECT_FALSE(expanded.is_view());
  }
}

// DBL holds two references to itself: without a bound its text would double
// in every one of the 64 rounds.
TYPED_TEST(EnvExpandForms, SelfMultiplyingValueStopsAtTheBound) {
  using Text = TypeParam;
  const Text expanded = ExpandEnvStr(Of<Text>("<$DBL>"));
  EXPECT_LE(expanded.length(), IMPL::EnvExpansionCap(6));
  EXPECT_GT(expanded.length(), IMPL::EnvExpansionCap(6) / 4);
  EXPECT_EQ(Text(expanded, 0, 9), Of<Text>("<$DBL$DBL"));
  EXPECT_EQ(expanded.back(), '>');
}

// A megabyte of markers is a few linear passes.
TYPED_TEST(EnvExpandForms, MegabyteOfMarkers) {
  using Text = TypeParam;
  const Text dollars(std::size_t{1} << 20, '$');
  EXPECT_EQ(ExpandEnvStr(dollars).length(), std::size_t{1} << 19);
  Text then_x = dollars;
  then_x.push_back('x');
  EXPECT_EQ(ExpandEnvStr(then_x).length(), (std::size_t{1} << 19) + 1);
}

TEST_F(EnvExpand, CappedExpansionLeavesTheRestAsWritten) {
  EXPECT_EQ(IMPL::EnvExpansionCap(0), std::size_t{1} << 20);
  EXPECT_EQ(IMPL::EnvExpansionCap(std::size_t{1} << 20), std::size_t{64} << 20);
  const stringEx text("$HOME $HOME $$");  // 14, then 16, then 18 elements
  EXPECT_EQ(IMPL::ExpandEnvStrCapped(text, 17), stringEx("/home/u $HOME $"));
  EXPECT_EQ(IMPL::ExpandEnvStrCapped(text, 18), stringEx("/home/u /home/u $"));
  // A replacement that does not lengthen the text is always made; once one
  // would pass the bound, no later walk runs.
  EXPECT_EQ(IMPL::ExpandEnvStrCapped(stringEx("${HOME}"), 6), stringEx("/home/u"));
  EXPECT_EQ(IMPL::ExpandEnvStrCapped(stringEx("${HOME} $HOME"), 6), stringEx("${HOME} $HOME"));
}

}  // namespace
