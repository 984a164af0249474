// A pattern of one atom gets its tree node's automaton and the search
// automaton written straight from the main automaton: they must be exactly
// what the optimiser and compaction make, arc for arc, in both instances,
// for every kind of atom and flag, and for shapes close to one atom that
// must go the long way.
#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "regex/rx_optimise.h"
#include "rx_test_util.h"

using namespace Velk;
using namespace Velk::IMPL;

namespace {

std::vector<std::vector<int>> Flat(const RxCompactNfa& c) {
  std::vector<std::vector<int>> out;
  out.push_back({c.state_count, c.colour_count, c.flags, c.pre, c.post, c.bos[0], c.bos[1], c.eos[0], c.eos[1]});
  for (int i = 0; i < c.state_count; i++) {
    std::vector<int> list;
    const RxCompactArc* a = c.states[i];
    list.push_back(a->colour);
    for (a++; a->colour != RX_NO_COLOUR; a++) list.insert(list.end(), {a->colour, a->to});
    out.push_back(list);
  }
  return out;
}

// The colours a compiled record gives a spread of characters.
template <class Ch>
std::vector<int> SampleColours(const RxInnards<Ch>& g) {
  std::vector<int> out;
  if constexpr (sizeof(Ch) == 1) {
    for (int c = 0; c < 256; c++) out.push_back(g.cm.GetColour(static_cast<char>(c)));
  } else {
    for (long c : {0L, 9L, 10L, 32L, 48L, 65L, 90L, 95L, 97L, 122L, 0xAAL, 0xE9L, 0x1C4L, 0x1C5L, 0x1C6L, 0x3F4L,
                   0x2028L, 0x4E00L, 0xF600L, 0xFFFFL, 0x10041L, 0x1F600L, 0x10FFFFL, 0x110000L, 0x7FFFFFFFL})
      out.push_back(g.cm.GetColour(static_cast<wchar_t>(c)));
  }
  return out;
}

// A compilation with the shortcuts against one without: every result must
// be that of the long way, the colour map and both automata included.
// (Patterns that may be one atom compile first on a bare main automaton and
// start again in full when they are not.)
template <class Ch>
void ExpectAsTheLongWay(const std::string& pattern, int cflags) {
  SCOPED_TRACE(pattern + " flags " + std::to_string(cflags) + (sizeof(Ch) == 1 ? " (8-bit)" : " (wide)"));
  rxtest::CompiledAs<Ch> fast(rxtest::Widen<Ch>(pattern), cflags);
  rx_single_atom_shortcut = false;
  rxtest::CompiledAs<Ch> slow(rxtest::Widen<Ch>(pattern), cflags);
  rx_single_atom_shortcut = true;
  ASSERT_EQ(fast.rc, slow.rc);
  if (fast.rc != RX_OK) {
    EXPECT_EQ(fast.rec.magic, 0);
    EXPECT_EQ(fast.rec.innards, nullptr);
    return;
  }
  EXPECT_EQ(fast.rec.info, slow.rec.info);
  EXPECT_EQ(fast.rec.subexp_count, slow.rec.subexp_count);
  const RxInnards<Ch>& f = *fast.innards();
  const RxInnards<Ch>& w = *slow.innards();
  EXPECT_EQ(f.cflags, w.cflags);
  EXPECT_EQ(f.node_count, w.node_count);
  EXPECT_EQ(f.tree->op, w.tree->op);
  EXPECT_EQ(f.tree->flags, w.tree->flags);
  EXPECT_EQ(f.cm.highest, w.cm.highest);
  EXPECT_EQ(SampleColours(f), SampleColours(w));
  EXPECT_EQ(Flat(f.tree->cnfa), Flat(w.tree->cnfa));
  EXPECT_EQ(Flat(f.search), Flat(w.search));
}

TEST(RxSingleAtom, BareCompilationsAreThoseOfTheLongWay) {
  const char* const patterns[] = {
      // One atom.
      "a", "Z", "7", ".", "\\u00e9", "\\U0001F600", "\\x41", "\\u01c5", "[\\U00010041-\\U0001005A]", "\\n",
      "[^\\n]", "\\w", "\\S", "\\D", "[[:upper:]]", "[[:lower:]]", "[[:print:]]", "[^[:digit:]a-f]", "[.]",
      "[[.comma.]]", "[[=a=]]", "[a-a]", "[]a]", "[^]a]", "[\\u0000-\\uFFFF]", "[^\\u0000-\\uFFFF]",
      "[\\u0041-\\u2FFF\\u4E00]", "*", ")", "#", " ", "-", "~", "[^a]", "[^Z]", "[^]]", "[^-]", "[^^]", "[^[]",
      "[^$]", "[^ ]",
      // May look like one, is not (or fails).
      "\\d+", "\\d\\d", "[a][b]", "[a]*]", "\\ba", "\\Aa", "[a]|[b]", "[", "[a", "\\", "\\q", "[z-a]",
      "[[:foo:]]", "(", "^", "$", "|", "\\y", "\\1", "[[:<:]]", "\\m", "[^\\]", "[^ab]", "[^a", "[a]", "^a]",
      "[^a)", "{", "}", "]", ".", "?", "+",
  };
  const int flag_sets[] = {RX_ADVANCED,
                           RX_ADVANCED | RX_ICASE,
                           RX_ADVANCED | RX_NEWLINE,
                           RX_ADVANCED | RX_NL_STOP,
                           RX_ADVANCED | RX_NL_ANCHOR | RX_ICASE,
                           RX_ADVANCED | RX_EXPECT_DETAILS,
                           RX_EXTENDED,
                           RX_EXTENDED | RX_ICASE,
                           0,
                           RX_LITERAL,
                           RX_LITERAL | RX_ICASE,
                           RX_ADVANCED | RX_NOSUB};
  for (const char* p : patterns)
    for (int f : flag_sets) {
      ExpectAsTheLongWay<wchar_t>(p, f);
      ExpectAsTheLongWay<char>(p, f);
    }
}

TEST(RxSingleAtom, AutomataAreThoseOfTheOptimiser) {
  const char* const patterns[] = {
      "a", ".", "[^a]", "[a-z]", "[[:graph:]]", "[[:alpha:]]", "[^[:space:]]", "[abc]", "[abcdefgh]",
      "[^abcdefghij]", "[[:digit:][:punct:]x-z]", "\\d", "\\W", "\\s", "\\u00e9", "[\\u0000-\\uFFFF]",
      "[\\u0100-\\u2FFF]", "\\n", "[\\n]",
      // Close to one atom: the long way, the same results.
      "ab", "a*", "a+", "a?", "(a)", "(?:a)", "^a", "a$", "a|b", "[a]{2}", "\\ba", "a(?=b)", "()", "",
      "(a)\\1", "[[:<:]]",
      // One class alone in its bracket, each of them, and shapes close to it.
      "[[:alnum:]]", "[[:ascii:]]", "[[:blank:]]", "[[:cntrl:]]", "[[:digit:]]", "[[:lower:]]", "[[:print:]]",
      "[[:punct:]]", "[[:space:]]", "[[:upper:]]", "[[:xdigit:]]", "[^[:graph:]]", "[^[:alpha:]]",
      "[^[:ascii:]]", "[[:graph:]]*", "[[:graph:]x]", "[x[:graph:]]", "[[:graph:]", "[[:graph]]", "[[:grap:]]",
      "[[:graph:]]]", "[[::]]", "[[:>:]]", "[^[:<:]]",
  };
  const int flag_sets[] = {RX_ADVANCED, RX_ADVANCED | RX_ICASE, RX_ADVANCED | RX_NEWLINE,
                           RX_ADVANCED | RX_NL_STOP, RX_EXTENDED, 0, RX_LITERAL, RX_ADVANCED | RX_NOSUB};
  for (const char* p : patterns)
    for (int f : flag_sets) {
      ExpectAsTheLongWay<wchar_t>(p, f);
      ExpectAsTheLongWay<char>(p, f);
    }
}

// Atoms after other compilations in the same thread (lent colour blocks
// already made) and a class whose split meets a table no longer white.
TEST(RxSingleAtom, MatchesAreThoseOfTheLongWay) {
  const char* const patterns[] = {"[[:alpha:]]", "[^[:alpha:]]", "[[:alpha:][:digit:]]", "[\\u00e0-\\u00ff]", "."};
  const std::wstring texts[] = {L"", L"a", L"\u00e9", L"7", L" ", L"\n", L"\u4e00", L"\U0001F600"};
  for (const char* p : patterns)
    for (int f : {RX_ADVANCED, RX_ADVANCED | RX_ICASE, RX_ADVANCED | RX_NEWLINE}) {
      rxtest::CompiledAs<wchar_t> fast(p, f);
      rx_single_atom_shortcut = false;
      rxtest::CompiledAs<wchar_t> slow(p, f);
      rx_single_atom_shortcut = true;
      ASSERT_EQ(fast.rc, RX_OK) << p;
      ASSERT_EQ(slow.rc, RX_OK) << p;
      for (const std::wstring& t : texts) {
        RxMatch m1[1] = {{-7, -7}}, m2[1] = {{-7, -7}};
        EXPECT_EQ(fast.Run(std::wstring_view(t), 1, m1), slow.Run(std::wstring_view(t), 1, m2)) << p;
        EXPECT_EQ(m1[0].start, m2[0].start) << p;
        EXPECT_EQ(m1[0].end, m2[0].end) << p;
      }
    }
}

}  // namespace

