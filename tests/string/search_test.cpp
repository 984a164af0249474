// Search and compare of stringEx and wstringEx, with and without case, and
// the prefix and suffix tests of all three instances.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "string/basic_buffer.h"
#include "string/needle_search.h"
#include "string/ucs.h"

namespace {

using namespace Velk;

template <class T>
basic_buffer<T> Buf(const std::basic_string<T>& s) {
  return s.empty() ? basic_buffer<T>() : basic_buffer<T>(s.data(), s.size());
}

int Sign(int v) { return (v > 0) - (v < 0); }

// Folding as the no-case members define it, applied to a whole std string.
char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
wchar_t Fold(wchar_t c) { return static_cast<wchar_t>(UcsToLower(c)); }
template <class T>
std::basic_string<T> Fold(std::basic_string<T> s) {
  for (T& c : s) c = Fold(c);
  return s;
}

template <class T>
struct Alphabet;
template <>
struct Alphabet<char> {
  // 0xE9 sorts above every ASCII byte only when bytes compare unsigned.
  static constexpr char cased[] = {'a', 'b', 'A', 'B', '[', '\xE9', '\xC9'};
};
template <>
struct Alphabet<wchar_t> {
  // Greek sigma in three forms, the Kelvin sign (lowers to 'k'), a value
  // above U+FFFF and a negative one, which orders below 'a' as signed.
  static constexpr wchar_t cased[] = {L'a', L'b', L'k', L'K', 0x3A3, 0x3C3, 0x3C2, 0x212A, 0x10400, -3};
};

template <class T>
class Search : public testing::Test {
 protected:
  using string = std::basic_string<T>;
  std::mt19937 random{20240611};

