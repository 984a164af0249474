// CSysFile: reads, writes, positions, size and flushing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "failure_test_util.h"
#include "io/io_test_util.h"
#include "io/sysfile.h"
#include "io/sysfile_test_util.h"

namespace {

using namespace Velk;
using failure_test::Thrown;
using io_test::Ex;

// Runs a CSysFile through reads, writes, seeks, resizing and flushing, with results checked
// against the file's real content or the exact failure. The fixture gives each test a fresh file
// of 50 "x" opened for reading and writing, so the expected positions and sizes start from 50
// bytes and position 0. Failures are provoked with an object that was never opened, a full device,
// a pipe and a read-only open. Each operation reports its own code, while the errno in the message
// tells the cause.
class SysFileData : public ::testing::Test {
 protected:
  // The file must be written before the open, which passes no O_CREAT. The members are already set
  // up when this body runs.
  SysFileData() {
    io_test::WriteText(path, std::string(50, 'x'));
    file.Open(Ex(path), O_RDWR);
  }

  // Declared first because the path is built from it; it is also destroyed last, after the
  // CSysFile that has a file open in the folder.
  io_test::temp_dir tmp;
  const std::string path = tmp / "file";
  // Held by pointer: a member's throwing destructor would not fit the
  // fixture's.
  std::unique_ptr<CSysFile> held = std::make_unique<CSysFile>();
  // Must stay below the pointer it is bound to, since members are initialized in the order of
  // their declaration.
  CSysFile& file = *held;
};

using io_test::file_pipe;

// The file is rewritten with 30 bytes while open, and the descriptor sees the new content. Asking
// for 100 gives 30, then 0 at the end, neither of them a failure.
TEST_F(SysFileData, ShortReadsComeBackAsTheyAre) {
  io_test::WriteText(path, std::string(30, 'y'));
  char buffer[100];
  EXPECT_EQ(file.Read(buffer, 100), 30);
  EXPECT_EQ(file.Read(buffer, 100), 0);
  // Count comes before offset: from 25 there are 30 - 25 = 5 bytes left, and an offset of 40, past
  // the end, gives 0.
  EXPECT_EQ(file.ReadPos(buffer, 100, 25), 5);
  EXPECT_EQ(file.ReadPos(buffer, 10, 40), 0);
}

TEST_F(SysFileData, PositionsAndSize) {
  EXPECT_EQ(file.SeekBegin(10), 10);
  // Asking for the size must not move the position, which the next line finds still at 10.
  EXPECT_EQ(file.GetSize(), 50);
  EXPECT_EQ(file.GetCurrentPos(), 10);
  EXPECT_EQ(file.SeekCurrent(5), 15);
  EXPECT_EQ(file.SeekEnd(-2), 48);

  char buffer[3] = {};
  file.SeekBegin(7);
  EXPECT_EQ(file.ReadPos(buffer, 2, 5), 2);
  EXPECT_EQ(file.GetCurrentPos(), 7);
  // A write with an offset leaves the position at 7, so the plain write after it lands on bytes 7
  // and 8. "ab" fills the last two bytes, 48 and 49, and the size stays 50.
  EXPECT_EQ(file.Write("ab", 2, 48), 2);
  EXPECT_EQ(file.GetCurrentPos(), 7);
  EXPECT_EQ(file.Write("cd", 2), 2);
  EXPECT_EQ(file.GetCurrentPos(), 9);
  EXPECT_EQ(io_test::ReadText(path), std::string(7, 'x') + "cd" + std::string(39, 'x') + "ab");

  file.SeekBegin(20);
  file.ResizeToCurrentPos();
  EXPECT_EQ(file.GetSize(), 20);
  // Seeking past the end does not change the file by itself; the resize then makes it grow from 20
  // to 80.
  file.SeekBegin(80);
  file.ResizeToCurrentPos();
  EXPECT_EQ(file.GetSize(), 80);
  EXPECT_NO_THROW(file.Flush());
}

// Calls on an object without an open file must throw, not return 0 or a negative number. The path
// in the message is empty and the errno is 9, a bad descriptor.
TEST_F(SysFileData, EmptyObject) {
  CSysFile empty;
  char buffer[4];
  const auto read = Thrown<sysfileExp>([&] { empty.Read(buffer, 4); });
  EXPECT_EQ(read.code, 7);
  EXPECT_EQ(read.message,
            "CSysFile::Read - failed reading file\n  file path  = \n  error code = 9\n  error desc = invalid file "
            "descriptor");
  EXPECT_EQ(Thrown<sysfileExp>([&] { empty.ReadPos(buffer, 4, 0); }).code, 7);
  EXPECT_EQ(Thrown<sysfileExp>([&] { empty.Write(buffer, 4); }).code, 9);
  EXPECT_EQ(Thrown<sysfileExp>([&] { empty.GetCurrentPos(); }).code, 14);
  EXPECT_EQ(Thrown<sysfileExp>([&] { empty.GetSize(); }).code, 17);
  EXPECT_EQ(Thrown<sysfileExp>([&] { empty.Flush(); }).message,
            "CSysFile::Flush - failed flush the file\n  file path  = \n  error code = 9\n  error desc = invalid file "
            "descriptor");
}

TEST_F(SysFileData, SeekFailures) {
  const auto negative = Thrown<sysfileExp>([&] { file.SeekBegin(-1); });
  EXPECT_EQ(negative.code, 13);
  EXPECT_EQ(negative.message, "CSysFile::SeekBegin - failed seeking in file\n  file path = " + path +
                                  "\n@ CSysFile/PosixSeekFile - error seek file pointer\n  sys error  = 22\n"
                                  "  error desc = invalide argument, or the resulting file offset would be negative "
                                  "for the file");
  // With 50 bytes in the file, -51 from the end would be offset -1, just one before the start.
  EXPECT_EQ(Thrown<sysfileExp>([&] { file.SeekEnd(-51); }).message.substr(0, 42),
            "CSysFile::SeekEnd - failed seeking in file");

  file_pipe pipe(file_pipe::write_end);
  const auto on_pipe = Thrown<sysfileExp>([&] { pipe.file.SeekCurrent(1); });
  EXPECT_EQ(on_pipe.code, 13);
  EXPECT_NE(on_pipe.message.find("  sys error  = 29\n  error desc = the fildes argument is associated with a pipe, "
                                 "fifo, or socket"),
            std::string::npos);
  // The cause is the same as for the seek, a pipe having no position, yet the code is that of the
  // call made: 14 here, 13 above.
  const auto position = Thrown<sysfileExp>([&] { pipe.file.GetCurrentPos(); });
  EXPECT_EQ(position.code, 14);
  EXPECT_EQ(position.message.substr(0, 54), "CSysFile::GetCurrentPos - failed get current position\n");
  const auto size = Thrown<sysfileExp>([&] { pipe.file.GetSize(); });
  EXPECT_EQ(size.code, 17);
  EXPECT_EQ(size.message.substr(0, 44), "CSysFile::GetSize - failed retrive file size");
}

TEST_F(SysFileData, WriteFailures) {
  CSysFile full;
  // This device accepts the open and fails every write with errno 28, so a full disk can be tested
  // without filling one.
  full.Open(Ex("/dev/full"), O_WRONLY);
  const auto no_space = Thrown<sysfileExp>([&] { full.Write("x", 1); });
  EXPECT_EQ(no_space.code, 9);
  EXPECT_EQ(no_space.message,
            "CSysFile::Write - failed writing file\n  file path  = /dev/full\n  error code = 28\n  error desc = there "
            "was no free space remaining on the device containing the file");

  file_pipe pipe(file_pipe::write_end);
  EXPECT_EQ(pipe.file.Write("ok", 2), 2);
  // Closes the reading side, as the wrapped file is the write end. The next write then meets a
  // broken pipe, which has its own code, 34, instead of the general 9. Such a write also raises
  // SIGPIPE, whose default action ends the process, so the exception can be seen only if that
  // signal is held off.
  pipe.CloseRaw();
  const auto broken = Thrown<sysfileExp>([&] { pipe.file.Write("x", 1); });
  EXPECT_EQ(broken.code, 34);
  EXPECT_NE(broken.message.find("  error code = 32\n  error desc = error writing pipe, pipe has been broken"),
            std::string::npos);
  // A pipe takes no offset: that comes first.
  const auto positional = Thrown<sysfileExp>([&] { pipe.file.Write("x", 1, 0); });
  EXPECT_EQ(positional.code, 9);
  EXPECT_TRUE(positional.message.ends_with("  error code = 29\n  error desc = the fildes argument is associated with a "
                                           "pipe, fifo, or socket"));
}

TEST_F(SysFileData, ResizeFailure) {
  CSysFile reader;
  reader.Open(Ex(path), O_RDONLY);
  // The position becomes the requested size, which the message must repeat as "resize to  = 3".
  reader.SeekBegin(3);
  const auto resize = Thrown<sysfileExp>([&] { reader.ResizeToCurrentPos(); });
  EXPECT_EQ(resize.code, 23);
  const std::string head = "CSysFile::ResizeToCurrentPos - failed set the size of the file\n  file path  = " + path +
                           "\n  resize to  = 3\n  error code = ";
  EXPECT_EQ(resize.message.substr(0, head.size()), head);
  // The system may answer a resize through a read-only descriptor with either errno, 22 or 9, so
  // both endings are accepted.
  const bool einval = resize.message.ends_with("22\n  error desc = invalid size or there is no write permission");
  const bool ebadf = resize.message.ends_with("9\n  error desc = invalid file descriptor");
  EXPECT_TRUE(einval || ebadf) << resize.message;
}

}  // namespace
