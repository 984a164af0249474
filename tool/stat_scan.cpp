// The statistics blocks of one log file, and the row each one becomes.
// The file is read in cache-sized portions through one buffer: lines,
// block lines and columns are views into it, so a line costs no
// allocation, and a block's lines are copied only when their portion goes.
#include <fcntl.h>
#include <sys/stat.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "io/sysfile.h"
#include "log2csv.h"
#include "regex/rx_string_layer.h"
#include "rows/csv_writer.h"
#include "scan_steps.h"
#include "string/cpu_form.h"
#include "string/error_message.h"
#include "string/exceptions.h"
#include "string/fast_path.h"
#include "string/int_text.h"
#include "string/needle_search.h"

namespace Velk {

namespace {

constexpr std::size_t RowColumns = 8;

constexpr bool IsLetter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether the n bytes at p start with a header's timestamp in ASCII,
// "[YYYY-MM-DD HH:MM:SS.uuuuuu UTC+zzzz]": its fields then stand at fixed
// places.
bool HasStampShape(const char* p, std::size_t n) noexcept {
  static constexpr char shape[] = "[0000-00-00 00:00:00.000000 UTC+0000]";
  constexpr std::size_t length = sizeof shape - 1;
  if (n < length) return false;
#if defined(__SSE2__)
  // Sixteen places at a time (the last piece overlaps the one before): a
  // '0' of the shape takes a digit, its '+' either sign, the rest itself.
  if (IMPL::UseSse2()) {
    IMPL::MarkFastPath(IMPL::FAST_PATH::tool_stamp_sse2);
    const auto fits = [p](std::size_t at) {
      const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      const __m128i want = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shape + at));
      const __m128i digit_place = _mm_cmpeq_epi8(want, _mm_set1_epi8('0'));
      const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(text, _mm_set1_epi8('0' - 1)),
                                          _mm_cmplt_epi8(text, _mm_set1_epi8('9' + 1)));
      const __m128i minus = _mm_and_si128(_mm_cmpeq_epi8(want, _mm_set1_epi8('+')),
                                          _mm_cmpeq_epi8(text, _mm_set1_epi8('-')));
      const __m128i same = _mm_andnot_si128(digit_place, _mm_cmpeq_epi8(text, want));
      const __m128i good = _mm_or_si128(_mm_or_si128(_mm_and_si128(digit_place, digit), same), minus);
      return _mm_movemask_epi8(good) == 0xFFFF;
    };
    return fits(0) && fits(16) && fits(length - 16);
  }
#endif
  for (std::size_t i = 0; i < length; ++i) {
    if (shape[i] == '0' ? p[i] < '0' || p[i] > '9' : shape[i] == '+' ? p[i] != '+' && p[i] != '-' : p[i] != shape[i])
      return false;
  }
  return true;
}

// Whether the header pattern certainly matches the n bytes at p, told by
// their shape alone: the timestamp, four to seven ASCII letters in
// brackets, blanks, '(' and a later ')' with only printable ASCII between.
// False leaves the answer to the pattern itself (a line in other bytes, or
// no header at all).
bool IsPlainHeader(const char* p, std::size_t n) noexcept {
  constexpr std::size_t level = 38;  // after the timestamp and '['
  if (!HasStampShape(p, n) || n < level + 6 || p[level - 1] != '[') return false;
  std::size_t i = level;
#if defined(__SSE2__)
  const bool sse2 = IMPL::UseSse2();
  // The level word: the letters of sixteen bytes at once (a byte ORed with
  // 0x20 falls in 'a'..'z' only for an ASCII letter).
  if (sse2 && n >= level + 16) {
    IMPL::MarkFastPath(IMPL::FAST_PATH::tool_level_sse2);
    const __m128i lower = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + level)), _mm_set1_epi8(0x20));
    const auto letters = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)))));
    i += static_cast<std::size_t>(__builtin_ctz((~letters & 0xFF) | 0x100));
  } else
#endif
  {
    while (i < n && i < level + 8 && IsLetter(p[i])) ++i;
  }
  if (i - level < 4 || i - level > 7 || i + 1 >= n || p[i] != ']' || p[i + 1] != ' ') return false;
  i += 2;
#if defined(__SSE2__)
  // The blanks before '(': the log line pads them to a fixed column.
  if (sse2 && n - i >= 16) {
    IMPL::MarkFastPath(IMPL::FAST_PATH::tool_blanks_sse2);
    const auto blanks = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), _mm_set1_epi8(' '))));
    i += static_cast<std::size_t>(__builtin_ctz(~blanks));
  }
#endif
  while (i < n && p[i] == ' ') ++i;
  if (i == n || p[i] != '(') return false;
  ++i;
#if defined(__SSE2__)
  // The first ')' must come before any byte outside printable ASCII
  // (bytes from 0x80 on compare below the blank as signed bytes).
  for (; sse2 && n - i >= 16; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const auto close = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(')'))));
    const auto other = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(' ')), _mm_cmpgt_epi8(x, _mm_set1_epi8('~')))));
    if (close | other) {
      IMPL::MarkFastPath(IMPL::FAST_PATH::tool_source_sse2);
      return (close >> __builtin_ctz(close | other) & 1) != 0;
    }
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == ')') return true;
    if (p[i] < ' ' || p[i] > '~') return false;
  }
  return false;
}

// IsPlainHeader's answer, the route it spares the pattern on marked.
bool Spared(bool plain, IMPL::FAST_PATH route) noexcept {
  if (plain) IMPL::MarkFastPath(route);
  return plain;
}

// The header pattern's answer for a line. Memory running out in the
// engine throws std::bad_alloc: read as "no match", it would drop the
// line's block from the CSV and the run would still succeed.
bool MatchesHeader(const char* line, std::size_t length, const RxHandle& header) {
  return IMPL::RxMatchTextOrThrow(line, length, header, 0, false);
}

// The text after the first value separator " = " of a block line; empty
// without one.
stringEx ValueOf(const STAT_BLOCK::LINE& line) noexcept {
  const char* p = line.data;
  const char* end = p + line.length;
  if (line.length >= 3) {
    for (const char* at = p + 1; at + 1 < end; ++at) {
      if (*at == '=' && at[-1] == ' ' && at[1] == ' ') return stringEx::view(at + 2, end);
    }
  }
  return stringEx::view(end, end);
}

// The first blank-separated word of that value.
stringEx FirstWordOf(const STAT_BLOCK::LINE& line) noexcept {
  const stringEx value = ValueOf(line);
  const char* p = value.data();
  const char* end = p + value.length();
  const char* blank = p;
  while (blank != end && *blank != ' ') ++blank;
  return stringEx::view(p, blank);
}

// Points `field` at the n bytes at p.
void SetView(stringEx& field, const char* p, std::size_t n) noexcept {
  stringEx view = stringEx::view(p, n);
  field.swap(view);
}

// Columns 1 and 2 from the marker header. Returns the columns known to
// need no quotes: both, for a timestamp in ASCII.
std::uint64_t DateAndTime(const STAT_BLOCK::LINE& header, std::vector<stringEx>& row) {
  // The header's timestamp: "YYYY-MM-DD HH:MM:SS.uuuuuu UTC+zzzz", the
  // date and "HH:MM" at fixed places, all digits, when it is all ASCII.
  if (HasStampShape(header.data, header.length)) {
    IMPL::MarkFastPath(IMPL::FAST_PATH::tool_stamp_columns);
    SetView(row[0], header.data + 1, 10);
    SetView(row[1], header.data + 12, 5);
    return 3;
  }
  const stringEx blank = stringEx::view(" ");
  const stringEx colon = stringEx::view(":");
  const stringEx stamp =
      stringEx::view(header.data, header.length).between_view(stringEx::view("["), stringEx::view("]"), 0);
  const stringEx time = stamp.field_view(blank, 1);
  row[0] = stamp.field_view(blank, 0);
  row[1].clear();
  row[1].append(time.field_view(colon, 0));
  row[1].push_back(':');
  row[1].append(time.field_view(colon, 1));
  return 0;
}

