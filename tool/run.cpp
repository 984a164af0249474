// The run of qorma-log2csv: the command line, the list of log files, the
// CSV writer, the scan of each file and the optional p2p total.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "env/environment.h"
#include "io/dir.h"
#include "io/sys_path.h"
#include "log2csv.h"
#include "regex/rx_string_layer.h"
#include "rows/cmdline.h"
#include "rows/csv_writer.h"
#include "string/error_message.h"
#include "string/exceptions.h"
#include "string/fast_path.h"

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

// The status of a run that could not read every folder or log it was
// asked to: the rows of the logs it could read are written all the same.
constexpr int UnreadFoldersStatus = 2;

// What an entry the listing could not read is: a link whose target is out
// of reach, else a folder (one whose path is too long, or under one that
// cannot be searched, tells nothing of itself; a file's status is read
// through its own folder, which the listing reached).
const char* EntryWord(const stringEx& path) {
  struct stat status {};
  const IMPL::sys_path text(path);
  return text.get() && ::lstat(text.get(), &status) == 0 && S_ISLNK(status.st_mode) ? "link" : "folder";
}

// One line for each folder (or entry, under -s or matching the pattern)
// whose logs stayed unknown.
void ReportUnreadable(const std::vector<DIR_UNREADABLE>& folders) {
  if (folders.empty()) return;
  for (const DIR_UNREADABLE& folder : folders)
    std::cerr << "qorma-log2csv: the " << EntryWord(folder.path) << " \""
              << EscapedName(std::string_view(folder.path.data(), folder.path.length()))
              << "\" could not be read: " << CErrorMessage::ErrorText(folder.error) << "\n";
  std::cerr.flush();
}

// One line for each listed log that the scan passed over: no regular file
// any more when it was opened (a FIFO put in its place, which would have
// kept the run waiting for a writer).
void ReportPassedOver(const std::vector<stringEx>& logs, const std::vector<std::size_t>& passed_over) {
  if (passed_over.empty()) return;
  for (const std::size_t log : passed_over)
    std::cerr << "qorma-log2csv: the log \""
              << EscapedName(std::string_view(logs[log].data(), logs[log].length()))
              << "\" could not be read: it is no regular file any more\n";
  std::cerr.flush();
}

// Status 1's word on standard error: nothing was there to read.
void ReportNothingToRead(const stringEx& pattern) {
  std::cerr << "qorma-log2csv: no regular file matched the pattern \""
            << EscapedName(std::string_view(pattern.data(), pattern.length())) << "\"\n";
  std::cerr.flush();
}

void Remember(const stringEx& name) { RememberOutsideName(std::string_view(name.data(), name.length())); }

// The output as typed, a backslash being a separator, after the working
// folder's full path where it is relative. Its ".." is left to the open,
// which takes it from the folder a link before it led to, as the kernel
// does: dropped by its text, it would name another file.
stringEx OutputPath(const CDir& current, const stringEx& typed) {
  const stringEx output = CDir::NormaliseSeparators(typed);
  return CDir::IsAbsolutePath(output) ? output : current.GetPath() + output;
}

// The output, each folder on its path, and each of its names: the open's
// failure may name one of the folders (a link on the way that it would
// not follow), or the path as far as it was resolved, where the names
// typed after a link stand after the folder it led to.
void RememberOutput(const stringEx& output) {
  const std::string_view text(output.data(), output.length());
  for (std::size_t slash = text.find('/', 1); slash != std::string_view::npos; slash = text.find('/', slash + 1))
    RememberOutsideName(text.substr(0, slash));
  RememberOutsideName(text);
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t end = std::min(text.find('/', from), text.size());
    RememberOutsideName(text.substr(from, end - from));
    from = end + 1;
  }
}

constexpr SysErrorText standard_output_texts[] = {
    {ENOSPC, "there was no free space remaining on the device"},
    {EBADF, "standard output is closed"},
    {EPIPE, "the pipe has no reader any more"},
};

// CSysFile's code of a write into a pipe whose reader has gone.
constexpr int BrokenPipeCode = 34;

// The output's reader has gone (a pipe into "head"): the scan has stopped
// at the write that found it gone, and the run ends with one line that
// says so, not the write's details.
[[noreturn]] void ReportGoneReader(const stringEx& output) {
  CErrorMessage("RunLogToCsv", "failed writing the rows to " + std::string(output.data(), output.length()) + ": " +
                                   CErrorMessage::DescribeError(EPIPE, standard_output_texts))
      .Throw<ioExp>(BrokenPipeCode);
}

