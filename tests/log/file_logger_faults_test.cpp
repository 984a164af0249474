// The file loggers on a full disk: a record is written whole or leaves no
// trace, so that after the disk fills, empties and fills again every line
// of the file is one whole record and the records before the fault stay.
// The records lost are counted and told: the next record written whole
// follows a line saying how many were lost and why, and those lost at the
// end are told on standard error as the logger goes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fault_walk.h"
#include "log/file_logger.h"
#include "log/file_logger_test_util.h"
#include "log/period_file.h"
#include "small_tmpfs.h"

namespace {

using namespace Velk;
using io_test::Ex;
using io_test::ReadText;
using io_test::temp_dir;
using log_test::CreateFile;
using log_test::local_zone;

struct logger_case {
  const char* name;
  std::function<std::unique_ptr<ILogger>(const std::string& dir)> make;
};

std::int64_t FileSize(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

// The one log file of the directory besides the fillers.
std::string LogFile(const std::string& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().rfind("filler", 0) != 0) return entry.path();
  return {};
}

TEST(FileLoggerFaults, AFullDiskLeavesOnlyWholeLines) {
  const logger_case cases[] = {
      {"plain", [](const std::string& dir) -> std::unique_ptr<ILogger> {
         return std::make_unique<CFileLogger<CSysFile>>(CreateFile(dir + "/a.log"));
       }},
      {"period", [](const std::string& dir) -> std::unique_ptr<ILogger> {
         return std::make_unique<CPeriodFileLogger<CPeriodSysFile>>(
             CPeriodSysFile(Ex(dir), 2, stringEx("svc-"), stringEx(".log"), 0));
       }},
  };
  local_zone zone(0);
  const std::regex whole_record(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} UTC[+-]\d{4}\]\[Info\]    \(rel\) rec (\d{7})(?: x*)?)");
  const std::regex lost_records(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} UTC[+-]\d{4}\]\[Error\]   \(util\.log\) (\d+) log records? lost: )"
      R"(No space left on device\n?)");
  for (const logger_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const small_tmpfs mounted(dir.path(), "64k");
    if (!mounted) GTEST_SKIP() << "mounting a small tmpfs needs root";
    // Room to free later, twice.
    for (const char* filler : {"filler1", "filler2"})
      io_test::WriteText(dir / filler, std::string(12 * 1024, 'f'));
    std::unique_ptr<ILogger> logger = c.make(dir.path());
    int number = 0;
    int before_fault = -1;
    std::string path;
    auto log = [&](std::size_t extra) {
      char text[32];
      std::snprintf(text, sizeof text, "rec %07d", number++);
      std::string line = text;
      if (extra != std::string::npos) line += " " + std::string(extra, 'x');
      const std::int64_t size = path.empty() ? 0 : FileSize(path);
      logger->Write(CTime(1700000000LL * 1000000), 1, stringEx("rel"), Ex(line));
      if (path.empty()) path = LogFile(dir.path());
      if (before_fault < 0 && FileSize(path) == size) before_fault = number - 1;
    };
    // Fill the disk with records of changing sizes, an empty extra among
    // them; free some room and fill it again, twice; a record larger than
    // the free room; more records.
    for (int i = 0; i < 600; ++i) log(i % 7 == 3 ? std::string::npos : static_cast<std::size_t>(i % 53) * 3);
    ASSERT_GT(before_fault, 0) << "the disk never filled";
    for (const char* filler : {"filler1", "filler2"}) {
      std::filesystem::remove(dir / filler);
      for (int i = 0; i < 200; ++i) log(static_cast<std::size_t>(i % 41) * 5);
    }
    log(40 * 1024);
    const int last_number = number;
    const temp_dir outside;  // the small file system is full
    {
      const log_test::stderr_to_file redirected(outside / "stderr");
      logger.reset();
    }
    const std::string told_at_end = ReadText(outside / "stderr");
    const std::string text = ReadText(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::istringstream lines(text);
    std::string line;
    std::vector<int> numbers;
    int reports = 0, untold = 0;
    while (std::getline(lines, line)) {
      std::smatch match;
      if (std::regex_match(line, match, lost_records)) {
        // Those lost since the last record written: the next one follows.
        EXPECT_EQ(untold, 0) << "two reports in a row";
        untold = std::stoi(match[1]);
        ++reports;
        continue;
      }
      if (!std::regex_match(line, match, whole_record)) {
        ADD_FAILURE() << "not one whole record: " << line.substr(0, 120);
        continue;
      }
      const int record = std::stoi(match[1]);
      EXPECT_EQ(untold, record - (numbers.empty() ? 0 : numbers.back() + 1)) << "the report before record " << record;
      untold = 0;
      numbers.push_back(record);
    }
    EXPECT_EQ(untold, 0) << "a report without a record after it";
    EXPECT_GE(reports, 2) << "a loss after each filling";
    // The records before the fault, in order, then only later ones, among
    // them some written once room was freed.
    ASSERT_GE(numbers.size(), static_cast<std::size_t>(before_fault));
    for (int i = 0; i < before_fault; ++i) EXPECT_EQ(numbers[static_cast<std::size_t>(i)], i);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    EXPECT_GT(numbers.back(), 600) << "nothing written after room was freed";
    EXPECT_LT(numbers.back(), last_number);
    // The records lost after the last one written, on standard error once.
    std::smatch match;
    EXPECT_TRUE(std::regex_match(told_at_end, match, lost_records)) << told_at_end;
    EXPECT_EQ(match.size() > 1 ? std::stoi(match[1]) : -1, last_number - 1 - numbers.back());
  }
}

