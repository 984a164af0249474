// qorma-log2csv: turns the statistics blocks of the service's log files into
// CSV rows. The declarations its units share: the process-wide state that
// the tool unit builds before main, the run, the banner and the scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "io/atomic_file.h"
#include "io/sysfile.h"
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
// After a run that ended well: the fast routes it took, into the file that
// PathsTestVariable names (tests only; nothing when it is unset). A failure
// is dropped: the run's outcome is not the tests' to change.
void WriteFastPathsForTests() noexcept;

// Flushes standard output; a failure (a full disk, a closed descriptor, a
// pipe whose reader has gone) throws, with its cause.
void FlushStandardOutput();

// --- Names from outside on standard error (outside_names.cpp) ----------------------
// The name with each control byte (below 0x20, and 0x7f) as \xHH and a
// backslash as \\: what the tool's own lines on standard error show.
std::string EscapedName(std::string_view name);
// A name from outside the run (the pattern, a folder, a log, the output)
// that a failure's message may quote; only one that needs escaping is kept.
void RememberOutsideName(std::string_view name);
// A failure's message for standard error: the names remembered written as
// EscapedName writes them, and every other control byte as \xHH but the
// line feeds that start the message's detail and cause lines or end it.
std::string EscapedReport(std::string_view text);

// --- The CSV file (csv_output.cpp) ---------------------------------------------------
// Refuses (ioExp), before anything is opened for writing, an output that is
// one of the logs: the same file (device and inode) when it exists, else
// the same full path.
void RefuseOutputAmongLogs(const std::vector<stringEx>& logs, const stringEx& output);

// The run's CSV writer (CsvWriterHandle) on a replacement of the output
// file that takes its place whole at Commit. Until then the output keeps
// its old content: a failure unwinding the run drops the writer and the
// new file, and an interrupt removes what it leaves on disk. An output
// with nothing to replace (a pipe, a FIFO, a terminal, a descriptor such
// as /dev/stdout, also one the shell opened on a file) takes the rows as
// they come, each ending with the line end (the last one too), every
// write whole rows; a failure unwinding the run writes the whole rows made
// before it, unless a write has failed, and no more. Into a regular file
// behind a descriptor, runs of the tool write in turns, and a write that
// would land after a line cut short (a failed write's) begins with the
// line end; an interrupt, a termination or a hang-up waits for the write
// under way to end.
class csv_syncs;
class csv_output {
 public:
  explicit csv_output(const stringEx& path);
  csv_output(const csv_output&) = delete;
  csv_output& operator=(const csv_output&) = delete;
  ~csv_output();
  // Writes the last rows and puts the new file in the output's place,
  // synced before and after the rename. A lock folder that will not go
  // away is said in one line on standard error; the run still succeeds.
  // A failed sync of the folder after the rename throws (ioExp 10),
  // saying that the new CSV is in place but may not survive a crash.
  void Commit();
  // The rows go to the stream standard output writes to (/dev/stdout, the
  // terminal or pipe it is): what the run prints after them starts a line.
  bool SharesStandardOutput() const noexcept { return shares_standard_output_; }

 private:
  CAtomicFile file_;
  std::unique_ptr<csv_syncs> syncs_;  // uses file_
  bool committed_ = false;
  bool shares_standard_output_ = false;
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
  // Copies aside the lines that lie in [first, last).
  void Keep(const char* first, const char* last);
};

// Where a scan's rows go: a CSV writer, the columns of a row built line by
// line, and the sum of the rows' p2p column (when a unit is chosen),
// wrapping at 2^64. One scan at a time uses a target.
struct ROW_TARGET {
  CCsvWriter* writer = nullptr;
  std::vector<stringEx>* row = nullptr;
  std::uint64_t p2p = 0;
};

// A block of at least 12 lines becomes a row of the target, its p2p
// column added to the target's sum when a unit is chosen; the block is left
// empty.
void FlushStatBlock(STAT_BLOCK& block, ROW_TARGET& target);
// The bytes the scan reads at a time: few enough to stay in the
// processor's cache while their lines are scanned, so the file's bytes
// cross the memory bus once. A line longer than that makes the buffer grow.
inline constexpr std::size_t LogReadPortion = 256 * 1024;

// A part of a log for one scan. Its lines are those that start in [begin,
// end): the first starts at begin or after the first line feed from begin
// on. A block whose marker header is one of them is finished from the
// lines after end; lines there open no block. So the rows of a log's
// portions, one after another, are the rows of the whole log. The file is
// read as far as `size`; a portion with `end` WholeLog is the whole log,
// as far as the file reaches when it is opened.
struct LOG_PORTION {
  static constexpr std::uint64_t WholeLog = UINT64_MAX;
  std::size_t log = 0;  // index in the run's sorted list
  std::uint64_t begin = 0;
  std::uint64_t end = WholeLog;
  std::uint64_t size = WholeLog;
};

// What a file is, whatever its name: its device and inode, and whether it
// has more than one link (a hard link).
struct FILE_IDENTITY {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool linked = false;
};

// A log open for scans, kept open while portions of it follow each other:
// its index, its file, the file's identity and read position. A log
// passed over keeps its index with no file.
struct OPEN_LOG {
  std::size_t log = SIZE_MAX;
  CSysFile file;
  FILE_IDENTITY identity;
  std::uint64_t position = 0;
};