  // Small alphabets make hits and near misses frequent; the lengths reach
  // past the needle preparation of the long-needle search.
  string RandomText(std::size_t max_length, std::size_t letters) {
    string s(random() % (max_length + 1), T());
    for (T& c : s) c = Alphabet<T>::cased[random() % letters];
    return s;
  }
  string Needle(const string& text, std::size_t max_length, std::size_t letters) {
    if (!text.empty() && random() % 2) {
      const std::size_t at = random() % text.size();
      return text.substr(at, random() % (max_length + 1));
    }
    return RandomText(max_length, letters);
  }
  std::vector<std::size_t> Positions(std::size_t length) {
    std::vector<std::size_t> positions{npos, npos - 1};
    for (std::size_t p = 0; p <= length + 2; ++p) positions.push_back(p);
    return positions;
  }
};

using TextTypes = testing::Types<char, wchar_t>;
TYPED_TEST_SUITE(Search, TextTypes);

// Every member of the general family, in all four forms, against
// std::basic_string at every position, npos included.
TYPED_TEST(Search, GeneralFamilyAgreesWithStdString) {
  using T = TypeParam;
  for (int round = 0; round < 3000; ++round) {
    const auto text = this->RandomText(round % 3 ? 12 : 60, 3 + round % 4);
    const auto needle = this->Needle(text, round % 3 ? 4 : 20, 3 + round % 4);
    const basic_buffer<T> s = Buf(text), n = Buf(needle);
    for (std::size_t pos : this->Positions(text.size())) {
      SCOPED_TRACE(testing::Message() << "round " << round << " pos " << pos);
      EXPECT_EQ(s.find(n, pos), text.find(needle, pos));
      EXPECT_EQ(s.find(needle.data(), pos, needle.size()), text.find(needle.data(), pos, needle.size()));
      EXPECT_EQ(s.find(needle.c_str(), pos), text.find(needle.c_str(), pos));
      EXPECT_EQ(s.rfind(n, pos), text.rfind(needle, pos));
      EXPECT_EQ(s.rfind(needle.data(), pos, needle.size()), text.rfind(needle.data(), pos, needle.size()));
      EXPECT_EQ(s.rfind(needle.c_str(), pos), text.rfind(needle.c_str(), pos));
      EXPECT_EQ(s.find_first_of(n, pos), text.find_first_of(needle, pos));
      EXPECT_EQ(s.find_first_of(needle.data(), pos, needle.size()), text.find_first_of(needle.data(), pos, needle.size()));
      EXPECT_EQ(s.find_first_of(needle.c_str(), pos), text.find_first_of(needle.c_str(), pos));
      EXPECT_EQ(s.find_last_of(n, pos), text.find_last_of(needle, pos));
      EXPECT_EQ(s.find_last_of(needle.data(), pos, needle.size()), text.find_last_of(needle.data(), pos, needle.size()));
      EXPECT_EQ(s.find_last_of(needle.c_str(), pos), text.find_last_of(needle.c_str(), pos));
      EXPECT_EQ(s.find_first_not_of(n, pos), text.find_first_not_of(needle, pos));
      EXPECT_EQ(s.find_first_not_of(needle.data(), pos, needle.size()),
                text.find_first_not_of(needle.data(), pos, needle.size()));
      EXPECT_EQ(s.find_first_not_of(needle.c_str(), pos), text.find_first_not_of(needle.c_str(), pos));
      EXPECT_EQ(s.find_last_not_of(n, pos), text.find_last_not_of(needle, pos));
      EXPECT_EQ(s.find_last_not_of(needle.data(), pos, needle.size()),
                text.find_last_not_of(needle.data(), pos, needle.size()));
      EXPECT_EQ(s.find_last_not_of(needle.c_str(), pos), text.find_last_not_of(needle.c_str(), pos));
      for (T c : Alphabet<T>::cased) {
        EXPECT_EQ(s.find(c, pos), text.find(c, pos));
        EXPECT_EQ(s.rfind(c, pos), text.rfind(c, pos));
        EXPECT_EQ(s.find_first_of(c, pos), text.find_first_of(c, pos));
        EXPECT_EQ(s.find_last_of(c, pos), text.find_last_of(c, pos));
        EXPECT_EQ(s.find_first_not_of(c, pos), text.find_first_not_of(c, pos));
        EXPECT_EQ(s.find_last_not_of(c, pos), text.find_last_not_of(c, pos));
      }
    }
  }
}

// The six compare forms order as std::basic_string does (by sign), for
// every position within the texts and counts that cut or overrun them.
TYPED_TEST(Search, CompareAgreesWithStdString) {
  using T = TypeParam;
  for (int round = 0; round < 1500; ++round) {
    const auto text = this->RandomText(6, 4 + round % 4);
    const auto other = round % 4 ? this->RandomText(6, 4 + round % 4) : text.substr(0, text.size() / 2);
    const basic_buffer<T> s = Buf(text), o = Buf(other);
    SCOPED_TRACE(testing::Message() << "round " << round);
    EXPECT_EQ(Sign(s.compare(o)), Sign(text.compare(other)));
    EXPECT_EQ(Sign(s.compare(other.c_str())), Sign(text.compare(other.c_str())));
    for (std::size_t pos = 0; pos <= text.size(); ++pos)
      for (std::size_t cnt : {std::size_t{0}, std::size_t{1}, std::size_t{3}, npos}) {
        EXPECT_EQ(Sign(s.compare(pos, cnt, o)), Sign(text.compare(pos, cnt, other)));
        EXPECT_EQ(Sign(s.compare(pos, cnt, other.c_str())), Sign(text.compare(pos, cnt, other.c_str())));
        for (std::size_t cnt2 = 0; cnt2 <= other.size(); ++cnt2)
          EXPECT_EQ(Sign(s.compare(pos, cnt, other.data(), cnt2)), Sign(text.compare(pos, cnt, other.data(), cnt2)));
        for (std::size_t pos2 = 0; pos2 <= other.size(); ++pos2)
          EXPECT_EQ(Sign(s.compare(pos, cnt, o, pos2, 2)), Sign(text.compare(pos, cnt, other, pos2, 2)));
      }
  }
}

// The no-case members agree with the case-sensitive std search over texts
// folded beforehand, with the rules of their own at the ends: find_no_case
// finds nothing from the end on, rfind_no_case wants the whole occurrence
// within [0, pos].
TYPED_TEST(Search, NoCaseMembersAgreeWithSearchOverFoldedText) {
  using T = TypeParam;
  constexpr std::size_t letters = std::size(Alphabet<T>::cased);
  for (int round = 0; round < 3000; ++round) {
    const auto text = this->RandomText(round % 3 ? 12 : 60, letters);
    const auto needle = this->Needle(text, round % 3 ? 4 : 20, letters);
    const auto folded = Fold(text), folded_needle = Fold(needle);
    const basic_buffer<T> s = Buf(text), n = Buf(needle);
    SCOPED_TRACE(testing::Message() << "round " << round);
    for (std::size_t pos : this->Positions(text.size())) {
      SCOPED_TRACE(testing::Message() << "pos " << pos);
      EXPECT_EQ(s.find_no_case(n, pos), pos >= text.size() ? npos : folded.find(folded_needle, pos));
      std::size_t expected = npos;
      if (!text.empty()) {
        const std::size_t last = std::min(pos, text.size() - 1);
        expected = needle.empty() ? last : folded.substr(0, last + 1).rfind(folded_needle);
      }
      EXPECT_EQ(s.rfind_no_case(n, pos), expected);
      for (T c : Alphabet<T>::cased) {
        EXPECT_EQ(s.find_no_case(c, pos), folded.find(Fold(c), pos));
        EXPECT_EQ(s.rfind_no_case(c, pos), folded.rfind(Fold(c), pos));
      }
      if (pos <= text.size()) {
        EXPECT_EQ(s.compare_no_case(pos, 3, n), Sign(folded.compare(pos, 3, folded_needle)));
      }
    }
    const std::basic_string_view<T> view(folded);
    EXPECT_EQ(s.compare_no_case(n), Sign(folded.compare(folded_needle)));
    EXPECT_EQ(s.starts_with_no_case(n), view.starts_with(folded_needle));
    EXPECT_EQ(s.ends_with_no_case(n), view.ends_with(folded_needle));
    EXPECT_EQ(s.starts_with_any_of_no_case(n), !text.empty() && folded_needle.find(folded.front()) != npos);
    EXPECT_EQ(s.ends_with_any_of_no_case(n), !text.empty() && folded_needle.find(folded.back()) != npos);
    const std::basic_string_view<T> exact(text);
    EXPECT_EQ(s.starts_with(n), exact.starts_with(needle));
    EXPECT_EQ(s.ends_with(n), exact.ends_with(needle));
    EXPECT_EQ(s.starts_with_any_of(n), !text.empty() && needle.find(text.front()) != npos);
    EXPECT_EQ(s.ends_with_any_of(n), !text.empty() && needle.find(text.back()) != npos);
  }
}

// Long needles over a two-letter text: periodic and aperiodic needles,
// occurrences that overlap, and matches that fail late.
TYPED_TEST(Search, LongNeedlesAgreeWithStdString) {
  using T = TypeParam;
  for (int round = 0; round < 2000; ++round) {
    const auto text = this->RandomText(300, 2);
    auto needle = this->Needle(text, 40, 2);
    if (round % 5 == 0)
      needle = std::basic_string<T>(this->random() % 30 + 2, Alphabet<T>::cased[0]) + Alphabet<T>::cased[1];
    // The same needle with some letters in upper case ('a' and 'b' come first).
    auto mixed = needle;
    for (T& c : mixed)
      if (this->random() % 2) c = static_cast<T>(c - 32);
    const basic_buffer<T> s = Buf(text), n = Buf(needle), m = Buf(mixed);
    for (std::size_t pos : {std::size_t{0}, std::size_t{1}, text.size() / 3, text.size() / 2, npos}) {
      SCOPED_TRACE(testing::Message() << "round " << round << " pos " << pos);
      EXPECT_EQ(s.find(n, pos), text.find(needle, pos));
      EXPECT_EQ(s.rfind(n, pos), text.rfind(needle, pos));
      if (!needle.empty()) {
        EXPECT_EQ(s.find_no_case(m, pos), text.find(needle, pos));
        EXPECT_EQ(s.rfind_no_case(m, pos),
                  text.empty() ? npos : text.substr(0, std::min(pos, text.size() - 1) + 1).rfind(needle));
      }
    }
  }
}

// Texts from empty to a little past the short-text limit, each alone in a
// block of its exact size, so that the address sanitizer sees a read past
// its end: the scans that take sixteen starts at a time and end on an
// overlapping block, and needles that end the text (rfind's first start).
// byteEx searches the same way through its field members.
TYPED_TEST(Search, ShortTextScansAgreeWithStdString) {
  using T = TypeParam;
  for (int round = 0; round < 1500; ++round) {
    const std::size_t letters = 2 + round % 3;
    auto text = this->RandomText(150, letters);
    auto needle = this->Needle(text, 40, letters);
    if (round % 4 == 0 && !text.empty()) needle = text.substr(text.size() - 1 - this->random() % text.size());
    const std::unique_ptr<T[]> text_block(new T[text.size()]), needle_block(new T[needle.size()]);
    std::copy(text.begin(), text.end(), text_block.get());
    std::copy(needle.begin(), needle.end(), needle_block.get());
    const auto s = basic_buffer<T>::view(text_block.get(), text.size());
    const auto n = basic_buffer<T>::view(needle_block.get(), needle.size());
    for (std::size_t pos : this->Positions(text.size())) {
      SCOPED_TRACE(testing::Message() << "round " << round << " length " << text.size() << " needle "
                                      << needle.size() << " pos " << pos);
      EXPECT_EQ(s.find(n, pos), text.find(needle, pos));
      EXPECT_EQ(s.rfind(n, pos), text.rfind(needle, pos));
    }
    if constexpr (std::is_same_v<T, char>) {
      const auto bytes = byteEx::view(reinterpret_cast<const unsigned char*>(text_block.get()), text.size());
      const auto separator = byteEx::view(reinterpret_cast<const unsigned char*>(needle_block.get()), needle.size());
      // The rests after the first and after the last occurrence, as a byte
      // buffer finds them.
      const std::size_t first = text.find(needle), last = text.rfind(needle), k = needle.size();
      if (k) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const byteEx after = bytes.after_view(separator, 1), after_last = bytes.rafter_view(separator, 0);
        EXPECT_EQ(after.length(), first == npos ? 0 : text.size() - first - k);
        if (after.length()) {
          EXPECT_EQ(after.data(), bytes.data() + first + k);
        }
        EXPECT_EQ(after_last.length(), last == npos ? text.size() : text.size() - last - k);
        if (after_last.length()) {
          EXPECT_EQ(after_last.data(), bytes.data() + (last == npos ? 0 : last + k));
        }
      }
    }
  }
}

