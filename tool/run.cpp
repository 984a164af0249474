// The run of qorma-log2csv: the command line, the list of log files, the
// CSV writer, the scan of each file and the optional p2p total.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string_view>
#include <vector>

#include "io/dir.h"
#include "io/dir_walk.h"
#include "log2csv.h"
#include "regex/rx_string_layer.h"
#include "rows/cmdline.h"
#include "rows/csv_writer.h"

namespace Velk {

namespace {

// The formatter is cut at 64 characters anyway; a larger precision would
// only make it build a huge text first.
constexpr std::int32_t MaxPrecision = 128;
constexpr stringEx::size_type TotalTextMax = 64;

struct P2P_UNIT {
  const char* name;
  std::int32_t code;
  long double divisor;
};
constexpr P2P_UNIT p2p_units[] = {
    {"g10", 10, 1e9L},
    {"g2", 11, 1073741824.0L},
    {"t10", 20, 1e12L},
    {"t2", 21, 1099511627776.0L},
};

// "-p": compared whole and case-sensitively; anything else prints nothing.
const P2P_UNIT* FindUnit(const stringEx& value) noexcept {
  for (const P2P_UNIT& unit : p2p_units)
    if (value.compare(unit.name) == 0) return &unit;
  return nullptr;
}

// "-f": a signed decimal's low 32 bits; no digits give 0, no value 2.
std::int32_t Precision(const stringEx& value) noexcept {
  if (value.empty()) return 2;
  const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(value.to_int(0, npos, 10)));
  return std::min(static_cast<std::int32_t>(low), MaxPrecision);
}

// The output file is never read as input: a later run over "*" would
// otherwise list the CSV of an earlier one and read it under its own lock.
void DropOutputFile(std::vector<stringEx>& logs, const stringEx& output) {
  IMPL::DIR_IDENTITY output_id{};
  const bool exists = IMPL::GetDirIdentity(output, output_id);
  std::erase_if(logs, [&](const stringEx& path) {
    if (path.compare(output) == 0) return true;
    IMPL::DIR_IDENTITY id{};
    return exists && IMPL::GetDirIdentity(path, id) && id == output_id;
  });
}

// Writes out and closes the CSV file: at the end of the run, where a
// failure is the run's; while a failure unwinds the run, quietly, so
// that no write is left for the exit-time release.
class writer_close {
 public:
  ~writer_close() {
    try {
      CsvWriterHandle().reset_reporting();
    } catch (...) {
    }
  }
  void Now() { CsvWriterHandle().reset_reporting(); }
};

void PrintTotal(const P2P_UNIT& unit, std::int32_t precision) {
  const long double total = static_cast<long double>(p2p_total) / unit.divisor;
  stringEx text;
  text.format(TotalTextMax, "%.*Lf", static_cast<int>(precision), total);
  std::cout << std::string_view(text.c_str(), text.length());
  std::cout.flush();
}

}  // namespace

int RunLogToCsv(int argc, char** argv) {
  CCmdLineParser parser(stringEx::view("-"), stringEx::view(":="), 1);
  parser.Parse(argc, argv);
  const std::int64_t params =
      std::int64_t{parser.GetArgCount()} - parser.GetOptionCount() - parser.GetFirstIndex();
  if (params != 1) {
    PrintUsage();
    return 255;
  }

  stringEx header = stringEx::view(HeaderPatternText);
  HeaderPattern() = stringEx::regex_compile(header, false, true, RX_EXTENDED, false);

  CDir current;
  current.Open(stringEx::view("."), false, false);
  const bool recursive = parser.FindOption(stringEx::view("s"), 0) >= 0;
  std::vector<stringEx> logs;
  current.GetAllFiles(logs, parser.GetParam(0), recursive, true, false, true);
  if (logs.empty()) return 1;
  std::sort(logs.begin(), logs.end(), [](const stringEx& a, const stringEx& b) { return a.compare(b) < 0; });

  stringEx output = parser.GetOptionValue(stringEx::view("o"), 0);
  if (output.empty()) output = stringEx::view("output.csv");
  current.JoinPath(output);
  DropOutputFile(logs, output);

  writer_close close_writer;
  CsvWriterHandle() = CSharedObject<CCsvWriter>(new CCsvWriter);
  CsvWriterHandle()->Open(output, ',', '"', false, stringEx::view("\r\n"), 8192);

  const P2P_UNIT* unit = FindUnit(parser.GetOptionValue(stringEx::view("p"), 0));
  p2p_unit_code = unit ? unit->code : 0;
  const std::int32_t precision = Precision(parser.GetOptionValue(stringEx::view("f"), 0));

  stringEx content;
  for (const stringEx& log : logs) ScanLogFile(log, content);
  close_writer.Now();

  if (unit) PrintTotal(*unit, precision);
  return 0;
}

}  // namespace Velk
