// CCmdLineParser: the tokenizer, classification and the queries, the
// rebuilt command line and its round trip, and hostile texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "death_test_style.h"
#include "rows/cmdline.h"
#include "string/unit_startup.h"
#include "textconv/libiconv_conv.h"
#include "textconv/thread_conv.h"

namespace {

using namespace Velk;
using texts = std::vector<std::string>;

std::string Str(const stringEx& s) { return std::string(s.data() ? s.data() : "", s.length()); }

texts Raw(const CCmdLineParser& parser) {
  texts out;
  for (const CMDLINE_ARG& arg : parser.GetArgs()) out.push_back(Str(arg.raw));
  return out;
}

// Split without options, so every text is positional; the wide form is
// given the text's ASCII widened.
texts Split(const std::string& text, bool expand = false, bool wide = false) {
  CCmdLineParser parser("", "", 0);
  if (wide) {
    wstringEx widened;
    for (const char c : text) widened.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    parser.ParseCmdLine(widened, expand);
  } else {
    parser.ParseCmdLine(stringEx(text.data(), text.size()), expand);
  }
  return Raw(parser);
}

CCmdLineParser Parsed(const texts& args, const char* prefixes = "-", const char* separators = ":=", int first = 1) {
  CCmdLineParser parser(prefixes, separators, first);
  std::vector<stringEx> list;
  for (const std::string& a : args) list.emplace_back(a.data(), a.size());
  parser.Parse(list);
  return parser;
}

TEST(CmdLineTokenizer, Table) {
  const struct {
    std::string text;
    texts expected;
  } rows[] = {
      {"a  b", {"a", "b"}},
      {" \t\n\v\r a b \r\n", {"a", "b"}},
      {std::string("a\0b", 3), {"a", "b"}},
      {"a\fb", {"a\fb"}},
      {R"("a b" c)", {"a b", "c"}},
      {R"(a\ b)", {"a b"}},
      {R"(a\b)", {R"(a\b)"}},
      {R"(a\"b a\'b a\\b)", {R"(a"b)", "a'b", R"(a\b)"}},
      {R"("a\"b")", {R"(a"b)"}},
      {R"("a\b")", {R"(a\b)"}},
      {R"("a'b\\c d")", {R"(a'b\c d)"}},
      {R"('it\'s')", {"it's"}},
      {R"('a\b c"d')", {R"(a\b c"d)"}},
      {R"("")", {}},
      {"''", {}},
      {R"(a "" b)", {"a", "b"}},
      {R"("abc)", {"abc"}},
      {"'abc", {"abc"}},
      {R"(abc\)", {"abc"}},
      {R"("abc\)", {"abc"}},
      {R"(ab"c d"e)", {"abc de"}},
      {R"(a'b c'"d e"f)", {"ab cd ef"}},
  };
  for (const bool wide : {false, true})
    for (const auto& row : rows) EXPECT_EQ(Split(row.text, false, wide), row.expected) << row.text << " " << wide;
}

TEST(CmdLineTokenizer, ResultAndOptionCount) {
  CCmdLineParser parser;
  EXPECT_TRUE(parser.ParseCmdLine("prog -a -b x", false));
  EXPECT_EQ(parser.GetOptionCount(), 2);
  // Nothing to split: false, and the old count stays.
  EXPECT_FALSE(parser.ParseCmdLine("", false));
  EXPECT_FALSE(parser.ParseCmdLine(" \"\" ''", false));
  EXPECT_EQ(parser.GetArgCount(), 0);
  EXPECT_EQ(parser.GetOptionCount(), 2);

  CCmdLineParser plain("", "", 0);
  EXPECT_FALSE(plain.ParseCmdLine("''", false));
  EXPECT_TRUE(plain.ParseCmdLine("x", false));
}

TEST(CmdLineTokenizer, Expansion) {
  setenv("A", "one", 1);
  setenv("AB", "two", 1);
  const struct {
    const char* text;
    texts expected;
  } rows[] = {
      {R"("$A"B)", {"two"}},
      {"'$A'", {"$A"}},
      {"$A'$A'$A x${A}y", {"one$Aone", "xoney"}},
      {"'$A", {"$A"}},
      {R"($A\ $A)", {"one one"}},
      {"$NOPE_NOT_SET", {"$NOPE_NOT_SET"}},
  };
  for (const bool wide : {false, true}) {
    for (const auto& row : rows) EXPECT_EQ(Split(row.text, true, wide), row.expected) << row.text << " " << wide;
    EXPECT_EQ(Split(R"("$A"B)", false, wide), texts{"$AB"});
  }
}

TEST(CmdLineClassify, NamesAndValues) {
  const CCmdLineParser parser =
      Parsed({"-prog", "-o:x=y", "-", "-=", "--long", "-s", "-o:", "a", "-:x", "/o"}, "-/", ":=", 1);
  const struct {
    const char* name;
    const char* value;
    bool option;
  } expected[] = {
      {"", "", false},       {"o", "x=y", true}, {"", "", false}, {"", "", true},  {"-long", "", true},
      {"s", "", true},       {"o", "", true},    {"", "", false}, {"", "x", true}, {"o", "", true},
  };
  ASSERT_EQ(parser.GetArgCount(), 10);
  for (int i = 0; i < 10; ++i) {
    const CMDLINE_ARG& arg = parser.GetArgs()[i];
    EXPECT_EQ(Str(arg.name), expected[i].name) << i;
    EXPECT_EQ(Str(arg.value), expected[i].value) << i;
  }
  EXPECT_EQ(parser.GetOptionCount(), 7);
  EXPECT_EQ(parser.FindOption("o", 0), 1);
  EXPECT_EQ(parser.FindOption("o", 1), 6);
  EXPECT_EQ(parser.FindOption("o", 2), 9);
  EXPECT_EQ(parser.FindOption("o", 3), -1);
  EXPECT_EQ(parser.FindOption("o", -1), -1);
  EXPECT_EQ(parser.FindOption("", 0), -1);
  EXPECT_EQ(parser.FindOption("long", 0), -1);
  EXPECT_EQ(parser.FindOption("-long", 0), 4);
  EXPECT_EQ(parser.CountOption("o"), 3);
  EXPECT_EQ(parser.CountOption(""), 0);
  EXPECT_EQ(Str(parser.GetOptionValue("o", 0)), "x=y");
  EXPECT_EQ(Str(parser.GetOptionValue("q", 0)), "");
}

// The empty name is counted as an option, found by no lookup and still
// positional for GetParam, whose bound counts it as an option.
TEST(CmdLineClassify, EmptyNameIsCountedAndPositional) {
  const CCmdLineParser parser = Parsed({"prog", "-:x", "a"});
  EXPECT_EQ(parser.GetOptionCount(), 1);
  EXPECT_EQ(parser.FindOption("", 0), -1);
  EXPECT_EQ(parser.FindOption("x", 0), -1);
  EXPECT_EQ(parser.FindOption(":x", 0), -1);
  EXPECT_EQ(Str(parser.GetParam(0)), "-:x");
  EXPECT_EQ(Str(parser.GetParam(1)), "");
  EXPECT_TRUE(parser.IsParam(1));
  EXPECT_FALSE(parser.IsOption(1));
  EXPECT_EQ(Str(parser.GetOptionValueAt(1)), "x");
}

TEST(CmdLineQueries, Params) {
  const CCmdLineParser parser = Parsed({"prog", "-x", "a", "b"});
  EXPECT_EQ(Str(parser.GetParam(0)), "a");
  EXPECT_EQ(Str(parser.GetParam(1)), "b");
  EXPECT_EQ(Str(parser.GetParam(2)), "");
  EXPECT_EQ(Str(parser.GetParam(-1)), "");

  // Index queries: first index <= i < count, compared unsigned.
  const struct {
    int i;
    bool option, param;
    const char* name;
  } rows[] = {{-1, false, false, ""}, {0, false, false, ""}, {1, true, false, "x"},
              {2, false, true, ""},   {4, false, false, ""}, {1 << 30, false, false, ""}};
  for (const auto& row : rows) {
    EXPECT_EQ(parser.IsOption(row.i), row.option) << row.i;
    EXPECT_EQ(parser.IsParam(row.i), row.param) << row.i;
    EXPECT_EQ(Str(parser.GetOptionName(row.i)), row.name) << row.i;
  }
}

TEST(CmdLineQueries, NoCaseFoldsAsciiOnly) {
  const CCmdLineParser parser = Parsed({"prog", "-O:x", "-o=y", "-\xC9:z", "-oo"});
  EXPECT_EQ(parser.FindOptionNoCase("o", 0), 1);
  EXPECT_EQ(parser.FindOptionNoCase("o", 1), 2);
  EXPECT_EQ(parser.FindOption("o", 0), 2);
  EXPECT_EQ(Str(parser.GetOptionValueNoCase("O", 1)), "y");
  EXPECT_EQ(parser.CountOptionNoCase("o"), 2);
  EXPECT_EQ(parser.CountOption("O"), 1);
  EXPECT_EQ(parser.FindOptionNoCase("\xE9", 0), -1);  // Latin-1 É/é: not ASCII
  EXPECT_EQ(parser.FindOptionNoCase("OO", 0), 4);
  EXPECT_EQ(parser.FindOptionNoCase("ooo", 0), -1);
}

TEST(CmdLineFilling, EmptyInputKeepsTheOptionCount) {
  CCmdLineParser parser;
  const char* argv[] = {"prog", "-a", "-b", "x"};
  EXPECT_TRUE(parser.Parse(4, argv));
  EXPECT_EQ(parser.GetOptionCount(), 2);
  EXPECT_FALSE(parser.Parse(0, argv));
  EXPECT_FALSE(parser.Parse(std::vector<stringEx>()));
  EXPECT_EQ(parser.GetArgCount(), 0);
  EXPECT_EQ(parser.GetOptionCount(), 2);
  // The stale count makes the bound negative; nothing is read.
  EXPECT_EQ(Str(parser.GetParam(0)), "");

  // Storing a syntax with no arguments does not classify.
  EXPECT_TRUE(parser.SetSyntax("", ":="));
  EXPECT_EQ(parser.GetOptionCount(), 2);
  // Without prefixes nothing classifies: the old count stays, and with it
  // the bound (2 arguments - 2 - 1).
  const char* again[] = {"prog", "p"};
  EXPECT_TRUE(parser.Parse(2, again));
  EXPECT_EQ(parser.GetOptionCount(), 2);
  EXPECT_TRUE(parser.IsParam(1));
  EXPECT_EQ(Str(parser.GetParam(0)), "");
}

TEST(CmdLineFilling, SyntaxChangesClassifyAgain) {
  CCmdLineParser parser = Parsed({"-p", "-a", "b"});
  EXPECT_EQ(parser.GetOptionCount(), 1);
  EXPECT_TRUE(parser.SetFirstIndex(0));
  EXPECT_EQ(parser.GetOptionCount(), 2);
  EXPECT_EQ(parser.FindOption("p", 0), 0);
  EXPECT_TRUE(parser.SetSyntax("+", ":", 0));
  EXPECT_EQ(parser.GetOptionCount(), 0);
  EXPECT_EQ(Str(parser.GetParam(2)), "b");
  EXPECT_TRUE(parser.SetSyntax("", ""));
  EXPECT_EQ(parser.GetOptionCount(), 0);

  // A first index past the list, or below 0 (a huge unsigned one): no
  // argument is classified or searched.
  for (const int first : {3, -1}) {
    EXPECT_TRUE(parser.SetSyntax("-", ":=", first));
    EXPECT_EQ(parser.GetOptionCount(), 0);
    EXPECT_FALSE(parser.IsParam(1));
    EXPECT_EQ(Str(parser.GetParam(0)), "");
    EXPECT_EQ(parser.FindOption("a", 0), -1);
  }
}

TEST(CmdLineFilling, ArgvTextsUnchanged) {
  CCmdLineParser parser;
  const char* argv[] = {"prog", "a b", "\"q\"", ""};
  EXPECT_TRUE(parser.Parse(4, argv));
  EXPECT_EQ(Raw(parser), (texts{"prog", "a b", "\"q\"", ""}));
  EXPECT_EQ(parser.GetOptionCount(), 0);
}

TEST(CmdLineToCmdLine, Quoting) {
  const CCmdLineParser positional = Parsed({"a b", "x\"y"}, "-", ":=", 0);
  stringEx out;
  positional.ToCmdLine(out);
  EXPECT_EQ(Str(out), R"("a b" "x\"y")");
  EXPECT_EQ(Split(Str(out)), (texts{"a b", "x\"y"}));

  // A backslash is escaped in quotes, so that it comes back. Fault: written
  // bare, the final backslash was lost on the way back.
  out.clear();
  Parsed({R"(c\)"}, "-", ":=", 0).ToCmdLine(out);
  EXPECT_EQ(Str(out), R"("c\\")");
  EXPECT_EQ(Split(Str(out)), texts{R"(c\)"});

  // Options are rebuilt from the first prefix and separator; the argument
  // before the first index and the empty name keep their text; an empty
  // text writes nothing.
  out = "run";
  Parsed({"-p q", "/o=out file", "-s", "--long", "-:x", "", "it's\\"}, "-/", ":=", 1).ToCmdLine(out);
  EXPECT_EQ(Str(out), R"(run"-p q" -o:"out file" -s --long -:x  "it's\\")");

  // Nothing to write: out stays.
  CCmdLineParser empty;
  out = "kept";
  empty.ToCmdLine(out);
  EXPECT_EQ(Str(out), "kept");
}

// Records appended from a parser of another syntax keep their names; with
// no prefix or separator characters to rebuild them, their text is written.
TEST(CmdLineToCmdLine, ForeignRecordsKeepTheirText) {
  CCmdLineParser target("", "", 0);
  EXPECT_EQ(target.Append(Parsed({"prog", "-o:v", "-s"})), 2);
  stringEx out;
  target.ToCmdLine(out);
  EXPECT_EQ(Str(out), "-o:v -s");
  EXPECT_EQ(target.GetOptionCount(), 0);
  EXPECT_TRUE(target.IsOption(0));
}

// Letters, blanks, both quotes, and backslashes right before a letter:
// these texts come back through ToCmdLine and ParseCmdLine unchanged.
TEST(CmdLineToCmdLine, SeededRoundTrip) {
  std::mt19937 random(20240605);
  const std::string alphabet = "ab \"'";
  for (int round = 0; round < 2000; ++round) {
    texts args(1 + random() % 6);
    for (std::string& arg : args) {
      const std::size_t length = 1 + random() % 10;
      while (arg.size() < length) {
        if (random() % 8 == 0)
          arg += "\\c";
        else
          arg += alphabet[random() % alphabet.size()];
      }
    }
    stringEx line;
    Parsed(args, "", "", 0).ToCmdLine(line);
    ASSERT_EQ(Split(Str(line)), args) << Str(line);
  }
}

// Every text that is not empty comes back as it was: each alone, all in
// one line, and as an option's name and value. Fault: a text holding a
// line feed, a carriage return, a vertical tab or a 0 byte was written bare
// and split in two (`x<LF>-rf` gave `x` and `-rf`); backslashes came back
// changed (`a\"b` as `a\b`, `c\` as `c`).
TEST(CmdLineToCmdLine, EveryTextSplitsBackAsItWas) {
  const texts table = {"plain",   "a b",        "a\tb",       "x\n-rf",     "x\r\n",      "v\vw",
                       "nul" + std::string(1, '\0') + "x",    "f\ff",       "\"",         "'",
                       "it's",    "\"a b\"",    "a\\b",       "a\\\\b",     "c\\",        "\\",
                       "a\\\"b",  "'x\\' 'y -rf z'",            "\\\\\"",     "\xff\xfe",   "\xc3(",
                       "-rf",     "$HOME",      " ",          "\n"};
  for (const std::string& text : table) {
    SCOPED_TRACE(::testing::PrintToString(text));
    stringEx line;
    Parsed({text}, "", "", 0).ToCmdLine(line);
    EXPECT_EQ(Split(Str(line)), texts{text}) << Str(line);
  }
  stringEx line;
  Parsed(table, "", "", 0).ToCmdLine(line);
  EXPECT_EQ(Split(Str(line)), table) << Str(line);

  // An option's name and value are written apart, each quoted as needed.
  for (const std::string& text : table) {
    SCOPED_TRACE(::testing::PrintToString(text));
    if (text.find_first_of(":=") != std::string::npos) continue;
    stringEx option_line;
    Parsed({"prog", "-" + text + ":" + text}).ToCmdLine(option_line);
    CCmdLineParser again;
    again.ParseCmdLine(option_line, false);
    ASSERT_EQ(again.GetArgCount(), 2) << Str(option_line);
    EXPECT_EQ(Str(again.GetOptionName(1)), text) << Str(option_line);
    EXPECT_EQ(Str(again.GetOptionValueAt(1)), text) << Str(option_line);
  }
}

TEST(CmdLineAppend, CopiesFromTheOthersFirstIndex) {
  CCmdLineParser target = Parsed({"prog", "x"});
  const CCmdLineParser other = Parsed({"tool", "-O:v", "y"});
  EXPECT_EQ(target.Append(other), 2);
  EXPECT_EQ(Raw(target), (texts{"prog", "x", "-O:v", "y"}));
  EXPECT_EQ(target.GetOptionCount(), 0);
  EXPECT_EQ(Str(target.GetOptionValueAt(2)), "v");
  EXPECT_EQ(target.FindOptionNoCase("o", 0), 2);

  EXPECT_EQ(target.Append(target), 3);
  EXPECT_EQ(Raw(target), (texts{"prog", "x", "-O:v", "y", "x", "-O:v", "y"}));
  EXPECT_EQ(target.Append(Parsed({"only"})), 0);
  EXPECT_EQ(target.Append(CCmdLineParser()), 0);
}

// Any text splits into some list, in one pass.
TEST(CmdLineBadInput, HostileTexts) {
  const std::size_t mb = std::size_t{1} << 20;
  std::mt19937 random(7);
  std::string mixed(mb, ' ');
  for (char& c : mixed) c = " \"'\\a\0"[random() % 6];
  const struct {
    std::string text;
    std::size_t arguments;
  } rows[] = {
      {std::string(mb, '"'), 0},
      {std::string(mb, '\''), 0},
      {std::string(mb, '\\'), 1},
      {std::string(mb + 1, '\\'), 1},
      {[&] {
         std::string s;
         while (s.size() < mb) s += "\\\"";
         return s;
       }(),
       1},
      {std::string(mb, '\0'), 0},
      {[&] {
         std::string s;
         while (s.size() < mb) s += "$a'b'";
         return s;
       }(),
       1},
      {mixed, npos},
  };
  for (const auto& row : rows) {
    for (const bool expand : {false, true}) {
      CCmdLineParser parser;
      parser.ParseCmdLine(stringEx(row.text.data(), row.text.size()), expand);
      if (row.arguments != npos) {
        EXPECT_EQ(parser.GetArgs().size(), row.arguments);
      }
      std::size_t total = 0;
      for (const CMDLINE_ARG& arg : parser.GetArgs()) total += arg.raw.length();
      EXPECT_LE(total, row.text.size());
    }
  }
}

// Wide texts reach the arguments in the default multi-byte encoding: here
// through a UTF-8 converter installed as the thread's own.
TEST(CmdLineWide, TextsAreConvertedToTheDefaultEncoding) {
  IMPL::SetThreadConverters(new CTextLibIConv(stringEx("UTF-8")), nullptr);
  const wchar_t* argv[] = {L"prog", L"-o:\xE9.csv", nullptr, L"x\x65E5"};
  CCmdLineParser parser;
  EXPECT_TRUE(parser.Parse(4, argv));
  EXPECT_EQ(Raw(parser), (texts{"prog", "-o:\xC3\xA9.csv", "", "x\xE6\x97\xA5"}));
  EXPECT_EQ(Str(parser.GetOptionValue("o", 0)), "\xC3\xA9.csv");
  EXPECT_FALSE(parser.Parse(0, argv));

  CCmdLineParser from_list;
  EXPECT_TRUE(from_list.Parse(std::vector<wstringEx>{wstringEx(L"prog"), wstringEx(L"\xE9")}));
  EXPECT_EQ(Raw(from_list), (texts{"prog", "\xC3\xA9"}));
  EXPECT_FALSE(from_list.Parse(std::vector<wstringEx>()));

  CCmdLineParser line("", "", 0);
  EXPECT_TRUE(line.ParseCmdLine(wstringEx(L"a \"b \xE9\""), false));
  EXPECT_EQ(Raw(line), (texts{"a", "b \xC3\xA9"}));
  ReleaseThreadConverters();
}

// The tool's road: its arguments' first conversion makes the main thread's
// converter. In a fresh process, so that no earlier test made one.
bool ThreadConverterMade() { return std::string(IMPL::exit_registrations.text()).find('t') != std::string::npos; }

void ParseArguments() {
  const char* argv[] = {"prog", "-s"};
  const bool before = ThreadConverterMade();
  CCmdLineParser parser;
  parser.Parse(2, argv);
  std::_Exit(!before && ThreadConverterMade() ? 0 : 1);
}

TEST(CmdLineWideDeathTest, NarrowArgumentsMakeTheThreadsConverter) {
  const scoped_death_test_style style("threadsafe");
  EXPECT_EXIT(ParseArguments(), testing::ExitedWithCode(0), "");
}

}  // namespace