// Needles of one repeated letter with another at one end (a..ab, b a..a),
// one letter alone and abab.., in texts of the same letters with a few
// changed, at every position: rfind as std::basic_string_view finds. The
// lengths reach past the short-text limit and the in-line compare of a
// needle where it may stand.
TYPED_TEST(Search, PeriodicNeedlesRFindAsStringView) {
  using T = TypeParam;
  using string = std::basic_string<T>;
  const T a = Alphabet<T>::cased[0], b = Alphabet<T>::cased[1];
  const auto periodic = [&](std::size_t n, std::size_t period) {
    string s(n, a);
    for (std::size_t i = period - 1; i < n; i += period) s[i] = b;
    return s;
  };
  for (int round = 0; round < 400; ++round) {
    const std::size_t length = this->random() % 330;
    string text = round % 5 == 0 ? periodic(length, length) : periodic(length, 1 + this->random() % 5);
    for (int changes = this->random() % 4; changes > 0 && length > 0; --changes) {
      T& c = text[this->random() % length];
      c = c == a ? b : a;
    }
    const std::size_t k = round % 7 == 0 ? 250 + this->random() % 20 : this->random() % 70;
    const string needles[] = {string(k, a) + b, b + string(k, a), string(k + 1, a), periodic(k + 2, 2)};
    const basic_buffer<T> s = Buf(text);
    const std::basic_string_view<T> view(text);
    for (const string& needle : needles) {
      const basic_buffer<T> n = Buf(needle);
      // The case is told only when it fails: a trace for each of these
      // many compares would cost more than the compares.
      for (std::size_t pos : this->Positions(text.size()))
        EXPECT_EQ(s.rfind(n, pos), view.rfind(needle, pos))
            << "round " << round << " length " << text.size() << " needle " << needle.size() << " pos " << pos;
    }
  }
}