// The value of column 6 (the n bytes at p) added to the sum: up to 19
// digits and nothing else by hand (they cannot pass 2^64 - 1), other text
// as the library reads it (white space, a sign, the digits up to the first
// other byte, clamped to 2^64 - 1), but for a minus sign: a byte count is
// never negative, and the library's "-5" would be 2^64 - 5. Such a word
// adds 0.
void AddDigitsToTotal(const char* p, std::size_t n, std::uint64_t& sum) {
  if (n != 0 && n < 20) {
    std::uint64_t value = 0;
    std::size_t i = 0;
    for (; i < n && static_cast<unsigned char>(p[i] - '0') <= 9; ++i) value = value * 10 + static_cast<unsigned>(p[i] - '0');
    if (i == n) {
      sum += value;
      return;
    }
  }
  std::size_t sign = 0;
  while (sign < n && stringEx::is_space(p[sign])) ++sign;
  if (sign < n && p[sign] == '-') return;
  std::uint64_t bytes = 0;
  sum += StrToUInt(bytes, stringEx::view(p + sign, n - sign), 10, nullptr);
}

// The same for a column with 16 readable bytes before its end: up to 16
// digits as two words of eight, without a branch per digit (the byte count
// varies from row to row, and its loop's end was a misprediction a row).
void AddToTotalFromWords(const char* p, std::size_t n, std::uint64_t& sum) {
  if (p2p_unit_code == 0) return;
  if constexpr (std::endian::native == std::endian::little) {
    if (n != 0 && n <= 16) {
      std::uint64_t low, high;
      std::memcpy(&low, p + n - 8, 8);
      std::memcpy(&high, p + n - 16, 8);
      // The bytes before the column (the low ones of a word) read as '0'.
      const auto zeros = [](std::size_t k) { return k >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << 8 * k) - 1; };
      const std::uint64_t low_pad = n >= 8 ? 0 : zeros(8 - n), high_pad = zeros(16 - n);
      constexpr std::uint64_t ascii_zeros = 0x3030303030303030;
      low = (low & ~low_pad) | (ascii_zeros & low_pad);
      high = (high & ~high_pad) | (ascii_zeros & high_pad);
      if (IMPL::AreEightDigits(low) && IMPL::AreEightDigits(high)) {
        IMPL::MarkFastPath(IMPL::FAST_PATH::tool_total_words);
        sum += IMPL::EightDigitsValue(high) * 100000000 + IMPL::EightDigitsValue(low);
        return;
      }
    }
  }
  AddDigitsToTotal(p, n, sum);
}

// Column 6 (the n bytes at p) into the target's sum, when a unit is chosen.
void AddToTotal(const char* p, std::size_t n, std::uint64_t& sum) {
  if (p2p_unit_code == 0) return;
  AddDigitsToTotal(p, n, sum);
}

}  // namespace

void FlushStatBlock(STAT_BLOCK& block, ROW_TARGET& target) {
  if (block.count < STAT_BLOCK::RowLines) {
    block.count = 0;
    return;
  }
  std::vector<stringEx>& row = *target.row;
  row.resize(RowColumns);
  const std::uint64_t plain = DateAndTime(block.lines[0], row);
  row[2] = ValueOf(block.lines[1]);
  row[3] = ValueOf(block.lines[3]);
  row[4] = ValueOf(block.lines[5]);
  row[5] = FirstWordOf(block.lines[7]);
  row[6] = FirstWordOf(block.lines[9]);
  row[7] = FirstWordOf(block.lines[11]);
  AddToTotal(row[5].data(), row[5].length(), target.p2p);
  target.writer->WriteRow(row, plain);
  block.count = 0;
}

void STAT_BLOCK::Keep(const char* first, const char* last) {
  for (std::size_t i = 0; i < std::min(count, RowLines); ++i) {
    LINE& line = lines[i];
    if (line.length == 0 || line.data < first || line.data >= last) continue;
    kept[i].assign(line.data, line.length);
    line.data = kept[i].data();
  }
}

namespace {

// The bytes a line loses at either end.
constexpr bool IsTrimmed(char c) noexcept {
  // One test of a bit among the bytes up to the blank.
  constexpr std::uint64_t trimmed = 1u | 1u << '\t' | 1u << '\n' | 1u << '\v' | 1u << '\r' | std::uint64_t{1} << ' ';
  const auto u = static_cast<unsigned char>(c);
  return u <= ' ' && (trimmed >> u & 1) != 0;
}

// The first line feed in [p, end), or null.
const char* FindFeed(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  // Block lines are short: sixteen bytes at a time, without a call.
  if (IMPL::UseSse2()) {
    const __m128i feed = _mm_set1_epi8('\n');
    for (; end - p >= 16; p += 16) {
      const auto hits = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), feed)));
      if (hits) {
        IMPL::MarkFastPath(IMPL::FAST_PATH::tool_feed_sse2);
        return p + __builtin_ctz(hits);
      }
    }
  }
#endif
  return static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
}

// The last line feed in [p, end), or null.
const char* FindFeedBack(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  // A header's start lies a few dozen bytes back: sixteen at a time, for
  // the first 64 bytes, without a call.
  if (IMPL::UseSse2()) {
    const __m128i feed = _mm_set1_epi8('\n');
    for (int i = 0; i < 4 && end - p >= 16; ++i, end -= 16) {
      const auto hits = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16)), feed)));
      if (hits) {
        IMPL::MarkFastPath(IMPL::FAST_PATH::tool_feed_back_sse2);
        return end - 16 + (31 - __builtin_clz(hits));
      }
    }
  }
#endif
  return static_cast<const char*>(::memrchr(p, '\n', static_cast<std::size_t>(end - p)));
}

// One line (without its line feed) into the block state machine; a marker
// header opens a block only when `may_open` (a line of the scan's own).
void ScanLine(const char* first, const char* last, STAT_BLOCK& block, const RxHandle& header,
              const stringEx& marker, ROW_TARGET& target, bool may_open = true) {
  while (last != first && IsTrimmed(last[-1])) --last;
  while (first != last && IsTrimmed(*first)) ++first;
  const auto length = static_cast<std::size_t>(last - first);
  // Only a line starting with '[' can be a header. The regex decides only
  // where its answer changes a row: on a line ending with the marker, and
  // inside a block still too short for a row; a plain header's shape
  // spares it.
  bool marked = false;
  bool is_header = false;
  if (length != 0 && *first == '[') {
    marked = length >= marker.length() &&
             std::memcmp(last - marker.length(), marker.data(), marker.length()) == 0;
    // (A block never holds 12 lines here: it is written at its 12th.)
    const bool decides = marked || block.count != 0;
    if (!decides) IMPL::MarkFastPath(IMPL::FAST_PATH::tool_line_undecided);
    is_header = decides && (Spared(IsPlainHeader(first, length), IMPL::FAST_PATH::tool_plain_header) ||
                            MatchesHeader(first, length, header));
  }
  if (is_header) {
    FlushStatBlock(block, target);
    if (marked && may_open) block.Append(first, length);
  } else if (block.count != 0) {
    block.Append(first, length);
  }
  // A block of 12 lines has its row: whatever follows can only end it or
  // add lines the row does not use, so it is written now.
  if (block.count == STAT_BLOCK::RowLines) FlushStatBlock(block, target);
}

