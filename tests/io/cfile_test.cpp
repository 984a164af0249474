// CCFile on real files in a fresh temporary directory.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "failure_test_util.h"
#include "io/cfile.h"
#include "textconv/child_scenario.h"

using namespace Velk;
using failure_test::Thrown;

namespace {

// Gives each test its own directory. rmdir removes only an empty one, so whatever a test creates
// must be listed in files_: File does that itself, while tests that let CCFile or mkfifo create
// the file add the path by hand.
class CFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place.
    char pattern[] = "/tmp/velk-cfile-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const std::string& file : files_) unlink(file.c_str());
    rmdir(dir_.c_str());
  }
  // A file in the directory holding `content`.
  std::string File(const char* name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    files_.push_back(path);
    return path;
  }
  // The stream on `path` is still open: its descriptor is valid and still
  // names that file (a closed number may have been given to another open).
  static bool IsOpen(int descriptor, const std::string& path) {
    struct stat held {}, file {};
    // Device and inode together identify a file. For a closed descriptor fstat fails first, and
    // the answer is false without looking at the path.
    return fstat(descriptor, &held) == 0 && stat(path.c_str(), &file) == 0 && held.st_dev == file.st_dev &&
           held.st_ino == file.st_ino;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

// A failed Open still gives up the stream held before. That closes it if this object was the last
// holder, and leaves it open if a copy shares it; the two halves test one case each.
TEST_F(CFileTest, FailedOpenLeavesTheObjectEmpty) {
  const std::string path = File("data", "abc");
  CCFile last;
  last.Open(path.c_str(), "rb");
  // Taken while the stream is open, since after the failed Open there is no stream left to ask.
  const int last_descriptor = fileno(last.GetStream());
  const auto failure = Thrown<cfileExp>([&] { last.Open((dir_ + "/missing").c_str(), "rb"); });
  EXPECT_EQ(failure.code, 4);
  EXPECT_EQ(failure.message, "CCFile::Open - failed open file\n"
                             "  file name       = " + dir_ + "/missing\n"
                             "  opening mode    = rb\n"
                             "  system error no = " + std::to_string(ENOENT) + "\n"
                             "  system error is = " + std::strerror(ENOENT));
  EXPECT_EQ(last.GetStream(), nullptr);
  EXPECT_FALSE(IsOpen(last_descriptor, path));  // it was the last holder

  CCFile shared;
  shared.Open(path.c_str(), "rb");
  const CCFile copy = shared;
  Thrown<cfileExp>([&] { shared.Open((dir_ + "/missing").c_str(), "rb"); });
  EXPECT_EQ(shared.GetStream(), nullptr);
  ASSERT_NE(copy.GetStream(), nullptr);
  EXPECT_TRUE(IsOpen(fileno(copy.GetStream()), path));  // the copy keeps it
}

TEST_F(CFileTest, OpenPathOfNothing) {
  CCFile file;
  const auto failure = Thrown<cfileExp>([&] { file.OpenPath(stringEx(), stringEx("rb")); });
  EXPECT_EQ(failure.code, 4);
  EXPECT_EQ(file.GetStream(), nullptr);
  // A view into a longer text opens just the viewed path.
  const std::string path = File("view", "v");
  const stringEx text = (path + "|ignored").c_str();
  // Neither view ends at a zero byte: the path is followed by "|ignored" and the mode by '+'.
  // Passing the raw pointer on would name a file that does not exist, so the open succeeds only if
  // the viewed length is respected.
  file.OpenPath(stringEx::view(text, 0, path.size()), stringEx::view("rb+", 2));
  EXPECT_EQ(file.GetChar(), 'v');
}

TEST_F(CFileTest, ReadingAtTheEnd) {
  const std::string path = File("end", "xy");
  CCFile file;
  file.Open(path.c_str(), "rb");
  char buffer[8];
  EXPECT_EQ(file.Read(buffer, sizeof buffer), 2u);
  // The C library marks the end only when a read runs into it. Asking for 8 bytes of 2 did that;
  // asking for exactly 2 need not have.
  EXPECT_TRUE(file.IsEof());
  // Reaching the end is not an error: reads return 0 or EOF, whereas a real read failure throws
  // cfileExp.
  EXPECT_EQ(file.Read(buffer, sizeof buffer), 0u);
  EXPECT_EQ(file.GetChar(), EOF);
  EXPECT_EQ(file.GetTChar(), EOF);
}

TEST_F(CFileTest, PushedBackBytesComeBackUnsigned) {
  const std::string path = File("push", "a");
  CCFile file;
  file.Open(path.c_str(), "rb");
  // Where plain char is signed, 0xE9 is -23; it must come back as 233, the way getc reports a
  // byte.
  file.UnGetChar(static_cast<char>(0xE9));
  EXPECT_EQ(file.GetChar(), 233);
  file.UnGetTChar(static_cast<char>(0xFF));  // not EOF as a plain char would be
  EXPECT_EQ(file.GetTChar(), 255);
  // The pushed back bytes come before the file's content and do not replace it.
  EXPECT_EQ(file.GetChar(), 'a');
}

TEST_F(CFileTest, CharactersWrittenAndRead) {
  const std::string path = dir_ + "/chars";
  files_.push_back(path);
  CCFile file;
  file.Open(path.c_str(), "wb+");
  file.PutChar('a');
  file.PutTChar(static_cast<char>(0xFE));
  EXPECT_EQ(file.Write("cd", 2), 2u);
  file.Flush();
  EXPECT_EQ(file.GetSize(), 4);
  // C requires a seek or flush between writing and reading on one stream. The bytes are 'a', 0xFE,
  // 'c', 'd': reading at 1 moves to 2, one further is 3, and three back from the end is 4 - 3 = 1.
  file.SeekBegin(1);
  EXPECT_EQ(file.GetChar(), 0xFE);
  file.SeekCurrent(1);
  EXPECT_EQ(file.GetCurrentPos(), 3);
  file.SeekEnd(-3);
  EXPECT_EQ(file.LargeGetCurrentPos(), 1);
  file.LargeSeekBegin(3);
  EXPECT_EQ(file.GetChar(), 'd');
}

TEST_F(CFileTest, WideCharacters) {
  const std::string path = dir_ + "/wide";
  files_.push_back(path);
  CCFile file;
  file.Open(path.c_str(), "w+");  // C locale: one byte per character
  // The first wide operation makes the stream wide for as long as it is open, and the seek does
  // not undo that, so the test stays with wide calls for characters.
  file.PutWChar(L'w');
  file.SeekBegin(0);
  file.UnGetWChar(L'v');
  EXPECT_EQ(file.GetWChar(), static_cast<std::wint_t>(L'v'));
  EXPECT_EQ(file.GetWChar(), static_cast<std::wint_t>(L'w'));
  EXPECT_EQ(file.GetWChar(), WEOF);
}

TEST_F(CFileTest, GetSizeKeepsThePosition) {
  const std::string path = File("size", std::string(1000, 's'));
  CCFile file;
  file.Open(path.c_str(), "rb");
  // A position that is neither the start nor the end, so a size query that left the stream at
  // either one would be noticed.
  file.SeekBegin(123);
  EXPECT_EQ(file.GetSize(), 1000);
  EXPECT_EQ(file.GetCurrentPos(), 123);
}

TEST_F(CFileTest, FailureMessagesOfBothLabels) {
  const std::string path = File("labels", "data");
  CCFile file;
  file.Open(path.c_str(), "rb");
  // The messages are compared whole because the last label differs by method: "system error is"
  // for Write, "system err desc" for SeekBegin and PutChar, "system error desc" for
  // LargeSeekBegin. The stream is read-only, hence error 9 on writing; a negative target gives 22.
  const struct {
    std::function<void()> call;
    int code;
    std::string message;
  } cases[] = {
      {[&] { file.Write("x", 1); }, 9,  // label A
       "CCFile::Write - error occur when writing\n"
       "  system error no = 9\n"
       "  system error is = Bad file descriptor"},
      {[&] { file.SeekBegin(-1); }, 13,  // label B
       "CCFile::SeekBegin - error occur when seeking\n"
       "  position        = -1\n"
       "  system error no = 22\n"
       "  system err desc = Invalid argument"},
      {[&] { file.LargeSeekBegin(-5); }, 13,
       "CCFile::LargeSeekBegin - failed set file position\n"
       "  pos from begin of file = -5\n"
       "  system error no        = 22\n"
       "  system error desc      = Invalid argument"},
      {[&] { file.PutChar('x'); }, 9,
       "CCFile::PutChar - failed putting char\n"
       "  system error no = 9\n"
       "  system err desc = Bad file descriptor"},
  };
  // All rows use the same stream in order, so a failed write must not change what the following
  // seeks report.
  for (const auto& c : cases) {
    const auto failure = Thrown<cfileExp>(c.call);
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(failure.message, c.message);
  }
}

// A pipe has no position: both ways of asking fail with code 14.
TEST_F(CFileTest, PositionOfAPipe) {
  const std::string path = dir_ + "/pipe";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  files_.push_back(path);
  CCFile file;
  file.Open(path.c_str(), "r+b");  // read and write: the open does not wait for a peer
  // The failure value of the underlying call must become an exception and not be returned as a
  // position. Error 29 is what Linux reports for seeking on a pipe.
  const auto small = Thrown<cfileExp>([&] { file.GetCurrentPos(); });
  EXPECT_EQ(small.code, 14);
  EXPECT_EQ(small.message, "CCFile::GetCurrentPos - failed get current position\n"
                           "  system error no = 29\n"
                           "  system err desc = Illegal seek");
  const auto large = Thrown<cfileExp>([&] { file.LargeGetCurrentPos(); });
  EXPECT_EQ(large.code, 14);
  EXPECT_EQ(large.message, "CCFile::LargeGetCurrentPos - failed get current position\n"
                           "  system error no = 29\n"
                           "  system err desc = Illegal seek");
}

TEST_F(CFileTest, ReadErrorsStayUntilCleared) {
  const std::string path = File("wonly", "");
  CCFile file;
  file.Open(path.c_str(), "wb");
  char buffer[4];
  const auto read = Thrown<cfileExp>([&] { file.Read(buffer, sizeof buffer); });
  EXPECT_EQ(read.code, 7);
  EXPECT_EQ(read.message, "CCFile::Read - failed reading file\n"
                          "  system error no = 9\n"
                          "  system error is = Bad file descriptor");
  // Code 7 belongs to reading, while a failed PutChar gives 9. So the put must succeed despite the
  // earlier read error, and it is GetChar that throws.
  EXPECT_EQ(Thrown<cfileExp>([&] { file.PutChar('x'), file.GetChar(); }).code, 7);
  file.ClearError();
  file.PutChar('x');  // writing works again
}

TEST_F(CFileTest, SetBufOptionFailure) {
  const std::string path = File("buf", "b");
  CCFile file;
  file.Open(path.c_str(), "rb");
  const auto failure = Thrown<cfileExp>([&] { file.SetBufOption(12345, 64, nullptr); });
  EXPECT_EQ(failure.code, 16);
  // Compared only up to the error number, because C does not require setvbuf to set errno when it
  // refuses a mode.
  EXPECT_EQ(failure.message.substr(0, failure.message.find("  system error no")),
            "CCFile::SetBufOption - failed set buffer\n"
            "  mode            = 12345\n"
            "  buf size        = 64\n");
  // The refused call leaves the stream usable. This one comes before the first read, as setvbuf
  // demands, and the null buffer lets the library provide its own.
  file.SetBufOption(_IOFBF, 64, nullptr);
  EXPECT_EQ(file.GetChar(), 'b');
}

// Without a stream no system call fails, so the message has no system error lines, but the code is
// still that of the operation: 7 for reading, 14 for the size. IsEof answers true, which ends a
// read loop, and ClearError does not throw.
TEST_F(CFileTest, NoStreamIsAnInvalidObject) {
  CCFile file;
  const auto failure = Thrown<cfileExp>([&] { file.GetChar(); });
  EXPECT_EQ(failure.code, 7);
  EXPECT_EQ(failure.message, "CCFile::GetChar - invalid object");
  EXPECT_EQ(Thrown<cfileExp>([&] { file.GetSize(); }).code, 14);
  EXPECT_TRUE(file.IsEof());
  file.ClearError();
}

// fclose fails when it cannot write out what is still buffered (/dev/full
// takes nothing); the stream is released all the same, which the leak
// check would see otherwise.
TEST_F(CFileTest, CloseFailureRaisedOnlyWhenNothingElseIs) {
  // The byte stays in the stream's buffer, so PutChar succeeds and the full device is noticed only
  // when closing flushes it.
  const auto pending = [](CCFile& file) {
    file.Open("/dev/full", "wb");
    file.PutChar('x');
  };
  // The exception comes from the destructor at the end of the lambda, so that destructor must be
  // allowed to throw.
  const auto failure = Thrown<cfileExp>([&] {
    CCFile file;
    pending(file);
  });
  EXPECT_EQ(failure.code, 6);
  EXPECT_EQ(failure.message, "CCFile::__Close - failed close file\n"
                             "  system error no = " + std::to_string(ENOSPC) + "\n"
                             "  system error is = " + std::strerror(ENOSPC));
  // Here the destructor runs while another exception is unwinding. A second one leaving it would
  // end the program through std::terminate, so the close failure is dropped and code 99 arrives.
  const auto unwinding = Thrown<cfileExp>([&] {
    CCFile file;
    pending(file);
    throw cfileExp(99, stringEx::view("first"));
  });
  EXPECT_EQ(unwinding.code, 99);
  // Opening anew over a stream that fails to close: the object ends with
  // no stream, and the one just opened is not leaked.
  const std::string path = File("close", "c");
  CCFile reopened;
  pending(reopened);
  // The new path can be opened, so code 6 instead of 4 shows that closing the old stream is what
  // failed.
  EXPECT_EQ(Thrown<cfileExp>([&] { reopened.Open(path.c_str(), "rb"); }).code, 6);
  EXPECT_EQ(reopened.GetStream(), nullptr);
}

TEST_F(CFileTest, CopiesShareOneStream) {
  const std::string path = File("shared", "z");
  CCFile a;
  a.Open(path.c_str(), "rb");
  CCFile b;
  b = a;
  EXPECT_EQ(b.GetStream(), a.GetStream());
  // Kept as a number because neither object has the stream at the end. Resetting a must leave it
  // open for b; resetting b, the last holder, closes it.
  const int descriptor = fileno(a.GetStream());
  a = CCFile();
  EXPECT_TRUE(IsOpen(descriptor, path));
  EXPECT_EQ(b.GetChar(), 'z');
  b = CCFile();
  EXPECT_FALSE(IsOpen(descriptor, path));
}

// A wide path reaches the C library converted (here to C.UTF-8, in a
// child: converters are made once per process); the mode is cut to 8 bits.
TEST_F(CFileTest, WidePathsAreConverted) {
  // These two bytes are the UTF-8 form of U+00E9, the character written as \xE9 in the wide paths
  // below.
  const std::string path = File("\xC3\xA9", "wide");
  const std::string dir = dir_;
  EXPECT_EQ(child_scenario::RunInChild({{"LANG", "C.UTF-8"}},
                                       [&] {
                                         // Widening byte by byte is right only for ASCII, which
                                         // the fixture's directory name is.
                                         const std::wstring wide_dir(dir.begin(), dir.end());
                                         CCFile file;
                                         file.Open((wide_dir + L"/\xE9").c_str(), L"rb");
                                         char read[8] = {};
                                         const std::size_t n = file.Read(read, sizeof read);
                                         // The length takes in the directory, the slash and one
                                         // character, and leaves out the '|'. If it were ignored,
                                         // the path would name no existing file.
                                         CCFile again;
                                         again.OpenPath(wstringEx((wide_dir + L"/\xE9|").c_str(), wide_dir.size() + 2),
                                                        wstringEx(L"rb"));
                                         const bool reopened = again.GetStream() != nullptr;
                                         const auto missing = Thrown<cfileExp>(
                                             [&] { again.Open((wide_dir + L"/\xE9\xE9").c_str(), L"rb"); });
                                         // The folder by a placeholder: when the whole suite runs,
                                         // the scenario may run in a process of its own, with a
                                         // folder of its own.
                                         std::string message =
                                             missing.message.substr(0, missing.message.find("\n  opening"));
                                         // The rest of the message shows the path after
                                         // conversion: each wide \xE9 has become the two bytes C3
                                         // A9.
                                         if (const std::size_t at = message.find(dir); at != std::string::npos)
                                           message.replace(at, dir.size(), "<dir>");
                                         return std::string(read, n) + " " + (reopened ? "" : "not ") +
                                                "reopened | " + message;
                                       }),
            "wide reopened | CCFile::Open - failed open file\n  file name       = <dir>/\xC3\xA9\xC3\xA9");
}

}  // namespace