TEST(Search, AdversarialTextsFindTheOnlyOccurrence) {
  std::string text(1 << 20, 'a');
  text.back() = 'b';
  const stringEx s(text.data(), text.size());
  EXPECT_EQ(s.find("aab"), text.size() - 3);
  const std::string needle = std::string(4000, 'a') + 'b';
  EXPECT_EQ(s.find(needle.c_str()), text.size() - needle.size());
  EXPECT_EQ(s.find_no_case(stringEx(std::string(4000, 'A').append("B").c_str())), text.size() - needle.size());
  EXPECT_EQ(s.rfind(needle.c_str()), text.size() - needle.size());
  EXPECT_EQ(s.find(std::string(4000, 'a').append("c").c_str()), npos);
  const std::string reversed = 'b' + std::string(4000, 'a');
  EXPECT_EQ(stringEx(std::string(text.rbegin(), text.rend()).c_str()).rfind(reversed.c_str()), 0u);
}

// The needle finder with the two places its scan looks at given by the
// caller (the tool gives the marker's "t)"): whatever the places, it
// finds what std::string_view finds, forward and backward, in texts long
// enough for the block scans and full enough of near misses for the
// two-way search to take over.
TEST(Search, NeedleFinderWithTheCallersPlacesFindsWhatStringViewFinds) {
  const std::string marker = "  (cfgmgr.stat) statistics refreshed";
  struct row {
    std::string needle;
    std::size_t anchor, guard;
  };
  const row rows[] = {{"x", 0, 0},     {"ab", 0, 1},    {"ab", 1, 0},     {"aab", 0, 1},   {"aab", 1, 2},
                      {"abaab", 4, 0}, {"abaab", 2, 3}, {marker, 13, 14}, {marker, 0, 35}, {marker, 35, 1}};
  std::mt19937 random(20261214);
  std::vector<std::string> texts = {"", "a", "ab", "aab", marker, std::string(200, 'a') + "b", std::string(2000, 'a')};
  for (const std::size_t length : {15, 16, 17, 63, 64, 65, 127, 300, 2000}) {
    std::string near_misses;
    while (near_misses.size() < length) near_misses += random() % 4 ? "a" : "b";
    texts.push_back(near_misses);
    // Near misses of the marker, with the marker now and then or not at all.
    for (const bool with_marker : {true, false}) {
      std::string lines;
      while (lines.size() < length) {
        const std::size_t cut = random() % marker.size();
        lines += with_marker && random() % 3 == 0 ? marker : marker.substr(0, cut) + "x";
      }
      texts.push_back(lines);
    }
  }
  for (const row& r : rows) {
    for (const std::string& text : texts) {
      const std::string_view view(text);
      IMPL::NeedleFinder<char, IMPL::exact_byte_key, false> forward(r.needle.data(), r.needle.size(), r.anchor,
                                                                  r.guard);
      IMPL::NeedleFinder<char, IMPL::exact_byte_key, true> backward(r.needle.data(), r.needle.size(), r.anchor,
                                                                  r.guard);
      const char* first = forward.Find(text.data(), text.size());
      const char* last = backward.Find(text.data(), text.size());
      EXPECT_EQ(first ? static_cast<std::size_t>(first - text.data()) : npos, view.find(r.needle))
          << r.needle << " at " << r.anchor << "," << r.guard << " in " << text;
      EXPECT_EQ(last ? static_cast<std::size_t>(last - text.data()) : npos, view.rfind(r.needle))
          << r.needle << " at " << r.anchor << "," << r.guard << " in " << text;
    }
  }
}