// The bytes that make a field quoted, as the writer's quoting set has them,
// but the line feed, which no line holds: up to three, repeated to fill.
struct QUOTED_BYTES {
  bool known = false;
  char bytes[3] = {};
};

QUOTED_BYTES QuotedBytesOf(const CCsvWriter& writer) noexcept {
  QUOTED_BYTES set;
  std::size_t n = 0;
  for (const char c : writer.GetQuotingSet()) {
    if (c == '\n' || std::memchr(set.bytes, c, n)) continue;
    if (n == sizeof set.bytes) return set;
    set.bytes[n++] = c;
  }
  if (n == 0) return set;
  for (std::size_t i = n; i < sizeof set.bytes; ++i) set.bytes[i] = set.bytes[0];
  set.known = true;
  return set;
}

// The lines after a marker header, told at once. Their line feeds come
// from bit masks of whole 64-byte pieces; a block none of whose next 11
// lines holds a '[' has no header among them, so those lines complete it.
// The six lines the row uses then get masks of their bytes (blanks, '='
// and the bytes that make a field quoted), from which their columns are
// cut.
constexpr std::size_t MoreLines = STAT_BLOCK::RowLines - 1;
constexpr std::size_t MaxPieces = 16;  // longer blocks go line by line
constexpr std::size_t ValueLines = 6;  // lines 1, 3, 5, 7, 9 and 11

struct LINE_MASKS {
  std::uint64_t blank, equal, quoted;
};

// The text before the column of each value line, as the line last cut
// from its masks at that place had it. A line that starts with the same
// bytes, up to and including its " = ", and reaches past them has its
// column start at the same place: the lead and every earlier '=' are the
// same bytes. Only the column's end and its quoting are left to find.
struct CUT_KEYS {
  // A `from` no value line reaches (they are shorter than 64 bytes): no key kept.
  static constexpr std::uint32_t None = 64;
  struct KEY {
    char text[32];
    std::uint32_t mask;  // the bits of text[0, from)
    std::uint32_t from;  // where the column starts; None: no key kept
  } line[ValueLines];
  CUT_KEYS() noexcept {
    for (KEY& key : line) key = {{}, 0, None};
  }
  // Keeps line l's key after a cut from its masks (`from` as CutColumn's
  // `key`), the 32 bytes at p being readable.
  void Keep(std::size_t l, const char* p, std::size_t from) noexcept {
    KEY& key = line[l];
    if (from == 0 || from > sizeof key.text) {
      key.from = None;
      return;
    }
    std::memcpy(key.text, p, sizeof key.text);
    key.mask = static_cast<std::uint32_t>((std::uint64_t{1} << from) - 1);
    key.from = static_cast<std::uint32_t>(from);
  }
};

// Room for the line ends: a piece's feeds are all taken, past the 11th.
constexpr std::size_t EndsRoom = MoreLines + 64;

// Takes the line feeds of the piece at `base` (bits of `feed`) into `ends`
// (EndsRoom of them), the 11th among them. 1: all found and no '[' (bits
// of `open`) before the last; -1: a '[' before the last; 0: more pieces
// needed.
inline int TakeEnds(std::uint64_t feed, std::uint64_t open, std::size_t base, std::uint32_t* ends,
                    std::size_t& line) noexcept {
  // Every feed of the piece, without a test of the count at each.
  for (; feed; feed &= feed - 1)
    ends[line++] = static_cast<std::uint32_t>(base + static_cast<std::size_t>(__builtin_ctzll(feed)));
  if (line < MoreLines) return open ? -1 : 0;
  const std::size_t last = ends[MoreLines - 1] - base;
  return (open & ~std::uint64_t{0} >> (63 - last)) ? -1 : 1;
}

// TakeEnds' answer for a form's line ends, the form's route marked when
// they are all there.
inline bool Served(int done, IMPL::FAST_PATH route) noexcept {
  if (done < 0) return false;
  IMPL::MarkFastPath(route);
  return true;
}

#if defined(__SSE2__)
inline std::uint64_t Bits16(__m128i hits, unsigned i) noexcept {
  return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hits))) << 16 * i;
}

// The ends of lines 1 to 11 as offsets from p, in the first `pieces`
// 64-byte pieces; whether they are all there with no '[' before the last.
bool FindLineEndsSse2(const char* p, std::size_t pieces, std::uint32_t* ends) noexcept {
  const __m128i feed = _mm_set1_epi8('\n'), open = _mm_set1_epi8('[');
  std::size_t line = 0;
  for (std::size_t k = 0; k < pieces; ++k) {
    std::uint64_t f = 0, o = 0;
    for (unsigned i = 0; i < 4; ++i) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 64 * k + 16 * i));
      f |= Bits16(_mm_cmpeq_epi8(x, feed), i);
      o |= Bits16(_mm_cmpeq_epi8(x, open), i);
    }
    if (const int done = TakeEnds(f, o, 64 * k, ends, line)) return Served(done, IMPL::FAST_PATH::tool_line_ends_sse2);
  }
  return false;
}

// The column of a value line of fewer than 64 bytes, right-trimmed to n,
// from its masks: the text after its first " = ", or (`word`) that text's
// first blank-separated word; whether it needs quotes. False when the
// line's left trim holds other bytes than blanks (left to the line-by-line
// path).
// `key` (where given) is set to the column's start when a " = " put it
// there, else 0.
[[gnu::always_inline]] inline bool CutColumn(const char* p, std::size_t n, const LINE_MASKS& m, bool word,
                                             CSV_FIELD& field, bool& special, std::size_t* key = nullptr) noexcept {
  const std::uint64_t other = ~m.blank;
  const auto lead = static_cast<std::size_t>(__builtin_ctzll(other | std::uint64_t{1} << 63));
  if (lead >= n) {
    // Blanks only: empty once trimmed.
    field = {p + n, 0};
    special = false;
    if (key) *key = 0;
    return true;
  }
  if (IsTrimmed(p[lead])) return false;
  const std::uint64_t inside = (std::uint64_t{1} << n) - 1;
  // '=' with a blank before and after, all in the trimmed line: past the
  // lead's bit (the lowest of `other`; lead < 63), without a shift by it.
  const std::uint64_t past_lead = 0 - ((other & (0 - other)) << 1);
  const std::uint64_t separators = m.equal & m.blank << 1 & m.blank >> 1 & inside >> 1 & past_lead;
  const std::size_t from = separators ? static_cast<std::size_t>(__builtin_ctzll(separators)) + 2 : n;
  if (key) *key = separators ? from : 0;
  std::size_t to = n;
  if (word) {
    const std::uint64_t after = m.blank & inside & ~std::uint64_t{0} << from;
    if (after) to = static_cast<std::size_t>(__builtin_ctzll(after));
  }
  field = {p + from, to - from};
  // Most lines hold no such byte at all.
  special = m.quoted != 0 && (m.quoted & ((std::uint64_t{1} << to) - 1) & ~std::uint64_t{0} << from) != 0;
  return true;
}
// Whether the value lines of a block whose line 1 starts at p (lines 1,
// 3, 5, 7, 9 and 11, their ends in `ends`) all have 64 bytes to read from
// their starts, `size` bytes being readable from p: the last one does.
[[gnu::always_inline]] inline bool ValueLinesReadable(std::size_t size, const std::uint32_t* ends) noexcept {
  return std::size_t{ends[2 * ValueLines - 3]} + 1 + 64 <= size;
}

