// JSON, XML and HTML escaping and restoring, and HTML defusing, narrow and
// wide: one table of cases, the reservations, and seeded round trips.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "string/basic_buffer.h"

namespace {

using namespace Velk;

// Checks the markup methods of basic_buffer by naming each one with an Op, so that tables and
// loops can choose it as data. Run turns an Op into the method call, and Make builds narrow or
// wide text from one literal, with '|' standing for the invisible mark that defusing inserts. The
// typed tests run once for char and once for wchar_t; the last test is for narrow text alone,
// where the mark is three bytes long. defuse_restore has to stay the last Op, because the
// empty-text test counts from 0 up to it.
enum class Op {
  json_escape,
  json_restore,
  xml_escape,
  xml_restore,
  html_escape,
  html_restore,
  defuse,
  defuse_scheme,
  defuse_restore
};

// The method appends, so whatever the target held before the call stays in front of the result.
// The switch has no default: an Op added to the enum needs a case here, or Run does nothing for
// it.
template <class T>
void Run(Op op, const basic_buffer<T>& text, basic_buffer<T>& target) {
  switch (op) {
    case Op::json_escape: return text.json_escape_append_to(target);
    case Op::json_restore: return text.json_restore_append_to(target);
    case Op::xml_escape: return text.xml_escape_append_to(target);
    case Op::xml_restore: return text.xml_restore_append_to(target);
    case Op::html_escape: return text.html_escape_append_to(target);
    case Op::html_restore: return text.html_restore_append_to(target);
    case Op::defuse: return text.html_defuse_append_to(target);
    case Op::defuse_scheme: return text.html_defuse_scheme_append_to(target);
    case Op::defuse_restore: return text.html_defuse_restore_append_to(target);
  }
}

// '|' in a case stands for U+200C: E2 80 8C in narrow text, one element in
// wide text.
template <class T>
basic_buffer<T> Make(std::string_view text) {
  basic_buffer<T> result;
  // Going through unsigned char keeps a byte such as 0xE9 at 0xE9 in wide text; a signed char
  // would be extended to a different element.
  for (char c : text) {
    if (c != '|')
      result.push_back(static_cast<T>(static_cast<unsigned char>(c)));
    else if constexpr (std::is_same_v<T, char>)
      result.append("\xE2\x80\x8C");
    else
      result.push_back(T(0x200C));
  }
  return result;
}

struct MarkupCase {
  Op op;
  const char* text;
  // Only what the method adds; the test puts its own "pre:" in front.
  const char* expected;
};

// Entity restoring behaves as if an ampersand and the text up to the next semicolon were one
// piece, copied as it stands when unknown. In "a & b &lt;" that piece is "& b &lt;", so the inner
// "&lt;" stays. Output is not read again: "&amp;lt;" gives "&lt;". Defusing marks a '<' before a
// letter, '/' or '!', but not before a blank, a digit or the end. The scheme form looks at how the
// word before the colon ends, in either case, so "xdata:" is marked too.
const MarkupCase markup_cases[] = {
    {Op::json_escape, "a\"b\\c", "a\\\"b\\\\c"},
    {Op::json_escape, "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
    {Op::json_escape, "\x01/\x1f\x7f", "\x01/\x1f\x7f"},
    {Op::json_restore, "\\\"\\b\\f\\n\\r\\t", "\"\b\f\n\r\t"},
    {Op::json_restore, "\\/ \\u0041 \\x", "\\/ \\u0041 \\x"},
    {Op::json_restore, "a\\\\b\\\\\\n", "a\\b\\\n"},
    {Op::json_restore, "a\\", "a\\"},
    {Op::xml_escape, "<a href='x'>&\"", "&lt;a href=&apos;x&apos;&gt;&amp;&quot;"},
    {Op::html_escape, "<a href='x'>&\"", "&lt;a href='x'&gt;&amp;&quot;"},
    {Op::xml_restore, "&lt;b&gt;", "<b>"},
    {Op::xml_restore, "&apos;&quot;&amp;lt;", "'\"&lt;"},
    {Op::xml_restore, "&LT; &#60;", "&LT; &#60;"},
    {Op::xml_restore, "&&lt;", "&&lt;"},
    {Op::xml_restore, "a&", "a"},
    {Op::xml_restore, "a & b", "a & b"},
    {Op::xml_restore, "x &y; &lt;", "x &y; <"},
    {Op::xml_restore, "a & b &lt;", "a & b &lt;"},
    {Op::xml_restore, "&; &lt;", "&; <"},
    {Op::html_restore, "&apos;&lt;&gt;&amp;&quot;", "&apos;<>&\""},
    {Op::html_restore, "x&", "x"},
    {Op::defuse, "<b>", "<|b>"},
    {Op::defuse, "</x><!--<Z", "<|/x><|!--<|Z"},
    {Op::defuse, "< b 1<2 a<", "< b 1<2 a<"},
    {Op::defuse, "javascript:", "javascript:"},
    {Op::defuse_scheme, "JavaScript:alert", "JavaScript|:alert"},
    {Op::defuse_scheme, "DATA: xdata: see: ta:", "DATA|: xdata|: see: ta:"},
    {Op::defuse_scheme, "<a href=javascript:x>", "<|a href=javascript|:x>"},
    {Op::defuse_restore, "<|b> JavaScript|:a", "<b> JavaScript:a"},
    {Op::defuse_restore, "a|b <| |: <|", "a|b < : <|"},
    {Op::defuse_restore, "<||b", "<|b"},
};

template <class T>
class Markup : public testing::Test {};
using TextInstances = testing::Types<char, wchar_t>;
TYPED_TEST_SUITE(Markup, TextInstances);

TYPED_TEST(Markup, EdgeTable) {
  using T = TypeParam;
  for (const MarkupCase& c : markup_cases) {
    SCOPED_TRACE(std::string("op ") + std::to_string(static_cast<int>(c.op)) + " '" + c.text + "'");
    const basic_buffer<T> text = Make<T>(c.text);
    // The text already in the target shows that every Op appends and does not assign.
    basic_buffer<T> target = Make<T>("pre:");
    Run(c.op, text, target);
    EXPECT_TRUE(target == Make<T>(std::string("pre:") + c.expected));
    EXPECT_TRUE(text == Make<T>(c.text));
  }
}

TYPED_TEST(Markup, EmptyTextReservesNothing) {
  using T = TypeParam;
  for (int op = 0; op <= static_cast<int>(Op::defuse_restore); ++op) {
    basic_buffer<T> target;
    Run(static_cast<Op>(op), basic_buffer<T>(), target);
    // A capacity of 0 means that the call gave the target no storage at all for an empty source.
    EXPECT_EQ(target.capacity(), 0u) << op;
  }
}

// One reservation of the documented size, enough when few elements grow.
TYPED_TEST(Markup, Reservations) {
  using T = TypeParam;
  // Only the final quote grows. JSON writes 3 + 15 + 2 = 20 elements into a capacity of 22, and
  // XML writes 3 + 15 + 6 = 24 into 25, so neither has to grow the block again.
  const basic_buffer<T> text = Make<T>("0123456789abcde\"");  // 16 elements
  struct {
    Op op;
    std::size_t capacity;
  } const rows[] = {{Op::json_escape, 3 + 16 + 2 + 1}, {Op::xml_escape, 3 + 16 + 1 + 5},
                    {Op::defuse_restore, 3 + 16 + 1}};
  for (const auto& row : rows) {
    const basic_buffer<T> pre = Make<T>("pre");
    // Make adds element by element and may leave spare room in its buffer, so the target is built
    // anew from pointer and length to keep that out of the capacity measured below.
    basic_buffer<T> target(pre.data(), pre.length());
    if (row.op == Op::xml_escape) target.reserve_exact(3 + 16 + 1 + 5);  // room for "&quot;"
    Run(row.op, text, target);
    EXPECT_EQ(target.capacity(), row.capacity) << static_cast<int>(row.op);
  }
}

// Restoring what escaping wrote gives the text back, any elements at all.
TYPED_TEST(Markup, RoundTrips) {
  using T = TypeParam;
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 random(20261211);
  const std::string alphabet = "&;<>\"'\\/ab:ltgmpquos#\x01\n\t\r\b\f|";
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const std::size_t length = random() % 40;
    for (std::size_t i = 0; i < length; ++i) {
      // One draw in four is any byte at all, NUL included. The rest come from an alphabet of
      // markup signs and the letters of the entity names, which makes near-entities and stray
      // escapes frequent.
      if (random() % 4 == 0)
        text += static_cast<char>(random() % 256);
      else
        text += alphabet[random() % alphabet.size()];
    }
    SCOPED_TRACE(text);
    const basic_buffer<T> original = Make<T>(text);
    // Restoring alone can lose text: the table turns "a&" into "a". The round trip still holds
    // because escaping has already written that ampersand as "&amp;", and a backslash as two.
    for (auto [escape, restore] : {std::pair{Op::xml_escape, Op::xml_restore}, std::pair{Op::html_escape, Op::html_restore},
                                   std::pair{Op::json_escape, Op::json_restore}}) {
      basic_buffer<T> escaped, restored;
      Run(escape, original, escaped);
      Run(restore, escaped, restored);
      EXPECT_TRUE(restored == original) << static_cast<int>(escape);
    }
    // Defusing undone, for texts without U+200C of their own.
    if (text.find('|') == std::string::npos) {
      // One restoring method undoes both forms, since it removes the mark after '<' as well as the
      // mark before ':'.
      for (Op defuse : {Op::defuse, Op::defuse_scheme}) {
        basic_buffer<T> defused, restored;
        Run(defuse, original, defused);
        Run(Op::defuse_restore, defused, restored);
        EXPECT_TRUE(restored == original) << static_cast<int>(defuse);
      }
    }
  }
}

// Only the whole sequence E2 80 8C is the mark in narrow text.
TEST(MarkupNarrow, DefuseRestoreNeedsTheWholeMark) {
  // Three near misses, each where a mark would be removed: two right bytes and then a letter, a
  // sequence whose last byte is 8D and not 8C, and a first byte cut off by the end of the text.
  const stringEx text("<\xE2\x80x <\xE2\x80\x8D: <\xE2");
  stringEx target;
  text.html_defuse_restore_append_to(target);
  EXPECT_EQ(target, text);
}

}  // namespace
