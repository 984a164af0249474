// The statistics blocks of one log file, and the row each one becomes.
// The file is read in cache-sized portions through one buffer: lines,
// block lines and columns are views into it, so a line costs no
// allocation, and a block's lines are copied only when their portion goes.
#include <fcntl.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "io/sysfile.h"
#include "log2csv.h"
#include "regex/rx_string_layer.h"
#include "rows/csv_writer.h"
#include "string/needle_search.h"
#include "subst/int_text.h"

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
#else
  for (std::size_t i = 0; i < length; ++i) {
    if (shape[i] == '0' ? p[i] < '0' || p[i] > '9' : shape[i] == '+' ? p[i] != '+' && p[i] != '-' : p[i] != shape[i])
      return false;
  }
  return true;
#endif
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
  while (i < n && i < level + 8 && IsLetter(p[i])) ++i;
  if (i - level < 4 || i - level > 7 || i + 1 >= n || p[i] != ']' || p[i + 1] != ' ') return false;
  i += 2;
  while (i < n && p[i] == ' ') ++i;
  if (i == n || p[i] != '(') return false;
  for (++i; i < n; ++i) {
    if (p[i] == ')') return true;
    if (p[i] < ' ' || p[i] > '~') return false;
  }
  return false;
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

// Columns 1 and 2 from the marker header (`ascii_stamp`: its timestamp is known
// to be in ASCII). Returns the columns known to need no quotes: both, for
// a timestamp in ASCII.
std::uint64_t DateAndTime(const STAT_BLOCK::LINE& header, std::vector<stringEx>& row, bool ascii_stamp) {
  // The header's timestamp: "YYYY-MM-DD HH:MM:SS.uuuuuu UTC+zzzz", the
  // date and "HH:MM" at fixed places, all digits, when it is all ASCII.
  if (ascii_stamp || HasStampShape(header.data, header.length)) {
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

// Column 6 into the p2p total, when a unit is chosen.
void AddToTotal(const stringEx& column) {
  if (p2p_unit_code != 0) {
    std::uint64_t bytes = 0;
    p2p_total += StrToUInt(bytes, column, 10, nullptr);
  }
}

}  // namespace

void FlushStatBlock(STAT_BLOCK& block) {
  if (block.count < STAT_BLOCK::RowLines) {
    block.count = 0;
    return;
  }
  std::vector<stringEx>& row = CurrentRow();
  row.resize(RowColumns);
  const std::uint64_t plain = DateAndTime(block.lines[0], row, false);
  row[2] = ValueOf(block.lines[1]);
  row[3] = ValueOf(block.lines[3]);
  row[4] = ValueOf(block.lines[5]);
  row[5] = FirstWordOf(block.lines[7]);
  row[6] = FirstWordOf(block.lines[9]);
  row[7] = FirstWordOf(block.lines[11]);
  AddToTotal(row[5]);
  CsvWriterHandle()->WriteRow(row, plain);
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
  const __m128i feed = _mm_set1_epi8('\n');
  for (; end - p >= 16; p += 16) {
    const auto hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), feed)));
    if (hits) return p + __builtin_ctz(hits);
  }
#endif
  return static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
}

// One line (without its line feed) into the block state machine.
void ScanLine(const char* first, const char* last, STAT_BLOCK& block, const RxHandle& header,
              const stringEx& marker) {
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
    is_header = decides && (IsPlainHeader(first, length) ||
                            stringEx::view(first, length).regex_match(header, 0, false));
  }
  if (is_header) {
    FlushStatBlock(block);
    if (marked) block.Append(first, length);
  } else if (block.count != 0) {
    block.Append(first, length);
  }
  // A block of 12 lines has its row: whatever follows can only end it or
  // add lines the row does not use, so it is written now.
  if (block.count == STAT_BLOCK::RowLines) FlushStatBlock(block);
}