// Value line l of such a block: its start and right-trimmed length n.
// False when it has 64 bytes or more.
[[gnu::always_inline]] inline bool ValueLine(const char* p, const std::uint32_t* ends, std::size_t l,
                                             const char*& start, std::size_t& n) noexcept {
  const std::size_t first = l == 0 ? 0 : ends[2 * l - 1] + 1;
  std::size_t last = ends[2 * l];
  while (last != first && IsTrimmed(p[last - 1])) --last;
  if (last - first >= 64) return false;
  start = p + first;
  n = last - first;
  return true;
}

// The columns of the six value lines into `fields`, each from the masks of
// its line (bits past a line's length do not matter), the bits of those
// needing quotes (2 + the line's place) into `special`. False as
// ValueLinesReadable, ValueLine or CutColumn. (The bits gather in a local:
// `special` could otherwise be a field's length, stored after each line.)
// This form cuts every line from its masks; the AVX2 one uses the keys.
bool CutColumnsSse2(const char* p, std::size_t size, const std::uint32_t* ends, const QUOTED_BYTES& quoted,
                    CUT_KEYS&, CSV_FIELD* fields, std::uint64_t& special) noexcept {
  const __m128i blank = _mm_set1_epi8(' '), equal = _mm_set1_epi8('='), q0 = _mm_set1_epi8(quoted.bytes[0]),
                q1 = _mm_set1_epi8(quoted.bytes[1]), q2 = _mm_set1_epi8(quoted.bytes[2]);
  if (!ValueLinesReadable(size, ends)) return false;
  std::uint64_t bits = 0;
  for (std::size_t l = 0; l < ValueLines; ++l) {
    const char* start;
    std::size_t n;
    if (!ValueLine(p, ends, l, start, n)) return false;
    LINE_MASKS m{};
    for (unsigned i = 0; i < 4 && 16 * i < n; ++i) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(start + 16 * i));
      m.blank |= Bits16(_mm_cmpeq_epi8(x, blank), i);
      m.equal |= Bits16(_mm_cmpeq_epi8(x, equal), i);
      m.quoted |= Bits16(
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, q0), _mm_cmpeq_epi8(x, q1)), _mm_cmpeq_epi8(x, q2)), i);
    }
    bool quotes = false;
    if (!CutColumn(start, n, m, l >= 3, fields[l], quotes)) return false;
    bits |= std::uint64_t{quotes} << (2 + l);
  }
  special = bits;
  IMPL::MarkFastPath(IMPL::FAST_PATH::tool_columns_sse2);
  return true;
}

#if defined(VELK_NEEDLE_AVX2)
// The same, thirty-two bytes at a time. (No lambdas: they would not take
// the functions' target. The macro serves the header's masks too.)
#define VELK_BITS32(hits, i) \
  (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hits))) << 32 * (i))

__attribute__((target("avx2"))) bool FindLineEndsAvx2(const char* p, std::size_t pieces,
                                                      std::uint32_t* ends) noexcept {
  const __m256i feed = _mm256_set1_epi8('\n'), open = _mm256_set1_epi8('[');
  std::size_t line = 0;
  for (std::size_t k = 0; k < pieces; ++k) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64 * k));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64 * k + 32));
    const std::uint64_t f = VELK_BITS32(_mm256_cmpeq_epi8(a, feed), 0) | VELK_BITS32(_mm256_cmpeq_epi8(b, feed), 1);
    const std::uint64_t o = VELK_BITS32(_mm256_cmpeq_epi8(a, open), 0) | VELK_BITS32(_mm256_cmpeq_epi8(b, open), 1);
    if (const int done = TakeEnds(f, o, 64 * k, ends, line)) return Served(done, IMPL::FAST_PATH::tool_line_ends_avx2);
  }
  return false;
}

__attribute__((target("avx2"))) bool CutColumnsAvx2(const char* p, std::size_t size, const std::uint32_t* ends,
                                                    const QUOTED_BYTES& quoted, CUT_KEYS& keys, CSV_FIELD* fields,
                                                    std::uint64_t& special) noexcept {
  const __m256i blank = _mm256_set1_epi8(' '), equal = _mm256_set1_epi8('='), q0 = _mm256_set1_epi8(quoted.bytes[0]),
                q1 = _mm256_set1_epi8(quoted.bytes[1]), q2 = _mm256_set1_epi8(quoted.bytes[2]);
  if (!ValueLinesReadable(size, ends)) return false;
  std::uint64_t bits = 0;
#pragma GCC unroll 6
  for (std::size_t l = 0; l < ValueLines; ++l) {
    const char* start;
    std::size_t n;
    if (!ValueLine(p, ends, l, start, n)) return false;
    const bool word = l >= 3;
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(start));
    const __m256i qa = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a, q0), _mm256_cmpeq_epi8(a, q1)),
                                       _mm256_cmpeq_epi8(a, q2));
    LINE_MASKS m{word ? VELK_BITS32(_mm256_cmpeq_epi8(a, blank), 0) : 0, 0, VELK_BITS32(qa, 0)};
    // The second half only for a line that reaches it (a line's place in
    // the block keeps its length's side from row to row).
    __m256i b = a;
    if (n > 32) {
      b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(start + 32));
      const __m256i qb = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(b, q0), _mm256_cmpeq_epi8(b, q1)),
                                         _mm256_cmpeq_epi8(b, q2));
      if (word) m.blank |= VELK_BITS32(_mm256_cmpeq_epi8(b, blank), 1);
      m.quoted |= VELK_BITS32(qb, 1);
    }
    const CUT_KEYS::KEY& key = keys.line[l];
    const auto same = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(key.text)))));
    std::size_t from = key.from;
    if (from <= n && (key.mask & ~same) == 0) {
      IMPL::MarkFastPath(IMPL::FAST_PATH::tool_column_keys);
      // The column's bytes as bits: from the key's end (from <= 32) to
      // the line's, or to the first blank after it for a word.
      const std::uint64_t inside = (std::uint64_t{1} << n) - 1;
      std::uint64_t column = inside & ~std::uint64_t{key.mask};
      std::size_t to = n;
      if (word) {
        const std::uint64_t after = m.blank & column;
        if (after) to = static_cast<std::size_t>(__builtin_ctzll(after));
        column &= (after - 1) & ~after;  // below that blank; all when none
      }
      fields[l] = {start + from, to - from};
      bits |= std::uint64_t{(m.quoted & column) != 0} << (2 + l);
      continue;
    }
    // The whole masks, and the line's key for the rows after.
    if (!word) m.blank = VELK_BITS32(_mm256_cmpeq_epi8(a, blank), 0);
    m.equal = VELK_BITS32(_mm256_cmpeq_epi8(a, equal), 0);
    if (n > 32) {
      if (!word) m.blank |= VELK_BITS32(_mm256_cmpeq_epi8(b, blank), 1);
      m.equal |= VELK_BITS32(_mm256_cmpeq_epi8(b, equal), 1);
    }
    bool quotes = false;
    if (!CutColumn(start, n, m, word, fields[l], quotes, &from)) return false;
    keys.Keep(l, start, from);
    bits |= std::uint64_t{quotes} << (2 + l);
  }
  special = bits;
  IMPL::MarkFastPath(IMPL::FAST_PATH::tool_columns_avx2);
  return true;
}

// The line ends, a 64-byte piece at a time, the compares straight into
// masks. (The columns' cut keeps its AVX2 form: one 64-byte load for a
// line of some 25 bytes gained nothing there.)
#define VELK_AVX512 __attribute__((target("avx2,avx512f,avx512bw")))

