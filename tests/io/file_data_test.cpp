// The generic data objects over a file: reading and its end, writing, the
// shared descriptor, and writes completed or failed under a file-size limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <string>

#include "io/file_data.h"
#include "io/io_test_util.h"

namespace {

using namespace Velk;
using io_test::Ex;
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
// part is reported, and the next call fails with nothing written.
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
    outcome += " " + std::to_string(sink.Write(bytes.data(), 9000));
    try {
      sink.Write(bytes.data(), 5000);
    } catch (const sysfileExp& e) {
      outcome += " code " + std::to_string(e.code);
    }
    return outcome;
  });
  EXPECT_EQ(result, "6000 4000 code 9");
  EXPECT_EQ(ReadText(path).size(), 10000u);
}

}  // namespace