// The lines after a marker header, told at once: a stretch of whole
// 64-byte pieces marked in bit masks (bit i for byte i of the stretch) at
// its line feeds, '[' bytes, '=' bytes, blanks and the bytes that make a
// CSV field quoted. A block none of whose lines holds a '[' has no header
// among them, so its 11 lines after the marker header are just cut at the
// first 11 line feeds, and its columns found through the masks.
struct BLOCK_STRETCH {
  static constexpr std::size_t Pieces = 16;  // longer blocks go line by line
  enum : unsigned { Feed, Open, Equal, Blank, Quoted, Kinds };
  const char* base = nullptr;
  // One word more, kept zero past the pieces marked, for Window.
  std::uint64_t mask[Kinds][Pieces + 1];

  // The marks of `kind` on the 64 bytes from byte i.
  std::uint64_t Window(unsigned kind, std::size_t i) const noexcept {
    const std::uint64_t* word = mask[kind] + i / 64;
    const unsigned shift = i % 64;
    // (The second shift in two steps: by 64 when `shift` is 0.)
    return word[0] >> shift | (word[1] << 1) << (63 - shift);
  }
  // The first byte of [from, to) marked as `kind`, or `to`.
  std::size_t First(unsigned kind, std::size_t from, std::size_t to) const noexcept {
    if (from >= to) return to;
    for (; to - from > 64; from += 64) {
      if (const std::uint64_t bits = Window(kind, from)) return from + static_cast<std::size_t>(__builtin_ctzll(bits));
    }
    const std::uint64_t bits = Window(kind, from) & (~std::uint64_t{0} >> (64 - (to - from)));
    return bits ? from + static_cast<std::size_t>(__builtin_ctzll(bits)) : to;
  }
};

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

#if defined(__SSE2__)
// Marks the stretch's pieces from the first on, up to `pieces` of them, until
// they hold `feeds` line feeds. Returns the pieces marked.
std::size_t MarkPiecesSse2(BLOCK_STRETCH& stretch, std::size_t pieces, std::size_t feeds,
                           const QUOTED_BYTES& quoted) noexcept {
  const __m128i feed = _mm_set1_epi8('\n'), open = _mm_set1_epi8('['), equal = _mm_set1_epi8('='),
                blank = _mm_set1_epi8(' '), q0 = _mm_set1_epi8(quoted.bytes[0]), q1 = _mm_set1_epi8(quoted.bytes[1]),
                q2 = _mm_set1_epi8(quoted.bytes[2]);
  std::size_t k = 0, seen = 0;
  while (k < pieces && seen < feeds) {
    std::uint64_t m[BLOCK_STRETCH::Kinds] = {};
    for (unsigned i = 0; i < 4; ++i) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stretch.base + 64 * k + 16 * i));
      const auto bits = [](__m128i hits) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hits)));
      };
      m[BLOCK_STRETCH::Feed] |= bits(_mm_cmpeq_epi8(x, feed)) << 16 * i;
      m[BLOCK_STRETCH::Open] |= bits(_mm_cmpeq_epi8(x, open)) << 16 * i;
      m[BLOCK_STRETCH::Equal] |= bits(_mm_cmpeq_epi8(x, equal)) << 16 * i;
      m[BLOCK_STRETCH::Blank] |= bits(_mm_cmpeq_epi8(x, blank)) << 16 * i;
      m[BLOCK_STRETCH::Quoted] |=
          bits(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, q0), _mm_cmpeq_epi8(x, q1)), _mm_cmpeq_epi8(x, q2)))
          << 16 * i;
    }
    for (unsigned kind = 0; kind < BLOCK_STRETCH::Kinds; ++kind) stretch.mask[kind][k] = m[kind];
    seen += static_cast<std::size_t>(__builtin_popcountll(m[BLOCK_STRETCH::Feed]));
    ++k;
  }
  for (unsigned kind = 0; kind < BLOCK_STRETCH::Kinds; ++kind) stretch.mask[kind][k] = 0;
  return k;
}