VELK_AVX512 bool FindLineEndsAvx512(const char* p, std::size_t pieces, std::uint32_t* ends) noexcept {
  const __m512i feed = _mm512_set1_epi8('\n'), open = _mm512_set1_epi8('[');
  std::size_t line = 0;
  for (std::size_t k = 0; k < pieces; ++k) {
    const __m512i x = _mm512_loadu_si512(p + 64 * k);
    if (const int done = TakeEnds(_mm512_cmpeq_epi8_mask(x, feed), _mm512_cmpeq_epi8_mask(x, open), 64 * k, ends, line))
      return Served(done, IMPL::FAST_PATH::tool_line_ends_avx512);
  }
  return false;
}
#endif

#endif

// The block marker's search, between blocks the scan's main work. The
// vector forms look for the end of the marker's source, "t)": two bytes
// side by side that other lines rarely hold (only those of the same
// source), tried at sixty-four starts at a time, each candidate confirmed
// in place. The library's needle search takes the last starts of a portion,
// and the whole search where the marker is short or there is no SSE2.
using marker_finder = IMPL::NeedleFinder<char, IMPL::exact_byte_key, false>;

struct MARKER_SEARCH {
  MARKER_SEARCH(const char* text, std::size_t length, std::size_t pair) noexcept;
  const char* text;
  std::size_t length;
  std::size_t pair;  // where the two bytes stand; pair + 1 < length
  // Where its '(' stands when it is blanks, '(', printable ASCII and ')'
  // (which a header's "\(.*\)" then surely matches); else SIZE_MAX.
  std::size_t open = SIZE_MAX;
  marker_finder finder;
};

MARKER_SEARCH::MARKER_SEARCH(const char* text, std::size_t length, std::size_t pair) noexcept
    : text(text), length(length), pair(pair), finder(text, length, pair, pair + 1) {
  std::size_t i = 0;
  while (i < length && text[i] == ' ') ++i;
  if (i == length || text[i] != '(') return;
  for (std::size_t j = i + 1; j < length && text[j] >= ' ' && text[j] <= '~'; ++j) {
    if (text[j] == ')') {
      open = i;
      return;
    }
  }
}

// Bit masks of the first 64 bytes of a line: ASCII digits, ASCII letters,
// blanks, and the bytes equal to those of a header's start (StampStart).
struct HEAD_MASKS {
  std::uint64_t digit, letter, blank, same;
};

// A header's timestamp and the '[' of its level word; '0' stands for any
// digit, '+' for either sign. Padded to 64 bytes.
constexpr char StampStart[64] = "[0000-00-00 00:00:00.000000 UTC+0000][";
constexpr std::size_t StampLevel = 38;  // where the level word starts
constexpr std::size_t StampSign = 31;   // the zone's sign
static_assert(StampStart[StampLevel - 1] == '[' && StampStart[StampSign] == '+');

consteval std::uint64_t StampPlaces(bool digits) noexcept {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < StampLevel; ++i)
    if ((StampStart[i] == '0') == digits && StampStart[i] != '+') bits |= std::uint64_t{1} << i;
  return bits;
}

// Whether a line ending with the marker, whose '(' stands `open` bytes
// after the line's start, is a header told by its shape alone (see
// IsPlainHeader): the timestamp, 4 to 7 ASCII letters in brackets, and
// only blanks, at least one, up to the marker's '('. False leaves the
// answer to IsPlainHeader and the pattern.
bool IsPlainMarkerHeader(const char* line, std::size_t open, const HEAD_MASKS& m) noexcept {
  constexpr std::uint64_t digits = StampPlaces(true), fixed = StampPlaces(false);
  if (open > 64 || (m.digit & digits) != digits || (m.same & fixed) != fixed) return false;
  const char sign = line[StampSign];
  if (sign != '+' && sign != '-') return false;
  const auto letters = static_cast<std::size_t>(__builtin_ctzll(~(m.letter >> StampLevel)));
  const std::size_t blanks = StampLevel + letters + 1;
  if (letters < 4 || letters > 7 || line[blanks - 1] != ']' || open <= blanks) return false;
  const std::uint64_t need = (~std::uint64_t{0} >> (64 - open)) & (~std::uint64_t{0} << blanks);
  return (m.blank & need) == need;
}

// The vector forms of the block steps, chosen once per file: the form
// taken (see string/cpu_form.h). The portable form has only the marker's
// search, the library's; the blocks go line by line.
struct VECTOR_PATH {
  const char* (*find_marker)(const char* p, const char* end, MARKER_SEARCH& marker) noexcept;
  bool (*find_line_ends)(const char* p, std::size_t pieces, std::uint32_t* ends) noexcept;
  bool (*cut_columns)(const char* p, std::size_t size, const std::uint32_t* ends, const QUOTED_BYTES& quoted,
                      CUT_KEYS& keys, CSV_FIELD* fields, std::uint64_t& special) noexcept;
  HEAD_MASKS (*head_masks)(const char* p) noexcept;
};

#if defined(__SSE2__)
const char* FindMarkerSse2(const char* p, const char* end, MARKER_SEARCH& marker) noexcept {
  const std::size_t m = marker.length;
  if (m >= 16 && static_cast<std::size_t>(end - p) >= m + 63) {
    const __m128i x = _mm_set1_epi8(marker.text[marker.pair]), y = _mm_set1_epi8(marker.text[marker.pair + 1]);
    const auto same = [&marker, m](const char* s) {
      for (std::size_t at = 0;; at += 16) {
        if (at > m - 16) at = m - 16;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(marker.text + at));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)) != 0xFFFF) return false;
        if (at == m - 16) return true;
      }
    };
    const char* last = end - m;  // the last start
    for (; last - p >= 63; p += 64) {
      std::uint64_t hits = 0;
      for (unsigned i = 0; i < 4; ++i) hits |= static_cast<std::uint64_t>(IMPL::PairHits(
                                                   p + marker.pair + 16 * i, p + marker.pair + 1 + 16 * i, x, y))
                                               << 16 * i;
      for (; hits; hits &= hits - 1) {
        const char* s = p + __builtin_ctzll(hits);
        if (same(s)) {
          IMPL::MarkFastPath(IMPL::FAST_PATH::tool_marker_sse2);
          return s;
        }
      }
    }
  }
  return marker.finder.Find(p, static_cast<std::size_t>(end - p));
}

#if defined(VELK_NEEDLE_AVX2)
// The first of the candidate starts (bits of `hits`, from p) where a
// marker of at least 32 bytes stands whole: its first and last 32 bytes,
// which may overlap, compared in place.
__attribute__((target("avx2"), always_inline)) inline const char* ConfirmMarker(const char* p, std::uint64_t hits,
                                                                                const MARKER_SEARCH& marker) noexcept {
  const std::size_t m = marker.length;
  const __m256i head = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(marker.text));
  const __m256i tail = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(marker.text + m - 32));
  for (; hits; hits &= hits - 1) {
    const char* s = p + __builtin_ctzll(hits);
    const __m256i a = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)), head);
    const __m256i b = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + m - 32)), tail);
    if (_mm256_movemask_epi8(_mm256_and_si256(a, b)) == -1) return s;
  }
  return nullptr;
}

