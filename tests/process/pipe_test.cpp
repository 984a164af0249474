// Pipe ends: pairs, duplicates, reads with a time-out.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "failure_test_util.h"
#include "process/pipe.h"

namespace Velk {
namespace {

using failure_test::Thrown;

// Drives CPipe over real kernel pipes inside this process. The tests make a pair with CreatePair,
// and most then send short texts through it or look at its ends, checking returned counts,
// received bytes, descriptor flags or the thrown pipeExp. Within a test the steps build on each
// other: what one write leaves in the pipe is what the next read meets, so reordering them changes
// the expected numbers.
bool CloseOnExec(std::int64_t fd) { return (fcntl(static_cast<int>(fd), F_GETFD) & FD_CLOEXEC) != 0; }

std::string Path(const CPipe& end) {
  const stringEx path = end.GetPath();
  return std::string(path.data(), path.length());
}

TEST(Pipe, CloseOnExecUnlessInheritable) {
  CPipe in, out;
  CPipe::CreatePair(in, out, 0, false);
  EXPECT_TRUE(CloseOnExec(in.GetHandle()));
  EXPECT_TRUE(CloseOnExec(out.GetHandle()));
  EXPECT_EQ(Path(in), "unnamed pipe for receiving");
  EXPECT_EQ(Path(out), "unnamed pipe for sending");
  CPipe::CreatePair(in, out, 0, true);  // replaces the old ends
  EXPECT_FALSE(CloseOnExec(in.GetHandle()));
  EXPECT_FALSE(CloseOnExec(out.GetHandle()));
}

TEST(Pipe, FallbackWithoutPipe2GivesTheSameEnds) {
  // With -1 stored as the entry, CreatePair makes its pair without pipe2. The entry is global, so
  // the saved value goes back straight after the call; otherwise later tests in this program would
  // stay on the fallback too.
  void* saved = IMPL::pipe2_entry.exchange(reinterpret_cast<void*>(std::intptr_t{-1}));
  CPipe in, out;
  CPipe::CreatePair(in, out, 0, false);
  IMPL::pipe2_entry = saved;
  EXPECT_TRUE(CloseOnExec(in.GetHandle()));
  EXPECT_TRUE(CloseOnExec(out.GetHandle()));
  EXPECT_EQ(out.Write("xy", 2), 2);
  char got[2];
  EXPECT_EQ(in.Read(got, 2, CTimeSpan(0), true), 2);
}

TEST(Pipe, BytesWaitingAndTimedReads) {
  CPipe in, out;
  CPipe::CreatePair(in, out, 0, false);
  EXPECT_EQ(in.GetTotalBytesCouldBeReadNow(), 0);
  char buffer[16];
  EXPECT_EQ(in.Read(buffer, sizeof buffer, CTimeSpan(0), false), -1);
  timespec before{}, after{};
  clock_gettime(CLOCK_MONOTONIC, &before);
  EXPECT_EQ(in.Read(buffer, sizeof buffer, CTimeSpan(50000), false), -1);
  clock_gettime(CLOCK_MONOTONIC, &after);
  // Elapsed time in microseconds. A negative nanosecond difference is evened out by the seconds: 1
  // s and -950000000 ns give 1000000 - 950000 = 50000. There is no upper bound, so a slow machine
  // cannot fail this.
  EXPECT_GE((after.tv_sec - before.tv_sec) * 1000000 + (after.tv_nsec - before.tv_nsec) / 1000, 49000);
  EXPECT_EQ(in.Read(buffer, 0, CTimeSpan(1000000), false), 0);
  EXPECT_EQ(out.Write("hello", 5), 5);
  EXPECT_EQ(in.GetTotalBytesCouldBeReadNow(), 5);
  EXPECT_EQ(in.Read(buffer, sizeof buffer, CTimeSpan(0), false), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  out.Close();
  // Drained and with its writer closed, the pipe gives 0 for the end of data, where an expired
  // time-out gave -1.
  EXPECT_EQ(in.Read(buffer, sizeof buffer, CTimeSpan(1000000), false), 0);
}

TEST(Pipe, CompleteReadsFillTheBufferAcrossWrites) {
  CPipe in, out;
  CPipe::CreatePair(in, out, 0, false);
  std::thread writer([&] {
    out.Write("abc", 3);
    usleep(20000);
    out.Write("defg", 4);
  });
  char buffer[7];
  EXPECT_EQ(in.Read(buffer, 7, CTimeSpan(600000000), true), 7);  // the writer always comes first
  EXPECT_EQ(std::string(buffer, 7), "abcdefg");
  writer.join();
  out.Write("xy", 2);
  EXPECT_EQ(in.Read(buffer, 7, CTimeSpan(1000000), false), 2);
  out.Write("z", 1);
  EXPECT_EQ(in.ReadAll(buffer, 7, false), 1u);
  out.Write("1234", 4);
  // Closing comes before the read: with this end open, ReadAll would wait for three more bytes
  // that nobody sends.
  out.Close();
  EXPECT_EQ(in.ReadAll(buffer, 7, true), 4u);  // ends before the buffer is full
}

TEST(Pipe, DuplicateKeepsThePath) {
  CPipe in, out;
  CPipe::CreatePair(in, out, 0, false);
  const CPipe child_end = out.Duplicate(true);
  EXPECT_FALSE(CloseOnExec(child_end.GetHandle()));
  EXPECT_NE(child_end.GetHandle(), out.GetHandle());
  EXPECT_EQ(Path(child_end), "unnamed pipe for sending");
  EXPECT_TRUE(CloseOnExec(in.Duplicate(false).GetHandle()));
}

TEST(Pipe, PeekIsNotSupportedAndFailuresArePipeExp) {
  CPipe in, out;
  CPipe::CreatePair(in, out, 0, false);
  const auto peek = Thrown<pipeExp>([&] { in.Peek(nullptr, 0); });
  EXPECT_EQ(peek.code, 11);
  EXPECT_EQ(peek.message, "CPipe::Peek - pipe peek is not support on this platform");
  const auto read = Thrown<pipeExp>([&] {
    char c;
    out.ReadAll(&c, 1, true);  // the write end cannot be read
  });
  EXPECT_EQ(read.code, 7);
  const CPipe empty;
  const auto count = Thrown<pipeExp>([&] { empty.GetTotalBytesCouldBeReadNow(); });
  EXPECT_EQ(count.code, 35);
  // Only the start is compared (rfind at position 0), because the description that follows is the
  // system's own text.
  EXPECT_EQ(count.message.rfind("CPipe::GetTotalBytesCouldBeReadNow - failed execute ioctl command\n  error number = 9\n"
                                "  system desc  = ",
                                0),
            0u);
}

}  // namespace
}  // namespace Velk
