// Fuzz target: the tool's scan of log files (ScanLogs) on any bytes,
// against a plain scan of the whole content written here: split at line
// feeds, trim, test every '[' line against the header's shape, gather the
// blocks, cut the columns and quote the fields. Both must give the same
// CSV bytes, row count and p2p total, on one thread reading each log whole
// or on several with the logs cut into portions as small as a byte.
//
// The first four bytes choose how the rest, the payload, is laid out in
// the file, so that its lines and blocks straddle the read portion and the
// buffer grows: the payload alone; after filler lines that put a chosen
// byte of it at the portion's end; with a run longer than a portion put
// into one of its lines; or repeated past two portions. With bit 3 the
// filler lines and the long run are near misses of the block marker (the
// marker text where no header starts, or followed by a byte that trimming
// keeps), which the scan's search for the marker must turn down without
// losing its place. A second file (the payload alone, or the first file
// again) is then scanned through the same buffer, as the tool does for
// several logs. Bits 4 and 5 of the first byte give the threads (one more),
// the top five bits of the fourth the portion size, so that blocks, lines
// and the file's end fall on every side of a portion's boundary. The
// input's size picks the processor form of the scan (and of the header's
// pattern, compiled again in each form).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_cpu_form.h"
#include "log2csv.h"
#include "regex/rx_string_layer.h"
#include "rows/csv_writer.h"
#include "string/int_text.h"

namespace {

using namespace Velk;

// The input under test, shown on a failure: the library's crash handler
// ends the process before libFuzzer could save it.
const std::uint8_t* current_data;
std::size_t current_size;

// A directory of its own for the two files, removed at exit and on a
// failure.
std::string scratch_dir;

void RemoveScratch() {
  for (const char* name : {"first.log", "second.log"}) ::unlink((scratch_dir + name).c_str());
  ::rmdir(scratch_dir.c_str());
}

[[noreturn]] void Fail(const char* what, const std::string& expected, const std::string& got) {
  std::fprintf(stderr, "log_scan_fuzz: %s\n  expected %zu bytes, got %zu\n", what, expected.size(), got.size());
  std::size_t i = 0;
  while (i < expected.size() && i < got.size() && expected[i] == got[i]) ++i;
  std::fprintf(stderr, "  first difference at byte %zu\ninput:", i);
  for (std::size_t k = 0; k < current_size; ++k) std::fprintf(stderr, " %02x", current_data[k]);
  std::fprintf(stderr, "\n");
  RemoveScratch();
  std::abort();
}

// --- The plain scan ------------------------------------------------------------

constexpr std::string_view Marker = "  (cfgmgr.stat) statistics refreshed";
constexpr std::size_t RowLines = 12;

bool IsTrimmed(char c) { return c == '\0' || c == '\t' || c == '\n' || c == '\v' || c == '\r' || c == ' '; }

std::string_view Trim(std::string_view line) {
  while (!line.empty() && IsTrimmed(line.back())) line.remove_suffix(1);
  while (!line.empty() && IsTrimmed(line.front())) line.remove_prefix(1);
  return line;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The header's shape, as its pattern gives it: a bracketed timestamp with
// microseconds and zone, a bracketed word of 4 to 7 letters, blanks, and a
// parenthesis closed later on the line.
bool IsHeader(std::string_view line) {
  constexpr std::string_view stamp = "[dddd-dd-dd dd:dd:dd.dddddd UTC+dddd][";
  if (line.size() < stamp.size()) return false;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const char want = stamp[i], c = line[i];
    if (want == 'd' ? !IsDigit(c) : want == '+' ? c != '+' && c != '-' : c != want) return false;
  }
  std::size_t i = stamp.size(), letters = 0;
  while (i < line.size() && IsLetter(line[i])) ++i, ++letters;
  if (letters < 4 || letters > 7 || i == line.size() || line[i] != ']') return false;
  std::size_t blanks = 0;
  while (++i < line.size() && line[i] == ' ') ++blanks;
  if (blanks == 0 || i == line.size() || line[i] != '(') return false;
  return line.find(')', i + 1) != std::string_view::npos;
}

// Field n of a text split at a separator (runs not merged).
std::string_view Field(std::string_view text, char separator, std::size_t n) {
  for (; n > 0; --n) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) return {};
    text.remove_prefix(at + 1);
  }
  return text.substr(0, text.find(separator));
}