__attribute__((target("avx2"))) const char* FindMarkerAvx2(const char* p, const char* end,
                                                           MARKER_SEARCH& marker) noexcept {
  const std::size_t m = marker.length;
  if (m >= 32 && static_cast<std::size_t>(end - p) >= m + 63) {
    const __m256i x = _mm256_set1_epi8(marker.text[marker.pair]), y = _mm256_set1_epi8(marker.text[marker.pair + 1]);
    const char* last = end - m;  // the last start
    for (; last - p >= 63; p += 64) {
      const auto* at = reinterpret_cast<const __m256i*>(p + marker.pair);
      const auto* next = reinterpret_cast<const __m256i*>(p + marker.pair + 1);
      const __m256i low = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(at), x),
                                           _mm256_cmpeq_epi8(_mm256_loadu_si256(next), y));
      const __m256i high = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(at + 1), x),
                                            _mm256_cmpeq_epi8(_mm256_loadu_si256(next + 1), y));
      const __m256i any = _mm256_or_si256(low, high);
      if (_mm256_testz_si256(any, any)) continue;
      const std::uint64_t hits = static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
                                 static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32;
      if (const char* s = ConfirmMarker(p, hits, marker)) {
        IMPL::MarkFastPath(IMPL::FAST_PATH::tool_marker_avx2);
        return s;
      }
    }
  }
  return marker.finder.Find(p, static_cast<std::size_t>(end - p));
}

VELK_AVX512 const char* FindMarkerAvx512(const char* p, const char* end, MARKER_SEARCH& marker) noexcept {
  const std::size_t m = marker.length;
  if (m >= 32 && static_cast<std::size_t>(end - p) >= m + 63) {
    const __m512i x = _mm512_set1_epi8(marker.text[marker.pair]), y = _mm512_set1_epi8(marker.text[marker.pair + 1]);
    const char* last = end - m;  // the last start
    for (; last - p >= 63; p += 64) {
      // The second byte compared only where the first matched.
      const std::uint64_t hits = _mm512_mask_cmpeq_epi8_mask(
          _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p + marker.pair), x), _mm512_loadu_si512(p + marker.pair + 1), y);
      if (hits)
        if (const char* s = ConfirmMarker(p, hits, marker)) {
          IMPL::MarkFastPath(IMPL::FAST_PATH::tool_marker_avx512);
          return s;
        }
    }
  }
  return marker.finder.Find(p, static_cast<std::size_t>(end - p));
}
#endif
#endif

#if defined(__SSE2__)
HEAD_MASKS HeadMasksSse2(const char* p) noexcept {
  IMPL::MarkFastPath(IMPL::FAST_PATH::tool_head_masks_sse2);
  HEAD_MASKS m{};
  for (unsigned i = 0; i < 4; ++i) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i lower = _mm_or_si128(x, _mm_set1_epi8(0x20));
    m.digit |=
        Bits16(_mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1))), i);
    m.letter |= Bits16(
        _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1))), i);
    m.blank |= Bits16(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')), i);
    m.same |= Bits16(_mm_cmpeq_epi8(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(StampStart + 16 * i))), i);
  }
  return m;
}

#if defined(VELK_NEEDLE_AVX2)
__attribute__((target("avx2"))) HEAD_MASKS HeadMasksAvx2(const char* p) noexcept {
  IMPL::MarkFastPath(IMPL::FAST_PATH::tool_head_masks_avx2);
  // Both halves written out: the loop was kept, with a shift by its count.
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const __m256i below0 = _mm256_set1_epi8('0' - 1), above9 = _mm256_set1_epi8('9' + 1);
  const __m256i belowa = _mm256_set1_epi8('a' - 1), abovez = _mm256_set1_epi8('z' + 1);
  const __m256i lower_x = _mm256_or_si256(x, _mm256_set1_epi8(0x20));
  const __m256i lower_y = _mm256_or_si256(y, _mm256_set1_epi8(0x20));
  const __m256i blank = _mm256_set1_epi8(' ');
  HEAD_MASKS m;
  m.digit = VELK_BITS32(_mm256_and_si256(_mm256_cmpgt_epi8(x, below0), _mm256_cmpgt_epi8(above9, x)), 0) |
            VELK_BITS32(_mm256_and_si256(_mm256_cmpgt_epi8(y, below0), _mm256_cmpgt_epi8(above9, y)), 1);
  m.letter = VELK_BITS32(_mm256_and_si256(_mm256_cmpgt_epi8(lower_x, belowa), _mm256_cmpgt_epi8(abovez, lower_x)), 0) |
             VELK_BITS32(_mm256_and_si256(_mm256_cmpgt_epi8(lower_y, belowa), _mm256_cmpgt_epi8(abovez, lower_y)), 1);
  m.blank = VELK_BITS32(_mm256_cmpeq_epi8(x, blank), 0) | VELK_BITS32(_mm256_cmpeq_epi8(y, blank), 1);
  m.same = VELK_BITS32(_mm256_cmpeq_epi8(x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(StampStart))), 0) |
           VELK_BITS32(_mm256_cmpeq_epi8(y, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(StampStart + 32))), 1);
  return m;
}
#undef VELK_BITS32

VELK_AVX512 HEAD_MASKS HeadMasksAvx512(const char* p) noexcept {
  IMPL::MarkFastPath(IMPL::FAST_PATH::tool_head_masks_avx512);
  const __m512i x = _mm512_loadu_si512(p);
  // A byte is a digit when it lies 0 to 9 above '0', a letter when ORed with
  // 0x20 it lies 0 to 25 above 'a' (bytes from 0x80 on lie further).
  const __m512i lower = _mm512_or_si512(x, _mm512_set1_epi8(0x20));
  HEAD_MASKS m;
  m.digit = _mm512_cmple_epu8_mask(_mm512_sub_epi8(x, _mm512_set1_epi8('0')), _mm512_set1_epi8(9));
  m.letter = _mm512_cmple_epu8_mask(_mm512_sub_epi8(lower, _mm512_set1_epi8('a')), _mm512_set1_epi8(25));
  m.blank = _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8(' '));
  m.same = _mm512_cmpeq_epi8_mask(x, _mm512_loadu_si512(StampStart));
  return m;
}
#undef VELK_AVX512
#endif
#endif

VECTOR_PATH ChooseVectorPath() noexcept {
  [[maybe_unused]] const IMPL::CPU_FORM form = IMPL::CpuForm();
#if defined(VELK_NEEDLE_AVX2)
  if (form == IMPL::CPU_FORM::avx512) return {FindMarkerAvx512, FindLineEndsAvx512, CutColumnsAvx2, HeadMasksAvx512};
  if (form == IMPL::CPU_FORM::avx2) return {FindMarkerAvx2, FindLineEndsAvx2, CutColumnsAvx2, HeadMasksAvx2};
#endif
#if defined(__SSE2__)
  if (form >= IMPL::CPU_FORM::sse2) return {FindMarkerSse2, FindLineEndsSse2, CutColumnsSse2, HeadMasksSse2};
#endif
  return {[](const char* p, const char* end, MARKER_SEARCH& marker) noexcept {
            return marker.finder.Find(p, static_cast<std::size_t>(end - p));
          },
          nullptr, nullptr, nullptr};
}

