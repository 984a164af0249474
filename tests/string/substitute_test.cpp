// Token substitution: marker and delimited walks, in place and appended, on
// the three instances, driven by small scripted commands.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "string/basic_buffer.h"
#include "string/buffer_test_util.h"
#include "string/str_match_cmd.h"

namespace {

using namespace Velk;

using buffer_test::Make;
using buffer_test::Text;

enum class Kind {
  upper,   // a leading run of 'a'-'z' comes back upper-cased (result 1), else 0
  echo,    // a token starting with 'A' is answered with "$A", result 1, length 1
  fixed,   // always `result`, `length` and `out`
};

// Records every token it is offered.
template <class T>
class ScriptedCmd : public IStrMatchCmd<basic_buffer<T>> {
 public:
  ScriptedCmd(Kind kind, int result, std::int64_t length, const char* out)
      : kind_(kind), result_(result), length_(length), out_(out) {}

  int Match(const basic_buffer<T>& token, basic_buffer<T>& out) override {
    const std::string text = Text(token);
    tokens.push_back(text);
    switch (kind_) {
      case Kind::upper: {
        std::size_t n = 0;
        while (n < text.size() && text[n] >= 'a' && text[n] <= 'z') ++n;
        if (n == 0) return 0;
        std::string upper = text.substr(0, n);
        for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
        out = Make<T>(upper);
        length_ = static_cast<std::int64_t>(n);
        return 1;
      }
      case Kind::echo:
        if (text.empty() || text[0] != 'A') return 0;
        out = Make<T>("$A");
        length_ = 1;
        return 1;
      case Kind::fixed:
        out = Make<T>(out_);
        return result_;
    }
    return 0;
  }
  std::int64_t GetMatchLen() override { return length_; }

  std::vector<std::string> tokens;

