// Field extraction: fields, rests and delimited contents from the front and
// the back, as views, copies, ranges, counts and in-place replacements, for
// all three instances and with case folding.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "string/basic_buffer.h"
#include "string/buffer_test_util.h"

namespace {

using namespace Velk;

using buffer_test::Make;
using buffer_test::Text;

// What a member handed out, told against the text it was called on:
// "empty" (the all-zero object), "itself" (a shared copy of the text),
// "view@<offset>:<piece>" (a borrowed view into the text), "prefix:<piece>"
// (a copy sharing the text's block with a shorter length) or
// "copy:<piece>" (a block of its own).
template <class T>
std::string Describe(const basic_buffer<T>& text, const basic_buffer<T>& got) {
  // Null data, zero length and zero owners must all hold, so a zero-length view or an empty block
  // with an owner is still told apart from the empty object.
  if (!got.data() && got.length() == 0 && got.use_count() == 0) return "empty";
  // The addresses are compared as integers because a stray view may point outside the text's
  // block, where ordering raw pointers has no specified result.
  const auto at = reinterpret_cast<std::uintptr_t>(got.data()), from = reinterpret_cast<std::uintptr_t>(text.data());
  // Views are sorted out before the sharing test below, since a view at offset 0 has the same data
  // pointer as the text.
  if (got.is_view()) {
    // The end is worked out in bytes, so that a view starting inside the text but running past its
    // last element is caught too.
    if (at < from || at + got.length() * sizeof(T) > from + text.length() * sizeof(T)) return "foreign view";
    // The byte distance is divided by the element size, so the offset is in elements and one
    // expected string serves char, wchar_t and bytes alike.
    return "view@" + std::to_string((at - from) / sizeof(T)) + ":" + Text(got);
  }
  // Two owners of one block report the same use count. The caller must keep both objects alive
  // during the call, or the counts would no longer show the sharing.
  if (got.data() == text.data() && got.use_count() == text.use_count())
    return got.length() == text.length() ? "itself" : "prefix:" + Text(got);
  // What remains should be a fresh block owned by the result alone. Any other count means that a
  // block is shared in a way none of the descriptions covers.
  if (got.use_count() != 1) return "odd sharing";
  // The terminator sits one element past the length. Only text instances have one, so the bytes
  // must not be read there.
  if constexpr (basic_buffer<T>::is_text)
    if (got.data()[got.length()] != T(0)) return "unterminated copy";
  return "copy:" + Text(got);
}

// Failure traces print these as numbers, from 0 for field to 5 for rbetween, so a new order
// changes how a trace has to be read.
enum class Scan { field, rfield, after, rafter, between, rbetween };
enum class Form { view, copy, view_no_case, copy_no_case };

// One extraction and the description Describe must give of it. The strings are narrow here and are
// converted by Make to the instance under test.
struct PieceCase {
  Scan scan;
  Form form;
  const char* text;
  const char* a;  // separator, or opening delimiter
  const char* b;  // closing delimiter
  // For field, rfield and both between scans n is a zero-based index. For after it counts
  // separators to pass: on "k = v = w" 0 is the whole text, 1 starts at "v" and 2 at "w". For
  // rafter 0 starts behind the last separator.
  int n;
  const char* expected;
};

// Turns the table's scan and form into the one member call they stand for, so a single loop can
// drive all 24 members. The result may be a view into t, so t has to outlive it.
template <class T>
basic_buffer<T> Take(const basic_buffer<T>& t, Scan scan, Form form, const basic_buffer<T>& a,
                     const basic_buffer<T>& b, int n) {
  const bool view = form == Form::view || form == Form::view_no_case;
  // The switch returns for each enumerator, so only the folded forms get past this block.
  if (form == Form::view || form == Form::copy) {
    switch (scan) {
      case Scan::field:
        return view ? t.field_view(a, n) : t.field(a, n);
      case Scan::rfield:
        return view ? t.rfield_view(a, n) : t.rfield(a, n);
      case Scan::after:
        return view ? t.after_view(a, n) : t.after(a, n);
      case Scan::rafter:
        return view ? t.rafter_view(a, n) : t.rafter(a, n);
      case Scan::between:
        return view ? t.between_view(a, b, n) : t.between(a, b, n);
      case Scan::rbetween:
        return view ? t.rbetween_view(a, b, n) : t.rbetween(a, b, n);
    }
  }
  // The folded members are named only inside this branch, which is discarded for the byte
  // instance, so Take compiles for all three.
  if constexpr (basic_buffer<T>::is_text) {
    switch (scan) {
      case Scan::field:
        return view ? t.field_view_no_case(a, n) : t.field_no_case(a, n);
      case Scan::rfield:
        return view ? t.rfield_view_no_case(a, n) : t.rfield_no_case(a, n);
      case Scan::after:
        return view ? t.after_view_no_case(a, n) : t.after_no_case(a, n);
      case Scan::rafter:
        return view ? t.rafter_view_no_case(a, n) : t.rafter_no_case(a, n);
      case Scan::between:
        return view ? t.between_view_no_case(a, b, n) : t.between_no_case(a, b, n);
      case Scan::rbetween:
        return view ? t.rbetween_view_no_case(a, b, n) : t.rbetween_no_case(a, b, n);
    }
  }
  // A folded form asked of the byte instance ends here with the empty object. PieceTable skips
  // those rows, so this result is not mistaken for a real one.
  return basic_buffer<T>();
}

// Short names that keep each table row on one line.
constexpr Form V = Form::view, C = Form::copy, VN = Form::view_no_case, CN = Form::copy_no_case;

// Negative n differs by scan: field and after give the whole text, between gives an empty piece at
// 0, and the backward scans give "empty". A trailing empty piece differs too: field 1 of "a," is a
// zero-length view at 2, while rfield 0 of "a,b," is "empty". Openers are counted even when
// nested: in "(a(b)c)" the openers at 0 and 2 both pair with the closer at 4, giving "a(b" and
// then "b".
const PieceCase piece_cases[] = {
    {Scan::field, V, "a,b,c", ",", "", 1, "view@2:b"},
    {Scan::field, V, "a,b,c", ",", "", 2, "view@4:c"},
    {Scan::field, V, "a,b,c", ",", "", 3, "empty"},
    {Scan::field, V, "a,b,c", ",", "", -1, "view@0:a,b,c"},
    {Scan::field, V, "abc", ",", "", 0, "itself"},
    {Scan::field, V, "abc", ",", "", 1, "empty"},
    {Scan::field, V, "a,", ",", "", 1, "view@2:"},
    {Scan::field, V, "a,b", ",", "", 5, "empty"},
    {Scan::field, V, "abc", "", "", 3, "view@0:"},  // an empty separator: the empty piece at 0
    {Scan::field, V, "abc", "", "", -1, "view@0:"},
    {Scan::field, V, "a<>b<>c", "<>", "", 2, "view@6:c"},
    {Scan::field, C, "a,b,c", ",", "", 1, "copy:b"},
    {Scan::field, C, "a,b,c", ",", "", 0, "copy:a"},
    {Scan::field, C, "a,b,c", ",", "", -1, "itself"},  // the copy of the whole text shares
    {Scan::field, C, "abc", ",", "", 0, "itself"},
    {Scan::field, C, "a,", ",", "", 1, "copy:"},
    {Scan::field, C, "a,b,c", ",", "", 3, "empty"},
    {Scan::field, VN, "aXbxc", "x", "", 1, "view@2:b"},
    {Scan::field, VN, "aXbxc", "X", "", 2, "view@4:c"},
    {Scan::field, V, "aXbxc", "x", "", 1, "view@4:c"},
    {Scan::field, VN, "ab", "", "", 1, "view@0:"},
    {Scan::field, CN, "aXbxc", "X", "", 1, "copy:b"},
    {Scan::field, CN, "aXbxc", "x", "", 2, "copy:c"},
    {Scan::field, CN, "aXbxc", "x", "", -1, "itself"},
    {Scan::field, CN, "abc", "x", "", 1, "empty"},

    {Scan::rfield, V, "a,b,c", ",", "", 0, "view@4:c"},
    {Scan::rfield, V, "a,b,c", ",", "", 1, "view@2:b"},
    {Scan::rfield, V, "a,b,c", ",", "", 2, "view@0:a"},
    {Scan::rfield, V, "a,b,c", ",", "", 3, "empty"},
    {Scan::rfield, V, "a,b,c", ",", "", -1, "empty"},
    {Scan::rfield, V, "a,b,", ",", "", 0, "empty"},
    {Scan::rfield, V, "abc", ",", "", 0, "itself"},
    {Scan::rfield, V, ",a", ",", "", 1, "view@0:"},
    {Scan::rfield, C, "a,b,c", ",", "", 0, "copy:c"},
    {Scan::rfield, C, "a,b,c", ",", "", 2, "copy:a"},
    {Scan::rfield, C, ",a", ",", "", 1, "copy:"},
    {Scan::rfield, C, "abc", ",", "", 1, "empty"},
    {Scan::rfield, VN, "aXbxc", "x", "", 1, "view@2:b"},
    {Scan::rfield, CN, "aXbxc", "X", "", 0, "copy:c"},
    {Scan::rfield, V, "a/usr/lib", "/", "", 0, "view@6:lib"},

    {Scan::after, V, "k = v = w", " = ", "", 1, "view@4:v = w"},
    {Scan::after, V, "k = v = w", " = ", "", 2, "view@8:w"},
    {Scan::after, V, "k = v = w", " = ", "", 3, "empty"},
    {Scan::after, V, "k = v = w", " = ", "", 0, "itself"},
    {Scan::after, V, "k = v = w", " = ", "", -1, "view@0:k = v = w"},
    {Scan::after, V, "k = v", "", "", 4, "view@0:k = v"},
    {Scan::after, V, "k =", " = ", "", 1, "empty"},
    {Scan::after, V, "k = ", " = ", "", 1, "view@4:"},
    {Scan::after, C, "k=v", "=", "", -1, "itself"},
    {Scan::after, C, "k=v", "=", "", 1, "copy:v"},
    {Scan::after, C, "k=v", "=", "", 2, "empty"},
    {Scan::after, VN, "kXvxw", "x", "", 2, "view@4:w"},
    {Scan::after, VN, "", "", "", 1, "empty"},
    {Scan::after, CN, "kXvxw", "x", "", 1, "copy:vxw"},
    {Scan::after, CN, "kXvxw", "X", "", 2, "copy:w"},
    {Scan::after, CN, "kXvxw", "x", "", 3, "empty"},
    {Scan::after, CN, "kXv", "x", "", 0, "itself"},

    {Scan::rafter, V, "a/b/c", "/", "", 0, "view@4:c"},
    {Scan::rafter, V, "a/b/c", "/", "", 1, "view@2:b/c"},
    {Scan::rafter, V, "a/b/c", "/", "", 2, "itself"},
    {Scan::rafter, V, "a/b/c", "/", "", 3, "empty"},
    {Scan::rafter, V, "a/b/c", "/", "", -1, "empty"},
    {Scan::rafter, V, "a/b/", "/", "", 0, "empty"},
    {Scan::rafter, C, "a/b/c", "/", "", 1, "copy:b/c"},
    {Scan::rafter, C, "a/b/c", "/", "", 2, "itself"},
    {Scan::rafter, CN, "aXbxc", "x", "", 1, "copy:bxc"},
    {Scan::rafter, CN, "aXbxc", "X", "", 0, "copy:c"},
    {Scan::rafter, CN, "aXbxc", "x", "", 2, "itself"},
    {Scan::rafter, VN, "aXbxc", "x", "", 0, "view@4:c"},
    {Scan::rafter, VN, "aXbxc", "X", "", 1, "view@2:bxc"},
    {Scan::rafter, VN, "aXbxc", "x", "", 2, "itself"},
    {Scan::rafter, VN, "aXbxc", "x", "", 3, "empty"},

    {Scan::between, V, "x[a]y[b]", "[", "]", 0, "view@2:a"},
    {Scan::between, V, "x[a]y[b]", "[", "]", 1, "view@6:b"},
    {Scan::between, V, "x[a]y[b]", "[", "]", 2, "empty"},
    {Scan::between, V, "x[a]y[b]", "[", "]", -1, "view@0:"},
    {Scan::between, V, "x[a]y[b]", "", "]", 0, "empty"},
    {Scan::between, V, "x[a]y[b]", "[", "", 0, "empty"},
    {Scan::between, V, "x[a]y[b]", "", "]", -1, "empty"},
    {Scan::between, V, "x[a", "[", "]", 0, "empty"},
    {Scan::between, V, "x[]", "[", "]", 0, "view@2:"},
    {Scan::between, V, "x[", "[", "]", 0, "empty"},
    {Scan::between, C, "(a(b)c)", "(", ")", 0, "copy:a(b"},
    {Scan::between, C, "(a(b)c)", "(", ")", 1, "copy:b"},
    {Scan::between, C, "(a(b)c)", "(", ")", 2, "empty"},
    {Scan::between, C, "x[a]y[b]", "[", "]", -1, "copy:"},
    {Scan::between, V, "((((x)", "(", ")", 3, "view@4:x"},
    {Scan::between, VN, "xSTARTaENDy", "start", "end", 0, "view@6:a"},
    {Scan::between, CN, "xSTARTaENDy", "start", "end", 0, "copy:a"},
    {Scan::between, CN, "x<A>y<b>", "<", ">", 1, "copy:b"},
    {Scan::between, CN, "xSTARTaENDy", "start", "end", 1, "empty"},
    {Scan::between, CN, "xSTARTaENDy", "start", "end", -1, "copy:"},
    {Scan::between, V, "p ***:(?ix)q", "***:(?", ")", 0, "view@8:ix"},

    {Scan::rbetween, V, "x[a]y[b]", "[", "]", 0, "view@6:b"},
    {Scan::rbetween, V, "x[a]y[b]", "[", "]", 1, "view@2:a"},
    {Scan::rbetween, V, "x[a]y[b]", "[", "]", 2, "empty"},
    {Scan::rbetween, V, "x[a]y[b]", "[", "]", -1, "empty"},
    {Scan::rbetween, V, "x[a]y[b]", "", "]", 0, "empty"},
    {Scan::rbetween, V, "]a[", "[", "]", 0, "empty"},
    // Two-element delimiters: the folded backward search wants the whole
    // occurrence in front of the position, so it pairs differently.
    {Scan::rbetween, V, "<<a>><<>>", "<<", ">>", 0, "view@7:"},
    {Scan::rbetween, VN, "<<a>><<>>", "<<", ">>", 0, "view@2:a>><<"},
    {Scan::rbetween, C, "<<a>><<>>", "<<", ">>", 0, "copy:"},
    {Scan::rbetween, CN, "<<a>><<>>", "<<", ">>", 0, "copy:a>><<"},
    {Scan::rbetween, V, "<<a>><<b>>", "<<", ">>", 1, "view@2:a"},
    {Scan::rbetween, VN, "<<a>><<b>>", "<<", ">>", 1, "view@2:a"},
};

// Carries no state. It exists so that each TYPED_TEST below is built and run once per element
// type.
template <class T>
class FieldAll : public testing::Test {};
using Instances = testing::Types<char, wchar_t, unsigned char>;
TYPED_TEST_SUITE(FieldAll, Instances);

// Views and the text itself are alike in every instance; copies and the
// no-case forms are the text instances' (the bytes' copies have their own
// test below).
TYPED_TEST(FieldAll, PieceTable) {
  using T = TypeParam;
  for (const auto& c : piece_cases) {
    // Byte copies are left out because a piece at offset 0 shares the block there: field 0 of
    // "ab,cd" is "prefix:ab" where these rows would expect a "copy:".
    if (!basic_buffer<T>::is_text && c.form != Form::view) continue;
    // Names the row in a failure message, as all rows run through the same expectation.
    SCOPED_TRACE(testing::Message() << "scan " << static_cast<int>(c.scan) << " form " << static_cast<int>(c.form)
                                    << " on \"" << c.text << "\" with \"" << c.a << "\" \"" << c.b << "\" n "
                                    << c.n);
    // The text is a named local because a view result borrows from it until Describe has read it.
    const basic_buffer<T> text = Make<T>(c.text), a = Make<T>(c.a), b = Make<T>(c.b);
    const basic_buffer<T> got = Take(text, c.scan, c.form, a, b, c.n);
    EXPECT_EQ(Describe(text, got), c.expected);
  }
}

// A view has no terminator of its own: the element behind the piece is the separator that ended
// it. Code that needs a terminated string has to take the copying form.
TEST(Field, ViewIsFollowedByTheText) {
  const stringEx text("a,b,c");
  const stringEx b = text.field_view(stringEx(","), 1);
  ASSERT_EQ(b.length(), 1u);
  EXPECT_EQ(b.data()[1], ',');
}

// The range members report through offset and length and return whether a piece was found. Unlike
// field_view, field_range takes an n beyond the last field as the last one.
TEST(Field, Ranges) {
  // Starts from a value that no expectation below uses, so a call that writes nothing is noticed.
  std::size_t offset = 7, length = 7;
  EXPECT_TRUE(stringEx("a,b").field_range(stringEx(","), 5, offset, length));  // beyond the last: the last
  EXPECT_EQ(offset, 2u);
  EXPECT_EQ(length, 1u);
  // The step back to the last field needs at least one separator. Without one, only n = 0 or a
  // negative n succeeds, and a failure sets both outputs to npos.
  EXPECT_FALSE(stringEx("abc").field_range(stringEx(","), 1, offset, length));
  EXPECT_EQ(offset, npos);
  EXPECT_EQ(length, npos);
  EXPECT_TRUE(stringEx("abc").field_range(stringEx(","), 0, offset, length));
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(length, 3u);
  // A negative n selects the whole text, separators included, hence length 5 and not the 1 of a
  // single field.
  EXPECT_TRUE(stringEx("a,b,c").field_range(stringEx(","), -1, offset, length));
  EXPECT_EQ(length, 5u);
  // An empty separator counts as found at 0, so this succeeds with an empty range although n is 3.
  EXPECT_TRUE(stringEx("abc").field_range(stringEx(), 3, offset, length));
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(length, 0u);
  // Folding makes both "X" and "x" separators, so the last field starts at 4. An exact search
  // would find only the one at 3, which gives the same start.
  EXPECT_TRUE(stringEx("aXbxc").field_range_no_case(stringEx("x"), 9, offset, length));
  EXPECT_EQ(offset, 4u);

  // The second opener is at 5, so its contents start at 6 and run for two elements up to the
  // closer at 8.
  EXPECT_TRUE(stringEx("x[a]y[bc]").between_range(stringEx("["), stringEx("]"), offset, length, 1));
  EXPECT_EQ(offset, 6u);
  EXPECT_EQ(length, 2u);
  // There is no step back to the last pair here: an n past the last pair fails, unlike
  // field_range.
  EXPECT_FALSE(stringEx("x[a]y[b]").between_range(stringEx("["), stringEx("]"), offset, length, 2));
  EXPECT_EQ(offset, npos);
  EXPECT_EQ(length, npos);
  // A negative n succeeds with the empty range at 0, which is why set_between with -1 inserts in
  // front of the text.
  EXPECT_TRUE(stringEx("x[a]").between_range(stringEx("["), stringEx("]"), offset, length, -1));
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(length, 0u);
  // An empty delimiter is a failure for the between members, while an empty separator is accepted
  // by field_range.
  EXPECT_FALSE(stringEx("x[a]").between_range(stringEx(), stringEx("]"), offset, length, 0));
  EXPECT_TRUE(stringEx("xSTARTaEND").between_range_no_case(stringEx("start"), stringEx("end"), offset, length, 0));
  EXPECT_EQ(offset, 6u);
}

TEST(Field, Counts) {
  // There is one field more than there are separators, so even an empty text has one.
  EXPECT_EQ(stringEx().field_count(stringEx(",")), 1u);
  EXPECT_EQ(stringEx("a,,b").field_count(stringEx(",")), 3u);
  EXPECT_EQ(stringEx("a,b,").field_count(stringEx(",")), 3u);
  // Occurrences are taken without overlap, at 0 and 2, which makes three fields. Counting the
  // overlapping one at 1 as well would give four.
  EXPECT_EQ(stringEx("aaaa").field_count(stringEx("aa")), 3u);
  EXPECT_EQ(stringEx("aXbxc").field_count_no_case(stringEx("x")), 3u);
  // Each opener that has a closer somewhere behind it counts, so the nested pair gives 2 although
  // both openers share the first ")".
  EXPECT_EQ(stringEx("(a(b)c)").between_count(stringEx("("), stringEx(")")), 2u);
  // The last "[" has no closer and is not counted.
  EXPECT_EQ(stringEx("[a][b][c").between_count(stringEx("["), stringEx("]")), 2u);
  EXPECT_EQ(stringEx("[a]").between_count(stringEx(), stringEx("]")), 0u);
  EXPECT_EQ(stringEx("[A]<a>").between_count_no_case(stringEx("<"), stringEx(">")), 1u);
  EXPECT_EQ(Make<unsigned char>("1,2").field_count(Make<unsigned char>(",")), 2u);
}

// An empty separator is found at the same place again and again; the
// counting members stop at once.
TEST(Field, EmptySeparatorEnds) {
  std::size_t index = 0, offset = 0;
  for (const char* text : {"", "abc"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(stringEx(text).field_count(stringEx()), 1u);
    EXPECT_EQ(stringEx(text).field_count_no_case(stringEx()), 1u);
    EXPECT_EQ(wstringEx(L"abc").field_count(wstringEx()), 1u);
    // field_at fails for an empty separator even at position 0 of "abc", and sets both outputs to
    // npos as for any other position it cannot place.
    EXPECT_FALSE(stringEx(text).field_at(0, stringEx(), index, offset));
    EXPECT_EQ(index, npos);
    EXPECT_EQ(offset, npos);
    EXPECT_FALSE(stringEx(text).field_at_no_case(1, stringEx(), index, offset));
    // The huge n would make a loop that takes one step per n run two billion times, so this also
    // guards against the search failing to stop early.
    EXPECT_EQ(stringEx(text).field_view(stringEx(), 2000000000).length(), 0u);
    // With an empty separator nothing is passed over, so what comes after it is still the whole
    // text.
    EXPECT_EQ(stringEx(text).after_view(stringEx(), 2000000000).length(), std::strlen(text));
  }
  EXPECT_EQ(Make<unsigned char>("abc").field_count(byteEx()), 1u);
  EXPECT_FALSE(Make<unsigned char>("abc").field_at(1, byteEx(), index, offset));
}

// One lookup from a position to its field. When found is false, both outputs are expected to be
// npos.
struct AtCase {
  const char* text;
  const char* separator;
  std::size_t pos;
  bool found;
  // The offset is counted from the start of the field, not of the text: position 4 in "ab,cd" is
  // offset 1 of field 1.
  std::size_t index, offset;
};

// field_at goes the opposite way to field: from a position to the index of the field holding it
// and the place within that field.
TEST(Field, At) {
  // Every element of a separator is outside the fields: in "a<>b<>c" position 5 is the second half
  // of the separator at 4 and fails, while 6 starts field 2. The end of the text, position 5 of
  // "ab,cd", fails as well.
  const AtCase cases[] = {
      {"ab,cd", ",", 4, true, 1, 1},
      {"ab,cd", ",", 0, true, 0, 0},
      {"ab,cd", ",", 2, false, npos, npos},  // on the separator
      {"ab,cd", ",", 5, false, npos, npos},
      {"a,,b", ",", 3, true, 2, 0},
      {"a<>b<>c", "<>", 5, false, npos, npos},
      {"a<>b<>c", "<>", 6, true, 2, 0},
      // A separator that overlaps itself: the field start is where `field`
      // puts it (field 1 of "xxxaaay" at "aa" is "ay").
      {"xxxaaay", "aa", 5, true, 1, 0},
      {"xxxaaay", "aa", 6, true, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" at \"" << c.separator << "\" pos " << c.pos);
    // Both start at 7 so that a failed lookup has to overwrite them with npos to pass.
    std::size_t index = 7, offset = 7;
    EXPECT_EQ(stringEx(c.text).field_at(c.pos, stringEx(c.separator), index, offset), c.found);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(offset, c.offset);
    // The byte instance writes to the same variables, so the index check after this call is about
    // its result.
    EXPECT_EQ(Make<unsigned char>(c.text).field_at(c.pos, Make<unsigned char>(c.separator), index, offset),
              c.found);
    EXPECT_EQ(index, c.index);
  }
  std::size_t index = 0, offset = 0;
  // The separator is at 2 and field 1 starts at 3, so position 4 is offset 1. An exact search
  // would find no separator and report field 0.
  EXPECT_TRUE(stringEx("abXcd").field_at_no_case(4, stringEx("x"), index, offset));
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(offset, 1u);
}

enum class Put { field, rfield, after, rafter, between, rbetween };

// One replacement and the whole text expected after it.
struct PutCase {
  Put put;
  bool no_case;
  const char* text;
  const char* a;
  const char* b;
  int n;
  const char* value;
  const char* result;
};

// Where the piece does not exist the text stays as it was, with one exception: set_field with n
// past the last field replaces the last one, as 7 does on "a,b,c". That exception needs a
// separator, so "abc" with n = 1 is unchanged. Zero-length pieces are still places to write:
// set_rfield on "a,b," appends behind the last comma, and set_between with -1 inserts at the
// front.
const PutCase put_cases[] = {
    {Put::field, false, "a,b,c", ",", "", 1, "X", "a,X,c"},
    {Put::field, false, "a,b,c", ",", "", 7, "X", "a,b,X"},
    {Put::field, false, "a,b,c", ",", "", -1, "X", "X"},
    {Put::field, false, "abc", ",", "", 0, "X", "X"},
    {Put::field, false, "abc", ",", "", 1, "X", "abc"},
    {Put::field, false, "abc", "", "", 0, "X", "Xabc"},  // empty separator: in front
    {Put::field, false, "a,b,c", ",", "", 1, "", "a,,c"},
    {Put::field, true, "aXbxc", "x", "", 1, "Y", "aXYxc"},
    {Put::rfield, false, "a,b,", ",", "", 0, "X", "a,b,X"},  // appended
    {Put::rfield, false, "a,b,c", ",", "", 2, "X", "X,b,c"},
    {Put::rfield, false, "a,b,c", ",", "", 0, "X", "a,b,X"},
    {Put::rfield, false, "abc", ",", "", 0, "X", "X"},
    {Put::rfield, false, "abc", ",", "", 1, "X", "abc"},
    {Put::rfield, false, "a,b,c", ",", "", -1, "X", "a,b,c"},
    {Put::rfield, true, "aXbxc", "x", "", 1, "Y", "aXYxc"},
    {Put::rafter, false, "a/b/", "/", "", 0, "X", "a/b/X"},
    {Put::rafter, false, "a/b/c", "/", "", 2, "X", "X"},
    {Put::rafter, false, "a/b/c", "/", "", 1, "X", "a/X"},
    {Put::rafter, false, "a/b/c", "/", "", 3, "X", "a/b/c"},
    {Put::rafter, true, "aXbxc", "x", "", 0, "Y", "aXbxY"},
    {Put::rafter, true, "aXbxc", "X", "", 1, "Y", "aXY"},
    {Put::rafter, true, "aXbxc", "x", "", 2, "Y", "Y"},
    {Put::rafter, true, "aXbxc", "x", "", 3, "Y", "aXbxc"},
    {Put::after, false, "k=v", "=", "", 1, "X", "k=X"},
    {Put::after, false, "k=v", "=", "", 0, "X", "X"},
    {Put::after, false, "k=v", "=", "", -1, "X", "X"},
    {Put::after, false, "k=v", "=", "", 2, "X", "k=v"},
    {Put::after, true, "kXv", "x", "", 1, "Y", "kXY"},
    {Put::between, false, "a[b]c", "[", "]", 0, "X", "a[X]c"},
    {Put::between, false, "a[b]c", "[", "]", -1, "X", "Xa[b]c"},
    {Put::between, false, "abc", "[", "]", 0, "X", "abc"},
    {Put::between, false, "a[b]c", "", "]", 0, "X", "a[b]c"},
    {Put::between, true, "a<B>c", "<", ">", 0, "X", "a<X>c"},
    {Put::rbetween, false, "a[b]c[d]", "[", "]", 1, "X", "a[X]c[d]"},
    {Put::rbetween, false, "a[b]c[d]", "[", "]", 2, "X", "a[b]c[d]"},
    {Put::rbetween, true, "<<a>><<>>", "<<", ">>", 0, "X", "<<X>>"},  // the content was "a>><<"
};

// The counterpart of Take for the setters: it changes t in place through the one member the row
// names.
template <class T>
void PutValue(basic_buffer<T>& t, const PutCase& c, const basic_buffer<T>& a, const basic_buffer<T>& b,
              const basic_buffer<T>& value) {
  if (!c.no_case) {
    switch (c.put) {
      case Put::field:
        t.set_field(a, c.n, value);
        return;
      case Put::rfield:
        t.set_rfield(a, c.n, value);
        return;
      case Put::after:
        t.set_after(a, c.n, value);
        return;
      case Put::rafter:
        t.set_rafter(a, c.n, value);
        return;
      case Put::between:
        // The between setters take the value before n, the other setters n before the value.
        t.set_between(a, b, value, c.n);
        return;
      case Put::rbetween:
        t.set_rbetween(a, b, value, c.n);
        return;
    }
  }
  // Keeps the folded setters out of the byte instance. For a folded row that instance would leave
  // t untouched, so PutTable has to skip such rows beforehand.
  if constexpr (basic_buffer<T>::is_text) {
    switch (c.put) {
      case Put::field:
        t.set_field_no_case(a, c.n, value);
        return;
      case Put::rfield:
        t.set_rfield_no_case(a, c.n, value);
        return;
      case Put::after:
        t.set_after_no_case(a, c.n, value);
        return;
      case Put::rafter:
        t.set_rafter_no_case(a, c.n, value);
        return;
      case Put::between:
        t.set_between_no_case(a, b, value, c.n);
        return;
      case Put::rbetween:
        t.set_rbetween_no_case(a, b, value, c.n);
        return;
    }
  }
}

TYPED_TEST(FieldAll, PutTable) {
  using T = TypeParam;
  for (const auto& c : put_cases) {
    if (!basic_buffer<T>::is_text && c.no_case) continue;
    SCOPED_TRACE(testing::Message() << "put " << static_cast<int>(c.put) << (c.no_case ? " no case" : "") << " on \""
                                    << c.text << "\" with \"" << c.a << "\" \"" << c.b << "\" n " << c.n);
    const basic_buffer<T> original = Make<T>(c.text);
    // Sharing the block with original is deliberate: each row then also tests that the setter
    // leaves other owners of the block alone.
    basic_buffer<T> text = original;
    PutValue(text, c, Make<T>(c.a), Make<T>(c.b), Make<T>(c.value));
    EXPECT_EQ(Text(text), c.result);
    EXPECT_EQ(Text(original), c.text);  // a shared block is copied before it is written
    // The terminator has to move with the new length, whether the value made the text longer or
    // shorter. Byte buffers have none, so reading there would leave their contents.
    if constexpr (basic_buffer<T>::is_text)
      if (text.data()) {
        EXPECT_EQ(text.data()[text.length()], T(0));
      }
  }
}

// Covers what the results alone do not show: which block the text holds after a replacement, and
// that a call with nothing to replace does not make a copy.
TEST(Field, PutOwnership) {
  const stringEx value("X");
  stringEx text("abc");
  text.set_field(stringEx(","), 0, value);  // the whole text: takes the value's block
  EXPECT_EQ(text.data(), value.data());
  EXPECT_EQ(value.use_count(), 2);
  // Assigning a new text lets go of the value's block, so the counts checked below start again
  // from a single owner.
  text = "k=v";
  text.set_after(stringEx("="), 0, value);  // n = 0: a private copy of the value
  EXPECT_EQ(text, value);
  EXPECT_NE(text.data(), value.data());
  EXPECT_EQ(text.use_count(), 1);
  EXPECT_EQ(value.use_count(), 1);

  // Nothing to replace: a shared text stays shared.
  const stringEx original("ab,");
  // From here each call must leave copy on the block of original. "ab," has one separator, so
  // rfield 2 and after 2 do not exist, and there are no brackets to find.
  stringEx copy = original;
  copy.set_rfield(stringEx(","), 2, value);
  copy.set_after(stringEx(","), 2, value);
  copy.set_between(stringEx("["), stringEx("]"), value, 0);
  copy.set_rfield(stringEx(","), 0, stringEx());  // appends nothing
  // The same pointer together with a count of 2 shows that none of the four calls gave copy a
  // block of its own.
  EXPECT_EQ(copy.data(), original.data());
  EXPECT_EQ(original.use_count(), 2);
}

// The byte copies follow the byte substring rule: a piece at offset 0
// shares the block with its own length; a piece further on is a block of
// exactly its bytes, the empty state when empty.
TEST(Field, ByteCopies) {
  const byteEx bytes = Make<unsigned char>("ab,cd");
  const byteEx comma = Make<unsigned char>(",");
  // Kept in a variable so that its share of the block is still there when the use count is
  // checked.
  const byteEx first = bytes.field(comma, 0);
  EXPECT_EQ(Describe(bytes, first), "prefix:ab");
  EXPECT_EQ(bytes.use_count(), 2);
  const byteEx second = bytes.field(comma, 1);
  EXPECT_EQ(Describe(bytes, second), "copy:cd");
  // The capacity equals the length: a byte copy has no spare room and no place for a terminator.
  EXPECT_EQ(second.capacity(), 2u);
  EXPECT_EQ(Describe(bytes, bytes.field(comma, -1)), "itself");
  // The same piece reached from the back is again at offset 0, so it shares too. The place of the
  // piece decides, not the direction of the scan.
  EXPECT_EQ(Describe(bytes, bytes.rfield(comma, 1)), "prefix:ab");
  EXPECT_EQ(Describe(bytes, bytes.after(comma, 1)), "copy:cd");
  // With one separator, rafter 1 goes past the first field and yields the whole text, which is a
  // plain share.
  EXPECT_EQ(Describe(bytes, bytes.rafter(comma, 1)), "itself");

  const byteEx tail = Make<unsigned char>("a,");
  EXPECT_EQ(Describe(tail, tail.field(comma, 1)), "empty");  // an empty piece further on
  // The view of the same empty piece keeps its position at 2, which the copy above loses.
  EXPECT_EQ(Describe(tail, tail.field_view(comma, 1)), "view@2:");
  const byteEx head = Make<unsigned char>(",a");
  EXPECT_EQ(Describe(head, head.field(comma, 0)), "prefix:");  // an empty piece at 0 shares
  const byteEx pairs = Make<unsigned char>("[ab][c]");
  const byteEx open = Make<unsigned char>("["), close = Make<unsigned char>("]");
  EXPECT_EQ(Describe(pairs, pairs.between(open, close, 1)), "copy:c");
  EXPECT_EQ(Describe(pairs, pairs.rbetween(open, close, 1)), "copy:ab");
  // The empty piece for a negative n lies at offset 0, so the bytes share it as "prefix:" where
  // the text instances give "copy:".
  EXPECT_EQ(Describe(pairs, pairs.between(open, close, -1)), "prefix:");

  // The text instances share only the whole text.
  const stringEx text("ab,cd");
  EXPECT_EQ(Describe(text, text.field(stringEx(","), 0)), "copy:ab");
}

TEST(Field, BytePutsWriteNoTerminator) {
  byteEx bytes = Make<unsigned char>("ab,cd");
  // The value is one element longer than the field it replaces, so the buffer grows from 5 to 6.
  bytes.set_field(Make<unsigned char>(","), 1, Make<unsigned char>("xyz"));
  EXPECT_EQ(Text(bytes), "ab,xyz");
  byteEx other = Make<unsigned char>("a,");
  // Gives back spare room first, so that the append below has to make space for the third element
  // itself.
  other.shrink_to_fit();
  other.set_rfield(Make<unsigned char>(","), 0, Make<unsigned char>("b"));
  EXPECT_EQ(Text(other), "a,b");
}

// Capital and small sigma are equal only when folded. Folded, the text has three fields, Alpha,
// Beta and Gamma; exactly, the small sigma at 3 is the only separator, so field 1 is Gamma.
// Folding therefore has to reach beyond ASCII.
TEST(Field, Wide) {
  const wstringEx text(L"\u0391\u03A3\u0392\u03C3\u0393");
  EXPECT_EQ(text.field_view_no_case(wstringEx(L"\u03C3"), 1), wstringEx(L"\u0392"));
  EXPECT_EQ(text.field_view(wstringEx(L"\u03C3"), 1), wstringEx(L"\u0393"));
  EXPECT_EQ(text.rfield_no_case(wstringEx(L"\u03A3"), 1), wstringEx(L"\u0392"));
  EXPECT_EQ(text.field_count_no_case(wstringEx(L"\u03C3")), 3u);
  EXPECT_TRUE(text.field_view(wstringEx(L"x"), 1).empty());
}

// Against fields cut with std::string::find, for separators that cannot
// overlap themselves (so the backward searches find the same occurrences).
TEST(Field, AgreesWithStdFind) {
  // The fixed seed gives the same texts on every run, so a failing round can be repeated.
  std::mt19937 random(17);
  // In none of these is a beginning also an ending, which is what keeps occurrences from
  // overlapping. A separator such as "aa" would break the comparison with the backward scans.
  const char* const separators[] = {",", "ab", ",a", "b,", "ab,", ",ab,b"};
  for (int round = 0; round < 3600; ++round) {
    // Short texts, and now and then one long enough for the general needle
    // search; never empty, which would look like the empty result. The last
    // rounds take the lengths of log lines, where the short-text scans
    // look at sixteen starts at a time, and longer separators.
    const bool line_sized = round >= 3000;
    // Line-sized rounds have 16 to 135 elements, every tenth of the other rounds 150 to 349, and
    // the rest 1 to 15.
    std::string text(line_sized ? 16 + random() % 120 : round % 10 ? random() % 15 + 1 : 150 + random() % 200, ' ');
    // Only three different characters, so that separators and near misses turn up often even in
    // short texts.
    for (char& c : text) c = "ab,"[random() % 3];
    // The last two separators are the longer ones and are drawn only in line-sized rounds.
    const std::string separator = separators[random() % (line_sized ? 6 : 4)];
    const std::size_t k = separator.size(), length = text.size();
    std::vector<std::size_t> occurrences;
    // Each search resumes behind the occurrence just found, so the list is ascending and free of
    // overlaps.
    for (std::size_t at = 0; (at = text.find(separator, at)) != std::string::npos; at += k) occurrences.push_back(at);
    const std::size_t m = occurrences.size();
    // Field i lies between occurrences i - 1 and i, so m separators bound m + 1 fields. In "a,b" m
    // is 1 and field 1 runs from 2 to 3.
    auto field_start = [&](std::size_t i) { return i == 0 ? 0 : occurrences[i - 1] + k; };
    auto field_end = [&](std::size_t i) { return i == m ? length : occurrences[i]; };

    const stringEx s(text.data(), text.size()), sep(separator.c_str());
    for (int n = -1; n <= 6; ++n) {
      SCOPED_TRACE(testing::Message() << '"' << text << "\" at \"" << separator << "\" n " << n);
      // For n = -1 this wraps to a huge value, so each chain below deals with negative n before it
      // uses u.
      const auto u = static_cast<std::size_t>(n);
      auto piece = [&](std::size_t from, std::size_t to) {
        return "view@" + std::to_string(from) + ":" + text.substr(from, to - from);
      };
      // Cuts a description down to its kind and offset, such as "view@4". "itself" and "empty"
      // have no colon and stay whole.
      auto place = [](const std::string& described) { return described.substr(0, described.find(':')); };

      std::string expected;
      if (n < 0)
        expected = piece(0, length);
      else if (m == 0)
        expected = n == 0 ? "itself" : "empty";
      else
        expected = u <= m ? piece(field_start(u), field_end(u)) : "empty";
      EXPECT_EQ(Describe(s, s.field_view(sep, n)), expected);

      std::size_t offset = 0, size = 0;
      const bool ranged = s.field_range(sep, n, offset, size);
      if (n < 0 || (m == 0 && n == 0)) {
        EXPECT_TRUE(ranged);
        EXPECT_EQ(offset, 0u);
        EXPECT_EQ(size, length);
      } else if (m == 0) {
        EXPECT_FALSE(ranged);
      } else {
        // An n beyond the last field means the last one here, while field_view above gives "empty"
        // for the same n.
        const std::size_t i = std::min(u, m);
        EXPECT_TRUE(ranged);
        EXPECT_EQ(offset, field_start(i));
        EXPECT_EQ(size, field_end(i) - field_start(i));
      }

      if (n < 0)
        expected = "empty";
      else if (u + 1 <= m) {
        // Counts back from the last separator: in "a,b,c" the separators are at 1 and 3, so u = 1
        // starts at 2 and ends at 3, giving "b".
        const std::size_t start = occurrences[m - 1 - u] + k;
        // The start reaches the end of the text only when u is 0 and the text ends in a separator.
        // The backward scan gives the empty object there, not a zero-length view.
        expected = start >= length ? "empty" : piece(start, u == 0 ? length : occurrences[m - u]);
      } else if (u == m && u >= 1)
        expected = piece(0, occurrences[0]);
      else
        expected = m == 0 && n == 0 ? "itself" : "empty";
      EXPECT_EQ(Describe(s, s.rfield_view(sep, n)), expected);

      if (n == 0)
        expected = "itself";
      else if (n < 0)
        expected = piece(0, length);
      else
        expected = u <= m ? piece(occurrences[u - 1] + k, length) : "empty";
      EXPECT_EQ(Describe(s, s.after_view(sep, n)), expected);

      if (n < 0)
        expected = "empty";
      else if (u + 1 <= m) {
        // Starts where rfield starts but runs to the end of the text, so there is no second bound
        // to work out.
        const std::size_t start = occurrences[m - 1 - u] + k;
        expected = start >= length ? "empty" : piece(start, length);
      } else
        expected = u == m ? "itself" : "empty";
      EXPECT_EQ(Describe(s, s.rafter_view(sep, n)), expected);

      // Folded forms on a text in upper case find what the exact forms
      // find in the lower-case text.
      std::string upper = text;
      // The cast to unsigned char keeps the argument in the range toupper accepts, as a plain char
      // may be negative.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const stringEx shouting(upper.data(), upper.size());
      std::size_t folded_offset = 0, folded_size = 0;
      // The separator stays in lower case, so those with letters can match only through folding.
      EXPECT_EQ(shouting.field_range_no_case(sep, n, folded_offset, folded_size), ranged);
      if (ranged) {
        EXPECT_EQ(folded_offset, offset);
        EXPECT_EQ(folded_size, size);
      }
      // Only kind and offset are compared, because the pieces themselves differ in case.
      EXPECT_EQ(place(Describe(shouting, shouting.after_view_no_case(sep, n))),
                place(Describe(s, s.after_view(sep, n))));
      EXPECT_EQ(place(Describe(shouting, shouting.field_view_no_case(sep, n))),
                place(Describe(s, s.field_view(sep, n))));
    }

    EXPECT_EQ(s.field_count(sep), m + 1);
    // Runs one step past the last element, as the length itself must be refused as a position.
    for (std::size_t pos = 0; pos <= length; ++pos) {
      std::size_t index = 0, offset = 0;
      const bool found = s.field_at(pos, sep, index, offset);
      // Passes over every field whose separator ends at or before pos. In "a,b" position 1 stays
      // at field 0 and is on the separator, while position 2 moves on to field 1 at offset 0.
      std::size_t field = 0;
      while (field < m && pos >= occurrences[field] + k) ++field;
      const bool on_separator = field < m && pos >= occurrences[field];
      // Stops at the first mismatch, since one wrong scan would fail for many positions. The text
      // is printed here because the trace of the loop over n has ended.
      ASSERT_EQ(found, pos < length && !on_separator) << text << " at " << separator << " pos " << pos;
      if (found) {
        EXPECT_EQ(index, field);
        EXPECT_EQ(offset, pos - field_start(field));
      }
    }
  }
}

}  // namespace
