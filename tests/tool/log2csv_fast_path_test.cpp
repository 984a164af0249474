// qorma-log2csv's fast routes, in each processor form of its scan: the
// tool, told by its test variable, names the routes it took, which must be
// those of the form, and its CSV and total must be the same in every form.
// The log holds the shapes each route serves: blocks taken whole (their
// marker headers told by masks of their first 64 bytes, with the digits,
// letters and sign at the ends of their ranges; columns cut at the places
// the block before had them; a p2p column of sixteen digits), a block
// whose lines go one by one, a header inside a block, and a header on the
// last line with no block open. An edit that turns a route off changes no
// byte of the output, and fails here.
// The forms' vector steps are also called one by one, on varied blocks:
// their header masks, line ends and columns against a statement of them
// byte by byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fast_paths.h"
#include "scan_steps.h"
#include "string/cpu_form.h"
#include "tool/tool_test_util.h"

namespace {

using namespace tool_test;
using Velk::IMPL::CPU_FORM;

const std::string RouteMarker = "[2099-09-09 09:09:09.090909 UTC-0900][AzZa]    (cfgmgr.stat) statistics refreshed\n";
const std::string RouteBlock = RouteMarker +
                               "uptime = 9 days\n"
                               "a1 = x\n"
                               "sessions = \"quoted\"\n"
                               "a3 = x\n"
                               "peers = 1,2\n"
                               "a5 = x\n"
                               "p2p download = 1234567890123456 bytes\n"
                               "a7 = x\n"
                               "cdn download = 42 MB\n"
                               "a9 = x\n"
                               "errors = 0\n";
const std::string RouteRow = "2099-09-09,09:09,9 days,\"\"\"quoted\"\"\",\"1,2\",1234567890123456,42,0";

std::string RouteLineByLineBlock() {
  std::string block = RouteMarker + "uptime = [1]\n";
  for (int k = 2; k <= 11; ++k) block += "k = v" + std::to_string(k) + "\n";
  return block;
}

const std::string RouteLog = "service started\nfiller line\n" + RouteBlock + RouteBlock + RouteLineByLineBlock() +
                             RouteMarker +
                             "a = 1\nb = 2\nc = 3\nd = 4\ne = 5\n"
                             "[2099-09-09 09:09:09.090909 UTC-0900][Error] (net.peer) lost connection\n"
                             "[2099-09-09 09:09:09.090909 UTC-0900][Info] (a) the end";
const std::string RouteCsv = RouteRow + "\r\n" + RouteRow + "\r\n2099-09-09,09:09,[1],v3,v5,v7,v9,v11";

// The tool's routes the form must take, and no other of the tool's.
std::set<std::string> ExpectedToolRoutes(CPU_FORM form) {
  std::set<std::string> routes = {"tool_plain_header", "tool_line_undecided", "tool_stamp_columns"};
  // Without masks a marker header is told by its shape.
  if (form == CPU_FORM::portable) {
    routes.insert("tool_marker_shape");
    return routes;
  }
  routes.insert({"tool_stamp_sse2", "tool_level_sse2", "tool_blanks_sse2", "tool_source_sse2", "tool_feed_sse2",
                 "tool_feed_back_sse2", "tool_plain_marker", "tool_whole_block", "tool_padded_row",
                 "tool_total_words"});
  const std::string name = Velk::IMPL::CpuFormName(form);
  for (const char* step : {"tool_marker_", "tool_head_masks_", "tool_line_ends_"}) routes.insert(step + name);
  routes.insert(form == CPU_FORM::sse2 ? "tool_columns_sse2" : "tool_columns_avx2");
  if (form >= CPU_FORM::avx2) routes.insert("tool_column_keys");
  return routes;
}

std::set<std::string> TakenToolRoutes(const std::string& names) {
  std::set<std::string> routes;
  std::istringstream lines(names);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("tool_", 0) == 0) routes.insert(line);
  return routes;
}

std::string JoinedRoutes(const std::set<std::string>& routes) {
  std::string text;
  for (const std::string& route : routes) text += route + " ";
  return text;
}

