// The generic data objects over files: reading and its end, writing, the
// shared descriptor, one position for reading and writing, one system read
// per Read, the file's failures passed on; and complete writes for every
// file sink, seen under a file-size limit, on the full device and under
// signals.
#include "io/file_data.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "failure_test_util.h"
#include "fault_walk.h"
#include "io/buffered_data.h"
#include "io/sysfile_test_util.h"

namespace {

using namespace Velk;
using failure_test::Thrown;
using io_test::Ex;
using io_test::FileSize;
using io_test::Opened;
using io_test::ReadText;
using io_test::temp_dir;
using io_test::WriteText;

TEST(FileData, ASourceReadsToTheEndAndASinkWritesAtItsPosition) {
  temp_dir dir;
  const std::string path = dir / "data";
  WriteText(path, "0123456789");
  {
    CSysFile file;
    file.Open(Ex(path), O_RDWR);
    CGenericSeekableSource<CSysFile> source(file);
    CGenericSeekableSink<CSysFile> sink(file);
    file.Close();  // the objects hold the descriptor
    EXPECT_TRUE(source.IsOpen());
    EXPECT_EQ(source.GetKind(), 1);
    EXPECT_STREQ(sink.GetTypeName(), "Generic Seekable Data Sink");
    char bytes[16] = {};
    EXPECT_EQ(source.Read(bytes, 4), 4u);
    EXPECT_EQ(std::string(bytes, 4), "0123");
    EXPECT_FALSE(source.IsEof());
    // One descriptor, one position.
    EXPECT_EQ(sink.Write("ab", 2), 2u);
    EXPECT_EQ(sink.GetCurrentPos(), 6);
    EXPECT_EQ(source.Read(bytes, 16), 4u);
    EXPECT_TRUE(source.IsEof());
    EXPECT_EQ(source.Read(bytes, 16), 0u);
    EXPECT_EQ(source.GetSize(), 10);
    sink.SeekEnd(0);
    sink.Write("XY", 2);
    sink.Flush();
  }
  EXPECT_EQ(ReadText(path), "0123ab6789XY");
}

// Under a file-size limit the system writes part and then refuses: the
// write throws at once, and the part stays written.
TEST(FileData, AWriteGoesOnUntilDoneOrRefused) {
  temp_dir dir;
  const std::string path = dir / "limited";
  const std::string result = io_test::InChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{10000, 10000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("<setrlimit failed>");
    CSysFile file;
    file.Open(Ex(path), O_WRONLY, O_CREAT | O_TRUNC);
    CGenericSeekableSink<CSysFile> sink(file);
    const std::string bytes(15000, 'z');
    std::string outcome = std::to_string(sink.Write(bytes.data(), 6000));
    for (const std::size_t size : {9000, 5000}) {
      try {
        outcome += " " + std::to_string(sink.Write(bytes.data(), size));
      } catch (const sysfileExp& e) {
        outcome += " code " + std::to_string(e.code) + " at " + std::to_string(FileSize(file));
      }
    }
    return outcome;
  });
  EXPECT_EQ(result, "6000 code 9 at 10000 code 9 at 10000");
  EXPECT_EQ(ReadText(path).size(), 10000u);
}

bool IsOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

std::string Message(const sysfileExp& e) { return io_test::Str(e.message); }

TEST(FileDataObjects, TheDescriptorStaysOpenUntilTheLastHolderGoes) {
  io_test::temp_dir tmp;
  io_test::WriteText(tmp / "file", "data");
  // Each makes an object over the file and gives back how to delete it,
  // through one of its interfaces.
  using Deleter = std::function<void()>;
  const std::pair<const char*, std::function<Deleter(const CSysFile&)>> makers[] = {
      {"source",
       [](const CSysFile& f) -> Deleter {
         auto* o = new CGenericSeekableSource<CSysFile>(f);
         return [o] { delete static_cast<TDataSource*>(o); };
       }},
      {"sink",
       [](const CSysFile& f) -> Deleter {
         auto* o = new CGenericSeekableSink<CSysFile>(f);
         return [o] { delete static_cast<ISeekableObj*>(o); };
       }},
      {"synth through its sink side",
       [](const CSysFile& f) -> Deleter {
         auto* o = new CGenericSeekableSynth<CSysFile>(f);
         return [o] { delete static_cast<TDataSink*>(o); };
       }},
      {"synth through its source side",
       [](const CSysFile& f) -> Deleter {
         auto* o = new CGenericSeekableSynth<CSysFile>(f);
         return [o] { delete static_cast<TDataSource*>(o); };
       }},
      {"buffered source",
       [](const CSysFile& f) -> Deleter {
         auto* o = new CBufferedSeekableSource<CSysFile>(f, 64);
         return [o] { delete static_cast<IDataObject*>(o); };
       }},
      {"buffered sink",
       [](const CSysFile& f) -> Deleter {
         auto* o = new CBufferedSeekableSink<CSysFile>(f, 64);
         return [o] { delete static_cast<TDataSink*>(o); };
       }},
  };
  for (const auto& [name, make] : makers) {
    SCOPED_TRACE(name);
    auto file = std::make_unique<CSysFile>(Opened(tmp / "file", O_RDWR));
    const int fd = static_cast<int>(file->GetHandle());
    const Deleter destroy = make(*file);
    file.reset();
    EXPECT_TRUE(IsOpenDescriptor(fd));
    destroy();
    EXPECT_FALSE(IsOpenDescriptor(fd));
  }
}

