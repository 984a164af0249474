// Escape and unescape through pair tables, on all three instances: the
// passes of escape and escape_scratch, the single walk of
// escape_append_to and its reservation, and unescape's flags.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "string/basic_buffer.h"
#include "string/buffer_test_util.h"

namespace {

using namespace Velk;

using buffer_test::Make;
using buffer_test::Text;

template <class T>
class Escape : public testing::Test {};
using Instances = testing::Types<char, wchar_t, unsigned char>;
TYPED_TEST_SUITE(Escape, Instances);

// A table of the instance from narrow rows, closed by two empty strings.
template <class T>
std::vector<escape_pair<T>> Table(std::vector<std::pair<const char*, const char*>> rows) {
  std::vector<escape_pair<T>> table;
  for (const auto& [long_form, short_form] : rows) table.push_back({Make<T>(long_form), Make<T>(short_form)});
  table.push_back({});
  return table;
}

enum class Op {
  all_escapes,  // escape, escape_scratch and escape_append_to agree
  passes,       // escape and escape_scratch
  walk,         // escape_append_to
  unescape,
};

enum class Rows { lg, l_then_L, lt_then_le, long_form_empty, none };

std::vector<std::pair<const char*, const char*>> RowsOf(Rows rows) {
  switch (rows) {
    case Rows::lg:
      return {{"<", "l"}, {">", "g"}};
    case Rows::l_then_L:
      return {{"<", "l"}, {"l", "L"}};
    case Rows::lt_then_le:
      return {{"<", "l"}, {"<=", "le"}};
    case Rows::long_form_empty:  // escaping stops at the second row; unescape reads it
      return {{"<", "l"}, {"", "z"}, {">", "g"}};
    default:
      return {};
  }
}

struct EscapeCase {
  Op op;
  Rows rows;
  const char* text;
  bool flag1;  // double_markers, or drop_unmatched
  bool flag2;  // keep_double
  const char* result;
};

const EscapeCase escape_cases[] = {
    {Op::all_escapes, Rows::lg, "a<b>", false, false, "a~lb~g"},
    {Op::all_escapes, Rows::lg, "x~<", true, false, "x~~~l"},
    {Op::all_escapes, Rows::lg, "", true, false, ""},
    {Op::all_escapes, Rows::lg, "<<>>", false, false, "~l~l~g~g"},
    // Row order: the second row rewrites what the first one wrote; the
    // walk writes each position once.
    {Op::passes, Rows::l_then_L, "<", false, false, "~~L"},
    {Op::walk, Rows::l_then_L, "<", false, false, "~l"},
    {Op::walk, Rows::l_then_L, "l<", false, false, "~L~l"},
    // A marker in the text is written once, and never starts a long form.
    {Op::walk, Rows::lg, "~l", false, false, "~l"},
    {Op::unescape, Rows::lg, "~l", false, false, "<"},
    {Op::walk, Rows::lt_then_le, "~<=", true, false, "~~~l="},
    {Op::all_escapes, Rows::long_form_empty, "<a>", false, false, "~la>"},
    {Op::all_escapes, Rows::none, "a~b", true, false, "a~~b"},
    {Op::all_escapes, Rows::none, "a~b", false, false, "a~b"},

    {Op::unescape, Rows::lg, "a~lb~g", false, false, "a<b>"},
    {Op::unescape, Rows::lg, "~q", false, false, "~q"},
    {Op::unescape, Rows::lg, "~q", true, false, "q"},
    {Op::unescape, Rows::lg, "~~q~", true, false, "~q"},
    {Op::unescape, Rows::lg, "ab~", false, false, "ab~"},
    {Op::unescape, Rows::lg, "ab~", true, false, "ab"},
    {Op::unescape, Rows::lg, "~~", false, false, "~"},
    {Op::unescape, Rows::lg, "~~", false, true, "~~"},
    {Op::unescape, Rows::lg, "~~l", false, false, "~l"},
    {Op::unescape, Rows::lg, "~~l", false, true, "~~l"},
    {Op::unescape, Rows::lg, "~~~l", false, false, "~<"},
    {Op::unescape, Rows::lt_then_le, "~le", false, false, "<e"},
    // Inserted text is not read again.
    {Op::unescape, Rows::l_then_L, "~L~", false, false, "l~"},
    // A row with an empty long form deletes marker and short form.
    {Op::unescape, Rows::long_form_empty, "a~zb~g", false, false, "ab>"},
    // Only the closing row: doubled and lone markers, unmatched escapes.
    {Op::unescape, Rows::none, "~~~x~", true, false, "~x"},
    {Op::unescape, Rows::none, "~~~x~", false, true, "~~~x~"},
    {Op::unescape, Rows::none, "abc", true, false, "abc"},
};

TYPED_TEST(Escape, EdgeCases) {
  using T = TypeParam;
  const T marker = T('~');
  for (const EscapeCase& c : escape_cases) {
    SCOPED_TRACE(std::string(c.text) + " -> " + c.result);
    const std::vector<escape_pair<T>> table = Table<T>(RowsOf(c.rows));
    const basic_buffer<T> text = Make<T>(c.text);
    if (c.op == Op::unescape) {
      basic_buffer<T> s = text;
      EXPECT_EQ(Text(s.unescape(marker, table.data(), c.flag1, c.flag2)), c.result);
      EXPECT_EQ(Text(text), c.text);  // a shared copy is left alone
      continue;
    }
    if (c.op != Op::walk) {
      basic_buffer<T> s = text, scratch = Make<T>("old");
      EXPECT_EQ(Text(s.escape(marker, table.data(), c.flag1)), c.result);
      s = text;
      EXPECT_EQ(Text(s.escape_scratch(marker, table.data(), scratch, c.flag1)), c.result);
      EXPECT_EQ(Text(text), c.text);
    }
    if (c.op != Op::passes) {
      basic_buffer<T> target = Make<T>("=");
      text.escape_append_to(target, marker, table.data(), c.flag1);
      EXPECT_EQ(Text(target), std::string("=") + c.result);
    }
  }
}

TYPED_TEST(Escape, ScratchHoldsTheTextBeforeTheLastPass) {
  using T = TypeParam;
  const std::vector<escape_pair<T>> table = Table<T>(RowsOf(Rows::lg));
  basic_buffer<T> s = Make<T>("a<b>~"), scratch;
  s.escape_scratch(T('~'), table.data(), scratch, true);
  EXPECT_EQ(Text(s), "a~lb~g~~");
  EXPECT_EQ(Text(scratch), "a~lb>~~");

  // No pass at all: scratch is not touched.
  const std::vector<escape_pair<T>> none = Table<T>({});
  s = Make<T>("a~");
  scratch = Make<T>("kept");
  s.escape_scratch(T('~'), none.data(), scratch, false);
  EXPECT_EQ(Text(s), "a~");
  EXPECT_EQ(Text(scratch), "kept");
}

TYPED_TEST(Escape, AppendReservesOnceExactly) {
  using T = TypeParam;
  const std::vector<escape_pair<T>> table = Table<T>(RowsOf(Rows::lg));
  const std::string narrow(80, 'x');
  const basic_buffer<T> text = Make<T>(narrow);
  const std::size_t room = basic_buffer<T>::is_text ? 1 : 0;
  basic_buffer<T> target = Make<T>("ab");
  text.escape_append_to(target, T('~'), table.data(), false);
  EXPECT_EQ(target.capacity(), 2 + 80 + 10 + room);
  EXPECT_EQ(Text(target), "ab" + narrow);

  basic_buffer<T> empty_target;
  Make<T>("ab").escape_append_to(empty_target, T('~'), table.data(), false);
  EXPECT_EQ(empty_target.capacity(), 2 + room);
  EXPECT_EQ(Text(empty_target), "ab");
}

TYPED_TEST(Escape, AppendToItself) {
  using T = TypeParam;
  const std::vector<escape_pair<T>> table = Table<T>(RowsOf(Rows::lg));
  basic_buffer<T> s = Make<T>("<x>");
  s.escape_append_to(s, T('~'), table.data(), false);
  EXPECT_EQ(Text(s), "<x>~lx~g");
  // A view of the target's own block.
  basic_buffer<T> t = Make<T>("a<");
  const basic_buffer<T> tail = basic_buffer<T>::view(t, 1);
  tail.escape_append_to(t, T('~'), table.data(), false);
  EXPECT_EQ(Text(t), "a<~l");
}

// escape_scratch equals escape; with doubled markers and short forms that
// are no prefix of one another, unescape reads back what escaping wrote.
TYPED_TEST(Escape, RandomPassesAgreeAndRoundTrip) {
  using T = TypeParam;
  std::mt19937 random(20240615);
  const std::vector<std::vector<std::pair<const char*, const char*>>> tables = {
      RowsOf(Rows::lg), RowsOf(Rows::l_then_L), RowsOf(Rows::lt_then_le), {{"ab", "a"}, {"~", "t"}, {"b", "<"}}};
  const std::string alphabet = "~<>=lLgab";
  for (int round = 0; round < 400; ++round) {
    std::string narrow(random() % 24, ' ');
    for (char& c : narrow) c = alphabet[random() % alphabet.size()];
    const std::vector<escape_pair<T>> table = Table<T>(tables[random() % tables.size()]);
    const bool double_markers = random() % 2;
    basic_buffer<T> passes = Make<T>(narrow), scratched = Make<T>(narrow), scratch;
    passes.escape(T('~'), table.data(), double_markers);
    scratched.escape_scratch(T('~'), table.data(), scratch, double_markers);
    ASSERT_EQ(Text(passes), Text(scratched)) << narrow;

    const std::vector<escape_pair<T>> lg = Table<T>(RowsOf(Rows::lg));
    basic_buffer<T> walked;
    Make<T>(narrow).escape_append_to(walked, T('~'), lg.data(), true);
    ASSERT_EQ(Text(walked.unescape(T('~'), lg.data(), false, false)), narrow);
  }
}

}  // namespace
