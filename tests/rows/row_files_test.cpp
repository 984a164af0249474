// The row readers and writers on real files: the tool's CSV file reaching
// the disk in portions and at the end, keeping an old file, another
// process's exclusive lock, reading back, a file-size limit; and rows each
// ended on a file two writers append to and on a pipe whose writer is
// killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "ends_in_time.h"
#include "io/file_data.h"
#include "io/io_test_util.h"
#include "io/sysfile.h"
#include "rows/csv_parser.h"
#include "rows/csv_writer.h"
#include "rows/json_parser.h"
#include "rows/json_writer.h"
#include "rows_test_util.h"

namespace {

using namespace Velk;
using rows_test::Ex;
using rows_test::Str;
using rows_test::Row;
using rows_test::Texts;
using rows_test::texts;
using io_test::ReadText;
using io_test::temp_dir;
using io_test::WriteText;

TEST(RowFiles, TheToolsFileReachesTheDiskInPortionsAndAtTheEnd) {
  temp_dir dir;
  const std::string path = dir / "output.csv";
  const std::string field(100, 'x');
  std::string expected;
  {
    CCsvWriter writer;
    writer.Open(Ex(path), ',', '"', false, "\r\n", 8192);
    for (int i = 0; i < 100; ++i) {
      writer.WriteRow(Row({field}));
      expected += (i ? "\r\n" : "") + field;
    }
    EXPECT_EQ(ReadText(path), expected.substr(0, 8160));
  }
  // The destructor wrote the last portion and closed the file.
  EXPECT_EQ(ReadText(path), expected);
  EXPECT_EQ(ReadText(path).size(), 10198u);
}

TEST(RowFiles, KeepWritesOverAnOldFileFromItsStart) {
  temp_dir dir;
  const std::string path = dir / "kept.csv";
  WriteText(path, "0123456789ABCDEF");
  CCsvWriter writer;
  writer.Open(Ex(path), ',', '"', true, "\n", 8192);
  writer.WriteRow(Row({"a", "b"}));
  writer.Close();
  EXPECT_EQ(ReadText(path), "a,b3456789ABCDEF");

  writer.Open(Ex(path), ',', '"', false, "\n", 8192);
  writer.WriteRow(Row({"a", "b"}));
  writer.Close();
  EXPECT_EQ(ReadText(path), "a,b");
}

// Runs `open` while a child process holds an exclusive lock on the file.
std::string WhileAnotherProcessLocks(const std::string& path, const std::function<void()>& open) {
  int ready[2], release[2];
  EXPECT_EQ(::pipe(ready), 0);
  EXPECT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    [[maybe_unused]] ssize_t n = ::write(ready[1], &ok, 1);
    char done;
    n = ::read(release[0], &done, 1);
    ::_exit(0);
  }
  char ok = 0;
  EXPECT_EQ(::read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');
  std::string failure = "<opened>";
  try {
    open();
  } catch (const sysfileExp& e) {
    failure = std::to_string(e.code) + " " + rows_test::Str(e.message);
  }
  EXPECT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (const int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  return failure;
}

TEST(RowFiles, AFileAnotherProcessHoldsExclusivelyIsNotOpenedAndKeepsItsContent) {
  temp_dir dir;
  const std::string path = dir / "held.csv";
  WriteText(path, "first run's rows");
  const std::string conflict = "  sharing mode = exclusive\n  error code   = 11\n  error desc   = sharing mode conflict";

  CCsvWriter csv;
  std::string failure = WhileAnotherProcessLocks(path, [&] { csv.Open(Ex(path), ',', '"', false, "\r\n", 8192); });
  EXPECT_EQ(failure.substr(0, 2), "4 ");
  EXPECT_NE(failure.find(conflict), std::string::npos) << failure;
  EXPECT_EQ(ReadText(path), "first run's rows");
  EXPECT_FALSE(csv.GetSink());

  CJsonWriter json;
  failure = WhileAnotherProcessLocks(path, [&] { json.Open(Ex(path), true, 8192, "\n"); });
  EXPECT_NE(failure.find(conflict), std::string::npos) << failure;
  EXPECT_EQ(ReadText(path), "first run's rows");

  // A reader's shared lock conflicts with it too.
  CCsvParser reader;
  failure = WhileAnotherProcessLocks(path, [&] { reader.Open(Ex(path), ',', '"', "", 512); });
  EXPECT_NE(failure.find("  sharing mode = shared\n"), std::string::npos) << failure;
}

TEST(RowFiles, RowsReadBackFromFiles) {
  temp_dir dir;
  const std::vector<texts> rows = {{"a", "b,c", "say \"hi\""}, {"", "line\r\nbreak"}, {"\\", "\t", "\xE9"}};
  {
    CCsvWriter csv;
    csv.Open(Ex(dir / "rows.csv"), ';', '`', false, "\r\n", 16);
    CJsonWriter json;
    json.Open(Ex(dir / "rows.json"), true, 16, "\n");
    for (const texts& row : rows) {
      csv.WriteRow(Row(row));
      json.WriteRow(Row(row));
    }
  }
  std::vector<stringEx> row;
  std::vector<texts> read;
  CCsvParser csv;
  csv.Open(Ex(dir / "rows.csv"), ';', '`', "", 7);
  EXPECT_EQ(Str(csv.GetLineEnd()), "\r\n");
  while (csv.GetNextRow(row)) read.push_back(Texts(row));
  EXPECT_EQ(read, rows);
  EXPECT_TRUE(csv.IsEof());

  read.clear();
  CJsonParser json;
  json.Open(Ex(dir / "rows.json"), 5);
  while (json.GetNextRow(row)) read.push_back(Texts(row));
  EXPECT_EQ(read, rows);
  EXPECT_TRUE(json.IsEof());

  try {
    csv.Open(Ex(dir / "missing.csv"), ',', '"', "\n", 512);
    ADD_FAILURE() << "opened a missing file";
  } catch (const sysfileExp& e) {
    EXPECT_EQ(e.code, 4);
  }
}

// A FIFO whose writer never comes fails at once, as a file of no size: the
// readers' open does not wait for a writer (a hang fails the test after
// its bound).
TEST(RowFiles, AFifoWithoutAWriterFailsAtOnce) {
  temp_dir dir;
  const std::string fifo = dir / "rows.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(ends_in_time::EndsInChild(
      [&]() -> std::string {
        std::string failures;
        std::vector<stringEx> row;
        try {
          CCsvParser csv;
          csv.Open(Ex(fifo), ',', '"', "\n", 512);
          csv.GetNextRow(row);
          failures += "csv read; ";
        } catch (const sysfileExp& e) {
          if (e.code != 17) failures += "csv: " + Str(e.message);
        }
        try {
          CJsonParser json;
          json.Open(Ex(fifo), 512);
          json.GetNextRow(row);
          failures += "json read; ";
        } catch (const sysfileExp& e) {
          if (e.code != 17) failures += "json: " + Str(e.message);
        }
        return failures;
      },
      std::chrono::seconds(60)));
}