TEST(FileDataObjects, AGenericSynthReadsAndWritesAFileOverOnePosition) {
  io_test::temp_dir tmp;
  CGenericSeekableSynth<CSysFile> synth(Opened(tmp / "file", O_RDWR, O_CREAT | O_TRUNC));
  TSeekableSource& source = synth;
  TSeekableSink& sink = synth;
  EXPECT_TRUE(source.IsEof());
  EXPECT_EQ(sink.Write("hello world", 11), 11u);
  sink.Flush();
  EXPECT_EQ(synth.GetIO().GetCurrentPos(), 11);
  EXPECT_EQ(source.GetCurrentPos(), 11);
  EXPECT_EQ(static_cast<ISeekableObj&>(sink).GetSize(), 11);
  EXPECT_TRUE(source.IsEof());

  source.SeekBegin(6);
  EXPECT_FALSE(source.IsEof());
  char text[8] = {};
  EXPECT_EQ(source.Read(text, sizeof text), 5u);
  EXPECT_STREQ(text, "world");
  EXPECT_EQ(source.Read(text, sizeof text), 0u);
  sink.SeekEnd(-5);
  EXPECT_EQ(sink.Write("WORLD", 5), 5u);
  static_cast<ISeekableObj&>(source).SeekCurrent(-11);
  EXPECT_EQ(sink.GetCurrentPos(), 0);
  EXPECT_EQ(io_test::ReadText(tmp / "file"), "hello WORLD");
}

TEST(FileDataObjects, AGenericReadIsOneSystemReadAndMayBeShort) {
  io_test::file_pipe pipe(io_test::file_pipe::read_end);
  CGenericSeekableSource<CSysFile> source(pipe.file);
  ASSERT_EQ(::write(pipe.raw, "abc", 3), 3);
  char buffer[100];
  // One read: what the pipe holds, without waiting for the rest.
  EXPECT_EQ(source.Read(buffer, sizeof buffer), 3u);
  pipe.CloseRaw();
  EXPECT_EQ(source.Read(buffer, sizeof buffer), 0u);
}

TEST(FileDataObjects, WithoutADescriptorEveryOperationFailsAsTheFileDoes) {
  const CSysFile none;
  CGenericSeekableSynth<CSysFile> synth(none);
  EXPECT_FALSE(synth.IsOpen());
  EXPECT_TRUE(static_cast<TDataSink&>(synth).IsClosed());
  char byte = 0;
  const struct {
    const char* first_line;
    int code;
    std::function<void()> call;
  } cases[] = {
      {"CSysFile::Read - failed reading file\n", 7, [&] { synth.Read(&byte, 1); }},
      {"CSysFile::Write - failed writing file\n", 9, [&] { synth.Write(&byte, 1); }},
      {"CSysFile::Flush - failed flush the file\n", 15, [&] { synth.Flush(); }},
      {"CSysFile::SeekBegin - failed seeking in file\n", 13, [&] { synth.SeekBegin(0); }},
      {"CSysFile::GetCurrentPos - failed get current position\n", 14, [&] { synth.GetCurrentPos(); }},
  };
  for (const auto& c : cases) {
    const auto failure = Thrown<sysfileExp>(c.call);
    EXPECT_EQ(failure.code, c.code) << c.first_line;
    EXPECT_EQ(failure.message.rfind(c.first_line, 0), 0u) << failure.message;
    EXPECT_NE(failure.message.find(" = 9\n  error desc = invalid file descriptor"), std::string::npos)
        << failure.message;
  }
  // Nothing to write is no write at all.
  EXPECT_EQ(synth.Write(&byte, 0), 0u);
}