// --- The edge cases that define the members ---------------------------------------

TEST(Search, NeedleSearchesOnAbab) {
  const stringEx s("abab");
  EXPECT_EQ(s.find("ab", 1), 2u);
  EXPECT_EQ(s.find("", 4), 4u);
  EXPECT_EQ(s.find("", 5), npos);
  EXPECT_EQ(s.rfind("ab", npos), 2u);
  EXPECT_EQ(s.rfind("ab", 2), 2u);
  EXPECT_EQ(s.rfind(""), 4u);
  EXPECT_EQ(s.rfind_no_case(stringEx("AB"), 2), 0u);  // the one at 2 would end at 3
  EXPECT_EQ(s.rfind_no_case(stringEx("AB"), npos), 2u);
}

TEST(Search, EmptyNeedlesAndSets) {
  const stringEx s("abc"), empty, owned_empty("x", 0), none;
  EXPECT_EQ(s.find_no_case(none, 2), 2u);
  EXPECT_EQ(s.find_no_case(none, 3), npos);
  EXPECT_EQ(empty.find_no_case(none, 0), npos);
  EXPECT_EQ(s.rfind_no_case(none, 1), 1u);
  EXPECT_EQ(s.rfind_no_case(none, npos), 2u);
  EXPECT_EQ(empty.rfind_no_case(none, npos), npos);
  EXPECT_EQ(s.find_first_of(none, 0), npos);
  EXPECT_EQ(s.find_first_not_of(none, 1), 1u);
  EXPECT_EQ(s.find_last_not_of(none, npos), 2u);
  EXPECT_EQ(s.find_last_not_of(none, 1), 1u);
  EXPECT_EQ(owned_empty.compare(empty), 0);
}

