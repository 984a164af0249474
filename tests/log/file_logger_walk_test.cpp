// Every write-side call of the file loggers failed in turn (the fault seam,
// preloaded): a plain file logger and a period file logger that switches
// to the next day's file halfway. Every line is one whole record, none is
// glued to another; a lost record is counted and reported before the next
// record written whole (or on standard error when the logger goes first);
// an interrupted or short write is retried.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fault_walk.h"
#include "log/file_logger.h"
#include "log/file_logger_test_util.h"
#include "log/period_file.h"

namespace {

using namespace Velk;
using fault_walk::attempt;
using fault_walk::fault;
using fault_walk::target_state;
using io_test::Ex;
using io_test::ReadText;
using io_test::temp_dir;
using log_test::LocalTime;
using log_test::local_zone;

constexpr int records = 6;

// The lines of the files, in order; each must be one whole record.
struct lines_seen {
  std::vector<int> numbers;  // records, by number; -N for a report of N lost
  std::string lost_text;     // the errno text of the last report
  bool whole = true;
  bool ordered = true;       // each file's records in order
  std::string shown;
};

lines_seen Lines(const std::vector<std::string>& texts) {
  static const std::regex record(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} UTC[+-]\d{4}\]\[Info\]    \(rel\) rec (\d+) x+)");
  static const std::regex lost(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} UTC[+-]\d{4}\]\[Error\]   \(util\.log\) (\d+) log records? lost: (.+))");
  lines_seen seen;
  for (const std::string& text : texts) {
    if (!text.empty() && text.back() != '\n') seen.whole = false;
    int last = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      std::smatch match;
      if (std::regex_match(line, match, record)) {
        seen.numbers.push_back(std::stoi(match[1]));
        seen.ordered = seen.ordered && seen.numbers.back() > last;
        last = seen.numbers.back();
      } else if (std::regex_match(line, match, lost)) {
        seen.numbers.push_back(-std::stoi(match[1]));
        seen.lost_text = match[2];
      } else {
        seen.whole = false;
        seen.shown += "\n  not a whole record: " + line.substr(0, 100);
      }
    }
  }
  return seen;
}

struct walked_logger {
  const char* name;
  bool period;
};

// Named by its name alone: the default print shows addresses, which change
// the listed test names from one run to the next.
void PrintTo(const walked_logger& c, std::ostream* os) { *os << c.name; }

class FileLoggerWalk : public ::testing::TestWithParam<walked_logger> {};

TEST_P(FileLoggerWalk, EveryCallFailedInTurn) {
  if (!fault_walk::Preloaded()) return;
  const walked_logger c = GetParam();
  local_zone zone(0);
  temp_dir dir;
  const std::string err_path = dir / "stderr.txt";
  const std::string logs = dir / "logs/";
  std::filesystem::create_directory(logs);
  std::string err_text;
  std::vector<std::string> files;
  // The next day's file is there already, with a record of an earlier run
  // (35, between the third and the fourth): the switch appends to it.
  const std::string earlier = "[2024-03-06 00:00:00.000000 UTC+0000][Info]    (rel) rec 35 xx\n";
  const auto prepare = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(logs)) std::filesystem::remove(entry.path());
    if (c.period) io_test::WriteText(logs + "svc-2024-03-06.log", earlier);
  };
  const auto run = [&](long n, fault f) {
    attempt a;
    std::unique_ptr<ILogger> logger;
    if (c.period) {
      logger.reset(new CPeriodFileLogger<CPeriodSysFile>(
          CPeriodSysFile(Ex(logs), PeriodDay, stringEx("svc-"), stringEx(".log"), 0)));
    } else {
      CSysFile file;
      file.Open(Ex(logs + "a.log"), O_WRONLY, O_CREAT | O_TRUNC);
      logger.reset(new CFileLogger<CSysFile>(file));
    }
    fault_walk::Counted(a, n, f, [&] {
      for (int i = 1; i <= records; ++i) {
        // Halfway into the next day; texts of growing length.
        const CTime time = LocalTime(2024, 3, i <= records / 2 ? 5 : 6, 10, 0, i);
        const std::string text =
            "rec " + std::to_string(i * 10) + " " + std::string(static_cast<std::size_t>(i) * 700, 'x');
        try {
          logger->Write(time, 1, stringEx("rel"), Ex(text));
        } catch (...) {  // as a log drops it
        }
      }
    });
    {
      // A loss nobody heard of yet goes to standard error as the logger goes.
      const log_test::stderr_to_file redirected(err_path);
      logger.reset();
    }
    err_text = ReadText(err_path);
    files.clear();
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) names.push_back(entry.path());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) files.push_back(ReadText(name));
    const lines_seen seen = Lines(files);
    // Success: every record there, no report. A loss: reported once,
    // before the next record written whole, else on standard error.
    int written = 0;
    for (int number : seen.numbers) written += number > 0 && number % 10 == 0;
    a.succeeded = written == records && err_text.empty();
    const std::string errno_text = f == fault::none ? "" : std::strerror(fault_walk::Errno(f));
    const std::string stderr_line = "[Error]   (util.log) 1 log record lost: " + errno_text + "\n";
    bool reported = false;
    for (std::size_t i = 0; i < seen.numbers.size(); ++i) {
      if (seen.numbers[i] >= 0) continue;
      reported = seen.numbers[i] == -1 && seen.lost_text == errno_text && i + 1 < seen.numbers.size() &&
                 seen.numbers[i + 1] > 0;
    }
    if (!reported && err_text.size() > stderr_line.size())
      reported = err_text.compare(err_text.size() - stderr_line.size(), std::string::npos, stderr_line) == 0;
    a.reported = written == records - 1 && reported;
    a.report = "\n  stderr: " + err_text + seen.shown;
    for (int number : seen.numbers) a.report += " " + std::to_string(number);
    return a;
  };
  const auto check = [&](const attempt& a) {
    target_state t;
    const lines_seen seen = Lines(files);
    std::vector<int> kept;
    for (int number : seen.numbers)
      if (number > 0) kept.push_back(number);
    // A new period's records go to the old file while the new one cannot
    // be opened: each file in order, the earlier run's record kept.
    const bool ordered = seen.ordered && std::count(kept.begin(), kept.end(), 35) == (c.period ? 1 : 0);
    t.is_new = seen.whole && a.succeeded && ordered;
    t.is_old = seen.whole && ordered;  // whole lines, one record short
    t.seen = seen.shown;
    return t;
  };
  fault_walk::Walk(std::string(c.name), prepare, run, check);
}

INSTANTIATE_TEST_SUITE_P(Loggers, FileLoggerWalk,
                         ::testing::Values(walked_logger{"CFileLogger<CSysFile>", false},
                                           walked_logger{"CPeriodFileLogger, switching to the next day's file", true}),
                         [](const auto& info) { return info.param.period ? "Period" : "Plain"; });

}  // namespace