 private:
  Kind kind_;
  int result_;
  std::int64_t length_;
  const char* out_;
};

struct WalkCase {
  const char* open;   // one element: a marker walk; else the open delimiter
  const char* close;  // delimited walks only
  const char* text;
  bool drop_trailing;
  bool keep_double;
  Kind kind;
  int result;
  std::int64_t length;
  const char* out;
  const char* expected;
  std::vector<std::string> tokens;
};

const WalkCase walk_cases[] = {
    // Marker walks.
    {"$", "", "", true, false, Kind::upper, 0, 0, "", "", {}},
    {"$", "", "a$", false, false, Kind::upper, 0, 0, "", "a$", {}},
    {"$", "", "a$", true, false, Kind::upper, 0, 0, "", "a", {}},
    {"$", "", "a$$b", false, false, Kind::upper, 0, 0, "", "a$b", {}},
    {"$", "", "a$$b", false, true, Kind::upper, 0, 0, "", "a$$b", {}},
    {"$", "", "$$$x", false, false, Kind::upper, 0, 0, "", "$X", {"x"}},
    {"$", "", "a$b", false, false, Kind::fixed, 1, 0, "R", "aRb", {"b"}},
    {"$", "", "a$b", false, false, Kind::fixed, 2, 0, "R", "a$Rb", {"b"}},
    {"$", "", "a$bc", false, false, Kind::fixed, 2, 1, "R", "a$Rc", {"bc"}},
    {"$", "", "$A$A", false, false, Kind::echo, 0, 0, "", "$A$A", {"A$A", "A"}},
    {"$", "", "$1$x", false, false, Kind::upper, 0, 0, "", "$1X", {"1$x", "x"}},
    // A stop leaves everything from its marker on, a later pair included.
    {"$", "", "$a$b$$", false, false, Kind::fixed, 3, 0, "", "$a$b$$", {"a$b$$"}},
    // A length beyond the token (or below zero) is cut to the token.
    {"$", "", "a$bc", false, false, Kind::fixed, 1, 100, "R", "aR", {"bc"}},
    {"$", "", "a$bc", false, false, Kind::fixed, 2, -5, "R", "a$Rbc", {"bc"}},
    // Delimited walks.
    {"${", "}", "${x}${y}", true, true, Kind::fixed, 0, 0, "", "${x}${y}", {"x", "y"}},
    {"${", "}", "${a${b}}", true, true, Kind::fixed, 1, 0, "R", "R}", {"a${b"}},
    {"${", "}", "${}", true, true, Kind::fixed, 2, 0, "R", "${R}", {""}},
    {"${", "}", "<${ab}>", true, true, Kind::upper, 0, 0, "", "<AB>", {"ab"}},
    {"${", "}", "x${y$$", false, false, Kind::fixed, 1, 0, "R", "x${y$$", {}},
    {"${", "}}}", "x${$$", false, false, Kind::fixed, 1, 0, "R", "x${$", {}},
    {"${", "}", "a$$b$", false, true, Kind::fixed, 1, 0, "R", "a$$b$", {}},
    {"${", "}", "a$$b$", true, false, Kind::fixed, 1, 0, "R", "a$b", {}},
    {"${", "}", "${a}${b}c", true, true, Kind::fixed, 4, 0, "R", "${a}${b}c", {"a"}},
    {"[[", "]]", "[[a]]", true, false, Kind::fixed, 1, 0, "R", "[a]]", {}},
    {"[[", "]]", "[[a]]", true, true, Kind::fixed, 1, 0, "R", "[[a]]", {}},
    {"", "}", "a${b}$", true, false, Kind::fixed, 1, 0, "R", "a${b}$", {}},
    {"${", "", "a${b}$", true, false, Kind::fixed, 1, 0, "R", "a${b}$", {}},
};

template <class T>
class Substitute : public testing::Test {};
using Instances = testing::Types<char, wchar_t, unsigned char>;
TYPED_TEST_SUITE(Substitute, Instances);

template <class T>
void Walk(const WalkCase& c, basic_buffer<T>* in_place, const basic_buffer<T>& text, basic_buffer<T>* target,
          ScriptedCmd<T>& cmd) {
  const std::string open = c.open;
  if (open.size() == 1) {
    const T marker = static_cast<T>(open[0]);
    if (in_place)
      in_place->substitute(marker, cmd, c.drop_trailing, c.keep_double);
    else
      text.substitute_append_to(*target, marker, cmd, c.drop_trailing, c.keep_double);
  } else {
    const basic_buffer<T> o = Make<T>(c.open), cl = Make<T>(c.close);
    if (in_place)
      in_place->substitute_delimited(o, cl, cmd, c.keep_double, c.drop_trailing);
    else
      text.substitute_delimited_append_to(*target, o, cl, cmd, c.keep_double, c.drop_trailing);
  }
}

TYPED_TEST(Substitute, EdgeTable) {
  using T = TypeParam;
  for (const WalkCase& c : walk_cases) {
    SCOPED_TRACE(std::string(c.open) + " " + c.close + " '" + c.text + "'");
    basic_buffer<T> text = Make<T>(c.text);
    const basic_buffer<T> shared = text;
    ScriptedCmd<T> in_place_cmd(c.kind, c.result, c.length, c.out);
    Walk<T>(c, &text, shared, nullptr, in_place_cmd);
    EXPECT_EQ(Text(text), c.expected);
    EXPECT_EQ(in_place_cmd.tokens, c.tokens);
    EXPECT_EQ(Text(shared), c.text);  // a copy sharing the block is untouched

    const basic_buffer<T> source = Make<T>(c.text);
    basic_buffer<T> target = Make<T>("pre:");
    ScriptedCmd<T> append_cmd(c.kind, c.result, c.length, c.out);
    Walk<T>(c, nullptr, source, &target, append_cmd);
    EXPECT_EQ(Text(target), std::string("pre:") + c.expected);
    EXPECT_EQ(append_cmd.tokens, c.tokens);
    EXPECT_EQ(Text(source), c.text);
    if constexpr (basic_buffer<T>::is_text) {
      EXPECT_EQ(target.c_str()[target.length()], T(0));
    }

    // A caller's scratch string: emptied first, so stale text in it never
    // shows, and its block kept for the next walk.
    if (std::string(c.open).size() == 1) {
      basic_buffer<T> scratch = Make<T>("stale scratch text");
      const T* block = scratch.data();
      for (int round = 0; round < 2; ++round) {
        basic_buffer<T> reused = Make<T>("pre:");
        ScriptedCmd<T> scratch_cmd(c.kind, c.result, c.length, c.out);
        source.substitute_append_to(reused, static_cast<T>(c.open[0]), scratch_cmd, c.drop_trailing, c.keep_double,
                                    scratch);
        EXPECT_EQ(Text(reused), std::string("pre:") + c.expected);
        EXPECT_EQ(scratch_cmd.tokens, c.tokens);
      }
      if (c.tokens.empty()) {
        EXPECT_TRUE(scratch.empty());
        EXPECT_EQ(scratch.data(), block);
      }
    }
  }
}

// The append-to walks reserve target length + n + n/8, plus one for the
// terminator of the text instances, exactly.
TYPED_TEST(Substitute, AppendReservation) {
  using T = TypeParam;
  constexpr std::size_t room = basic_buffer<T>::is_text ? 1 : 0;
  const basic_buffer<T> text = Make<T>("0123456789$abcdef");  // 17 elements, one token
  ScriptedCmd<T> cmd(Kind::upper, 0, 0, "");
  basic_buffer<T> target = Make<T>("pre");
  text.substitute_append_to(target, T('$'), cmd, true, false);
  EXPECT_EQ(Text(target), "pre0123456789ABCDEF");
  EXPECT_EQ(target.capacity(), 3 + 17 + 2 + room);

  basic_buffer<T> delimited;
  text.substitute_delimited_append_to(delimited, Make<T>("${"), Make<T>("}"), cmd, true, true);
  EXPECT_EQ(Text(delimited), Text(text));
  EXPECT_EQ(delimited.capacity(), 17 + 2 + room);

  // No reservation when the delimiters leave nothing to walk, or the text is empty.
  basic_buffer<T> copied;
  text.substitute_delimited_append_to(copied, Make<T>(""), Make<T>("}"), cmd, true, true);
  EXPECT_EQ(Text(copied), Text(text));
  basic_buffer<T> appended;
  appended.append(text);
  EXPECT_EQ(copied.capacity(), appended.capacity());
  basic_buffer<T> untouched;
  basic_buffer<T>().substitute_append_to(untouched, T('$'), cmd, true, false);
  EXPECT_EQ(untouched.capacity(), 0u);
}

// An in-place walk that finds nothing to change keeps the text's block, a
// borrowed view included.
TYPED_TEST(Substitute, UnchangedTextKeepsItsBlock) {
  using T = TypeParam;
  const std::vector<T> elements = {T('a'), T('$'), T('1')};
  basic_buffer<T> view = basic_buffer<T>::view(elements.data(), elements.size());
  ScriptedCmd<T> cmd(Kind::upper, 0, 0, "");
  view.substitute(T('$'), cmd, false, true);
  EXPECT_TRUE(view.is_view());
  EXPECT_EQ(view.data(), elements.data());

  basic_buffer<T> changed = basic_buffer<T>::view(elements.data(), elements.size());
  ScriptedCmd<T> drop(Kind::fixed, 1, 1, "");
  changed.substitute(T('$'), drop, false, true);
  EXPECT_FALSE(changed.is_view());
  EXPECT_EQ(Text(changed), "a");
}

// A command's exception passes through; the in-place text keeps what was
// done before it, the target what was written.
TYPED_TEST(Substitute, CommandExceptionKeepsProgress) {
  using T = TypeParam;
  class Throwing : public IStrMatchCmd<basic_buffer<T>> {
   public:
    int Match(const basic_buffer<T>& token, basic_buffer<T>& out) override {
      if (token[0] == T('b')) throw std::runtime_error("no b");
      out = Make<T>("X");
      return 1;
    }
    std::int64_t GetMatchLen() override { return 1; }
  } cmd;
  basic_buffer<T> text = Make<T>("$a-$b-$c");
  EXPECT_THROW(text.substitute(T('$'), cmd, false, false), std::runtime_error);
  EXPECT_EQ(Text(text), "X-$b-$c");

  basic_buffer<T> target;
  EXPECT_THROW(Make<T>("$a-$b-$c").substitute_append_to(target, T('$'), cmd, false, false), std::runtime_error);
  EXPECT_EQ(Text(target), "X-");

  // The same with delimited tokens: the text up to the failing token is there.
  text = Make<T>("${a}-${b}-${c}");
  EXPECT_THROW(text.substitute_delimited(Make<T>("${"), Make<T>("}"), cmd, false, false), std::runtime_error);
  EXPECT_EQ(Text(text), "X-${b}-${c}");
  target = Make<T>(">");
  EXPECT_THROW(Make<T>("${a}-${b}-${c}").substitute_delimited_append_to(target, Make<T>("${"), Make<T>("}"), cmd,
                                                                         false, false),
               std::runtime_error);
  EXPECT_EQ(Text(target), ">X-");
}

// A command that keeps the base GetMatchLen consumes nothing after the
// marker: result 1 replaces the marker alone, result 2 inserts after it.
TYPED_TEST(Substitute, TheBaseMatchLengthIsZero) {
  using T = TypeParam;
  class Plain : public IStrMatchCmd<basic_buffer<T>> {
   public:
    explicit Plain(int result) : result_(result) {}
    int Match(const basic_buffer<T>&, basic_buffer<T>& out) override {
      out = Make<T>("R");
      return result_;
    }

   private:
    int result_;
  };
  Plain replace(1), insert(2);
  EXPECT_EQ(replace.GetMatchLen(), 0);
  basic_buffer<T> text = Make<T>("a$bc");
  text.substitute(T('$'), replace, false, false);
  EXPECT_EQ(Text(text), "aRbc");
  text = Make<T>("a$bc");
  text.substitute(T('$'), insert, false, false);
  EXPECT_EQ(Text(text), "a$Rbc");
}

// A megabyte of markers is one linear pass in every mode.
TEST(SubstituteLarge, MegabyteOfMarkers) {
  const stringEx dollars(std::size_t{1} << 20, '$');
  ScriptedCmd<char> cmd(Kind::upper, 0, 0, "");
  stringEx halved = dollars;
  halved.substitute('$', cmd, true, false);
  EXPECT_EQ(halved.length(), std::size_t{1} << 19);
  stringEx delimited = dollars + stringEx("x");
  delimited.substitute_delimited(stringEx("${"), stringEx("}"), cmd, false, true);
  EXPECT_EQ(delimited.length(), (std::size_t{1} << 19) + 1);
  stringEx appended;
  (stringEx("${") + dollars).substitute_delimited_append_to(appended, stringEx("${"), stringEx("}"), cmd, false,
                                                           true);
  EXPECT_EQ(appended.length(), (std::size_t{1} << 20) + 2);
  EXPECT_TRUE(cmd.tokens.empty());
}

}  // namespace