TEST(Search, CompareResults) {
  EXPECT_EQ(stringEx("ab").compare(stringEx("abc")), -1);
  EXPECT_EQ(stringEx("abc").compare(stringEx("ab")), 1);
  EXPECT_LT(stringEx("abc").compare(stringEx("abd")), 0);
  EXPECT_GT(stringEx("\xE9").compare("a"), 0);  // unsigned bytes
  EXPECT_LT(wstringEx(L"\xFFFFFFFD").compare(L"a"), 0);  // signed wide values

  // Shared buffers of different lengths compare by length alone.
  const stringEx whole("abcdef");
  const stringEx head = stringEx::view(whole, 0, 3);
  EXPECT_EQ(head.compare(whole), -1);
  EXPECT_EQ(whole.compare(head), 1);
  EXPECT_EQ(whole.compare(0, 3, head), 0);
}

TEST(Search, CompareNoCase) {
  EXPECT_EQ(stringEx("ABC").compare_no_case(stringEx("abc")), 0);
  EXPECT_EQ(stringEx("a").compare_no_case(stringEx("B")), -1);
  EXPECT_EQ(stringEx("[").compare_no_case(stringEx("A")), -1);
  EXPECT_GT(stringEx("[").compare(stringEx("A")), 0);
  EXPECT_NE(stringEx("\xC4").compare_no_case(stringEx("\xE4")), 0);
  EXPECT_EQ(stringEx("\xE4").compare_no_case(stringEx("a")), 1);  // unsigned bytes
  EXPECT_EQ(stringEx().compare_no_case(stringEx()), 0);
  EXPECT_EQ(stringEx().compare_no_case(stringEx("x", 0)), 0);
  EXPECT_EQ(stringEx().compare_no_case(stringEx("a")), -1);
  EXPECT_EQ(stringEx("xABCx").compare_no_case(1, 3, stringEx("abc")), 0);
  EXPECT_EQ(stringEx("xABCx").compare_no_case(1, npos, stringEx("abc")), 1);

  // Wide text folds beyond ASCII and orders signed values.
  EXPECT_EQ(wstringEx(L"\u00C4RGER \u0394\u0399\u039A\u0397").compare_no_case(wstringEx(L"\u00E4rger \u03B4\u03B9\u03BA\u03B7")), 0);
  EXPECT_EQ(wstringEx(L"\u212A").compare_no_case(wstringEx(L"k")), 0);  // the Kelvin sign lowers to 'k'
  EXPECT_EQ(wstringEx(L"\xFFFFFFFD").compare_no_case(wstringEx(L"a")), -1);
  EXPECT_EQ(wstringEx(L"x\u00C4").find_no_case(wstringEx(L"\u00E4")), 1u);
  EXPECT_EQ(stringEx("x\xC4").find_no_case(stringEx("\xE4")), npos);
}

