// Unicode character properties: the tables against the Unicode 3.1 data for
// every code point and against ICU for every character Unicode 3.1 had, the
// layout the regex engine reads, and values beyond U+10FFFF.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

#include "string/data/ucs_reference.inc"
#include "string/ucs.h"

namespace {

using namespace Velk;

// The category numbers, by the two-letter names of the character data.
int CategoryNumber(std::string_view name) {
  // The position of a name is its number, so the order has to agree with what UcsCategory returns:
  // "Cn" is 0, "Nd" is 9, "So" is 29. ICU's own numbering parts from this one at 19, so its values
  // cannot be used here without the translation in the ICU test.
  static constexpr std::string_view names[] = {"Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Me", "Mc", "Nd",
                                                "Nl", "No", "Zs", "Zl", "Zp", "Cc", "Cf", "Co", "Cs", "Pc",
                                                "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So"};
  for (int i = 0; i < 30; ++i)
    if (names[i] == name) return i;
  // A non-fatal failure: the caller carries on with -1. Where the category runs are expanded, the
  // cast to a byte turns that into 255, which is no category number, so the code points of that
  // run fail too.
  ADD_FAILURE() << "unknown category " << name;
  return -1;
}

// Expands the reference runs into one category per code point, then walks the code space once,
// comparing the category and the three case mappings with the reference. Surrogates, private use
// and unassigned codes are compared like any other value.
TEST(UcsTables, EveryCodePointAgreesWithTheCharacterData) {
  constexpr int last_code = 0x10FFFF;
  std::vector<std::uint8_t> expected_category(last_code + 1);
  const auto& runs = ucs_reference::category_runs;
  const std::size_t run_count = std::size(runs);
  for (std::size_t r = 0; r < run_count; ++r) {
    // A run stores only where it begins; it ends just before the next one, and the last reaches
    // U+10FFFF. The runs must therefore be in ascending order. Codes before the first run would
    // keep 0, the number of "Cn".
    const std::uint32_t end = r + 1 < run_count ? runs[r + 1].first : last_code + 1;
    const auto category = static_cast<std::uint8_t>(CategoryNumber(runs[r].name));
    std::fill(expected_category.begin() + runs[r].first, expected_category.begin() + end, category);
  }
  // Case mappings, the code itself where the data has none.
  std::size_t next_case = 0;
  // Looks up a code by moving a cursor that never goes back, which avoids a search per code point.
  // It needs entries sorted by code and calls with ascending ch: asked for a smaller code later,
  // it would already be past the entry and would return the code itself.
  const auto mappings = [&next_case](int ch) {
    const auto& entries = ucs_reference::case_entries;
    while (next_case < std::size(entries) && static_cast<int>(entries[next_case].code) < ch) ++next_case;
    if (next_case < std::size(entries) && static_cast<int>(entries[next_case].code) == ch) {
      const auto& e = entries[next_case];
      // Upper, lower, title: the structured binding in the loop below takes them in this order.
      return std::array<int, 3>{static_cast<int>(e.upper), static_cast<int>(e.lower), static_cast<int>(e.title)};
    }
    return std::array<int, 3>{ch, ch, ch};
  };

  int failures = 0;
  // Stops after 20 mismatches, so that a broken table does not print a message for each of more
  // than a million code points.
  for (int ch = 0; ch <= last_code && failures < 20; ++ch) {
    const auto [upper, lower, title] = mappings(ch);
    const bool ok = UcsCategory(ch) == expected_category[ch] && UcsToUpper(ch) == upper && UcsToLower(ch) == lower &&
                    UcsToTitle(ch) == title;
    if (!ok) {
      ++failures;
      // The expected category is held in a byte, which a stream would print as a character; the
      // conversion to int makes it a number.
      ADD_FAILURE() << std::hex << "U+" << ch << ": category " << UcsCategory(ch) << " upper " << UcsToUpper(ch)
                    << " lower " << UcsToLower(ch) << " title " << UcsToTitle(ch) << ", data: category "
                    << std::dec << int{expected_category[ch]} << std::hex << " upper " << upper << " lower "
                    << lower << " title " << title;
    }
  }
}

// The characters whose category a later Unicode version changed, with
// ICU's (today's) category: the tables keep 3.1's.
struct recategorised {
  // Both ends are included; a single character has first equal to last.
  int first, last;
  // The two-letter name of ICU's category, checked against the ICU in use, so an ICU that changes
  // one of these again makes the test fail here.
  const char* now;
  const char* why;
};
// The runs must not overlap. The first match replaces the expected category with the table's own,
// so a second match for the same character would compare its "now" with the wrong value.
constexpr recategorised recategorised_runs[] = {
    {0x00A7, 0x00A7, "Po", "section sign: punctuation"},
    {0x00AA, 0x00AA, "Lo", "ordinal indicators: letters without case"},
    {0x00AD, 0x00AD, "Cf", "soft hyphen: a format character"},
    {0x00B6, 0x00B6, "Po", "pilcrow: punctuation"},
    {0x00BA, 0x00BA, "Lo", "ordinal indicators: letters without case"},
    {0x0294, 0x0294, "Lo", "glottal stop: no case"},
    {0x02B9, 0x02BA, "Lm", "spacing modifier letters: letters"},
    {0x02C6, 0x02CF, "Lm", "spacing modifier letters: letters"},
    {0x02EC, 0x02EC, "Lm", "spacing modifier letters: letters"},
    {0x0374, 0x0374, "Lm", "Greek numeral sign: a modifier letter"},
    {0x05BE, 0x05BE, "Pd", "maqaf: a dash"},
    {0x06DD, 0x06DD, "Cf", "end of ayah: a format character"},
    {0x06DE, 0x06DE, "So", "rub el hizb: a symbol"},
    {0x0B83, 0x0B83, "Lo", "Tamil visarga: a letter"},
    {0x0F14, 0x0F14, "Po", "Tibetan gter tsheg: punctuation"},
    {0x10D0, 0x10F6, "Ll", "Georgian Mkhedruli: lower case once Mtavruli was encoded"},
    {0x1369, 0x1371, "No", "Ethiopic digits: not decimal"},
    {0x13A0, 0x13F4, "Lu", "Cherokee: upper case once its lower case was encoded"},
    {0x166D, 0x166D, "So", "Canadian syllabics chi sign: a symbol"},
    {0x17B4, 0x17B5, "Mn", "Khmer inherent vowels: non-spacing"},
    {0x17D7, 0x17D7, "Lm", "Khmer repetition sign: a modifier letter"},
    {0x17DC, 0x17DC, "Lo", "Khmer avakrahasanya: a letter"},
    {0x180B, 0x180D, "Mn", "Mongolian free variation selectors: marks"},
    {0x1885, 0x1886, "Mn", "Mongolian Ali Gali baluda: marks"},
    {0x200B, 0x200B, "Cf", "zero width space: a format character"},
    {0x207F, 0x207F, "Lm", "superscript n: a modifier letter"},
    {0x2118, 0x2118, "Sm", "Weierstrass p: a mathematical symbol"},
    {0x2132, 0x2132, "Lu", "turned F: upper case once its lower case was encoded"},
    {0x2183, 0x2183, "Lu", "reversed Roman C: upper case once its lower case was encoded"},
    {0x2308, 0x2308, "Ps", "ceiling and floor brackets: paired punctuation"},
    {0x2309, 0x2309, "Pe", "ceiling and floor brackets: paired punctuation"},
    {0x230A, 0x230A, "Ps", "ceiling and floor brackets: paired punctuation"},
    {0x230B, 0x230B, "Pe", "ceiling and floor brackets: paired punctuation"},
    {0x302E, 0x302F, "Mc", "Hangul tone marks: spacing"},
    {0x30FB, 0x30FB, "Po", "katakana middle dot: other punctuation"},
    {0xA015, 0xA015, "Lm", "Yi iteration mark: a modifier letter"},
    {0xFD3E, 0xFD3E, "Pe", "ornate parentheses: opening and closing swapped"},
    {0xFD3F, 0xFD3F, "Ps", "ornate parentheses: opening and closing swapped"},
    {0xFF65, 0xFF65, "Po", "half-width katakana middle dot: other punctuation"},
    {0x10341, 0x10341, "Nl", "Gothic letter ninety: a letter number"},
};

// Every character Unicode 3.1 had, against ICU: the category, and each
// case mapping unless it leads to a character encoded after 3.1 (3.1 had
// none there). The differences are the listed changes of category and
// one change of mapping.
TEST(UcsTables, EveryCharacterOfUnicode31AgreesWithIcu) {
  // ICU's category numbers, in the tables' numbering.
  constexpr int from_icu[U_CHAR_CATEGORY_COUNT] = {
      UCS_Cn, UCS_Lu, UCS_Ll, UCS_Lt, UCS_Lm, UCS_Lo, UCS_Mn, UCS_Me, UCS_Mc, UCS_Nd,
      UCS_Nl, UCS_No, UCS_Zs, UCS_Zl, UCS_Zp, UCS_Cc, UCS_Cf, UCS_Co, UCS_Cs, UCS_Pd,
      UCS_Ps, UCS_Pe, UCS_Pc, UCS_Po, UCS_Sm, UCS_Sc, UCS_Sk, UCS_So, UCS_Pi, UCS_Pf};
  // u_charAge gives the version that introduced a code point, major number first: 3.0 and 3.1
  // pass, 3.2 and 4.0 do not. An unassigned code has version 0.0 and would pass as well, so the
  // loop below has to test for that separately.
  const auto in_31 = [](UChar32 c) {
    UVersionInfo age;
    u_charAge(c, age);
    return age[0] < 3 || (age[0] == 3 && age[1] <= 1);
  };
  std::vector<bool> listed_seen(std::size(recategorised_runs));
  int compared = 0, failures = 0;
  for (UChar32 c = 0; c <= 0x10FFFF && failures < 20; ++c) {
    if (u_charType(c) == U_UNASSIGNED || !in_31(c)) continue;
    ++compared;
    // ICU's number serves as the index: its 19 is dash punctuation, which is 20 in the tables'
    // numbering.
    int expected = from_icu[u_charType(c)];
    for (std::size_t i = 0; i < std::size(recategorised_runs); ++i)
      if (c >= recategorised_runs[i].first && c <= recategorised_runs[i].last) {
        EXPECT_EQ(expected, CategoryNumber(recategorised_runs[i].now)) << std::hex << c;
        listed_seen[i] = true;
        // From here on the category comparison below cannot fail for a listed character, only its
        // case mappings can. The category itself is held to the 3.1 data by the test of every code
        // point above.
        expected = UcsCategory(c);  // 3.1's, whatever it was, is not ICU's
        EXPECT_NE(expected, from_icu[u_charType(c)]) << std::hex << c << " is no longer recategorised";
      }
    // A mapping to a later character counts as none. ICU takes U+10D0 to the capital U+1C90, which
    // 3.1 did not have, so the expected upper case is U+10D0 itself.
    const auto mapped = [&](UChar32 to) { return in_31(to) ? to : c; };
    // ICU's capital for U+03F2 is U+03F9, which is later than 3.1, so mapped() would expect no
    // mapping at all. The 3.1 data has capital sigma, U+03A3, for both upper and title case, hence
    // the constant here and in the title comparison.
    const UChar32 upper = c == 0x03F2 ? 0x03A3 : mapped(u_toupper(c));  // lunate sigma: now its own capital
    if (UcsCategory(c) != expected || UcsToUpper(c) != upper || UcsToLower(c) != mapped(u_tolower(c)) ||
        UcsToTitle(c) != (c == 0x03F2 ? 0x03A3 : mapped(u_totitle(c)))) {
      ++failures;
      // The upper case shown is the expected one, but lower and title are ICU's raw answers and
      // may name a character encoded after 3.1 that the comparison itself replaced with c.
      ADD_FAILURE() << std::hex << "U+" << c << ": category " << UcsCategory(c) << " upper " << UcsToUpper(c)
                    << " lower " << UcsToLower(c) << " title " << UcsToTitle(c) << "; ICU: category "
                    << std::dec << expected << std::hex << " upper " << upper << " lower " << u_tolower(c)
                    << " title " << u_totitle(c);
    }
  }
  // A row that matched no character is stale or mistyped. Stopping early at 20 failures can also
  // leave later rows unseen.
  EXPECT_EQ(std::count(listed_seen.begin(), listed_seen.end(), false), 0);
  // Guards against passing for want of work, should the filter above start to skip nearly
  // everything.
  EXPECT_GT(compared, 90000);
}

// For the BMP, code >> 5 picks one of 2048 pages, the page names a block of 32 bytes, and the low
// five bits pick a byte there that numbers a property word. Sharing equal blocks and words keeps
// this to 2048 + 7360 + 492 = 9900 bytes.
TEST(UcsTables, LayoutIsThreeLevelsOfDistinctEntries) {
  std::set<std::int32_t> words(std::begin(ucs_properties), std::end(ucs_properties));
  // Together with the size check below, 123 distinct values in 123 places means that no word is
  // stored twice.
  EXPECT_EQ(words.size(), 123u);
  EXPECT_EQ(ucs_properties[0], 0) << "word 0 is the unassigned word";
  EXPECT_EQ(sizeof ucs_page_index, 2048u);
  EXPECT_EQ(sizeof ucs_block_table, 230u * 32);
  EXPECT_EQ(sizeof ucs_properties, 123u * 4);

  std::set<int> used_blocks;
  for (std::uint8_t block : ucs_page_index) {
    ASSERT_LT(block, 230);
    used_blocks.insert(block);
  }
  EXPECT_EQ(used_blocks.size(), 230u) << "no block goes unused";
  for (std::uint8_t number : ucs_block_table) ASSERT_LT(number, 123);
  for (int a = 0; a < 230; ++a)
    for (int b = a + 1; b < 230; ++b)
      ASSERT_NE(std::memcmp(ucs_block_table + a * 32, ucs_block_table + b * 32, 32), 0) << a << " and " << b;

  // All CJK ideographs, Hangul syllables and Yi share the one block of
  // letters without case.
  const int letters = ucs_page_index[0x4E00 >> 5];
  EXPECT_EQ(ucs_page_index[0xAC00 >> 5], letters);
  EXPECT_EQ(ucs_page_index[0xA000 >> 5], letters);
  // 1310 pages of 32 make 41920 codes served by a single block. The count is exact, so a change to
  // the category or case of one code in these pages alters it.
  EXPECT_EQ(std::count(std::begin(ucs_page_index), std::end(ucs_page_index), letters), 1310);
}

// Every entry of `index` names one of `rows` rows of 32 in `table`; each row
// is used and differs from every other; every table entry is below `limit`.
void ExpectSharedRows(const std::uint8_t* index, std::size_t index_count, const std::uint8_t* table, int rows,
                      int limit) {
  // As many distinct values as rows, with the largest below rows, leaves no row unnamed. The index
  // must not be empty, because the largest value is read from the end of the set.
  std::set<int> used(index, index + index_count);
  EXPECT_EQ(used.size(), static_cast<std::size_t>(rows)) << "no row goes unused";
  EXPECT_LT(*used.rbegin(), rows);
  EXPECT_LT(*std::max_element(table, table + rows * 32), limit);
  for (int a = 0; a < rows; ++a)
    for (int b = a + 1; b < rows; ++b) EXPECT_NE(std::memcmp(table + a * 32, table + b * 32, 32), 0) << a << ", " << b;
}

TEST(UcsTables, SupplementaryLayoutIsFourLevelsOfDistinctEntries) {
  const std::set<std::int32_t> words(std::begin(ucs_supp_properties), std::end(ucs_supp_properties));
  EXPECT_EQ(words.size(), std::size(ucs_supp_properties));
  EXPECT_EQ(ucs_supp_properties[0], 0) << "word 0 is the unassigned word";
  // The index starts at U+10000 and covers the sixteen planes up to U+10FFFF, so code - 0x10000 is
  // what gets divided by the chunk size.
  EXPECT_EQ(std::size(ucs_supp_chunk_index) * ucs_supp_chunk_size, 0x100000u);
  // Each level is checked as the index of the next: chunk numbers select rows of 32 block numbers,
  // and in the second call those select rows of 32 word numbers. 32 blocks of 32 codes make a
  // chunk of 1024.
  ExpectSharedRows(ucs_supp_chunk_index, std::size(ucs_supp_chunk_index), ucs_supp_chunk_table, ucs_supp_chunk_kinds,
                   ucs_supp_block_count);
  ExpectSharedRows(ucs_supp_chunk_table, std::size(ucs_supp_chunk_table), ucs_supp_block_table, ucs_supp_block_count,
                   ucs_supp_property_count);
  // CJK Extension B shares one block of letters without case, as the BMP's
  // ideographs do; planes 15 and 16 share one chunk of private use.
  EXPECT_EQ(ucs_supp_chunk_index[(0x20000 - 0x10000) / 1024], ucs_supp_chunk_index[(0x2A000 - 0x10000) / 1024]);
  // This compares entries 896 and 960, the first chunk of each plane. The last chunk of a plane
  // cannot be the same one, since U+FFFFE and U+10FFFF are unassigned.
  EXPECT_EQ(ucs_supp_chunk_index[(0xF0000 - 0x10000) / 1024], ucs_supp_chunk_index[(0x100000 - 0x10000) / 1024]);
}

TEST(UcsTables, PropertyWordsAsTheRegexEngineReadsThem) {
  // 'A' and 'a' share the upper part of the word because they are 32 apart in either direction;
  // the low byte tells them apart, with category 1 (Lu) against 2 (Ll).
  EXPECT_EQ(UcsProperty('A'), 0x08000041);
  EXPECT_EQ(UcsProperty('a'), 0x08000082);
  // U+01C5 is its own title case between U+01C4 and U+01C6.
  const std::int32_t dz = UcsProperty(0x01C5);
  EXPECT_EQ(dz & ucs_category_mask, UCS_Lt);
  // The shift binds tighter than &, so this moves the field down first and then keeps three bits.
  EXPECT_EQ(dz >> ucs_case_type_shift & 7, 6);
  EXPECT_EQ(dz >> ucs_distance_shift, 1);
  // The distance is signed and sits at the top of the word, so the shift has to preserve the sign.
  // The capital of U+00FF is U+0178, and 255 - 376 = -121.
  EXPECT_EQ(UcsProperty(0x00FF) >> ucs_distance_shift, -121);
}

// A code without a mapping is listed with itself in that column, which is also what the functions
// return for it.
struct PropertyCase {
  int ch, category, upper, lower, title;
};

// Picks cases that simple assumptions get wrong. Case is not confined to letters (U+0345 is a
// mark, U+24D0 a symbol), title can differ from upper (U+01C4), and mappings need not lead back:
// U+212A lowers to 'k', whose capital is 'K'.
TEST(UcsTables, TellingValues) {
  const PropertyCase cases[] = {
      {0x0009, UCS_Cc, 0x0009, 0x0009, 0x0009}, {0x00A0, UCS_Zs, 0x00A0, 0x00A0, 0x00A0},
      {0x0663, UCS_Nd, 0x0663, 0x0663, 0x0663}, {0x0903, UCS_Mc, 0x0903, 0x0903, 0x0903},
      {0x20DD, UCS_Me, 0x20DD, 0x20DD, 0x20DD}, {0xE000, UCS_Co, 0xE000, 0xE000, 0xE000},
      {0xD800, UCS_Cs, 0xD800, 0xD800, 0xD800}, {0x0220, UCS_Cn, 0x0220, 0x0220, 0x0220},
      {0x03F4, UCS_Lu, 0x03F4, 0x03B8, 0x03F4}, {'A', UCS_Lu, 'A', 'a', 'A'},
      {'a', UCS_Ll, 'A', 'a', 'A'},             {'1', UCS_Nd, '1', '1', '1'},
      {0x00FF, UCS_Ll, 0x0178, 0x00FF, 0x0178}, {0x0130, UCS_Lu, 0x0130, 0x0069, 0x0130},
      {0x0131, UCS_Ll, 0x0049, 0x0131, 0x0049}, {0x017F, UCS_Ll, 0x0053, 0x017F, 0x0053},
      {0x01C4, UCS_Lu, 0x01C4, 0x01C6, 0x01C5}, {0x01C5, UCS_Lt, 0x01C4, 0x01C6, 0x01C5},
      {0x01C6, UCS_Ll, 0x01C4, 0x01C6, 0x01C5}, {0x2160, UCS_Nl, 0x2160, 0x2170, 0x2160},
      {0x24D0, UCS_So, 0x24B6, 0x24D0, 0x24B6}, {0x00B5, UCS_Ll, 0x039C, 0x00B5, 0x039C},
      {0x1FBE, UCS_Ll, 0x0399, 0x1FBE, 0x0399}, {0x2126, UCS_Lu, 0x2126, 0x03C9, 0x2126},
      {0x212A, UCS_Lu, 0x212A, 0x006B, 0x212A}, {0x212B, UCS_Lu, 0x212B, 0x00E5, 0x212B},
      {0x1F88, UCS_Lt, 0x1F88, 0x1F80, 0x1F88}, {0x0345, UCS_Mn, 0x0399, 0x0345, 0x0399},
      {0xFFFE, UCS_Cn, 0xFFFE, 0xFFFE, 0xFFFE}, {0xFFFF, UCS_Cn, 0xFFFF, 0xFFFF, 0xFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "U+" << c.ch);
    EXPECT_EQ(UcsCategory(c.ch), c.category);
    EXPECT_EQ(UcsToUpper(c.ch), c.upper);
    EXPECT_EQ(UcsToLower(c.ch), c.lower);
    EXPECT_EQ(UcsToTitle(c.ch), c.title);
  }
}

// Above U+FFFF a value never borrows the entry of its low 16 bits, and
// beyond U+10FFFF every value is unassigned.
TEST(UcsTables, ValuesAboveTheBmpKeepTheirOwnProperties) {
  // Many rows sit on either side of a boundary: U+10425 is the last capital and U+10426 is
  // unassigned. The negative values check that there is no masking: the low 16 bits of -23 are
  // 0xFFE9, an assigned character.
  const PropertyCase cases[] = {
      {0x10300, UCS_Lo, 0x10300, 0x10300, 0x10300},  {0x1034A, UCS_Nl, 0x1034A, 0x1034A, 0x1034A},
      {0x10400, UCS_Lu, 0x10400, 0x10428, 0x10400},  {0x10425, UCS_Lu, 0x10425, 0x1044D, 0x10425},
      {0x10426, UCS_Cn, 0x10426, 0x10426, 0x10426},  {0x10428, UCS_Ll, 0x10400, 0x10428, 0x10400},
      {0x1044D, UCS_Ll, 0x10425, 0x1044D, 0x10425},  {0x1044E, UCS_Cn, 0x1044E, 0x1044E, 0x1044E},
      {0x1D165, UCS_Mc, 0x1D165, 0x1D165, 0x1D165},  {0x1D173, UCS_Cf, 0x1D173, 0x1D173, 0x1D173},
      {0x1D400, UCS_Lu, 0x1D400, 0x1D400, 0x1D400},  {0x1D41A, UCS_Ll, 0x1D41A, 0x1D41A, 0x1D41A},
      {0x1D455, UCS_Cn, 0x1D455, 0x1D455, 0x1D455},  {0x1D6C1, UCS_Sm, 0x1D6C1, 0x1D6C1, 0x1D6C1},
      {0x1D7CE, UCS_Nd, 0x1D7CE, 0x1D7CE, 0x1D7CE},  {0xE0001, UCS_Cf, 0xE0001, 0xE0001, 0xE0001},
      {0xE0041, UCS_Cf, 0xE0041, 0xE0041, 0xE0041},  {0xE0080, UCS_Cn, 0xE0080, 0xE0080, 0xE0080},
      {0x10041, UCS_Cn, 0x10041, 0x10041, 0x10041},  // not the entry of 'A'
      {0x1F600, UCS_Cn, 0x1F600, 0x1F600, 0x1F600},  // not the private use of U+F600
      {0x20041, UCS_Lo, 0x20041, 0x20041, 0x20041},  {0x2000A, UCS_Lo, 0x2000A, 0x2000A, 0x2000A},
      {0x2A6D6, UCS_Lo, 0x2A6D6, 0x2A6D6, 0x2A6D6},  {0x2A6D7, UCS_Cn, 0x2A6D7, 0x2A6D7, 0x2A6D7},
      {0x2F800, UCS_Lo, 0x2F800, 0x2F800, 0x2F800},  {0x2FA1D, UCS_Lo, 0x2FA1D, 0x2FA1D, 0x2FA1D},
      {0x2FA1E, UCS_Cn, 0x2FA1E, 0x2FA1E, 0x2FA1E},  {0xF0000, UCS_Co, 0xF0000, 0xF0000, 0xF0000},
      {0xFFFFD, UCS_Co, 0xFFFFD, 0xFFFFD, 0xFFFFD},  {0xFFFFE, UCS_Cn, 0xFFFFE, 0xFFFFE, 0xFFFFE},
      {0x10FFFD, UCS_Co, 0x10FFFD, 0x10FFFD, 0x10FFFD}, {0x10FFFF, UCS_Cn, 0x10FFFF, 0x10FFFF, 0x10FFFF},
      {0x110041, UCS_Cn, 0x110041, 0x110041, 0x110041}, {-23, UCS_Cn, -23, -23, -23},
      {-1, UCS_Cn, -1, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "U+" << c.ch);
    EXPECT_EQ(UcsCategory(c.ch), c.category);
    EXPECT_EQ(UcsToUpper(c.ch), c.upper);
    EXPECT_EQ(UcsToLower(c.ch), c.lower);
    EXPECT_EQ(UcsToTitle(c.ch), c.title);
  }
  // 65536 consecutive values take the low 16 bits through each pattern once. Comparing the whole
  // word with 0 covers category, case type and distance together, and FAIL leaves the test at the
  // first mismatch.
  for (int ch = 0x110000; ch < 0x120000; ++ch)
    if (UcsProperty(ch) != 0) FAIL() << std::hex << ch;
}

}  // namespace
