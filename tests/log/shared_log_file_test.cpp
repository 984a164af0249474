// One log file written by two processes at once: a period log's files and
// a plain log file opened to append keep every record of both, each whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "log/file_logger.h"
#include "log/file_logger_test_util.h"
#include "log/period_file.h"
#include "test_again.h"
#include "time/time_base.h"

namespace {

using namespace Velk;
using io_test::Ex;
using io_test::ReadText;
using io_test::temp_dir;

constexpr const char writer_variable[] = "VELK_TEST_SHARED_LOG_WRITER";
constexpr int records_per_writer = 20000;
// The writer's ends of the start-up pipes, where the child puts them.
constexpr int ready_descriptor = 100;
constexpr int go_descriptor = 101;

// Record n of writer `id`, long enough that the writes of the two
// processes overlap in the file wherever they would.
std::string RecordText(int id, int n) {
  return "writer " + std::to_string(id) + " record " + std::to_string(n) + " " + std::string(60, 'a' + id);
}

// In the child: opens both logs, says so, waits until both writers have,
// then writes its records to each.
void RunWriter(const std::string& role) {
  const int id = role[0] - '0';
  const std::string dir = role.substr(2);
  CPeriodSysFile period(Ex(dir + "period"), PeriodDay, stringEx("svc-"), stringEx(".log"), 0);
  period.Switch(GetSysTime(), false);
  CPeriodFileLogger<CPeriodSysFile> period_logger(period);
  CSysFile plain;
  plain.Open(Ex(dir + "plain.log"), O_WRONLY | O_APPEND, O_CREAT);
  CFileLogger<CSysFile> plain_logger(plain);
  char byte = 1;
  ASSERT_EQ(::write(ready_descriptor, &byte, 1), 1);
  ASSERT_EQ(::read(go_descriptor, &byte, 1), 0);  // the parent closed it: both are ready
  for (int n = 0; n < records_per_writer; ++n) {
    const stringEx text(RecordText(id, n).c_str());
    period_logger.Write(GetSysTime(), LogLevelInfo, stringEx("w"), text);
    plain_logger.Write(GetSysTime(), LogLevelInfo, stringEx("w"), text);
  }
}

// Every line of the texts is one whole record of a writer, and each record
// of both writers is there once: the failures, or an empty text.
std::string CheckRecords(const std::vector<std::string>& texts) {
  std::vector<int> seen(2 * records_per_writer, 0);
  std::string failures;
  std::size_t bad_lines = 0;
  for (const std::string& text : texts) {
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? text.size() : end + 1;
      const std::size_t word = line.find("][Info]    (w) writer ");
      bool whole = line.starts_with("[") && word != std::string::npos && end != std::string::npos;
      if (whole) {
        const std::string record = line.substr(word + 15);
        const int id = record[7] - '0';
        const int n = std::atoi(record.c_str() + 16);
        whole = (id == 0 || id == 1) && n >= 0 && n < records_per_writer && record == RecordText(id, n);
        if (whole) ++seen[id * records_per_writer + n];
      }
      if (!whole && ++bad_lines <= 3) failures += "not a whole record: " + line.substr(0, 200) + "\n";
    }
  }
  std::size_t missing = 0, twice = 0;
  for (const int count : seen) {
    missing += count == 0;
    twice += count > 1;
  }
  if (bad_lines || missing || twice)
    failures += std::to_string(bad_lines) + " lines not whole, " + std::to_string(missing) + " records missing, " +
                std::to_string(twice) + " written more than once\n";
  return failures;
}

TEST(SharedLogFileTest, TwoProcessesAppendingKeepEveryRecordWhole) {
  if (const char* role = std::getenv(writer_variable)) {
    RunWriter(role);
    return;
  }
  temp_dir dir;
  int ready[2], go[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  pid_t writers[2];
  for (int id = 0; id < 2; ++id) {
    test_again::command again(test_again::ThisTest(), {}, {writer_variable},
                              {std::string(writer_variable) + "=" + std::to_string(id) + ":" + dir.path()});
    writers[id] = ::fork();
    if (writers[id] == 0) {
      ::dup2(ready[1], ready_descriptor);
      ::dup2(go[0], go_descriptor);
      ::dup2(null, 1);
      ::execve(again.argv[0], again.argv.data(), again.envp.data());
      ::_exit(127);
    }
    ASSERT_GT(writers[id], 0);
  }
  ::close(null);
  ::close(ready[1]);
  ::close(go[0]);
  // Both have opened their files before either writes.
  char bytes[2];
  std::size_t got = 0;
  for (ssize_t n; got < 2 && (n = ::read(ready[0], bytes + got, 2 - got)) != 0;)
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (errno != EINTR) break;
  ::close(ready[0]);
  ::close(go[1]);
  EXPECT_EQ(got, 2u);
  for (const pid_t writer : writers) {
    int status = 0;
    while (::waitpid(writer, &status, 0) == -1 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // A day may turn meanwhile: every file of the series counts.
  std::vector<std::string> period_texts;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "period"))
    period_texts.push_back(ReadText(entry.path().string()));
  EXPECT_EQ(CheckRecords(period_texts), "");
  EXPECT_EQ(CheckRecords({ReadText(dir / "plain.log")}), "");
}

}  // namespace