// The total with no line end, unless it follows the rows on their stream:
// there it is a line of its own, as they are.
void PrintTotal(const P2P_UNIT& unit, std::int32_t precision, bool after_rows) {
  const long double total = static_cast<long double>(p2p_total) / unit.divisor;
  stringEx text;
  text.format(TotalTextMax, "%.*Lf", static_cast<int>(precision), total);
  std::cout << std::string_view(text.c_str(), text.length());
  if (after_rows) std::cout << "\r\n";
}

}  // namespace

void FlushStandardOutput() {
  // A stream that failed at an earlier write keeps that write's errno.
  if (std::cout.good()) {
    errno = 0;
    std::cout.flush();
    if (std::cout.good()) return;
  }
  const int error = errno != 0 ? errno : EIO;
  CErrorMessage("RunLogToCsv", "failed writing standard output: " +
                                   CErrorMessage::DescribeError(error, standard_output_texts))
      .Throw<ioExp>(9);
}

void WriteFastPathsForTests() noexcept {
  // The run has ended; what the tests are told of it never changes how.
  try {
    const stringEx path = GetEnv(stringEx::view(PathsTestVariable));
    if (path.empty()) return;
    stringEx names;
    for (unsigned i = 0; i < IMPL::fast_path_count; ++i) {
      const auto route = static_cast<IMPL::FAST_PATH>(i);
      if (!IMPL::FastPathTaken(route)) continue;
      names.append(IMPL::FastPathName(route));
      names.push_back('\n');
    }
    CDir::WriteFile(path, names, false, false);
  } catch (...) {
  }
}

int RunLogToCsv(int argc, char** argv) {
  CCmdLineParser parser(stringEx::view("-"), stringEx::view(":="), 1);
  parser.Parse(argc, argv);
  const std::int64_t params =
      std::int64_t{parser.GetArgCount()} - parser.GetOptionCount() - parser.GetFirstIndex();
  if (params != 1) {
    PrintUsage();
    FlushStandardOutput();
    return 255;
  }

  stringEx header = stringEx::view(HeaderPatternText);
  HeaderPattern() = stringEx::regex_compile(header, false, true, RX_EXTENDED, false);

  CDir current;
  current.Open(stringEx::view("."), false, false);
  const bool recursive = parser.FindOption(stringEx::view("s"), 0) >= 0;
  std::vector<stringEx> logs;
  std::vector<DIR_UNREADABLE> unreadable;
  const stringEx pattern = parser.GetParam(0);
  if (!pattern.empty()) {
    // The pattern's folder as the listing's failures name it.
    stringEx folder = pattern;
    CDir::GetPathDir(folder);
    current.JoinPath(folder);
    CDir::ConvToFullPath(folder);
    Remember(folder);
  }
  try {
    current.GetAllFiles(logs, pattern, recursive, true, false, true, unreadable);
  } catch (const dirExp&) {
    // A folder that failed the listing is named in its report, escaped.
    for (const DIR_UNREADABLE& folder : unreadable) Remember(folder.path);
    throw;
  }
  for (const stringEx& log : logs) Remember(log);
  ReportUnreadable(unreadable);
  if (logs.empty()) {
    if (!unreadable.empty()) return UnreadFoldersStatus;
    ReportNothingToRead(pattern);
    return 1;
  }
  std::sort(logs.begin(), logs.end(), [](const stringEx& a, const stringEx& b) { return a.compare(b) < 0; });

  stringEx output = parser.GetOptionValue(stringEx::view("o"), 0);
  if (output.empty()) output = stringEx::view("output.csv");
  output = OutputPath(current, output);
  RememberOutput(output);
  RefuseOutputAmongLogs(logs, output);
  csv_output csv(output);

  const P2P_UNIT* unit = FindUnit(parser.GetOptionValue(stringEx::view("p"), 0));
  p2p_unit_code = unit ? unit->code : 0;
  const std::int32_t precision = Precision(parser.GetOptionValue(stringEx::view("f"), 0));

  std::vector<std::size_t> passed_over;
  try {
    passed_over = ScanLogs(logs, PlanScan(logs), *CsvWriterHandle(), p2p_total);
    ReportPassedOver(logs, passed_over);
    csv.Commit();
  } catch (const sysfileExp& e) {
    if (e.code != BrokenPipeCode) throw;
    ReportGoneReader(output);
  }

  // The CSV is complete and in place; a total that cannot be told still
  // fails the run.
  if (unit) PrintTotal(*unit, precision, csv.SharesStandardOutput());
  FlushStandardOutput();
  return unreadable.empty() && passed_over.empty() ? 0 : UnreadFoldersStatus;
}

}  // namespace Velk
