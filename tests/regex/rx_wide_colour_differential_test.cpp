// The wide colour map against a character-by-character build over the BMP:
// classes reach the map block by block and ranges by whole blocks, so each
// random pattern of classes, ranges, single characters, negations and case
// independence is checked value by value against sets made one value at a
// time here (the colours must be exactly the classes of values that every
// set treats alike, and each value must match as its sets say).
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "rx_test_util.h"
#include "string/sanitizer_build.h"
#include "string/ucs.h"

using namespace Velk;
using namespace Velk::IMPL;

namespace {

using Wide = rxtest::CompiledAs<wchar_t>;
using Bmp = std::bitset<0x10000>;

bool InClassRanges(const RxWideClass& wc, int v) {
  for (int i = 0; i < wc.count; i++)
    if (v >= wc.ranges[i].first && v <= wc.ranges[i].last) return true;
  return false;
}

void AddIfBmp(Bmp& s, int v) {
  if (v >= 0 && v <= 0xFFFF) s.set(static_cast<size_t>(v));
}

// The case variants of one character, as the engine lists them.
void AddCaseVariants(Bmp& s, int c) {
  const int lower = UcsToLower(c);
  const int upper = UcsToUpper(c);
  const int title = UcsToTitle(c);
  if (title != upper) AddIfBmp(s, title);
  AddIfBmp(s, lower);
  AddIfBmp(s, upper);
}

std::wstring Escape(int v) {
  wchar_t buf[8];
  std::swprintf(buf, 8, L"\\u%04X", v);
  return buf;
}

const char* const kClassNames[] = {"alnum", "alpha", "ascii", "blank", "cntrl", "digit", "graph",
                                   "lower", "print", "punct", "space", "upper", "xdigit"};

// One random pattern: alternatives of brackets (some negated) and single
// characters, with the sets each element makes and what each alternative
// matches, built one value at a time.
struct RandomPattern {
  std::wstring text;
  bool icase = false;
  std::vector<Bmp> sets;        // every split the compilation makes: a bracket splits by its union
  std::vector<Bmp> matches;     // per alternative
  std::vector<int> boundaries;  // values worth probing

  explicit RandomPattern(std::mt19937& rng) {
    icase = rng() % 3 == 0;
    const int alternatives = 1 + static_cast<int>(rng() % 3);
    for (int a = 0; a < alternatives; a++) {
      if (a > 0) text += L'|';
      if (rng() % 5 == 0) {
        const int c = RandomValue(rng);
        text += Escape(c);
        Bmp s;
        if (icase)
          AddCaseVariants(s, c);
        else
          s.set(static_cast<size_t>(c));
        sets.push_back(s);
        matches.push_back(s);
        boundaries.push_back(c);
        continue;
      }
      const bool negated = rng() % 3 == 0;
      text += negated ? L"[^" : L"[";
      Bmp in;
      const int elements = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < elements; e++) {
        Bmp s;
        switch (rng() % 3) {
          case 0: {
            std::string name = kClassNames[rng() % std::size(kClassNames)];
            text += L"[:" + rxtest::Widen<wchar_t>(name) + L":]";
            if (icase && (name == "lower" || name == "upper")) name = "alpha";
            const std::wstring wide_name = rxtest::Widen<wchar_t>(name);
            const RxWideClass* wc = RxFindWideClass(wide_name.data(), wide_name.data() + wide_name.size());
            for (int v = 0; v <= 0xFFFF; v++)
              if (InClassRanges(*wc, v)) s.set(static_cast<size_t>(v));
            break;
          }
          case 1: {
            static const int spans[] = {1, 8, 300, 5000, 40000};
            const int first = RandomValue(rng);
            const int last = std::min(0xFFFF, first + static_cast<int>(rng() % spans[rng() % std::size(spans)]));
            text += Escape(first) + L"-" + Escape(last);
            for (int v = first; v <= last; v++) {
              s.set(static_cast<size_t>(v));
              if (icase) {
                AddIfBmp(s, UcsToLower(v));
                AddIfBmp(s, UcsToUpper(v));
                AddIfBmp(s, UcsToTitle(v));
              }
            }
            boundaries.insert(boundaries.end(), {first - 1, first, last, last + 1});
            break;
          }
          default: {
            const int c = RandomValue(rng);
            text += Escape(c);
            if (icase)
              AddCaseVariants(s, c);
            else
              s.set(static_cast<size_t>(c));
            boundaries.push_back(c);
          }
        }
        in |= s;
      }
      text += L"]";
      sets.push_back(in);
      matches.push_back(negated ? ~in : in);
    }
  }

