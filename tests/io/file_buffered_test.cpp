// The buffered file source and sink: what reaches the file and when, seen
// through the file's size and the descriptor's position; logical
// positions; the destructor's rules; and seeded differentials against the
// file's bytes.
#include "io/buffered_data.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

#include "failure_test_util.h"
#include "io/sysfile_test_util.h"

namespace {

using namespace Velk;
using failure_test::Thrown;
using io_test::FileSize;
using io_test::Opened;

using Source = CBufferedSeekableSource<CSysFile>;
using Sink = CBufferedSeekableSink<CSysFile>;

// Drives a buffered source and sink over real files in a temporary directory and compares two
// positions throughout: the logical one that the wrapper reports and the descriptor's own, which
// runs ahead after a refill and lags while writes are pending. Wrappers built from a named file
// share its descriptor, so the test can watch the file from outside while bytes are still
// buffered. Fixed cases pin down when bytes move, what seeks and failures leave behind and when
// the sink's destructor raises. The two seeded tests at the end mix seeks with reads or writes and
// check each step against a plain position and string.
class BufferedData : public ::testing::Test {
 protected:
  io_test::temp_dir tmp;
  // Built from tmp, so it must stay declared after it: members are initialised in declaration
  // order.
  const std::string path = tmp / "file";
  const std::string data = io_test::Pattern(30'000, 17);
};

TEST_F(BufferedData, SmallWritesLeaveTogetherOnceTheyFillTheBuffer) {
  const CSysFile file = Opened(path, O_WRONLY, O_CREAT | O_TRUNC);
  Sink sink(file, 8192);
  // Two writes leave 6,000 bytes pending, under the 8,192 limit. The third would make 9,000, so
  // all of them go out and nothing stays behind.
  const std::int64_t sizes[] = {0, 0, 9000};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sink.Write(data.data() + 3000 * i, 3000), 3000u);
    EXPECT_EQ(FileSize(file), sizes[i]) << i;
    EXPECT_EQ(sink.GetCurrentPos(), 3000 * (i + 1));
  }
  EXPECT_EQ(sink.GetIO().GetCurrentPos(), 9000);
  // Nothing pending: the 10,000 go straight to the file.
  EXPECT_EQ(sink.Write(data.data() + 9000, 10'000), 10'000u);
  EXPECT_EQ(FileSize(file), 19'000);
  EXPECT_EQ(sink.Write(data.data() + 19'000, 100), 100u);
  EXPECT_EQ(FileSize(file), 19'000);
  EXPECT_EQ(sink.GetCurrentPos(), 19'100);
  // Pending bytes go first when a large request passes the buffer.
  EXPECT_EQ(sink.Write(data.data() + 19'100, 8192), 8192u);
  // 19,000 in the file, plus the 100 pending, plus the 8,192 of this request: 27,292. The order of
  // the bytes is checked by the full comparison at the end.
  EXPECT_EQ(FileSize(file), 27'292);
  EXPECT_EQ(sink.Write(data.data() + 27'292, 8), 8u);
  // Asking for the size writes out the 8 pending bytes first, which is why the file itself has
  // grown by the next line. Swapping the two checks would break the second.
  EXPECT_EQ(sink.GetSize(), 27'300);
  EXPECT_EQ(FileSize(file), 27'300);
  EXPECT_EQ(io_test::ReadText(path), data.substr(0, 27'300));
}

TEST_F(BufferedData, ASinkWritesOutPendingBytesWhenDestroyedOrSeeking) {
  const CSysFile file = Opened(path, O_RDWR, O_CREAT | O_TRUNC);
  {
    Sink sink(file, 64);
    sink.Write("0123456789", 10);
    sink.FlushBuffer();
    EXPECT_EQ(FileSize(file), 10);
    sink.Write("abc", 3);
    // The pending "abc" belongs at offset 10, so it has to reach the file before the position
    // moves to 2.
    sink.SeekBegin(2);
    EXPECT_EQ(io_test::ReadText(path), "0123456789abc");
    sink.Write("XY", 2);
    EXPECT_EQ(sink.GetCurrentPos(), 4);
    // The file has 13 bytes, so this lands on offset 12 and "Z" replaces the "c".
    sink.SeekEnd(-1);
    sink.Write("Z", 1);
    sink.SeekCurrent(2);
    EXPECT_EQ(sink.GetCurrentPos(), 15);
    sink.Write("!", 1);
    // The "!" for offset 15 is still pending and seeking past the end does not grow a file, so the
    // size stays 13 until the sink is destroyed. The write-out then leaves offsets 13 and 14 as
    // zero bytes.
    EXPECT_EQ(FileSize(file), 13);
  }
  EXPECT_EQ(io_test::ReadText(path), std::string("01XY456789abZ\0\0!", 16));
}

TEST_F(BufferedData, ASourceServesSmallReadsFromOneRefill) {
  io_test::WriteText(path, data.substr(0, 20'000));
  const CSysFile file = Opened(path, O_RDONLY);
  Source source(file, 8192);
  char buffer[16];
  EXPECT_EQ(source.Read(buffer, 10), 10u);
  EXPECT_EQ(std::string(buffer, 10), data.substr(0, 10));
  EXPECT_EQ(file.GetHandle(), source.GetIO().GetHandle());
  // The refill took a whole buffer, so the descriptor stands at 8,192 while the caller has
  // consumed only 10 bytes.
  EXPECT_EQ(source.GetIO().GetCurrentPos(), 8192);
  EXPECT_EQ(source.GetCurrentPos(), 10);
  // A move by 0 does nothing: the unread bytes stay.
  source.SeekCurrent(0);
  EXPECT_EQ(source.GetIO().GetCurrentPos(), 8192);
  EXPECT_EQ(source.Read(buffer, 2), 2u);
  EXPECT_EQ(std::string(buffer, 2), data.substr(10, 2));
  source.SeekCurrent(3);
  EXPECT_EQ(source.GetCurrentPos(), 15);
  // The move counts from the logical position, 12 + 3 = 15, not from the descriptor's 8,192. It
  // also drops the unread bytes, even though offset 15 was among them, and puts the descriptor at
  // the logical position.
  EXPECT_EQ(source.GetIO().GetCurrentPos(), 15);
  EXPECT_EQ(source.Read(buffer, 4), 4u);
  EXPECT_EQ(std::string(buffer, 4), data.substr(15, 4));
  EXPECT_EQ(source.GetSize(), 20'000);

  // On a fresh source, 9,000 bytes come in one read straight from the file.
  Source fresh(Opened(path, O_RDONLY), 8192);
  std::string big(9000, '\0');
  EXPECT_EQ(fresh.Read(big.data(), big.size()), 9000u);
  EXPECT_EQ(big, data.substr(0, 9000));
  EXPECT_EQ(fresh.GetIO().GetCurrentPos(), 9000);
  EXPECT_EQ(fresh.GetCurrentPos(), 9000);
}

TEST_F(BufferedData, ASourceIsNotAtItsEndWhileUnreadBytesRemain) {
  io_test::WriteText(path, data.substr(0, 100));
  Source source(Opened(path, O_RDONLY), 8192);
  EXPECT_FALSE(source.IsEof());
  char buffer[200];
  EXPECT_EQ(source.Read(buffer, 10), 10u);
  // The refill hit the end of the file after 100 bytes, so an end test that looked only at the
  // descriptor would be wrong here.
  EXPECT_EQ(source.GetIO().GetCurrentPos(), 100);
  EXPECT_FALSE(source.IsEof());
  // A read that wants more than remains gets what remains, with no call.
  EXPECT_EQ(source.Read(buffer, 200), 90u);
  EXPECT_EQ(std::string(buffer, 90), data.substr(10, 90));
  EXPECT_TRUE(source.IsEof());
  EXPECT_EQ(source.Read(buffer, 200), 0u);
  EXPECT_EQ(source.Read(buffer, 0), 0u);
}

TEST_F(BufferedData, ABufferSizeOfZeroPassesEveryRequestThrough) {
  const CSysFile file = Opened(path, O_RDWR, O_CREAT | O_TRUNC);
  Sink sink(file, 0);
  EXPECT_EQ(sink.Write("hello", 5), 5u);
  EXPECT_EQ(FileSize(file), 5);
  EXPECT_EQ(sink.Write("", 0), 0u);
  EXPECT_EQ(sink.GetCurrentPos(), 5);

  Source source(file, 0);
  // The source shares the sink's descriptor, which stands at 5 after the write; without this seek
  // the read would find nothing.
  source.SeekBegin(1);
  char buffer[3];
  EXPECT_EQ(source.Read(buffer, 3), 3u);
  EXPECT_EQ(std::string(buffer, 3), "ell");
  EXPECT_EQ(file.GetHandle(), source.GetIO().GetHandle());
  EXPECT_EQ(source.GetIO().GetCurrentPos(), 4);
  EXPECT_EQ(source.GetCurrentPos(), 4);
  EXPECT_FALSE(source.IsEof());
}

TEST_F(BufferedData, AFailedSeekLeavesTheSourceAsItWas) {
  io_test::WriteText(path, data.substr(0, 100));
  Source source(Opened(path, O_RDONLY), 64);
  char buffer[4];
  source.Read(buffer, 4);
  EXPECT_EQ(Thrown<sysfileExp>([&] { source.SeekBegin(-1); }).code, 13);
  // From the logical position 4 this aims at -96, before the start of the file.
  EXPECT_EQ(Thrown<sysfileExp>([&] { source.SeekCurrent(-100); }).code, 13);
  EXPECT_EQ(source.GetCurrentPos(), 4);
  EXPECT_EQ(source.Read(buffer, 4), 4u);
  EXPECT_EQ(std::string(buffer, 4), data.substr(4, 4));
}

TEST_F(BufferedData, AFailedReadConsumesNothing) {
  io_test::WriteText(path, data.substr(0, 100));
  Source source(Opened(path, O_RDONLY), 64);
  char buffer[100];
  ASSERT_EQ(source.Read(buffer, 10), 10u);
  // The descriptor stands for a directory for one call: reading it fails.
  const int fd = static_cast<int>(source.GetIO().GetHandle());
  // Keeps the open file and its offset of 64 alive while fd points at the directory; dup2 would
  // otherwise close it, and the later reads could not carry on from there.
  const int saved = ::dup(fd);
  const int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::dup2(dir, fd), fd);
  const auto failure = Thrown<sysfileExp>([&] { source.Read(buffer, 100); });
  EXPECT_EQ(failure.code, 7);
  // 21 is EISDIR, the errno that read gives for a directory.
  EXPECT_NE(failure.message.find("  error code = 21\n"), std::string::npos) << failure.message;
  ASSERT_EQ(::dup2(saved, fd), fd);
  ::close(saved);
  ::close(dir);
  // The 54 unread bytes are still there, followed by the rest of the file.
  EXPECT_EQ(source.GetCurrentPos(), 10);
  // The 54 bytes kept from the first refill plus the last 36 of the file.
  EXPECT_EQ(source.Read(buffer, 100), 90u);
  EXPECT_EQ(std::string(buffer, 90), data.substr(10, 90));
}

// --- The sink's destructor ----------------------------------------------------------------

TEST_F(BufferedData, ADestroyedSinkRaisesAFailedWriteOutUnlessAnotherFailureUnwinds) {
  // Each write to /dev/full fails with ENOSPC, while opening it succeeds.
  const CSysFile full = Opened("/dev/full", O_WRONLY);
  const auto destroy_pending = [&full] {
    Sink sink(full, 64);
    // Three bytes stay under the 64-byte buffer, so this call succeeds and the failure can only
    // come from the destructor.
    sink.Write("abc", 3);
  };
  EXPECT_EQ(Thrown<sysfileExp>(destroy_pending).code, 9);

  // Unwinding: the caller hears of the first failure only.
  EXPECT_THROW(
      {
        Sink sink(full, 64);
        sink.Write("abc", 3);
        throw std::runtime_error("first");
      },
      std::runtime_error);

  // A sink made and destroyed inside a destructor that runs during
  // unwinding: no failure has begun since it was made, so it raises.
  struct Cleanup {
    std::function<void()> work;
    bool* raised;
    ~Cleanup() {
      // The exception has to be caught in here: one that left a destructor would end the process
      // through std::terminate.
      try {
        work();
      } catch (const sysfileExp&) {
        *raised = true;
      }
    }
  };
  bool raised = false;
  const auto unwind_through_cleanup = [&] {
    Cleanup cleanup{destroy_pending, &raised};
    // Cleanup runs while this exception is in flight, so one is uncaught both when the inner sink
    // is made and when it is destroyed. A check for any uncaught exception, rather than for a new
    // one, would wrongly silence the sink.
    throw std::runtime_error("first");
  };
  EXPECT_THROW(unwind_through_cleanup(), std::runtime_error);
  EXPECT_TRUE(raised);

  // Without a descriptor, pending bytes are dropped without a try.
  {
    Sink sink(CSysFile(), 64);
    EXPECT_EQ(sink.Write("abc", 3), 3u);
    EXPECT_FALSE(sink.IsOpen());
  }
  // A sink on a file it cannot write fails when the bytes reach the file.
  Sink no_file(CSysFile(), 4);
  // Four bytes fill the four-byte buffer, so the write-out happens inside Write and fails there.
  EXPECT_EQ(Thrown<sysfileExp>([&] { no_file.Write("abcd", 4); }).code, 9);
}

// --- Differentials ------------------------------------------------------------------------

// Requests mostly small, some of several buffers.
std::size_t RequestSize(std::mt19937& rng) { return rng() % 4 == 0 ? rng() % 20'000 : rng() % 64; }

TEST_F(BufferedData, RandomReadsAndSeeksGiveTheFilesBytes) {
  io_test::WriteText(path, data);
  const auto size = static_cast<std::int64_t>(data.size());
  for (const std::uint64_t buffer_size : {0, 1, 7, 4096, 8192}) {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE("buffer " + std::to_string(buffer_size) + " seed " + std::to_string(seed));
      Source source(Opened(path, O_RDONLY), buffer_size);
      std::mt19937 rng(seed);
      std::int64_t pos = 0;
      std::string out;
      for (int step = 0; step < 300 && !HasFailure(); ++step) {
        switch (rng() % 6) {
          // Targets reach up to 99 bytes past the end, which a seek accepts.
          case 0: source.SeekBegin(pos = rng() % (size + 100)); break;
          case 1: {
            // The cast to a signed type lets the move go backwards: from 500 to a drawn target of
            // 120 it is -380.
            const std::int64_t delta = static_cast<std::int64_t>(rng() % (size + 100)) - pos;
            source.SeekCurrent(delta);
            pos += delta;
            break;
          }
          case 2: {
            const std::int64_t delta = static_cast<std::int64_t>(rng() % (size + 100)) - size;
            source.SeekEnd(delta);
            pos = size + delta;
            break;
          }
          default: {
            out.assign(RequestSize(rng), '?');
            const std::size_t got = source.Read(out.data(), out.size());
            // Past the end the difference is negative and clamps to 0: at 30,050 in a file of
            // 30,000, a read must give nothing.
            const auto expected = static_cast<std::size_t>(std::clamp<std::int64_t>(size - pos, 0, out.size()));
            ASSERT_EQ(got, expected) << "at " << pos;
            // substr throws for a start beyond the string's length, so the start is capped at
            // size.
            ASSERT_EQ(out.substr(0, got), data.substr(std::min(pos, size), got)) << "at " << pos;
            pos += static_cast<std::int64_t>(got);
          }
        }
        ASSERT_EQ(source.GetCurrentPos(), pos);
        ASSERT_EQ(source.IsEof(), pos >= size);
      }
    }
  }
}

TEST_F(BufferedData, RandomWritesAndSeeksLeaveTheModelsBytes) {
  for (const std::uint64_t buffer_size : {0, 1, 7, 4096, 8192}) {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE("buffer " + std::to_string(buffer_size) + " seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      std::string model;
      std::int64_t pos = 0;
      {
        // The inner scope destroys the sink before the final comparison, since its last bytes may
        // still be pending. O_TRUNC clears what the previous round left.
        Sink sink(Opened(path, O_RDWR, O_CREAT | O_TRUNC), buffer_size);
        for (int step = 0; step < 300 && !HasFailure(); ++step) {
          const auto size = static_cast<std::int64_t>(model.size());
          switch (rng() % 8) {
            // Adding 50 also keeps the divisor above zero while the model is still empty.
            case 0: sink.SeekBegin(pos = rng() % (size + 50)); break;
            case 1: {
              const std::int64_t delta = static_cast<std::int64_t>(rng() % (size + 50)) - pos;
              sink.SeekCurrent(delta);
              pos += delta;
              break;
            }
            case 2: {
              const std::int64_t delta = static_cast<std::int64_t>(rng() % (size + 50)) - size;
              sink.SeekEnd(delta);
              pos = size + delta;
              break;
            }
            case 3:
              // Must come before the file is read: GetSize writes out the pending bytes, and
              // without that the file could lag behind the model.
              ASSERT_EQ(sink.GetSize(), size);
              ASSERT_EQ(io_test::ReadText(path), model);
              break;
            default: {
              const std::size_t n = RequestSize(rng);
              // The + 1 lets the slice end exactly at the end of data: for n = 19,999, starts run
              // from 0 to 10,001.
              const std::size_t from = rng() % (data.size() - n + 1);
              ASSERT_EQ(sink.Write(data.data() + from, n), n);
              // An empty write past the end does not grow the file, but the resize below would
              // grow the model.
              if (n == 0) break;
              const auto at = static_cast<std::size_t>(pos);
              // Fills a gap left by a seek with zeros, as the file does: with 10 bytes, position
              // 15 and n = 3, the model grows to 18 and offsets 10 to 14 are zero.
              if (model.size() < at + n) model.resize(at + n, '\0');
              model.replace(at, n, data, from, n);
              pos += static_cast<std::int64_t>(n);
            }
          }
          ASSERT_EQ(sink.GetCurrentPos(), pos);
        }
      }
      EXPECT_EQ(io_test::ReadText(path), model);
    }
  }
}

}  // namespace