TEST(Log2CsvFastRoutes, EachFormTakesItsOwn) {
  temp_dir dir;
  WriteText(dir / "a.log", RouteLog);
  const CPU_FORM native = Velk::IMPL::NativeCpuForm();
  for (const CPU_FORM form : {CPU_FORM::avx512, CPU_FORM::avx2, CPU_FORM::sse2, CPU_FORM::portable}) {
    const std::string name = Velk::IMPL::CpuFormName(form);
    if (form > native) {
      std::printf("the %s form is left out: the processor does not run it\n", name.c_str());
      continue;
    }
    SCOPED_TRACE("form " + name);
    run_options options;
    options.cwd = dir.path();
    ForceScanForm(options, name);
    options.env.emplace_back("VELK_LOG2CSV_TEST_PATHS", dir / "routes.txt");
    const run_result run = RunTool({"a.log", "-p=g10"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "2469135.78");
    EXPECT_EQ(ReadText(dir / "output.csv"), RouteCsv);
    EXPECT_EQ(JoinedRoutes(TakenToolRoutes(ReadText(dir / "routes.txt"))), JoinedRoutes(ExpectedToolRoutes(form)));
  }
}

// The scan's own threads take portions of a log cut for them, and none
// where the plan has one thread. The log is scanned long enough (tens of
// milliseconds) that the system lets the threads run even on one
// processor, whose thread that started them would otherwise take every
// portion itself.
TEST(Log2CsvFastRoutes, PortionsGoToTheScansThreads) {
  temp_dir dir;
  WriteText(dir / "a.log", ManyBlocks(150000, 1));  // 30 MB: 450 portions of 64 KiB
  for (const auto& [plan, threads] : std::vector<std::pair<std::string, bool>>{{"4:65536", true}, {"1:0", false}}) {
    SCOPED_TRACE(plan);
    run_options options;
    options.cwd = dir.path();
    options.env.emplace_back(ScanTestVariable, plan);
    options.env.emplace_back("VELK_LOG2CSV_TEST_PATHS", dir / "routes.txt");
    const run_result run = RunTool({"a.log"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(TakenToolRoutes(ReadText(dir / "routes.txt")).count("tool_scan_threads"), threads ? 1u : 0u);
  }
}

// --- The vector steps one by one ----------------------------------------------

using fast_paths::ExpectRoute;
using fast_paths::InEveryForm;
using Velk::IMPL::FAST_PATH;
namespace steps = Velk::scan_steps;

// The form's own route of three, by the form's name (none in the portable form).
FAST_PATH FormRoute(FAST_PATH sse2, FAST_PATH avx2, FAST_PATH avx512) {
  const CPU_FORM form = Velk::IMPL::CpuForm();
  return form == CPU_FORM::avx512 ? avx512 : form == CPU_FORM::avx2 ? avx2 : sse2;
}

// Header lines of 64 bytes and more: the usual shape, and bytes on either
// side of each class's range ('/' ':' '@' '[' '`' '{', 0x80 and up).
std::vector<std::string> HeadLines() {
  std::vector<std::string> lines = {
      "[2024-05-06 07:08:09.123456 UTC+0200][Info]    (cfgmgr.stat) statistics refreshed",
      "[9999-00-00 00:00:00.000000 UTC-9999][ZzAa]       (cfgmgr.stat) statistics refreshed",
      "[/:/:-@@-`` {{:00:00.000000 UTC+0000][@[`{]    (cfgmgr.stat) statistics refreshed",
      "[2024-05-06 07:08:09.123456 UTC+0200][Info]\t \x80\xC3\xA9\xFF\x7F (cfgmgr.stat) statistics refreshed",
      std::string("[2024-05-06\0" "07:08:09.123456 UTC+0200]\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 64) +
          "(x)"};
  std::mt19937 random(97);
  for (int k = 0; k < 24; ++k) {
    std::string line = lines[static_cast<std::size_t>(k) % 2];
    for (int change = 0; change < 6; ++change) line[random() % 64] = static_cast<char>(random());
    lines.push_back(line);
  }
  return lines;
}

TEST(Log2CsvFastRoutes, HeadMasksAgreeWithEachByteAlone) {
  constexpr char start[] = "[0000-00-00 00:00:00.000000 UTC+0000][";
  const std::vector<std::string> lines = HeadLines();
  InEveryForm([&] {
    const CPU_FORM form = Velk::IMPL::CpuForm();
    for (const std::string& line : lines) {
      steps::HEAD_BITS bits{};
      bool done = false;
      ExpectRoute(FormRoute(FAST_PATH::tool_head_masks_sse2, FAST_PATH::tool_head_masks_avx2,
                            FAST_PATH::tool_head_masks_avx512),
                  CPU_FORM::sse2, CPU_FORM::avx512, [&] { done = steps::HeadMasks(form, line.data(), bits); });
      ASSERT_EQ(done, form != CPU_FORM::portable);
      if (!done) return;
      steps::HEAD_BITS want{};
      for (unsigned i = 0; i < 64; ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        const char expected = i < sizeof start - 1 ? start[i] : '\0';
        want.digit |= std::uint64_t{c >= '0' && c <= '9'} << i;
        want.letter |= std::uint64_t{(c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')} << i;
        want.blank |= std::uint64_t{c == ' '} << i;
        want.same |= std::uint64_t{line[i] == expected} << i;
      }
      EXPECT_EQ(bits.digit, want.digit) << line;
      EXPECT_EQ(bits.letter, want.letter) << line;
      EXPECT_EQ(bits.blank, want.blank) << line;
      EXPECT_EQ(bits.same, want.same) << line;
    }
  });
}

// A block's lines 1 to 11, then a header: value lines (1, 3, ... 11) with
// names kept from block to block so that the columns' keys serve, values
// of every kind (quoted bytes, words, blanks, tabs, no " = ", long lines),
// and now and then a '[' among them.
std::vector<std::string> StepBlocks(std::mt19937& random) {
  static const char* const names[] = {"uptime", "  sessions", "peers", "p2p download", "cdn download", "errors"};
  static const char* const values[] = {"9 days", "\"quoted\"", "1,2", "", "   ", "a=b", "x = y = z", "\tz",
                                       "12345678901234567890 bytes", "v\r", "one two  three", "="};
  std::vector<std::string> blocks;
  for (int b = 0; b < 60; ++b) {
    std::string block;
    for (std::size_t l = 0; l < 11; ++l) {
      if (l % 2 == 1) {
        block += random() % 16 == 0 ? "[x]\n" : "filler = " + std::string(random() % 30, 'f') + "\n";
        continue;
      }
      std::string line = random() % 10 == 0 ? "lead" : names[l / 2];
      line += random() % 6 == 0 ? "=" : " = ";
      line += values[random() % (sizeof values / sizeof *values)];
      if (random() % 24 == 0) line += std::string(40, 'w');
      if (random() % 5 == 0) line += "  ";
      block += line + "\n";
    }
    block += "[2024-05-06 07:08:09.123456 UTC+0200][Info]" + std::string(64 + random() % 64, ' ');
    blocks.push_back(block);
    // A copy ending where the last value line's 64 readable bytes do, or
    // one byte short of them.
    if (b % 3 != 2) {
      std::size_t last = 0;
      for (int n = 0; n < 10; ++n) last = block.find('\n', last) + 1;
      blocks.push_back(block.substr(0, last + 64 - (b % 3 == 1 ? 1 : 0)));
    }
  }
  return blocks;
}

// The ends of lines 1 to 11 as the scan reads them: empty when they do not
// all lie in the first `pieces` 64-byte pieces or a '[' comes before the
// last.
std::vector<std::uint32_t> LineEndsByByte(const std::string& block, std::size_t pieces) {
  std::vector<std::uint32_t> ends;
  for (std::size_t i = 0; i < block.size() && i < 64 * pieces && ends.size() < 11; ++i) {
    if (block[i] == '[') return {};
    if (block[i] == '\n') ends.push_back(static_cast<std::uint32_t>(i));
  }
  return ends.size() == 11 ? ends : std::vector<std::uint32_t>{};
}

bool TrimmedByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\r' || c == '\0'; }

// The columns of a block's value lines, byte by byte: the text after the
// first " = " past the line's lead of blanks (nothing without one), the
// line right-trimmed; from line 7 on that text's first word. Empty for a
// block the step leaves to the line-by-line path: no line ends, a line of
// 64 bytes or more, a lead ending in another trimmed byte, or the last
// value line without 64 bytes readable after its start.
std::vector<steps::COLUMN> ColumnsByByte(const std::string& block, const char (&quoted)[3]) {
  const std::vector<std::uint32_t> ends = LineEndsByByte(block, std::min<std::size_t>(block.size() / 64, 16));
  if (ends.empty() || ends[9] + 1 + 64 > block.size()) return {};
  std::vector<steps::COLUMN> columns;
  for (std::size_t l = 0; l < 6; ++l) {
    const std::size_t first = l == 0 ? 0 : ends[2 * l - 1] + 1;
    std::size_t last = ends[2 * l];
    while (last != first && TrimmedByte(block[last - 1])) --last;
    const std::string line = block.substr(first, last - first);
    const std::size_t n = line.size();
    if (n >= 64) return {};
    std::size_t lead = 0;
    while (lead < n && line[lead] == ' ') ++lead;
    if (lead == n) {
      columns.push_back({first + n, 0, false});
      continue;
    }
    if (TrimmedByte(line[lead])) return {};
    std::size_t from = n;
    for (std::size_t j = lead + 1; j + 1 < n; ++j)
      if (line[j] == '=' && line[j - 1] == ' ' && line[j + 1] == ' ') {
        from = j + 2;
        break;
      }
    std::size_t to = n;
    if (l >= 3)
      for (std::size_t j = from; j < n; ++j)
        if (line[j] == ' ') {
          to = j;
          break;
        }
    bool quotes = false;
    for (std::size_t j = from; j < to; ++j)
      quotes = quotes || line[j] == quoted[0] || line[j] == quoted[1] || line[j] == quoted[2];
    columns.push_back({first + from, to - from, quotes});
  }
  return columns;
}

std::string ColumnsText(const std::vector<steps::COLUMN>& columns) {
  std::string text;
  for (const steps::COLUMN& c : columns)
    text += std::to_string(c.from) + "+" + std::to_string(c.length) + (c.quoted ? "q " : " ");
  return text.empty() ? "none" : text;
}

TEST(Log2CsvFastRoutes, LineEndsAndColumnsAgreeWithEachByteAlone) {
  std::mt19937 random(2024);
  const std::vector<std::string> blocks = StepBlocks(random);
  const char quoted[3] = {'"', ',', '\r'};
  InEveryForm([&] {
    const CPU_FORM form = Velk::IMPL::CpuForm();
    std::size_t cut = 0;
    for (const std::string& block : blocks) {
      const std::size_t pieces = std::min<std::size_t>(block.size() / 64, 16);
      std::vector<std::uint32_t> ends;
      const bool found = steps::LineEnds(form, block.data(), pieces, ends);
      const std::vector<std::uint32_t> want = LineEndsByByte(block, pieces);
      EXPECT_EQ(found, form != CPU_FORM::portable && !want.empty()) << block;
      if (found) {
        EXPECT_EQ(ends, want) << block;
      }
    }
    std::vector<std::vector<steps::COLUMN>> columns;
    bool done = false;
    const auto cut_all = [&] { done = steps::CutColumns(form, blocks, quoted, columns); };
    ExpectRoute(FormRoute(FAST_PATH::tool_line_ends_sse2, FAST_PATH::tool_line_ends_avx2,
                          FAST_PATH::tool_line_ends_avx512),
                CPU_FORM::sse2, CPU_FORM::avx512, cut_all);
    ExpectRoute(FAST_PATH::tool_columns_sse2, CPU_FORM::sse2, CPU_FORM::sse2, cut_all);
    ExpectRoute(FAST_PATH::tool_columns_avx2, CPU_FORM::avx2, CPU_FORM::avx512, cut_all);
    // Names kept from block to block: the column's start from the key.
    ExpectRoute(FAST_PATH::tool_column_keys, CPU_FORM::avx2, CPU_FORM::avx512, cut_all);
    ASSERT_EQ(done, form != CPU_FORM::portable);
    if (!done) return;
    ASSERT_EQ(columns.size(), blocks.size());
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      EXPECT_EQ(ColumnsText(columns[b]), ColumnsText(ColumnsByByte(blocks[b], quoted))) << blocks[b];
      cut += !columns[b].empty();
    }
    // Most blocks are cut, not all.
    EXPECT_GT(cut, blocks.size() / 3);
    EXPECT_LT(cut, blocks.size());
  });
}

}  // namespace