// --- Complete writes ------------------------------------------------------------------

TEST(FileDataFaults, TheFullDeviceFailsEveryFileSinkWithTheWriteMessage) {
  const std::string expected =
      "CSysFile::Write - failed writing file\n  file path  = /dev/full\n  error code = 28\n  error desc = there "
      "was no free space remaining on the device containing the file";
  const CSysFile full = Opened("/dev/full", O_WRONLY);
  CGenericSeekableSink<CSysFile> generic(full);
  const auto failure = Thrown<sysfileExp>([&] { generic.Write("abc", 3); });
  EXPECT_EQ(failure.code, 9);
  EXPECT_EQ(failure.message, expected);

  CBufferedSeekableSink<CSysFile> buffered(full, 64);
  EXPECT_EQ(buffered.Write("0123456789", 10), 10u);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto write_out = Thrown<sysfileExp>([&] { buffered.FlushBuffer(); });
    EXPECT_EQ(write_out.code, 9);
    EXPECT_EQ(write_out.message, expected);
    // The bytes stay pending, to be offered again.
    EXPECT_EQ(buffered.GetCurrentPos(), buffered.GetIO().GetCurrentPos() + 10);
  }
  EXPECT_EQ(Thrown<sysfileExp>([&] { buffered.Flush(); }).message, expected);
  EXPECT_EQ(Thrown<sysfileExp>([&] { buffered.Write(std::string(64, 'x').data(), 64); }).message, expected);
  // Dropped unwritten: no descriptor to try them on.
  buffered.GetIO().Close();
}