// A block whose marker header (line 0, already in `block`) ends at the line
// feed before `p`: when its next 11 lines lie whole before `end`, in the
// first pieces, and hold no '[', they complete it and its row is written.
// Returns where the line after them begins; null when the block must go
// line by line.
const char* WholeBlockRow(const char* p, const char* end, STAT_BLOCK& block, const QUOTED_BYTES& quoted,
                          CUT_KEYS& keys, bool plain_header, const VECTOR_PATH& path, ROW_TARGET& target) {
#if defined(__SSE2__)
  const auto size = static_cast<std::size_t>(end - p);
  const STAT_BLOCK::LINE& header = block.lines[0];
  if (path.find_line_ends == nullptr || !quoted.known || !(plain_header || HasStampShape(header.data, header.length))) return nullptr;
  std::uint32_t ends[EndsRoom];
  if (!path.find_line_ends(p, std::min(size / 64, MaxPieces), ends)) return nullptr;
  // The timestamp's date and "HH:MM" stand at fixed places, in digits.
  CSV_FIELD row[RowColumns];  // each set below: no zeroing first
  row[0] = {header.data + 1, 10};
  row[1] = {header.data + 12, 5};
  std::uint64_t special = 0;
  if (!path.cut_columns(p, size, ends, quoted, keys, row + 2, special)) return nullptr;
  // Line 7 lies after the header and six lines: 16 bytes before the
  // column's end are the buffer's.
  AddToTotalFromWords(row[5].data, row[5].length, target.p2p);
  // The fields lie in the buffer in the row's order, the header's before
  // the lines: where the last has the writer's read-ahead after its start,
  // they all do.
  if (static_cast<std::size_t>(end - row[RowColumns - 1].data) >= CCsvWriter::FieldReadAhead) {
    IMPL::MarkFastPath(IMPL::FAST_PATH::tool_padded_row);
    target.writer->WritePaddedRow(row, RowColumns, ~special, special);
  } else {
    target.writer->WriteRow(row, RowColumns, ~special, special);
  }
  IMPL::MarkFastPath(IMPL::FAST_PATH::tool_whole_block);
  block.count = 0;
  return p + ends[MoreLines - 1] + 1;
#else
  (void)p, (void)end, (void)block, (void)quoted, (void)keys, (void)plain_header, (void)path, (void)target;
  return nullptr;
#endif
}

// A line [line, stop) that ends with the marker where no block is open:
// opens one when it is a header. Returns whether it is one of plain shape
// (see IsPlainHeader).
bool OpenAtMarker(const char* line, const char* hit, STAT_BLOCK& block, const RxHandle& header,
                  const MARKER_SEARCH& marker, const VECTOR_PATH& path) {
  const char* stop = hit + marker.length;
  while (line != stop && IsTrimmed(*line)) ++line;
  if (line == stop || *line != '[') return false;
  const auto length = static_cast<std::size_t>(stop - line);
  // The usual marker header, from masks of its first 64 bytes.
  const std::size_t open = line < hit ? static_cast<std::size_t>(hit - line) + marker.open : SIZE_MAX;
  bool plain = path.head_masks && marker.open != SIZE_MAX && length >= 64 && open <= 64 &&
               IsPlainMarkerHeader(line, open, path.head_masks(line));
  if (plain) IMPL::MarkFastPath(IMPL::FAST_PATH::tool_plain_marker);
  plain = plain || Spared(IsPlainHeader(line, length), IMPL::FAST_PATH::tool_marker_shape);
  if (plain || MatchesHeader(line, length, header)) block.Append(line, length);
  return plain;
}

// The whole lines of [line, end): those of an open block one by one, and
// between blocks only the lines ending with the marker, which the marker's
// search finds. Returns where the line not yet ended begins.
const char* ScanLines(const char* line, const char* end, STAT_BLOCK& block, const RxHandle& header,
                      const stringEx& marker, MARKER_SEARCH& search, const QUOTED_BYTES& quoted, CUT_KEYS& keys,
                      const VECTOR_PATH& path, ROW_TARGET& target) {
  const char* from = line;  // where the marker's search goes on; no line feed in [line, from)
  for (;;) {
    if (block.count != 0) {
      const char* feed = FindFeed(line, end);
      if (!feed) return line;
      ScanLine(line, feed, block, header, marker, target);
      line = from = feed + 1;
      continue;
    }
    // No block is open: only a marker header can change anything. The
    // marker ends the line but for bytes that trimming removes.
    const char* hit = path.find_marker(from, end, search);
    if (!hit) {
      // The last line may yet end with the marker, once its end is read.
      const auto* feed = static_cast<const char*>(::memrchr(from, '\n', static_cast<std::size_t>(end - from)));
      return feed ? feed + 1 : line;
    }
    const char* after = hit + marker.length();
    while (after != end && *after != '\n' && IsTrimmed(*after)) ++after;
    // Its line starts after the last line feed in front of it, which lies
    // past `from` if anywhere.
    const char* feed = FindFeedBack(from, hit);
    if (feed) line = feed + 1;
    if (after == end) return line;
    if (*after != '\n') {
      // The blanks passed over may open the marker again.
      from = hit + 1;
      continue;
    }
    const bool plain = OpenAtMarker(line, hit, block, header, search, path);
    line = from = after + 1;
    // A block opened: its row at once, when its lines allow.
    if (block.count != 0) {
      if (const char* next = WholeBlockRow(line, end, block, quoted, keys, plain, path, target)) line = from = next;
    }
  }
}

// What a scan reads past its portion's end at once, and at a time for the
// lines after it and for the start of a later portion: mostly a line or
// two, and a block, is needed there.
constexpr std::uint64_t LogTailRead = 16 * 1024;

// The log's bytes in the buffer: those from file offset `base` on, `used`
// of them; the line not yet done begins at `start`. Lines of an open block
// are views into the buffer until their bytes leave it.
class log_window {
 public:
  log_window(stringEx& buffer, OPEN_LOG& open, std::uint64_t size) noexcept
      : buffer_(buffer), open_(open), data(buffer.data()), base(open.position), size_(size),
        at_end_(open.position >= size) {}

  // Reads more of the file after the bytes there, up to `want` bytes,
  // making room first: the lines before `start` leave (the block's lines
  // among them are kept aside); a line that fills the buffer makes it
  // grow. False when the file has no more.
  bool More(STAT_BLOCK& block, std::uint64_t want) {
    if (at_end_) return false;
    if (start != 0) {
      block.Keep(data, data + start);
      std::memmove(data, data + start, used - start);
      used -= start;
      base += start;
      start = 0;
    } else if (used == buffer_.capacity()) {
      block.Keep(data, data + used);
      buffer_.set_length(used);
      buffer_.reserve_exact(buffer_.capacity() * 2);
      data = buffer_.data();
    }
    const std::size_t room = buffer_.capacity() - used;
    const std::uint64_t left = size_ - open_.position;
    const auto count = static_cast<std::size_t>(
        open_.file.Read(data + used, static_cast<std::size_t>(std::min({std::uint64_t{room}, left, want}))));
    used += count;
    open_.position += count;
    // The file may have shrunk since its size was taken.
    at_end_ = count == 0 || count == left;
    return count != 0;
  }
  // The file offset of a place in the buffer.
  std::uint64_t Offset(std::size_t at) const noexcept { return base + at; }

 private:
  stringEx& buffer_;
  OPEN_LOG& open_;

 public:
  char* data;
  std::uint64_t base;  // the file offset of data[0]
  std::size_t used = 0;
  std::size_t start = 0;

 private:
  std::uint64_t size_;
  bool at_end_;
};

}  // namespace

