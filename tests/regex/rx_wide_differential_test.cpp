// Differential test of the wide instance against the C library's POSIX
// regcomp/regexec in the C.UTF-8 locale: random extended patterns with
// literals beyond ASCII, ranges, bracket sets and '.', over texts mixing
// ASCII, BMP and supplementary characters, must agree on match or no match
// and on the span of the whole match (the C library's byte offsets counted
// back in characters). Named classes and case folding are left out: the C
// library's tables follow a newer Unicode. The locale is put back
// afterwards (the 8-bit class tests depend on "C"). VELK_RX_WDIFF_ROUNDS and
// VELK_RX_WDIFF_SEED run a longer or another search by hand.
#include <gtest/gtest.h>
#include <regex.h>

#include <clocale>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "rx_test_util.h"

using namespace Velk;

namespace {

using Text = std::vector<int32_t>;  // code points

std::string Utf8(const Text& t) {
  std::string s;
  for (int32_t c : t) {
    const uint32_t u = static_cast<uint32_t>(c);
    if (u < 0x80) {
      s += static_cast<char>(u);
    } else if (u < 0x800) {
      s += static_cast<char>(0xC0 | (u >> 6));
      s += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      s += static_cast<char>(0xE0 | (u >> 12));
      s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (u >> 18));
      s += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return s;
}

std::wstring Wide(const Text& t) { return std::wstring(t.begin(), t.end()); }

std::string Show(const Text& t) { return rxtest::Shown(Wide(t)); }

// Sets the character-type and collation locale for its lifetime.
class LocaleScope {
 public:
  explicit LocaleScope(const char* name) {
    ctype_ = std::setlocale(LC_CTYPE, nullptr);
    collate_ = std::setlocale(LC_COLLATE, nullptr);
    ok_ = std::setlocale(LC_CTYPE, name) != nullptr && std::setlocale(LC_COLLATE, name) != nullptr;
  }
  ~LocaleScope() {
    std::setlocale(LC_CTYPE, ctype_.c_str());
    std::setlocale(LC_COLLATE, collate_.c_str());
  }
  bool ok() const { return ok_; }

 private:
  std::string ctype_, collate_;
  bool ok_;
};

class WidePatternMaker {
 public:
  explicit WidePatternMaker(uint64_t seed) : rng_(seed) {}
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  Text Pattern() {
    Text p = Alternation(2);
    if (Pick(6) == 0) p = Wrap(Text{'^', '('}, p, Text{')'});
    if (Pick(6) == 0) p = Wrap(Text{'('}, p, Text{')', '$'});
    return p;
  }

  Text Subject() {
    const size_t len = Pick(5) == 0 ? Pick(40) : Pick(12);
    Text t;
    for (size_t i = 0; i < len; i++) t.push_back(kAlphabet[Pick(std::size(kAlphabet))]);
    return t;
  }

 private:
  // ASCII, Latin, Greek, CJK, the end of the BMP and three planes; some
  // values share their low 16 bits (U+F600 and U+1F600, U+0400 and
  // U+10400, U+FFFD and U+10FFFD).
  static constexpr int32_t kAlphabet[] = {'a', 'b', 'a', 'b', 'z', '-', ' ', '\n', 0xE9, 0xFF, 0x100, 0x3B1,
                                          0x3B2, 0x3C9, 0x400, 0x4E2D, 0x4E2E, 0xF600, 0xFFFD, 0x1F600,
                                          0x1F601, 0x1F64F, 0x10400, 0x20000, 0x10FFFD};
  // Members of brackets: no '-', '^' or ']'.
  static constexpr int32_t kMembers[] = {'a', 'b', 'z', ' ', 0xE9, 0xFF, 0x100, 0x3B1, 0x3C9, 0x400, 0x4E2D,
                                         0xF600, 0xFFFD, 0x1F600, 0x1F601, 0x10400, 0x20000, 0x10FFFD};

  static Text Wrap(Text a, const Text& b, const Text& c) {
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
  }

  Text Alternation(int depth) {
    Text s = Branch(depth);
    while (Pick(4) == 0) {
      s.push_back('|');
      Text b = Branch(depth);
      s.insert(s.end(), b.begin(), b.end());
    }
    return s;
  }

  Text Branch(int depth) {
    Text s;
    const size_t pieces = 1 + Pick(4);
    for (size_t i = 0; i < pieces; i++) {
      Text a = Atom(depth);
      s.insert(s.end(), a.begin(), a.end());
      if (Pick(3) == 0) {
        static const char* const quantifiers[] = {"*", "+", "?", "{1,2}", "{2}"};
        for (const char* q = quantifiers[Pick(std::size(quantifiers))]; *q != '\0'; q++) s.push_back(*q);
      }
    }
    return s;
  }

  Text ReadBracket() {
    Text s{'['};
    if (Pick(3) == 0) s.push_back('^');
    const size_t items = 1 + Pick(3);
    for (size_t i = 0; i < items; i++) {
      int32_t a = kMembers[Pick(std::size(kMembers))];
      s.push_back(a);
      if (Pick(2) == 0) {
        int32_t b = kMembers[Pick(std::size(kMembers))];
        if (b < a) {
          s.back() = b;
          b = a;
        }
        if (b != s.back()) {
          s.push_back('-');
          s.push_back(b);
        }
      }
    }
    s.push_back(']');
    return s;
  }

  Text Atom(int depth) {
    const size_t kind = Pick(10);
    if (kind < 5) {
      int32_t c = kAlphabet[Pick(std::size(kAlphabet))];
      return Text{c == '\n' ? 'a' : c};
    }
    if (kind < 6) return Text{'.'};
    if (kind < 9) return ReadBracket();
    if (depth > 0) return Wrap(Text{'('}, Alternation(depth - 1), Text{')'});
    return Text{0x4E2D};
  }

  std::mt19937_64 rng_;
};

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(RxWideDifferential, AgreesWithTheCLibraryInUtf8) {
  LocaleScope utf8("C.UTF-8");
  if (!utf8.ok()) GTEST_SKIP() << "no C.UTF-8 locale";
  const uint64_t rounds = EnvNumber("VELK_RX_WDIFF_ROUNDS", 1500);
  WidePatternMaker maker(EnvNumber("VELK_RX_WDIFF_SEED", 20261213));
  int compared = 0;
  int matched = 0;
  int failures = 0;
  for (uint64_t round = 0; round < rounds && failures < 10; round++) {
    const Text pattern = maker.Pattern();
    const bool newline = maker.Pick(3) == 0;
    regex_t posix;
    if (regcomp(&posix, Utf8(pattern).c_str(), REG_EXTENDED | (newline ? REG_NEWLINE : 0)) != 0) continue;
    rxtest::CompiledAs<wchar_t> rx(Wide(pattern), RX_EXTENDED | (newline ? RX_NEWLINE : 0));
    if (rx.rc != RX_OK) {
      ADD_FAILURE() << "refused: /" << Show(pattern) << "/ code " << rx.rc;
      failures++;
      regfree(&posix);
      continue;
    }
    for (int t = 0; t < 6; t++) {
      const Text text = maker.Subject();
      const std::string bytes = Utf8(text);
      // Byte offset of each character, and of the end.
      std::vector<size_t> at;
      for (size_t i = 0, off = 0; i <= text.size(); i++) {
        at.push_back(off);
        if (i < text.size()) off += Utf8(Text{text[i]}).size();
      }
      regmatch_t pm[1];
      const int prc = regexec(&posix, bytes.c_str(), 1, pm, 0);
      std::vector<RxMatch> m(rx.rec.subexp_count + 1, RxMatch{-7, -7});
      const int rrc = rx.Run(Wide(text), m.size(), m.data());
      compared++;
      bool agree = (prc == 0) == (rrc == RX_OK) && (rrc == RX_OK || rrc == RX_ERR_NOMATCH);
      if (agree && prc == 0) {
        matched++;
        agree = at[static_cast<size_t>(m[0].start)] == static_cast<size_t>(pm[0].rm_so) &&
                at[static_cast<size_t>(m[0].end)] == static_cast<size_t>(pm[0].rm_eo);
      }
      if (!agree) {
        failures++;
        ADD_FAILURE() << "/" << Show(pattern) << "/" << (newline ? " newline" : "") << " on \"" << Show(text)
                      << "\": libc " << (prc == 0 ? std::to_string(pm[0].rm_so) + "-" + std::to_string(pm[0].rm_eo)
                                                  : std::string("no match"))
                      << " (bytes), engine " << rrc << " " << m[0].start << "-" << m[0].end << " (characters)";
      }
    }
    regfree(&posix);
  }
  EXPECT_GT(compared, static_cast<int>(rounds));
  EXPECT_GT(matched, compared / 8);
}

}  // namespace