// 300 rows of 100 bytes into a writer that `open` opens, in a child under
// a 10,000-byte file-size limit: the row whose write failed, the bytes left
// pending, and the failure of the destructor, which offers them again.
std::string RowsUnderAFileSizeLimit(const std::function<void(CCsvWriter&)>& open) {
  return io_test::InChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{10000, 10000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("<setrlimit failed>");
    std::string outcome = "<no failure>";
    try {
      CCsvWriter writer;
      open(writer);
      int rows = 0;
      try {
        for (; rows < 300; ++rows) writer.WriteRow(Row({std::string(100, 'y')}));
      } catch (const sysfileExp& e) {
        outcome = "code " + std::to_string(e.code) + " at row " + std::to_string(rows) + ", pending " +
                  std::to_string(writer.GetBuffer().length());
      }
    } catch (const sysfileExp& e) {
      outcome += ", at the end code " + std::to_string(e.code);
    }
    return outcome;
  });
}

// Under a file-size limit the write stops short, then fails: the failure
// reaches the caller, and the bytes not written stay pending. The same
// into a sink already 5,000 bytes into its file when the writer takes it:
// what the failed write moved is measured from there, so only the bytes
// that reached the file leave the buffer.
TEST(RowFiles, AFileSizeLimitGivesAFailureNotATruncatedFile) {
  temp_dir dir;
  const std::string path = dir / "limited.csv";
  // 8160 bytes, then 1840 of the next 8160 before the limit.
  EXPECT_EQ(RowsUnderAFileSizeLimit([&](CCsvWriter& writer) { writer.Open(Ex(path), ',', '"', false, "\r\n", 8192); }),
            "code 9 at row 160, pending 6320, at the end code 9");
  EXPECT_EQ(ReadText(path).size(), 10000u);

  WriteText(path, std::string(5000, 'o'));
  // 5000 of the first 8160 bytes.
  EXPECT_EQ(RowsUnderAFileSizeLimit([&](CCsvWriter& writer) {
              CSysFile file;
              file.Open(Ex(path), O_WRONLY, 0, 2, 0666, 8);
              file.SeekEnd(0);
              writer.Open(DataSinkHandle(new CGenericSeekableSink<CSysFile>(file)), ',', '"', "\r\n", 8192);
            }),
            "code 9 at row 80, pending 3160, at the end code 9");
  EXPECT_EQ(ReadText(path).size(), 10000u);
}