namespace scan_steps {

// Each step as the scan takes it, the form forced for the call.
bool HeadMasks(IMPL::CPU_FORM form, const char* p, HEAD_BITS& bits) noexcept {
  const IMPL::CPU_FORM before = IMPL::CpuForm();
  IMPL::ForceCpuForm(form);
  const VECTOR_PATH path = ChooseVectorPath();
  IMPL::ForceCpuForm(before);
  if (!path.head_masks) return false;
  const HEAD_MASKS m = path.head_masks(p);
  bits = {m.digit, m.letter, m.blank, m.same};
  return true;
}

bool LineEnds(IMPL::CPU_FORM form, const char* p, std::size_t pieces, std::vector<std::uint32_t>& ends) noexcept {
  const IMPL::CPU_FORM before = IMPL::CpuForm();
  IMPL::ForceCpuForm(form);
  const VECTOR_PATH path = ChooseVectorPath();
  IMPL::ForceCpuForm(before);
  std::uint32_t found[EndsRoom];
  if (!path.find_line_ends || !path.find_line_ends(p, std::min(pieces, MaxPieces), found)) return false;
  ends.assign(found, found + MoreLines);
  return true;
}

bool CutColumns(IMPL::CPU_FORM form, const std::vector<std::string>& blocks, const char (&quoted)[3],
                std::vector<std::vector<COLUMN>>& columns) {
  const IMPL::CPU_FORM before = IMPL::CpuForm();
  IMPL::ForceCpuForm(form);
  const VECTOR_PATH path = ChooseVectorPath();
  IMPL::ForceCpuForm(before);
  if (!path.find_line_ends || !path.cut_columns) return false;
  QUOTED_BYTES set;
  set.known = true;
  std::memcpy(set.bytes, quoted, sizeof set.bytes);
  CUT_KEYS keys;
  columns.clear();
  for (const std::string& block : blocks) {
    std::vector<COLUMN>& cut = columns.emplace_back();
    std::uint32_t ends[EndsRoom];
    CSV_FIELD fields[ValueLines];
    std::uint64_t special = 0;
    if (!path.find_line_ends(block.data(), std::min(block.size() / 64, MaxPieces), ends) ||
        !path.cut_columns(block.data(), block.size(), ends, set, keys, fields, special))
      continue;
    for (std::size_t l = 0; l < ValueLines; ++l)
      cut.push_back({static_cast<std::size_t>(fields[l].data - block.data()), fields[l].length,
                     (special >> (2 + l) & 1) != 0});
  }
  return true;
}

}  // namespace scan_steps

namespace {

// The path names something that is no regular file (links followed);
// false when its status cannot be read.
bool NamesNoRegularFile(const stringEx& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
}

}  // namespace

bool OpenLog(OPEN_LOG& open, const std::vector<stringEx>& logs, std::size_t log) {
  if (open.log == log) return open.file.IsOpen();
  CloseLog(open);
  try {
    // Flag 16: the open of a FIFO with no writer must not wait for one. A
    // link is followed as the output's writer follows one.
    open.file.OpenPath(logs[log], O_RDONLY, 0, 1, 0666, 16);
  } catch (const sysfileExp&) {
    // What cannot be opened at all (a socket now in the log's place) is
    // passed over too; the failure of a regular file, or of a log gone,
    // stands.
    if (!NamesNoRegularFile(logs[log])) throw;
    open.log = log;
    return false;
  }
  open.log = log;
  open.position = 0;
  struct stat status {};
  if (::fstat(static_cast<int>(open.file.GetHandle()), &status) != 0) {
    const int error = errno;
    CloseLog(open);
    CErrorMessage("RunLogToCsv", "failed reading the status of a log")
        .Detail("file path", logs[log])
        .SysError(error)
        .Throw<ioExp>(4);
  }
  if (S_ISREG(status.st_mode)) {
    open.identity = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                     status.st_nlink > 1};
    return true;
  }
  CloseLog(open);
  open.log = log;
  return false;
}

void CloseLog(OPEN_LOG& open) {
  open.log = SIZE_MAX;
  // A log is only read: a failed close loses nothing.
  try {
    open.file.Close();
  } catch (const sysfileExp&) {
  }
}

void ScanLogPortion(OPEN_LOG& open, const LOG_PORTION& portion, stringEx& buffer, const RxHandle& header,
                    ROW_TARGET& target) {
  // A shared block or a borrowed view is let go; a block of its own is kept.
  if (buffer.is_view() || buffer.use_count() > 1) buffer = stringEx();
  buffer.clear();
  buffer.reserve_exact(LogReadPortion);

  // A whole log is read as far as it reaches now, as far as the file still
  // has those bytes; a portion as far as the size in its plan.
  const bool whole = portion.end == LOG_PORTION::WholeLog;
  const std::uint64_t size = whole ? static_cast<std::uint64_t>(open.file.GetSize()) : portion.size;
  const std::uint64_t end = whole ? size : std::min(portion.end, size);
  // A later portion reads from the byte before its start: its first line
  // starts after the first line feed from there on.
  const std::uint64_t from = portion.begin == 0 ? 0 : portion.begin - 1;
  if (open.position != from) {
    open.file.SeekBegin(static_cast<std::int64_t>(from));
    open.position = from;
  }

  const stringEx& marker = BlockMarker();
  // The scan looks for the end of the marker's source, "t)": rare enough
  // elsewhere, and only in the source of other lines of that source.
  const auto* close = static_cast<const char*>(std::memchr(marker.data(), ')', marker.length()));
  const std::size_t guard = close && close != marker.data() ? static_cast<std::size_t>(close - marker.data()) : 1;
  MARKER_SEARCH search(marker.data(), marker.length(), guard - 1);
  const VECTOR_PATH vectors = ChooseVectorPath();
  const QUOTED_BYTES quoted = QuotedBytesOf(*target.writer);
  CUT_KEYS keys;
  STAT_BLOCK block;
  log_window window(buffer, open, size);

  bool own = true;  // whether the line at window.start is one of the portion's
  if (portion.begin != 0) {
    // Its reads are those of the portion's lines, as far as the window goes.
    for (;;) {
      const auto* feed = static_cast<const char*>(
          std::memchr(window.data + window.start, '\n', window.used - window.start));
      if (feed) {
        window.start = static_cast<std::size_t>(feed + 1 - window.data);
        break;
      }
      window.start = window.used;  // none of these bytes is wanted
      if (window.Offset(window.used) >= end ||
          !window.More(block, end - window.Offset(window.used) + LogTailRead))
        break;
    }
    own = window.Offset(window.start) < end;
  }

  // Lines run between line feeds: an empty file is one empty line, and a
  // final line feed leaves an empty line after it. First the lines that
  // end before the portion's end, as far as the window reaches...
  while (own) {
    const std::size_t stop =
        static_cast<std::size_t>(std::min<std::uint64_t>(window.used, end - window.base));
    window.start = static_cast<std::size_t>(ScanLines(window.data + window.start, window.data + stop, block, header,
                                                      marker, search, quoted, keys, vectors, target) -
                                            window.data);
    if (window.Offset(window.used) >= end || !window.More(block, end - window.Offset(window.used) + LogTailRead))
      break;
  }
  // ... then one by one: the line that crosses the end (or the file's last
  // line) when it starts in the portion, and the lines after it while they
  // continue the block open there. A long line is searched once, its reads
  // growing with it.
  own = own && window.Offset(window.start) < end;
  std::size_t searched = 0;  // bytes after window.start without a line feed
  while (own || block.count != 0) {
    const char* line = window.data + window.start;
    const char* feed = FindFeed(line + searched, window.data + window.used);
    if (!feed) {
      searched = window.used - window.start;
      if (window.More(block, std::max<std::uint64_t>(LogTailRead, searched))) continue;
      ScanLine(line, window.data + window.used, block, header, marker, target, own);
      FlushStatBlock(block, target);
      break;
    }
    ScanLine(line, feed, block, header, marker, target, own);
    window.start = static_cast<std::size_t>(feed + 1 - window.data);
    searched = 0;
    own = false;
  }
}

}  // namespace Velk