#if defined(VELK_NEEDLE_AVX2)
// The same, thirty-two bytes at a time. (No lambda: it would not take the
// function's target.)
__attribute__((target("avx2"))) std::size_t MarkPiecesAvx2(BLOCK_STRETCH& stretch, std::size_t pieces,
                                                            std::size_t feeds, const QUOTED_BYTES& quoted) noexcept {
  const __m256i feed = _mm256_set1_epi8('\n'), open = _mm256_set1_epi8('['), equal = _mm256_set1_epi8('='),
                blank = _mm256_set1_epi8(' '), q0 = _mm256_set1_epi8(quoted.bytes[0]),
                q1 = _mm256_set1_epi8(quoted.bytes[1]), q2 = _mm256_set1_epi8(quoted.bytes[2]);
  std::size_t k = 0, seen = 0;
  while (k < pieces && seen < feeds) {
    std::uint64_t m[BLOCK_STRETCH::Kinds] = {};
    for (unsigned i = 0; i < 2; ++i) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(stretch.base + 64 * k + 32 * i));
#define VELK_BITS(hits) (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hits))) << 32 * i)
      m[BLOCK_STRETCH::Feed] |= VELK_BITS(_mm256_cmpeq_epi8(x, feed));
      m[BLOCK_STRETCH::Open] |= VELK_BITS(_mm256_cmpeq_epi8(x, open));
      m[BLOCK_STRETCH::Equal] |= VELK_BITS(_mm256_cmpeq_epi8(x, equal));
      m[BLOCK_STRETCH::Blank] |= VELK_BITS(_mm256_cmpeq_epi8(x, blank));
      m[BLOCK_STRETCH::Quoted] |= VELK_BITS(
          _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(x, q0), _mm256_cmpeq_epi8(x, q1)), _mm256_cmpeq_epi8(x, q2)));
#undef VELK_BITS
    }
    for (unsigned kind = 0; kind < BLOCK_STRETCH::Kinds; ++kind) stretch.mask[kind][k] = m[kind];
    seen += static_cast<std::size_t>(__builtin_popcountll(m[BLOCK_STRETCH::Feed]));
    ++k;
  }
  for (unsigned kind = 0; kind < BLOCK_STRETCH::Kinds; ++kind) stretch.mask[kind][k] = 0;
  return k;
}
#endif

std::size_t MarkPieces(BLOCK_STRETCH& stretch, std::size_t pieces, std::size_t feeds,
                       const QUOTED_BYTES& quoted) noexcept {
#if defined(VELK_NEEDLE_AVX2)
  if (IMPL::HasAvx2()) return MarkPiecesAvx2(stretch, pieces, feeds, quoted);
#endif
  return MarkPiecesSse2(stretch, pieces, feeds, quoted);
}
#endif