TEST(Search, PrefixAndSuffixTests) {
  const stringEx empty, abc("abc");
  EXPECT_TRUE(empty.starts_with(empty));
  EXPECT_TRUE(empty.ends_with(stringEx("x", 0)));
  EXPECT_TRUE(empty.starts_with_no_case(empty));
  EXPECT_TRUE(empty.ends_with_no_case(empty));
  EXPECT_FALSE(empty.starts_with_any_of(stringEx("a")));
  EXPECT_FALSE(abc.starts_with_any_of(empty));
  EXPECT_FALSE(abc.ends_with_any_of_no_case(empty));
  EXPECT_FALSE(stringEx("bc").ends_with(abc));
  EXPECT_TRUE(abc.ends_with(stringEx::view(abc, 1)));  // same address
  EXPECT_TRUE(abc.ends_with_no_case(stringEx("BC")));
  EXPECT_TRUE(abc.starts_with_any_of_no_case(stringEx("xA")));
  EXPECT_TRUE(wstringEx(L"x\u03A3").ends_with_any_of_no_case(wstringEx(L"\u03C3")));

  // The tool's marker test on a log line.
  const stringEx line("[2024-06-11 10:00:00.000 UTC+0][Info]    (x) y  (cfgmgr.stat) statistics refreshed");
  EXPECT_TRUE(line.ends_with(stringEx("  (cfgmgr.stat) statistics refreshed")));
  EXPECT_FALSE(line.ends_with(stringEx(" (cfgmgr.stat) statistics refreshed.")));

  const unsigned char bytes[] = {0x00, 0x01, 0xFF};
  const byteEx b(bytes, 3);
  EXPECT_TRUE(b.starts_with(byteEx(bytes, 2)));
  EXPECT_TRUE(b.ends_with(byteEx(bytes + 1, 2)));
  EXPECT_FALSE(b.ends_with(byteEx(bytes, 2)));
  EXPECT_TRUE(b.starts_with_any_of(byteEx(bytes, 1)));
  EXPECT_TRUE(b.ends_with_any_of(byteEx(bytes + 2, 1)));
  EXPECT_FALSE(byteEx().ends_with_any_of(b));
}

// The prefix and suffix compares at every length through the word and
// vector sizes, with one byte changed at each place in turn.
TEST(Search, PrefixAndSuffixFindEveryChangedByte) {
  std::mt19937 random(7);
  for (std::size_t n = 0; n <= 80; ++n) {
    std::string text(n + 5, '\0');
    for (char& c : text) c = static_cast<char>(random());
    const stringEx s(text.data(), text.size());
    std::string head = text.substr(0, n), tail = text.substr(5);
    EXPECT_TRUE(s.starts_with(Buf(head))) << n;
    EXPECT_TRUE(s.ends_with(Buf(tail))) << n;
    for (std::size_t at = 0; at < n; ++at) {
      head[at] ^= 0x40;
      tail[at] ^= 0x01;
      EXPECT_FALSE(s.starts_with(Buf(head))) << n << " at " << at;
      EXPECT_FALSE(s.ends_with(Buf(tail))) << n << " at " << at;
      head[at] ^= 0x40;
      tail[at] ^= 0x01;
    }
  }
}

TEST(Search, ReadersLeaveSharingAlone) {
  const stringEx s("abcabc");
  const stringEx copy = s;
  EXPECT_EQ(s.find("ca"), 2u);
  EXPECT_EQ(s.rfind_no_case(stringEx::view("BC")), 4u);
  EXPECT_TRUE(s.ends_with(stringEx::view("bc")));
  EXPECT_EQ(s.use_count(), 2);
  EXPECT_EQ(copy.data(), s.data());
}

}  // namespace