// The files a run has read, so that each is read once: a log reached by a
// second name (a link beside its target, a hard link, a folder reached
// again through a link) is read under the first of its names in the
// listing's order and passed over under the others. Two names are one
// file as cp -a takes them: their device and inode are the same, and the
// file has more than one link, or both names lead to one place (a link on
// the way took one of them there). So a file system that gives distinct
// files one inode number loses none. Each log is asked once, in the
// listing's order. One table of identities, a third larger than the logs,
// made at the first question: no allocation per log; the places of the
// logs that share an identity are resolved only when a second one comes.
class read_once {
 public:
  explicit read_once(const std::vector<stringEx>& logs) noexcept : logs_(logs) {}
  // Whether the log of this index, opened as `identity`, is the first name
  // of its file: false when an earlier log was that file.
  bool First(const FILE_IDENTITY& identity, std::size_t log);

 private:
  enum class slot_state : std::uint8_t { free, one_log, shared };
  // An identity met: its first log, or (shared) its entry in shared_. A
  // listing holds far fewer than 2^32 names.
  struct slot {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t index = 0;
    slot_state state = slot_state::free;
    bool linked = false;  // of the first log
  };
  // The logs read under one identity, once a second log has it.
  struct shared_identity {
    bool linked = false;               // one of them has more than one link
    std::set<std::string> places;      // where they lead, every link followed
  };
  const std::vector<stringEx>& logs_;
  std::vector<slot> slots_;
  std::vector<shared_identity> shared_;
};

// Makes `open` the log of the given index in `logs`: closes another, then
// opens that one for reading, unless it is open already. The path is the
// listing's, opened byte for byte (a backslash in it is a byte of a name),
// and the open never waits: false when what it found there is no regular
// file any more (a FIFO, a folder or a socket put in the log's place since
// the listing), which is passed over, the later portions of the log too;
// the scan tells the run, which names it.
bool OpenLog(OPEN_LOG& open, const std::vector<stringEx>& logs, std::size_t log);
// Closes the log, if one is open.
void CloseLog(OPEN_LOG& open);

// Reads the portion of the open log through `buffer` (kept from scan to
// scan for its block) and writes a row for each statistics block that
// belongs to it, matching headers with `header`.
void ScanLogPortion(OPEN_LOG& open, const LOG_PORTION& portion, stringEx& buffer, const RxHandle& header,
                    ROW_TARGET& target);

// --- Sharing the scan out (scan_plan.cpp, scan_pipeline.cpp) ----------------------------
// Input a thread is given at least: below this much per thread, a thread
// more would cost about what it saves.
inline constexpr std::uint64_t BytesPerScanThread = std::uint64_t{8} << 20;
// The size of a portion of a log that is cut for several threads: enough
// to make the steps between portions rare, and small enough that the rows
// of the portions held (four per thread) take little memory, each page of
// which costs its first touch.
inline constexpr std::uint64_t ScanPortionSize = std::uint64_t{2} << 20;
// Read by the tests only: "<threads>:<portion bytes>" forces both, so that
// small inputs are cut into many small portions.
inline constexpr const char* ScanTestVariable = "VELK_LOG2CSV_TEST_SCAN";
// Read by the tests only: "<bytes>" of rows between two background syncs
// of the new CSV, so that a small run has some.
inline constexpr const char* SyncTestVariable = "VELK_LOG2CSV_TEST_SYNC";
// Read by the tests only: "<path>" of a file that a run which ends well
// fills with the names of the fast routes it took (string/fast_path.h),
// one a line.
inline constexpr const char* PathsTestVariable = "VELK_LOG2CSV_TEST_PATHS";

// The processors the process may run on: its affinity mask, lowered by
// the CPU quota of its control groups (rounded up); at least 1.
unsigned UsableProcessors();

// The scan of a run: the threads and the portions, in the order of their
// rows.
struct SCAN_PLAN {
  unsigned threads = 1;
  std::vector<LOG_PORTION> portions;
};
// A thread per processor, at most one per BytesPerScanThread of input
// (one for a smaller input); with one thread each log is a portion of its
// own, with more the logs larger than a portion are cut. Sizes are taken
// now; a log that cannot be asked is a whole portion, whose scan then
// reports the failure in its turn.
SCAN_PLAN PlanScan(const std::vector<stringEx>& logs);
// The same for a given thread count and portion size (0: logs whole).
SCAN_PLAN PlanScan(const std::vector<stringEx>& logs, unsigned threads, std::uint64_t portion_size);

// Scans the portions of the plan and writes their rows to `writer`, in the
// plan's order, as one thread scanning them one after another would; the
// sum of their p2p column is added to `p2p`. Several threads each scan a
// portion into rows of its own, at most four portions' rows per thread
// held until they are written. A log whose file an earlier log was (its
// identity when opened) gives no rows and adds nothing: each file is read
// once (read_once); one thread does not read it, several drop what they
// read. The failure of the first portion that fails is
// thrown once the rows before it are written. Returns the indexes in `logs`
// of the logs passed over, in order, each once: what was no regular file
// when a portion of it was opened.
std::vector<std::size_t> ScanLogs(const std::vector<stringEx>& logs, const SCAN_PLAN& plan, CCsvWriter& writer,
                                  std::uint64_t& p2p);

}  // namespace Velk