// A sink writing to a descriptor it does not own, each call one write(2):
// a pipe's end, or a file opened for appending as a shell's ">>" opens it.
class DescriptorSink : public TDataSink {
 public:
  explicit DescriptorSink(int fd) : fd_(fd) {}
  bool IsOpen() const override { return true; }
  std::size_t Write(const void* src, std::size_t len) override {
    ssize_t n;
    do n = ::write(fd_, src, len);
    while (n < 0 && errno == EINTR);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  void Flush() override {}

 private:
  int fd_;
};

// Two writers appending to one file at once, as two runs writing to
// ">> all.csv": with each row ended, every row read back is one of either
// writer's, in its order; without, a portion's last row, which waits for
// its line end, meets the other writer's next portion.
TEST(RowFiles, TwoWritersAppendingToOneFileKeepTheirRowsApart) {
  temp_dir dir;
  for (const bool ended : {false, true}) {
    const std::string path = dir / (ended ? "ended.csv" : "today.csv");
    std::vector<texts> rows[2];
    {
      const int fds[2] = {::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666),
                          ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666)};
      ASSERT_GE(fds[0], 0);
      ASSERT_GE(fds[1], 0);
      {
        CCsvWriter writers[2];
        for (int w = 0; w < 2; ++w) {
          writers[w].EndEachRow(ended);
          writers[w].Open(DataSinkHandle(new DescriptorSink(fds[w])), ',', '"', "\r\n", 64);
        }
        for (int i = 0; i < 60; ++i) {
          for (int w = 0; w < 2; ++w) {
            const texts row = {std::string(1, "AB"[w]) + std::to_string(i),
                               std::string(static_cast<std::size_t>((i * 7 + w * 3) % 25), 'x'), "q\r\n"};
            writers[w].WriteRow(Row(row));
            rows[w].push_back(row);
          }
        }
      }
      ::close(fds[0]);
      ::close(fds[1]);
    }
    CCsvParser parser;
    parser.Open(Ex(path), ',', '"', "\r\n", 100);
    std::vector<stringEx> row;
    std::vector<texts> seen[2];
    // Rows that are neither writer's next, and a quoted field glued to what
    // follows it, which ends the reading.
    int foreign = 0;
    try {
      while (parser.GetNextRow(row)) {
        const texts fields = Texts(row);
        const char first = fields[0].empty() ? '?' : fields[0][0];
        const int w = first == 'A' ? 0 : 1;
        if ((first == 'A' || first == 'B') && seen[w].size() < rows[w].size() && fields == rows[w][seen[w].size()])
          seen[w].push_back(fields);
        else
          ++foreign;
      }
    } catch (const csvExp&) {
      ++foreign;
    }
    if (ended) {
      EXPECT_EQ(foreign, 0);
      EXPECT_EQ(seen[0], rows[0]);
      EXPECT_EQ(seen[1], rows[1]);
    } else {
      // Today's way glues rows together.
      EXPECT_GT(foreign, 0);
    }
  }
}

// A stream whose writer is killed mid-run: with each row ended, what
// reached it ends at a row's end (the rows still pending are lost whole);
// without, it ends inside a row or without the last row's line end.
TEST(RowFiles, AStreamWhoseWriterIsKilledEndsAtARowEnd) {
  std::vector<texts> rows;
  std::string all;
  std::vector<std::size_t> ends;
  for (int i = 0; i < 100; ++i) {
    rows.push_back({std::to_string(i), std::string(static_cast<std::size_t>(i * 13 % 50), 'y'), i % 3 ? "" : "a,b"});
    CCsvWriter one;
    byteEx buffer;
    one.Open(buffer, ',', '"', "\r\n");
    one.WriteRow(Row(rows.back()));
    all += Str(one.GetBuffer()) + "\r\n";
    ends.push_back(all.size());
  }
  for (const bool ended : {false, true}) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_ends[0]);
      try {
        CCsvWriter* writer = new CCsvWriter;  // never destroyed: the kill comes first
        writer->EndEachRow(ended);
        writer->Open(DataSinkHandle(new DescriptorSink(pipe_ends[1])), ',', '"', "\r\n", 256);
        for (const texts& row : rows) writer->WriteRow(Row(row));
      } catch (...) {
        ::_exit(1);
      }
      ::raise(SIGKILL);
      ::_exit(2);
    }
    ::close(pipe_ends[1]);
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
      got.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(all.compare(0, got.size(), got), 0) << ended;  // the rows' bytes so far
    const bool at_row_end = std::binary_search(ends.begin(), ends.end(), got.size());
    EXPECT_EQ(at_row_end, ended) << got.size() << " bytes";
    EXPECT_LT(got.size(), all.size());
  }
}

}  // namespace