std::string_view ValueOf(std::string_view line) {
  const std::size_t at = line.find(" = ");
  return at == std::string_view::npos ? std::string_view() : line.substr(at + 3);
}

void AppendField(std::string& csv, std::string_view field) {
  if (field.find_first_of("\",\r\n") == std::string_view::npos) {
    csv += field;
    return;
  }
  csv += '"';
  for (const char c : field) {
    if (c == '"') csv += '"';
    csv += c;
  }
  csv += '"';
}

struct scan_result {
  std::string csv;
  std::int32_t rows = 0;
  std::uint64_t total = 0;
};

void PlainRow(const std::vector<std::string_view>& block, scan_result& out) {
  std::string_view stamp = block[0].substr(block[0].find('[') + 1);
  const std::size_t close = stamp.find(']');
  stamp = close == std::string_view::npos ? std::string_view() : stamp.substr(0, close);
  const std::string_view time = Field(stamp, ' ', 1);
  const std::string hh_mm = std::string(Field(time, ':', 0)) + ":" + std::string(Field(time, ':', 1));
  const std::string_view columns[] = {
      Field(stamp, ' ', 0),          hh_mm,
      ValueOf(block[1]),             ValueOf(block[3]),
      ValueOf(block[5]),             Field(ValueOf(block[7]), ' ', 0),
      Field(ValueOf(block[9]), ' ', 0), Field(ValueOf(block[11]), ' ', 0),
  };
  if (out.rows++ != 0) out.csv += "\r\n";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i) out.csv += ',';
    AppendField(out.csv, columns[i]);
  }
  // The number's rules are the library's to test; here only its sum, and
  // that a word with a minus sign (after white space) adds nothing.
  const std::string_view word = columns[5];
  std::size_t sign = 0;
  while (sign < word.size() && stringEx::is_space(word[sign])) ++sign;
  if (sign < word.size() && word[sign] == '-') return;
  std::uint64_t bytes = 0;
  out.total += StrToUInt(bytes, stringEx(word.data(), word.size()), 10, nullptr);
}

void PlainScan(std::string_view content, scan_result& out) {
  std::vector<std::string_view> block;
  const auto flush = [&] {
    if (block.size() >= RowLines) PlainRow(block, out);
    block.clear();
  };
  for (std::size_t at = 0;;) {
    const std::size_t feed = content.find('\n', at);
    const std::string_view line = Trim(content.substr(at, feed == std::string_view::npos ? feed : feed - at));
    if (!line.empty() && line[0] == '[' && IsHeader(line)) {
      flush();
      if (line.ends_with(Marker)) block.push_back(line);
    } else if (!block.empty()) {
      block.push_back(line);
    }
    if (feed == std::string_view::npos) break;
    at = feed + 1;
  }
  flush();
}

// --- The files -------------------------------------------------------------------

const std::string& ScratchDir() {
  if (scratch_dir.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string path = std::string(base && *base ? base : "/tmp") + "/log_scan_fuzz.XXXXXX";
    if (!::mkdtemp(path.data())) std::abort();
    scratch_dir = path + "/";
    std::atexit(RemoveScratch);
  }
  return scratch_dir;
}