  // Mostly letters of the first blocks, where cases and classes are dense.
  static int RandomValue(std::mt19937& rng) {
    switch (rng() % 4) {
      case 0: return 0x20 + static_cast<int>(rng() % 0x60);
      case 1: return 0x80 + static_cast<int>(rng() % 0x580);
      default: return 1 + static_cast<int>(rng() % 0xFFFE);
    }
  }
};

TEST(RxWideColourDifferential, MapAndMatchesAgreeWithAValueByValueBuild) {
  const unsigned seed = 20261213;
  std::mt19937 rng(seed);
  // Under a sanitizer the first third of the rounds; the default build
  // runs them all.
#ifdef VELK_SANITIZED
  constexpr int rounds = 20;
#else
  constexpr int rounds = 60;
#endif
  for (int round = 0; round < rounds; round++) {
    const RandomPattern p(rng);
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + ": " +
                 rxtest::Shown(p.text) + (p.icase ? " (icase)" : ""));
    Wide r(p.text, RX_ADVANCED | (p.icase ? RX_ICASE : 0));
    ASSERT_EQ(r.rc, RX_OK);
    const auto& cm = r.innards()->cm;

    // Two values share a colour exactly when every set treats them alike;
    // values in no set stay white.
    std::map<RxColour, std::vector<bool>> signature_of;
    std::map<std::vector<bool>, RxColour> colour_of;
    std::map<RxColour, uint64_t> counted;
    int wrong = 0;
    for (int v = 0; v <= 0xFFFF && wrong < 5; v++) {
      std::vector<bool> sig;
      bool any = false;
      for (const Bmp& s : p.sets) {
        sig.push_back(s.test(static_cast<size_t>(v)));
        any = any || sig.back();
      }
      const RxColour co = cm.GetColour(static_cast<wchar_t>(v));
      counted[co]++;
      const auto [at_sig, new_colour] = signature_of.emplace(co, sig);
      const auto [at_colour, new_sig] = colour_of.emplace(sig, co);
      if (at_sig->second != sig || at_colour->second != co || (co == 0) == any) {
        ADD_FAILURE() << "U+" << std::hex << v << " colour " << std::dec << co;
        wrong++;
      }
    }
    for (const auto& [co, n] : counted) EXPECT_GE(cm.descs[co].count, n) << "colour " << co;

    // Each alternative is one character wide: a value matches when one of
    // them takes it.
    std::vector<int> probes = p.boundaries;
    for (int i = 0; i < 300; i++) probes.push_back(static_cast<int>(rng() % 0x10000));
    for (int v : probes) {
      if (v < 0 || v > 0xFFFF) continue;
      bool want = false;
      for (const Bmp& m : p.matches) want = want || m.test(static_cast<size_t>(v));
      RxMatch m[1];
      const std::wstring text(1, static_cast<wchar_t>(v));
      EXPECT_EQ(r.Run(std::wstring_view(text), 1, m), want ? RX_OK : RX_ERR_NOMATCH) << "U+" << std::hex << v;
    }
  }
}

// Each class's blocks and masks hold exactly its ranges.
TEST(RxWideColourDifferential, ClassBlocksHoldTheirRanges) {
  for (const RxWideClass& wc : rx_wide_classes) {
    int wrong = 0;
    for (int v = 0; v <= 0xFFFF && wrong < 5; v++) {
      const uint16_t kind = wc.blocks[v >> 8];
      const bool in = kind == RX_BLOCK_ALL ||
                      (kind >= RX_BLOCK_MASKS && rx_wide_class_masks[kind - RX_BLOCK_MASKS].Has(v & 0xFF));
      if (in != InClassRanges(wc, v)) {
        ADD_FAILURE() << wc.name << " U+" << std::hex << v;
        wrong++;
      }
    }
  }
}

}  // namespace