// A block whose marker header (line 0, already in `block`) ends at the line
// feed before `p`: when its next 11 lines lie whole before `end`, in the
// stretch's pieces, and hold no '[', they complete it and its row is
// written. Returns where the line after them begins; null when the block
// must go line by line.
const char* WholeBlockRow(const char* p, const char* end, STAT_BLOCK& block, const QUOTED_BYTES& quoted,
                          bool plain_header) {
#if defined(__SSE2__)
  constexpr std::size_t more_lines = STAT_BLOCK::RowLines - 1;
  if (!quoted.known) return nullptr;
  BLOCK_STRETCH stretch;
  stretch.base = p;
  const std::size_t available = std::min(static_cast<std::size_t>(end - p) / 64, BLOCK_STRETCH::Pieces);
  const std::size_t pieces = MarkPieces(stretch, available, more_lines, quoted);
  // The line feeds ending lines 1 to 11.
  std::size_t feeds[STAT_BLOCK::RowLines];
  std::size_t line = 1;
  std::uint64_t opens = 0;
  for (std::size_t k = 0; k < pieces && line < STAT_BLOCK::RowLines; ++k) {
    std::uint64_t bits = stretch.mask[BLOCK_STRETCH::Feed][k];
    for (; bits && line < STAT_BLOCK::RowLines; bits &= bits - 1)
      feeds[line++] = 64 * k + static_cast<std::size_t>(__builtin_ctzll(bits));
    // The '[' bytes up to the last line feed taken.
    const std::uint64_t open = stretch.mask[BLOCK_STRETCH::Open][k];
    opens |= line < STAT_BLOCK::RowLines ? open : open & (~std::uint64_t{0} >> (63 - feeds[more_lines] % 64));
  }
  if (line < STAT_BLOCK::RowLines || opens) return nullptr;

  std::vector<stringEx>& row = CurrentRow();
  row.resize(RowColumns);
  std::uint64_t plain = DateAndTime(block.lines[0], row, plain_header);
  // Columns 3 to 8: the value after the first " = " of lines 1, 3 and 5,
  // and its first word in lines 7, 9 and 11.
  for (std::size_t column = 2; column < RowColumns; ++column) {
    const std::size_t at = 2 * column - 3;
    std::size_t first = at == 1 ? 0 : feeds[at - 1] + 1;
    std::size_t last = feeds[at];
    while (last != first && IsTrimmed(p[last - 1])) --last;
    std::size_t value = last, stop = last;
    bool quoted = true;
    const std::size_t n = last - first;
    // A line of fewer than 64 bytes is read from the masks' words at its
    // start: bit j for byte first + j.
    const std::uint64_t blanks = stretch.Window(BLOCK_STRETCH::Blank, first);
    const auto lead = static_cast<std::size_t>(__builtin_ctzll(~blanks | std::uint64_t{1} << 63));
    if (n < 64 && lead >= n) {
      // Blanks only: empty once trimmed.
      value = stop = last;
      quoted = false;
    } else if (n < 64 && !IsTrimmed(p[first + lead])) {
      const std::uint64_t inside = (std::uint64_t{1} << n) - 1;
      // '=' with a blank before and after, all in the trimmed line.
      const std::uint64_t separators = stretch.Window(BLOCK_STRETCH::Equal, first) & blanks << 1 & blanks >> 1 &
                                       inside >> 1 & ~std::uint64_t{0} << (lead + 1);
      const std::size_t from = separators ? static_cast<std::size_t>(__builtin_ctzll(separators)) + 2 : n;
      std::size_t to = n;
      if (column >= 5) {
        const std::uint64_t after = blanks & inside & ~std::uint64_t{0} << from;
        if (after) to = static_cast<std::size_t>(__builtin_ctzll(after));
      }
      value = first + from;
      stop = first + to;
      quoted = (stretch.Window(BLOCK_STRETCH::Quoted, first) & ((std::uint64_t{1} << to) - 1) & ~std::uint64_t{0} << from) != 0;
    } else {
      while (first != last && IsTrimmed(p[first])) ++first;
      if (last - first >= 3) {
        for (std::size_t eq = stretch.First(BLOCK_STRETCH::Equal, first + 1, last - 1); eq < last - 1;
             eq = stretch.First(BLOCK_STRETCH::Equal, eq + 1, last - 1)) {
          if (p[eq - 1] == ' ' && p[eq + 1] == ' ') {
            value = eq + 2;
            break;
          }
        }
      }
      stop = column < 5 ? last : stretch.First(BLOCK_STRETCH::Blank, value, last);
      quoted = stretch.First(BLOCK_STRETCH::Quoted, value, stop) != stop;
    }
    SetView(row[column], p + value, stop - value);
    if (!quoted) plain |= std::uint64_t{1} << column;
  }
  AddToTotal(row[5]);
  CsvWriterHandle()->WriteRow(row, plain);
  block.count = 0;
  return p + feeds[more_lines] + 1;
#else
  (void)p, (void)end, (void)block, (void)quoted, (void)plain_header;
  return nullptr;
#endif
}

// A line [line, stop) that ends with the marker where no block is open:
// opens one when it is a header. Returns whether it is one of plain shape
// (see IsPlainHeader).
bool OpenAtMarker(const char* line, const char* stop, STAT_BLOCK& block, const RxHandle& header) {
  while (line != stop && IsTrimmed(*line)) ++line;
  if (line == stop || *line != '[') return false;
  const auto length = static_cast<std::size_t>(stop - line);
  const bool plain = IsPlainHeader(line, length);
  if (plain || stringEx::view(line, length).regex_match(header, 0, false)) block.Append(line, length);
  return plain;
}

// The block marker's search, prepared once per file: bytes compared as
// they are.
using marker_finder = IMPL::NeedleFinder<char, IMPL::exact_byte_key, false>;

