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

}  // namespace

void FlushStatBlock(STAT_BLOCK& block) {
  if (block.count < STAT_BLOCK::RowLines) {
    block.count = 0;
    return;
  }
  std::vector<stringEx>& row = CurrentRow();
  row.resize(RowColumns);

  // The header's timestamp: "YYYY-MM-DD HH:MM:SS.uuuuuu UTC+zzzz", the
  // date and "HH:MM" at fixed places when it is all ASCII.
  const STAT_BLOCK::LINE& header = block.lines[0];
  if (HasStampShape(header.data, header.length)) {
    row[0] = stringEx::view(header.data + 1, 10);
    row[1] = stringEx::view(header.data + 12, 5);
  } else {
    const stringEx blank = stringEx::view(" ");
    const stringEx colon = stringEx::view(":");
    const stringEx stamp = block.Line(0).between_view(stringEx::view("["), stringEx::view("]"), 0);
    const stringEx time = stamp.field_view(blank, 1);
    row[0] = stamp.field_view(blank, 0);
    row[1].clear();
    row[1].append(time.field_view(colon, 0));
    row[1].push_back(':');
    row[1].append(time.field_view(colon, 1));
  }

  row[2] = ValueOf(block.lines[1]);
  row[3] = ValueOf(block.lines[3]);
  row[4] = ValueOf(block.lines[5]);
  row[5] = FirstWordOf(block.lines[7]);
  row[6] = FirstWordOf(block.lines[9]);
  row[7] = FirstWordOf(block.lines[11]);

  if (p2p_unit_code != 0) {
    std::uint64_t bytes = 0;
    p2p_total += StrToUInt(bytes, row[5], 10, nullptr);
  }
  CsvWriterHandle()->WriteRow(row);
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
    const bool decides = marked || (block.count != 0 && block.count < STAT_BLOCK::RowLines);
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

// The block marker's search, prepared once per file: bytes compared as
// they are.
using marker_finder = IMPL::NeedleFinder<char, IMPL::exact_byte_key, false>;

// The whole lines of [line, end): those of an open block one by one, and
// between blocks only the lines ending with the marker, which the marker's
// search finds. Returns where the line not yet ended begins.
const char* ScanLines(const char* line, const char* end, STAT_BLOCK& block, const RxHandle& header,
                      const stringEx& marker, marker_finder& finder) {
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
    ScanLine(line, after, block, header, marker);
    line = from = after + 1;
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
  marker_finder finder(marker.data(), marker.length());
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
    start = static_cast<std::size_t>(ScanLines(data + start, data + used, block, header, marker, finder) - data);
  }
  file.Close();
  ScanLine(data + start, data + used, block, header, marker);
  FlushStatBlock(block);
}

}  // namespace Velk