void WriteFile(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Marker texts that open no block: after a line's first byte 'x', or
// followed by a form feed, which trimming keeps.
constexpr std::string_view NearMiss = "  (cfgmgr.stat) statistics refreshed\f";

// `size` bytes of `unit` repeated, cut where the size ends.
std::string Repeat(std::string_view unit, std::size_t size) {
  std::string text;
  text.reserve(size + unit.size());
  while (text.size() < size) text += unit;
  text.resize(size);
  return text;
}

// Lines of no interest: no block is open before the payload's first marker.
// Near misses end each line with the marker, or hold it many times.
std::string Filler(std::size_t size, bool near_misses) {
  std::string filler;
  while (filler.size() < size) {
    const std::size_t line = std::min<std::size_t>(size - filler.size(), 4096);
    if (!near_misses || line < Marker.size() + 2) {
      filler.append(line - 1, 'x');
    } else {
      filler += 'x';
      filler += Repeat(NearMiss, line - 2 - Marker.size());
      filler += Marker;
    }
    filler += '\n';
  }
  return filler;
}

std::string LayOut(unsigned layout, bool near_misses, std::size_t spot, unsigned run_byte,
                   std::string_view payload) {
  std::string file;
  switch (layout) {
    case 0:
      file = payload;
      break;
    case 1:  // payload byte `spot` is the first of the second portion
      file = Filler(LogReadPortion - spot % (payload.size() + 1), near_misses);
      file += payload;
      break;
    case 2: {  // a line of more than a portion: the buffer grows under a block
      static constexpr char run_bytes[] = {'a', ' ', '\r', '\0', '[', '=', ')', '\t'};
      const std::size_t at = spot % (payload.size() + 1);
      const std::size_t run = LogReadPortion + spot % 4096;
      file = payload.substr(0, at);
      if (near_misses)
        file += Repeat(NearMiss, run);
      else
        file.append(run, run_bytes[run_byte % sizeof run_bytes]);
      file += payload.substr(at);
      break;
    }
    default:  // repeated: blocks at many offsets of the portions
      if (payload.empty()) break;
      file.reserve(2 * LogReadPortion + spot + payload.size());
      while (file.size() < 2 * LogReadPortion + spot) file += payload;
      break;
  }
  return file;
}

// The portion size for the top bits of the fourth byte: 0 reads each log
// whole. Small sizes are raised so that a log has at most 512 portions
// (each reads ahead of its start).
std::uint64_t PortionSize(unsigned choice, std::size_t spot, std::size_t largest) {
  const std::uint64_t sizes[] = {0, 1, 2, 7, 64, 4096, LogReadPortion - 1, 1 + spot};
  const std::uint64_t size = sizes[choice % std::size(sizes)];
  return size == 0 ? 0 : std::max<std::uint64_t>(size, largest / 512 + 1);
}

void ToolScan(const std::vector<std::string>& paths, unsigned threads, std::uint64_t portion, scan_result& out) {
  byteEx memory;
  CsvWriterHandle() = CSharedObject<CCsvWriter>(new CCsvWriter);
  CsvWriterHandle()->Open(memory, ',', '"', stringEx::view("\r\n"));
  p2p_unit_code = 10;
  p2p_total = 0;
  std::vector<stringEx> logs;
  for (const std::string& path : paths) logs.emplace_back(path.data(), path.size());
  ScanLogs(logs, PlanScan(logs, threads, portion), *CsvWriterHandle(), p2p_total);
  const byteEx& written = CsvWriterHandle()->GetBuffer();
  out.csv.assign(reinterpret_cast<const char*>(written.data()), written.length());
  out.rows = CsvWriterHandle()->GetRowCount();
  out.total = p2p_total;
  CsvWriterHandle().reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  current_data = data;
  current_size = size;
  static IMPL::CPU_FORM pattern_form;
  const IMPL::CPU_FORM form = ForceCpuFormOfInput(size);
  if (!HeaderPattern() || pattern_form != form) {
    stringEx pattern = stringEx::view(HeaderPatternText);
    HeaderPattern() = stringEx::regex_compile(pattern, false, true, RX_EXTENDED, false);
    pattern_form = form;
  }
  const unsigned flags = data[0];
  const std::size_t spot = data[1] | std::size_t{data[2]} << 8;
  const unsigned run_byte = data[3];
  const std::string_view payload(reinterpret_cast<const char*>(data + 4), size - 4);

  const std::string first = LayOut(flags & 3, (flags & 8) != 0, spot, run_byte, payload);
  const std::string second = flags & 4 ? first : std::string(payload);
  const std::vector<std::string> paths = {ScratchDir() + "first.log", ScratchDir() + "second.log"};
  WriteFile(paths[0], first);
  WriteFile(paths[1], second);

  const unsigned threads = 1 + (flags >> 4 & 3);
  const std::uint64_t portion = PortionSize(run_byte >> 3, spot, std::max(first.size(), second.size()));

  scan_result expected, got;
  PlainScan(first, expected);
  PlainScan(second, expected);
  ToolScan(paths, threads, portion, got);
  if (got.csv != expected.csv) Fail("the CSV differs", expected.csv, got.csv);
  if (got.rows != expected.rows)
    Fail("the row count differs", std::to_string(expected.rows), std::to_string(got.rows));
  if (got.total != expected.total)
    Fail("the p2p total differs", std::to_string(expected.total), std::to_string(got.total));
  return 0;
}