// A record cut by a failing write that cannot be taken back (a pipe, older
// bytes written over, a file that refuses to shrink) leaves its part; the
// next record starts on a line of its own, after the loss report.
TEST(FileLoggerFaults, ACutThatCannotBeTakenBackEndsOnALineOfItsOwn) {
  if (!fault_walk::Preloaded()) return;
  local_zone zone(0);
  const std::string header = "[1970-01-01 00:00:00.000000 UTC+0000]";
  const std::string first = header + "[Info]    (first) " + std::string(100, 'f') + "\n";
  const std::string rest = "\n" + header + "[Error]   (util.log) 1 log record lost: Input/output error\n" + header +
                           "[Info]    (next) record\n";
  const std::string part = first.substr(0, first.size() / 2);
  const std::string older(1000, 'o');
  struct row {
    const char* name;
    const char* plan;
    int kind;  // 0 a pipe, 1 a file written from its start, 2 a file at its end
  };
  const row rows[] = {
      {"pipe", "write@1:short,write@2:EIO", 0},
      {"over older bytes", "write@1:short,write@2:EIO", 1},
      {"ftruncate refused", "write@1:short,write@2:EIO,ftruncate@1:EIO", 2},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const std::string path = dir / "a.log";
    int ends[2] = {-1, -1};
    CSysFile file;
    if (c.kind == 0) {
      ASSERT_EQ(::pipe(ends), 0);
      file.OpenPath(Ex("/proc/self/fd/" + std::to_string(ends[1])), O_WRONLY);
      ::close(ends[1]);
    } else {
      file = CreateFile(path);
      if (c.kind == 1) {
        ASSERT_EQ(file.Write(older.data(), older.size()), static_cast<std::int64_t>(older.size()));
        file.SeekBegin(0);
      }
    }
    {
      CFileLogger<CSysFile> logger(file);
      EXPECT_TRUE(fault_walk::Planned(c.plan, [&] {
        logger.Write(CTime(0), 1, stringEx("first"), Ex(std::string(100, 'f')));
      }));
      logger.Write(CTime(0), 1, stringEx("next"), stringEx("record"));
    }
    std::string got;
    if (c.kind == 0) {
      file.Close();
      char buffer[4096];
      for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
      ::close(ends[0]);
    } else {
      file.Close();
      got = ReadText(path);
    }
    const std::string written = part + rest;
    EXPECT_EQ(got, c.kind == 1 ? written + older.substr(written.size()) : written);
  }
}

}  // namespace
