// qorma-log2csv: turns the statistics blocks of the service's log files into
// CSV rows. The declarations its units share: the process-wide state that
// the tool unit builds before main, the run, the banner and the scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/atomic_file.h"
#include "string/basic_buffer.h"
#include "string/shared_handle.h"

namespace Velk {

class CCsvWriter;

// 1.0.3, build 503: major 5 bits, minor 5, patch 11, build 11.
inline constexpr std::uint32_t Log2CsvVersion = 0x080019F7;

// --- Process-wide state (tool_unit.cpp) -----------------------------------------
// Built by the tool unit's start-up, which runs before every other unit's;
// released at normal exit after every library global.
RxHandle& HeaderPattern() noexcept;
// The end of a header line that opens a statistics block.
const stringEx& BlockMarker() noexcept;
// The eight columns of a row built line by line (a block taken whole
// goes to the writer as ranges of its buffer).
std::vector<stringEx>& CurrentRow() noexcept;
CSharedObject<CCsvWriter>& CsvWriterHandle() noexcept;
// What stands between a statistics name and its value.
const stringEx& ValueSeparator() noexcept;
// 0 (no total), 10 and 11 (GB decimal, binary), 20 and 21 (TB).
extern std::int32_t p2p_unit_code;
// The p2p column summed over the run's rows, wrapping at 2^64.
extern std::uint64_t p2p_total;

// --- The run (run.cpp, main.cpp) ----------------------------------------------------
// The whole job: 0 done, 1 no file matched, 255 usage shown. Failures are
// exceptions, for main to report.
int RunLogToCsv(int argc, char** argv);
// main's report of the exception being handled, on standard error; 255.
int ReportFatalError();

// Flushes standard output; a failure (a full disk, a closed descriptor, a
// pipe whose reader has gone) throws, with its cause.
void FlushStandardOutput();

// --- The CSV file (csv_output.cpp) ---------------------------------------------------
// Refuses (ioExp), before anything is opened for writing, an output that is
// one of the logs: the same file (device and inode) when it exists, else
// the same full path.
void RefuseOutputAmongLogs(const std::vector<stringEx>& logs, const stringEx& output);

// The run's CSV writer (CsvWriterHandle) on a replacement of the output
// file that takes its place whole at Commit. Until then the output keeps
// its old content: a failure unwinding the run drops the writer and the
// new file, and an interrupt removes what it leaves on disk.
class csv_output {
 public:
  explicit csv_output(const stringEx& path);
  csv_output(const csv_output&) = delete;
  csv_output& operator=(const csv_output&) = delete;
  ~csv_output();
  // Writes the last rows and puts the new file in the output's place,
  // synced before and after the rename. A lock folder that will not go
  // away is said in one line on standard error; the run still succeeds.
  void Commit();

 private:
  CAtomicFile file_;
  bool committed_ = false;
};

// --- Banner and usage (banner.cpp) -------------------------------------------------
// "major.minor.patch-build", the build with at least 4 digits when below 1000.
stringEx Log2CsvVersionText(std::uint32_t version);
void PrintUsage();

// --- Statistics blocks (stat_scan.cpp) ------------------------------------------------
// The header pattern, as compiled with RX_EXTENDED and RX_NEWLINE.
inline constexpr const char* HeaderPatternText =
    "^\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} UTC[+-][0-9]{4}\\]\\[[A-Za-z]{4,7}\\] +\\(.*\\)";

// The lines of one block gathered so far. Only lines 0 to 11 feed the row;
// later ones are counted. A line is a view into the buffer the file is read
// through until that buffer is reused: Keep then copies the lines still in
// it aside, each into a store of its own that keeps its block for the next time.
struct STAT_BLOCK {
  static constexpr std::size_t RowLines = 12;
  struct LINE {
    const char* data = nullptr;
    std::size_t length = 0;
  };
  LINE lines[RowLines];
  stringEx kept[RowLines];
  std::size_t count = 0;

  void Append(const char* data, std::size_t length) noexcept {
    if (count < RowLines) lines[count] = {data, length};
    ++count;
  }
  stringEx Line(std::size_t i) const noexcept { return stringEx::view(lines[i].data, lines[i].length); }
  // Copies aside the lines that lie in [first, last).
  void Keep(const char* first, const char* last);
};

// A block of at least 12 lines becomes a row of the CSV writer, its p2p
// column added to the total when a unit is chosen; the block is left empty.
void FlushStatBlock(STAT_BLOCK& block);
// The bytes the scan reads at a time: few enough to stay in the
// processor's cache while their lines are scanned, so the file's bytes
// cross the memory bus once. A line longer than that makes the buffer grow.
inline constexpr std::size_t LogReadPortion = 256 * 1024;

// Reads the file portion by portion through `buffer` (kept between files
// for its block) and writes a row for each statistics block in it.
void ScanLogFile(const stringEx& path, stringEx& buffer);

}  // namespace Velk