// The whole lines of [line, end): those of an open block one by one, and
// between blocks only the lines ending with the marker, which the marker's
// search finds. Returns where the line not yet ended begins.
const char* ScanLines(const char* line, const char* end, STAT_BLOCK& block, const RxHandle& header,
                      const stringEx& marker, marker_finder& finder, const QUOTED_BYTES& quoted) {
  const char* from = line;  // where the marker's search goes on; no line feed in [line, from)
  for (;;) {
    if (block.count != 0) {
      const char* feed = FindFeed(line, end);
      if (!feed) return line;
      ScanLine(line, feed, block, header, marker);
      line = from = feed + 1;
      continue;
    }
    // No block is open: only a marker header can change anything. The
    // marker ends the line but for bytes that trimming removes.
    const char* hit = finder.Find(from, static_cast<std::size_t>(end - from));
    if (!hit) {
      // The last line may yet end with the marker, once its end is read.
      const auto* feed = static_cast<const char*>(::memrchr(from, '\n', static_cast<std::size_t>(end - from)));
      return feed ? feed + 1 : line;
    }
    const char* after = hit + marker.length();
    while (after != end && *after != '\n' && IsTrimmed(*after)) ++after;
    // Its line starts after the last line feed in front of it, which lies
    // past `from` if anywhere.
    const auto* feed = static_cast<const char*>(::memrchr(from, '\n', static_cast<std::size_t>(hit - from)));
    if (feed) line = feed + 1;
    if (after == end) return line;
    if (*after != '\n') {
      // The blanks passed over may open the marker again.
      from = hit + 1;
      continue;
    }
    const bool plain = OpenAtMarker(line, hit + marker.length(), block, header);
    line = from = after + 1;
    // A block opened: its row at once, when its lines allow.
    if (block.count != 0) {
      if (const char* next = WholeBlockRow(line, end, block, quoted, plain)) line = from = next;
    }
  }
}

}  // namespace

void ScanLogFile(const stringEx& path, stringEx& buffer) {
  // A shared block or a borrowed view is let go; a block of its own is kept.
  if (buffer.is_view() || buffer.use_count() > 1) buffer = stringEx();
  buffer.clear();
  buffer.reserve_exact(LogReadPortion);

  CSysFile file;
  file.Open(path, O_RDONLY, 0, 1, 0666, 0);
  // The bytes there at the open are read, as far as the file still has them.
  const auto size = static_cast<std::uint64_t>(file.GetSize());
  std::uint64_t done = 0;
  bool at_end = size == 0;

  const RxHandle& header = HeaderPattern();
  const stringEx& marker = BlockMarker();
  // The scan looks for the end of the marker's source, "t)": rare enough
  // elsewhere, and only in the source of other lines of that source.
  const auto* close = static_cast<const char*>(std::memchr(marker.data(), ')', marker.length()));
  const std::size_t guard = close && close != marker.data() ? static_cast<std::size_t>(close - marker.data()) : 1;
  marker_finder finder(marker.data(), marker.length(), guard - 1, guard);
  const QUOTED_BYTES quoted = CsvWriterHandle() ? QuotedBytesOf(*CsvWriterHandle()) : QUOTED_BYTES{};
  STAT_BLOCK block;
  char* data = buffer.data();
  std::size_t used = 0;  // bytes in the buffer
  std::size_t start = 0;  // where the line not yet ended begins

  // Lines run between line feeds: an empty file is one empty line, and a
  // final line feed leaves an empty line after it.
  while (!at_end) {
    // The scanned lines make room; a line longer than the buffer makes it grow.
    if (start != 0) {
      block.Keep(data, data + start);
      std::memmove(data, data + start, used - start);
      used -= start;
      start = 0;
    } else if (used == buffer.capacity()) {
      block.Keep(data, data + used);
      buffer.set_length(used);
      buffer.reserve_exact(buffer.capacity() * 2);
      data = buffer.data();
    }
    const std::size_t room = buffer.capacity() - used;
    const auto count = static_cast<std::size_t>(
        file.Read(data + used, static_cast<std::size_t>(std::min<std::uint64_t>(room, size - done))));
    used += count;
    done += count;
    at_end = count == 0 || done == size;
    start = static_cast<std::size_t>(ScanLines(data + start, data + used, block, header, marker, finder, quoted) - data);
  }
  file.Close();
  ScanLine(data + start, data + used, block, header, marker);
  FlushStatBlock(block);
}

}  // namespace Velk