// Runs in a child: the file-size limit applies to the whole process.
std::string UnderAFileSizeLimit(const io_test::temp_dir& tmp) {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  const auto limit_to = [&limit](rlim_t bytes) {
    limit.rlim_cur = bytes;
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  };
  if (!limit_to(10'000)) return "<setrlimit failed>";
  const std::string data = io_test::Pattern(30'000, 9);
  std::string report;
  const auto failed = [&report](const std::function<void()>& call) {
    try {
      call();
      report += "no failure\n";
    } catch (const sysfileExp& e) {
      report += std::to_string(e.code) + ": " + Message(e) + "\n";
    }
  };

  // The buffered sink: 9,000 leave as one write, 3,000 more stay pending;
  // the write-out fails after 1,000 and keeps the other 2,000 pending.
  const CSysFile buffered_file = Opened(tmp / "buffered", O_WRONLY, O_CREAT | O_TRUNC);
  CBufferedSeekableSink<CSysFile> buffered(buffered_file, 8192);
  for (int i = 0; i < 4; ++i) buffered.Write(data.data() + 3000 * i, 3000);
  report += "size " + std::to_string(FileSize(buffered_file)) + "\n";
  failed([&] { buffered.FlushBuffer(); });
  report += "size " + std::to_string(FileSize(buffered_file)) + " position " +
            std::to_string(buffered.GetCurrentPos()) + "\n";
  // With room again, the pending bytes follow the others.
  limit_to(limit.rlim_max);
  buffered.FlushBuffer();
  report += "size " + std::to_string(FileSize(buffered_file)) + "\n";
  report += io_test::ReadText(tmp / "buffered") == data.substr(0, 12'000) ? "content whole\n" : "content differs\n";
  // A request straight to the file: 3,000 of 8,192 fit and stay written,
  // the request fails; so does the next one, with nothing written.
  limit_to(15'000);
  failed([&] { buffered.Write(data.data() + 12'000, 8192); });
  report += "size " + std::to_string(FileSize(buffered_file)) + "\n";
  failed([&] { buffered.Write(data.data() + 15'000, 8192); });
  report += "size " + std::to_string(FileSize(buffered_file)) + "\n";

  // Bytes written after a failed write-out follow those it left pending:
  // 5,000 of 8,000 leave, then 7,000 more join the other 3,000.
  limit_to(5'000);
  const CSysFile after_file = Opened(tmp / "after", O_WRONLY, O_CREAT | O_TRUNC);
  CBufferedSeekableSink<CSysFile> after(after_file, 8192);
  after.Write(data.data(), 8000);
  failed([&] { after.FlushBuffer(); });
  limit_to(limit.rlim_max);
  after.Write(data.data() + 8000, 7000);
  after.FlushBuffer();
  report += "size " + std::to_string(FileSize(after_file)) + "\n";
  report += io_test::ReadText(tmp / "after") == data.substr(0, 15'000) ? "content whole\n" : "content differs\n";
  return report;
}

TEST(FileDataFaults, UnderAFileSizeLimitABufferedSinkKeepsWhatItCouldNotWrite) {
  const io_test::temp_dir tmp;
  const auto too_big = [&tmp](const char* name) {
    return "9: CSysFile::Write - failed writing file\n  file path  = " + (tmp / name) +
           "\n  error code = 27\n  error desc = no room for write, or offset out-of-range\n";
  };
  EXPECT_EQ(io_test::InChild([&] { return UnderAFileSizeLimit(tmp); }),
            "size 9000\n" + too_big("buffered") + "size 10000 position 12000\n" +
                "size 12000\ncontent whole\n" + too_big("buffered") + "size 15000\n" + too_big("buffered") +
                "size 15000\n" + too_big("after") + "size 15000\ncontent whole\n");
}

// Runs in a child: writes of each size, small and large, through each file
// sink until the file-size limit refuses one. Every call returns its whole
// count or throws code 9; the file holds the start of what was offered; and
// what a buffered sink took into its buffer is in the file or still
// pending, once.
// Returns what went wrong, nothing when all held.
std::string EveryWriteCompletesOrThrows(const io_test::temp_dir& tmp) {
  ::signal(SIGXFSZ, SIG_IGN);
  constexpr std::size_t limit = 20'000;
  const rlimit bytes{limit, limit};
  if (::setrlimit(RLIMIT_FSIZE, &bytes) != 0) return "<setrlimit failed>";
  const std::string data = io_test::Pattern(200'000, 5);
  std::string wrong;
  for (const bool buffered : {false, true}) {
    for (const std::size_t size : {1, 7, 100, 2999, 8191, 8192, 8193, 15'000, 65'536}) {
      const std::string name = (buffered ? "buffered-" : "generic-") + std::to_string(size);
      const std::string path = tmp / name;
      const CSysFile file = Opened(path, O_WRONLY, O_CREAT | O_TRUNC);
      std::unique_ptr<TSeekableSink> sink;
      if (buffered)
        sink = std::make_unique<CBufferedSeekableSink<CSysFile>>(file, 8192);
      else
        sink = std::make_unique<CGenericSeekableSink<CSysFile>>(file);
      std::size_t accepted = 0;
      int code = 0;
      while (code == 0 && accepted + size <= data.size()) {
        try {
          const std::size_t taken = sink->Write(data.data() + accepted, size);
          if (taken != size) wrong += name + ": a short count " + std::to_string(taken) + "\n";
          accepted += size;
        } catch (const sysfileExp& e) {
          code = e.code;
          // Below the buffer size the bytes went into the buffer first.
          if (buffered && size < 8192) accepted += size;
        }
      }
      const std::string written = io_test::ReadText(path);
      const auto pending = static_cast<std::size_t>(sink->GetCurrentPos() - FileSize(file));
      if (code != 9) wrong += name + ": ended with code " + std::to_string(code) + "\n";
      if (written.size() != limit) wrong += name + ": " + std::to_string(written.size()) + " bytes in the file\n";
      if (data.compare(0, written.size(), written) != 0) wrong += name + ": the file is not the data's start\n";
      // A request sent straight to the file leaves part of itself there.
      const bool direct = buffered && size >= 8192;
      if (buffered && !direct && written.size() + pending != accepted)
        wrong += name + ": " + std::to_string(pending) + " pending bytes\n";
      if ((!buffered || direct) && (pending != 0 || written.size() < accepted))
        wrong += name + ": accepted " + std::to_string(accepted) + "\n";
      if (buffered) static_cast<CBufferedSeekableSink<CSysFile>&>(*sink).GetIO().Close();
    }
  }
  return wrong;
}

TEST(FileDataFaults, UnderAFileSizeLimitEveryWriteCompletesOrThrows) {
  const io_test::temp_dir tmp;
  EXPECT_EQ(io_test::InChild([&] { return EveryWriteCompletesOrThrows(tmp); }), "");
}

std::atomic<int> alarms{0};
void CountAlarm(int) { alarms.fetch_add(1, std::memory_order_relaxed); }

// Runs in a child: writes to a FIFO that a slow reader drains, while a
// timer's signal, whose handler does not restart calls, interrupts the
// writes that wait for room; an interrupted write that has moved bytes
// returns fewer than it was given.
std::string ThroughInterruptedWrites(const io_test::temp_dir& tmp) {
  const std::string fifo = tmp / "fifo";
  if (::mkfifo(fifo.c_str(), 0600) != 0) return "<mkfifo failed>";
  const std::string data = io_test::Pattern(4 << 20, 3);
  std::string received;
  // The reader does not take the signal: the writer does.
  sigset_t alarm_set, old_set;
  sigemptyset(&alarm_set);
  sigaddset(&alarm_set, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm_set, &old_set);
  std::thread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
  });
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  std::string report;
  {
    const CSysFile file = Opened(fifo, O_WRONLY);
    struct sigaction action {};
    action.sa_handler = CountAlarm;
    ::sigaction(SIGALRM, &action, nullptr);
    itimerval every{{0, 100}, {0, 100}};
    ::setitimer(ITIMER_REAL, &every, nullptr);
    CGenericSeekableSink<CSysFile> generic(file);
    report += "generic " + std::to_string(generic.Write(data.data(), data.size())) + "\n";
    CBufferedSeekableSink<CSysFile> buffered(file, 8192);
    std::size_t taken = 0;
    for (std::size_t at = 0; at < data.size(); at += 3000)
      taken += buffered.Write(data.data() + at, std::min<std::size_t>(3000, data.size() - at));
    report += "buffered " + std::to_string(taken) + "\n";
  }
  itimerval stop{};
  ::setitimer(ITIMER_REAL, &stop, nullptr);
  reader.join();
  report += received == data + data ? "received whole\n" : "received " + std::to_string(received.size()) + "\n";
  if (alarms.load() == 0) report += "never interrupted\n";
  return report;
}

// An overwrite whose sync fails after the new bytes went in puts the old
// ones back, the size and the position too, and fails with the sync's own
// failure: the file holds what it held.
TEST(FileDataFaults, AFailedSyncOfAnOverwritePutsTheOldBytesBack) {
  if (!fault_walk::Preloaded()) return;
  temp_dir dir;
  const std::string path = dir / "overwritten";
  WriteText(path, "0123456789");
  CSysFile file;
  file.Open(Ex(path), O_RDWR, 0);
  file.SeekBegin(2);
  failure_test::failure f;
  EXPECT_TRUE(fault_walk::Planned("fsync@1:EIO", [&] {
    f = Thrown<sysfileExp>([&] { IMPL::OverwriteWhole(file, "abcdefghijkl", 12, "Test/Overwrite"); });
  }));
  EXPECT_EQ(f.code, 15);
  EXPECT_EQ(f.message, "CSysFile::Flush - failed flush the file\n  file path  = " + path +
                           "\n  error code = 5\n  error desc = io error occurred to the file system");
  EXPECT_EQ(file.GetCurrentPos(), 2);
  EXPECT_EQ(ReadText(path), "0123456789");
}

// A file that gives back fewer bytes than its size said (it shrank
// between the two looks) is left alone: the bytes to put back on a failure
// could not all be kept.
TEST(FileDataFaults, AnOverwriteOfAFileThatShrankFailsBeforeWriting) {
  if (!fault_walk::Preloaded()) return;
  temp_dir dir;
  const std::string path = dir / "shrunk";
  WriteText(path, "0123456789");
  CSysFile file;
  file.Open(Ex(path), O_RDWR, 0);
  file.SeekBegin(2);
  failure_test::failure f;
  EXPECT_TRUE(fault_walk::Planned("pread@1:short", [&] {
    f = Thrown<sysfileExp>([&] { IMPL::OverwriteWhole(file, "abcdefghijkl", 12, "Test/Overwrite"); });
  }));
  EXPECT_EQ(f.code, 7);
  EXPECT_EQ(f.message, "Test/Overwrite - the file gave back fewer bytes than it holds\n  file path = " + path +
                           "\n  read      = 0\n  size      = 8");
  EXPECT_EQ(file.GetCurrentPos(), 2);
  EXPECT_EQ(ReadText(path), "0123456789");
}

TEST(FileDataFaults, WritesThatASignalShortensAreCompleted) {
  const io_test::temp_dir tmp;
  EXPECT_EQ(io_test::InChild([&] { return ThroughInterruptedWrites(tmp); }),
            "generic 4194304\nbuffered 4194304\nreceived whole\n");
}

}  // namespace