namespace {

// A thread compiles into the block its last freed record held: whatever
// colours that record's table had, the next one starts all white.
TEST(RxSingleAtom, ARecordAfterAFreedOneStartsWhite) {
  const char* const before[] = {"[\\u0100\\u3000x]", "[[:graph:]]", "[\\u0000-\\uFFFF]", "[^[:alpha:]]",
                                "\\U0001F600", "[\\u4e00-\\u4eff\\uff00]", "(a|\\u0101)\\1", "[[:alpha:]]x"};
  for (const char* p : before)
    for (const char* next : {"a", "[^a]", "[ab]"}) {
      SCOPED_TRACE(std::string(p) + " then " + next);
      { rxtest::CompiledAs<wchar_t> first(p, RX_ADVANCED); ASSERT_EQ(first.rc, RX_OK); }
      rxtest::CompiledAs<wchar_t> fresh(next, RX_ADVANCED);
      ASSERT_EQ(fresh.rc, RX_OK);
      const RxInnards<wchar_t>& g = *fresh.innards();
      const RxColour white = g.cm.GetColour(L'z');
      for (long c = 0; c <= 0xFFFF; c++) {
        if (c == L'a' || c == L'b') continue;
        ASSERT_EQ(g.cm.GetColour(static_cast<wchar_t>(c)), white) << c;
      }
      EXPECT_NE(g.cm.GetColour(L'a'), white);
    }
}

// Records compiled on one thread and freed on another, and a thread that
// ends holding the block of a freed record (its end frees it).
TEST(RxSingleAtom, RecordsOutliveTheirThreadAndThreadsLetGoOfTheirBlock) {
  std::vector<RxRecord> records(3);
  std::thread maker([&] {
    for (RxRecord& r : records) EXPECT_EQ(RxCompile(&r, L"[[:alpha:]x]", 12, RX_ADVANCED), RX_OK);
  });
  maker.join();
  for (RxRecord& r : records) {
    RxMatch m[1];
    EXPECT_EQ(RxExecute(&r, L"7x", 2, nullptr, 1, m, 0), RX_OK);
    EXPECT_EQ(m[0].start, 1);
    RxFree(&r);
  }
  std::thread user([] {
    for (const wchar_t* p : {L"a", L"[^a]", L"\\u0100"}) {
      RxRecord r{};
      ASSERT_EQ(RxCompile(&r, p, std::wcslen(p), RX_ADVANCED), RX_OK);
      RxFree(&r);
    }
    RxRecord r{};
    ASSERT_EQ(RxCompile(&r, L"b", 1, RX_ADVANCED), RX_OK);
    RxMatch m[1];
    EXPECT_EQ(RxExecute(&r, L"a\u0100", 2, nullptr, 1, m, 0), RX_ERR_NOMATCH);
    RxFree(&r);
  });
  user.join();
}

}  // namespace
