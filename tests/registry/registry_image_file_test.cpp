// Registry images in files and on data streams: the save and open forms
// and their failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ends_in_time.h"
#include "failure_test_util.h"
#include "io/dir.h"
#include "io/generic_data.h"
#include "io/mem_source.h"
#include "io/sysfile.h"
#include "registry/registry_image.h"
#include "registry_image_test_util.h"
#include "registry_test_access.h"

namespace {

using namespace registry_test;
using namespace image_test;
using failure_test::Thrown;

const std::string empty_image = items().R3().Size(0).Size(0).out;

class RegistryImageFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velk_regimage_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // "missing", or a regular file's size and permission bits with the
  // umask's bits named: "0 bytes, 0666 less the umask".
  static std::string Made(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return "missing";
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const bool as_asked = (st.st_mode & 07777) == (0666 & ~mask);
    return std::string(S_ISREG(st.st_mode) ? "" : "not a file, ") + std::to_string(st.st_size) + " bytes, " +
           (as_asked ? "0666 less the umask" : "mode " + std::to_string(st.st_mode & 07777));
  }

  std::string dir_;
};

TEST_F(RegistryImageFile, PathFormWritesTheImageAndBecomesTheWorkingFile) {
  CFakeRegistry key;
  const std::string path = Path("a/b/c.reg");
  key.Save(stringEx(path.c_str()), 0);
  EXPECT_EQ(Read(path), empty_image);
  EXPECT_EQ(Text(key.GetWorkingFile()), path);
  EXPECT_FALSE(key.HasChanged(true));

  // Over a longer file only the new image stays; an offset leaves zeros
  // in front and no working file.
  Write(path, std::string(100, 'x'));
  key.WriteValue("v", std::uint32_t{2});
  key.Save(stringEx(path.c_str()), 0);
  const std::string image = Read(path);
  EXPECT_EQ(image, items().R3().Size(1).Str("v").Enum(4).DWord(2).Size(0).out);
  key.Save(stringEx(path.c_str()), 100);
  EXPECT_EQ(Read(path), std::string(100, '\0') + image);
  EXPECT_TRUE(key.GetWorkingFile().empty());
}

TEST_F(RegistryImageFile, PathFormFailures) {
  CFakeRegistry key;
  auto f = Thrown<regExp>([&] { key.Save(stringEx(dir_.c_str()), 0); });
  EXPECT_EQ(f.code, 6);
  EXPECT_EQ(f.message.rfind("CFakeRegistry::Save - failed open file\n  file name = " + dir_ + "\n@ ", 0), 0u)
      << f.message;

  Write(Path("plain"), "x");
  const std::string below = Path("plain/sub/x.reg");
  f = Thrown<regExp>([&] { key.Save(stringEx(below.c_str()), 0); });
  EXPECT_EQ(f.code, 6);
  EXPECT_EQ(f.message.rfind("CFakeRegistry::Save - failed manipulate file path\n  file name = " + below +
                                "\n@ CDir::MakeDir - failed making directory",
                            0),
            0u)
      << f.message;

  f = Thrown<regExp>([&] { key.Save(stringEx(Path("n.reg").c_str()), -1); });
  EXPECT_EQ(f.message.rfind("CFakeRegistry::Save - failed open file", 0), 0u);

  key.SetQuota(9);
  f = Thrown<regExp>([&] { key.Save(stringEx(Path("q.reg").c_str()), 0); });
  EXPECT_EQ(f.code, 6);
  EXPECT_EQ(f.message.rfind("RegCompile - io failed when trying compile fake registry@ CISXFBasic::_CheckBound", 0), 0u);
  // Offset 0 replaces the file whole: the failed save made none. In
  // place, from an offset, the cut image stays: the mark and the count.
  EXPECT_FALSE(std::ifstream(Path("q.reg")).good());
  f = Thrown<regExp>([&] { key.Save(stringEx(Path("q.reg").c_str()), 100); });
  EXPECT_EQ(f.code, 6);
  EXPECT_EQ(Read(Path("q.reg")), std::string(100, '\0') + empty_image.substr(0, 7));
  key.SetQuota(10);
  key.Save(stringEx(Path("q.reg").c_str()), 0);
  EXPECT_EQ(Read(Path("q.reg")), empty_image);

  CFakeRegistry none = access::Bodyless();
  f = Thrown<regExp>([&] { none.Save(stringEx(Path("none/x.reg").c_str()), 0); });
  EXPECT_EQ(f.message, "CFakeRegistry::Save - invalid object");
  EXPECT_FALSE(std::ifstream(Path("none")).good());
}

TEST_F(RegistryImageFile, LockedFileIsNotTouched) {
  const std::string path = Path("locked.reg");
  Write(path, "keep");
  CSysFile holder;
  holder.Open(stringEx(path.c_str()), 0, 0, 2);
  CFakeRegistry key;
  auto f = Thrown<regExp>([&] { key.Save(stringEx(path.c_str()), 0); });
  EXPECT_EQ(f.message.rfind("CFakeRegistry::Save - failed open file\n  file name = " + path + "\n@ ", 0), 0u);
  EXPECT_EQ(Read(path), "keep");
  f = Thrown<regExp>([&] { key.Open(stringEx(path.c_str()), 0); });
  EXPECT_EQ(f.code, 5);
  EXPECT_EQ(f.message.rfind("CFakeRegistry::Open - failed open file\n  file name = " + path + "\n@ ", 0), 0u);
}

TEST_F(RegistryImageFile, OpenFileFormWritesAtThePosition) {
  CFakeRegistry key;
  CSysFile file;
  file.Open(stringEx(Path("two.reg").c_str()), 1, 0x240);
  key.Save(file);
  key.Save(file);
  EXPECT_EQ(file.GetCurrentPos(), 24);
  EXPECT_EQ(Read(Path("two.reg")), empty_image + empty_image);

  CSysFile reader;
  reader.Open(stringEx(Path("two.reg").c_str()), 0);
  key.WriteValue("x", std::uint32_t{1});
  key.Open(reader);
  EXPECT_TRUE(key.IsEmpty());
  key.Open(reader);  // at the end now
  EXPECT_TRUE(key.IsEmpty());
}

// A file that cannot tell its position (a FIFO) fails the open as the
// file's failure.
TEST_F(RegistryImageFile, OpenFileFormOfAFifoFailsAsTheFiles) {
  const std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  CSysFile file;
  file.Open(stringEx(fifo.c_str()), 2);  // read and write: no wait for a peer
  CFakeRegistry key;
  const auto f = Thrown<regExp>([&] { key.Open(file); });
  EXPECT_EQ(f.code, 5);
  EXPECT_EQ(f.message,
            "CFakeRegistry::Open - failed open file\n@ CSysFile::GetCurrentPos - failed get current position\n  file "
            "path = " + fifo + "\n@ CSysFile/PosixSeekFile - error seek file pointer\n  sys error  = 29\n  error desc = "
            "the fildes argument is associated with a pipe, fifo, or socket");
}

// Records what a save hands to a sink.
class recording_sink : public TDataSink {
 public:
  bool IsOpen() const override { return true; }
  std::size_t Write(const void* src, std::size_t len) override {
    writes.emplace_back(static_cast<const char*>(src), len);
    return len;
  }
  void Flush() override {
    ++flushes;
    if (fail_flush) throw fileExp(7, stringEx("sink flush failed"));
  }
  std::vector<std::string> writes;
  int flushes = 0;
  bool fail_flush = false;
};

TEST(RegistryImageSink, MarkThenItemsThenOneFlush) {
  CFakeRegistry key;
  key.WriteValue("s", "text");
  recording_sink sink;
  key.Save(sink);
  ASSERT_FALSE(sink.writes.empty());
  EXPECT_EQ(sink.writes[0], "R3");
  std::string all;
  for (const std::string& w : sink.writes) all += w;
  EXPECT_EQ(all, Bytes([&] { byteEx b; key.Save(b); return b; }()));
  EXPECT_EQ(sink.flushes, 1);
  EXPECT_FALSE(key.HasChanged(true));

  sink.fail_flush = true;
  key.WriteValue("s", "changed");
  const auto f = Thrown<regExp>([&] { key.Save(sink); });
  EXPECT_EQ(f.code, 6);
  EXPECT_EQ(f.message, "CFakeRegistry::Save - failed writing data sink\n@ sink flush failed");
  EXPECT_TRUE(key.HasChanged(false));
}

// The generic memory sink takes the image into its store in place, mark
// included, at the store's position: the same bytes as a save to memory.
TEST(RegistryImageSink, GenericMemorySinkStoresTheWholeImage) {
  CFakeRegistry key;
  key.WriteValue("s", "text");
  key.WriteValue("d", std::uint32_t{7});
  const std::string image = Bytes([&] { byteEx b; key.Save(b); return b; }());
  byteEx buffer = Blob("head");
  CGenericSeekableSink<CByteIO> sink{CByteIO(&buffer, 4)};
  key.Save(static_cast<TDataSink&>(sink));
  EXPECT_EQ(Bytes(buffer), "head" + image);
  EXPECT_EQ(sink.GetIO().position, 4 + image.size());
}

// A FIFO whose writer never comes fails at once, as a file of no size: the
// open does not wait for a writer (a hang fails the test after its bound).
TEST_F(RegistryImageFile, AFifoWithoutAWriterFailsAtOnce) {
  const std::string fifo = Path("r.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(ends_in_time::EndsInChild(
      [&]() -> std::string {
        CFakeRegistry key;
        const auto failure = Thrown<regExp>([&] { key.Open(stringEx(fifo.c_str()), 0); });
        return failure.code == 5 ? "" : "code " + std::to_string(failure.code) + ": " + failure.message;
      },
      std::chrono::seconds(60)));
}

TEST_F(RegistryImageFile, OpenFromPath) {
  const std::string path = Path("new/dir/r.reg");
  CFakeRegistry key;
  key.WriteValue("old", std::uint32_t{1});
  key.Open(stringEx(path.c_str()), 0);
  EXPECT_TRUE(key.IsEmpty());
  EXPECT_EQ(Made(path), "0 bytes, 0666 less the umask");
  EXPECT_EQ(Text(key.GetWorkingFile()), path);
  // Any position makes a missing file too, and reads nothing from it.
  key.WriteValue("old", std::uint32_t{1});
  key.Open(stringEx(Path("new/at.reg").c_str()), 5);
  EXPECT_TRUE(key.IsEmpty());
  EXPECT_EQ(Made(Path("new/at.reg")), "0 bytes, 0666 less the umask");
  EXPECT_TRUE(key.GetWorkingFile().empty());

  const std::string image = items().R3().Size(1).Str("v").Enum(1).Str("text").Size(0).out;
  Write(path, "abc" + image + "trailing junk");
  key.Open(stringEx(path.c_str()), 3);
  stringEx text;
  key.ReadValue("v", text, false);
  EXPECT_EQ(Text(text), "text");
  EXPECT_TRUE(key.GetWorkingFile().empty());
  Write(path, "abc" + image);
  key.Open(stringEx(path.c_str()), -static_cast<std::int64_t>(image.size()));
  EXPECT_TRUE(key.IsValueExist("v"));
  key.Open(stringEx(path.c_str()), 1000);
  EXPECT_TRUE(key.IsEmpty());
  auto f = Thrown<regExp>([&] { key.Open(stringEx(path.c_str()), -1000); });
  EXPECT_EQ(f.message.rfind("CFakeRegistry::Open - failed open file\n  file name = " + path + "\n@ ", 0), 0u);

  Write(path, "R");
  f = Thrown<regExp>([&] { key.Open(stringEx(path.c_str()), 0); });
  EXPECT_EQ(f.code, 3);
  EXPECT_EQ(f.message, "RegParse - invalid header size");
  Write(path, "R3");
  f = Thrown<regExp>([&] { key.Open(stringEx(path.c_str()), 0); });
  EXPECT_EQ(f.code, 5);
  EXPECT_EQ(f.message, "RegParse - io failed when trying parsing fake registry\n@ CISXFBasic::_CheckBound - buffer "
                       "overflow\n  expected size = 1\n  check bound   = -1");
  Write(path, items().R3().Size(0).out);  // the subkeys block may be absent
  key.Open(stringEx(path.c_str()), 0);
  EXPECT_TRUE(key.IsEmpty());
  Write(path, "X3");
  EXPECT_EQ(Thrown<regExp>([&] { key.Open(stringEx(path.c_str()), 0); }).message, "RegParse - invalid header mark");
  // The nested images of older revisions keep the memory reader's texts.
  Write(path, items().Mark(0x3252).Size(0).Size(1).Str("k").BlobItem("R").out);
  EXPECT_EQ(Thrown<regExp>([&] { key.Open(stringEx(path.c_str()), 0); }).message,
            "RegParse (MEM) - invalid header size");
  f = Thrown<regExp>([&] { key.Open(stringEx(dir_.c_str()), 0); });
  EXPECT_EQ(f.message.rfind("CFakeRegistry::Open - failed open file\n  file name = " + dir_ + "\n@ ", 0), 0u);
}

// A folder that cannot be made (a file stands where one of its parents
// would be): the folder's failure, in the path form's own words; a file
// where the folder itself would be fails the file's opening instead. The
// registry is left empty, without a working file, and nothing is created.
TEST_F(RegistryImageFile, AFolderThatCannotBeMadeFailsTheOpen) {
  Write(Path("plain"), "x");
  const struct {
    std::string path;
    const char* head;
  } rows[] = {
      {Path("plain/sub/r.reg"), "CFakeRegistry::Open - unable to create the path folder\n  file name = "},
      {Path("plain/r.reg"), "CFakeRegistry::Open - failed open file\n  file name = "},
  };
  for (const auto& r : rows) {
    CFakeRegistry key;
    key.WriteValue("old", std::uint32_t{1});
    const auto f = Thrown<regExp>([&] { key.Open(stringEx(r.path.c_str()), 0); });
    EXPECT_EQ(f.code, 5) << r.path;
    const std::string head = r.head + r.path + "\n@ ";
    EXPECT_EQ(f.message.substr(0, head.size()), head) << f.message;
    EXPECT_TRUE(key.IsEmpty()) << r.path;
    EXPECT_TRUE(key.GetWorkingFile().empty()) << r.path;
    EXPECT_EQ(Read(Path("plain")), "x");
  }
}

// An empty path names no file: no folder is looked for (an empty path has
// none to match), and the file's opening fails in its own words, for the
// open and for both forms of the save.
TEST_F(RegistryImageFile, AnEmptyPathFailsTheFilesOpening) {
  CFakeRegistry key;
  key.WriteValue("old", std::uint32_t{1});
  const auto f = Thrown<regExp>([&] { key.Open(stringEx(), 0); });
  EXPECT_EQ(f.code, 5);
  EXPECT_EQ(f.message,
            "CFakeRegistry::Open - failed open file\n  file name = \n@ CSysFile::Open - failed determine the file "
            "path to open\n  file name  = \n@ CDir::ConvToFullPath - nothing to convert");
  for (const int offset : {0, 1}) {
    const auto s = Thrown<regExp>([&] { key.Save(stringEx(), offset); });
    EXPECT_EQ(s.message,
              "CFakeRegistry::Save - failed open file\n  file name = \n@ CSysFile::Open - failed determine the file "
              "path to open\n  file name  = \n@ CDir::ConvToFullPath - nothing to convert")
        << offset;
  }
}

// The budget's edge: an image start at the very end of the file leaves
// nothing to read (the registry is empty, nothing fails); one byte before
// it, the one byte is too short for a mark.
TEST_F(RegistryImageFile, AStartAtTheEndOfTheFileReadsNothing) {
  const std::string image = items().R3().Size(1).Str("v").Enum(4).DWord(3).Size(0).out;
  const std::string path = Path("r.reg");
  Write(path, image);
  const auto size = static_cast<std::int64_t>(image.size());
  CFakeRegistry key;
  key.WriteValue("old", std::uint32_t{1});
  key.Open(stringEx(path.c_str()), size);
  EXPECT_TRUE(key.IsEmpty());
  EXPECT_TRUE(key.GetWorkingFile().empty());
  const auto f = Thrown<regExp>([&] { key.Open(stringEx(path.c_str()), size - 1); });
  EXPECT_EQ(f.code, 3);
  EXPECT_EQ(f.message, "RegParse - invalid header size");
  key.Open(stringEx(path.c_str()), -size);
  EXPECT_TRUE(key.IsValueExist("v"));
  key.Open(stringEx(path.c_str()), 0);
  EXPECT_TRUE(key.IsValueExist("v"));

  // The file form at the file's end, and one byte before it.
  CSysFile file;
  file.Open(stringEx(path.c_str()), 0, 0);
  file.SeekBegin(size);
  key.Open(file);
  EXPECT_TRUE(key.IsEmpty());
  file.SeekBegin(size - 1);
  EXPECT_EQ(Thrown<regExp>([&] { key.Open(file); }).message, "RegParse - invalid header size");
}

TEST_F(RegistryImageFile, TheSharedEmptyRegistryKeepsNoWorkingFile) {
  CFakeRegistry shared = CFakeRegistry::FromDefault();
  shared.Save(stringEx(Path("d.reg").c_str()), 0);
  EXPECT_EQ(Read(Path("d.reg")), empty_image);
  EXPECT_EQ(Text(shared.GetWorkingFile()), Path("d.reg"));
  EXPECT_TRUE(CFakeRegistry::FromDefault().GetWorkingFile().empty());
}

TEST_F(RegistryImageFile, OpenFromHomeDir) {
  scoped_env home("HOME", dir_.c_str());
  CFakeRegistry key;
  key.OpenFromHomeDir("h.reg");
  EXPECT_EQ(Text(key.GetWorkingFile()), Path("h.reg"));
  EXPECT_EQ(Made(Path("h.reg")), "0 bytes, 0666 less the umask");
}

// The name is appended to the system configuration folder as it is: a
// name that climbs out of it reaches this test's folder, so nothing is
// made in the system's own.
TEST_F(RegistryImageFile, OpenFromSysConfigDir) {
  const std::string config = Text(CDir::GetSysConfigDir());
  ASSERT_EQ(config.back(), '/');
  std::string climb;
  for (std::size_t at = config.find('/', 1); at != std::string::npos; at = config.find('/', at + 1)) climb += "../";
  ASSERT_EQ(dir_.front(), '/');
  const std::string name = climb + dir_.substr(1) + "/c.reg";
  {
    CFakeRegistry saved;
    saved.WriteValue("v", std::uint32_t{9});
    saved.Save(stringEx(Path("c.reg").c_str()), 0);
  }
  CFakeRegistry key;
  key.OpenFromSysConfigDir(stringEx(name.c_str()));
  EXPECT_EQ(Text(key.GetWorkingFile()), Path("c.reg"));
  std::uint32_t v = 0;
  key.ReadValue("v", v);
  EXPECT_EQ(v, 9u);
  EXPECT_FALSE(key.HasChanged(true));

  // A missing file is made empty, its folders with it.
  CFakeRegistry fresh;
  fresh.OpenFromSysConfigDir(stringEx((climb + dir_.substr(1) + "/new/n.reg").c_str()));
  EXPECT_EQ(Text(fresh.GetWorkingFile()), Path("new/n.reg"));
  EXPECT_EQ(Made(Path("new/n.reg")), "0 bytes, 0666 less the umask");
}

TEST_F(RegistryImageFile, LastReleaseSavesTheChangedTreeToItsFile) {
  const std::string path = Path("auto.reg");
  {
    CFakeRegistry key;
    key.Open(stringEx(path.c_str()), 0);
    key.GainSubkey("a\\b").WriteValue("n", std::uint64_t{5});
  }
  CFakeRegistry back;
  back.Open(stringEx(path.c_str()), 0);
  std::uint64_t n = 0;
  back.ObtainSubkey("a\\b").ReadValue("n", n);
  EXPECT_EQ(n, 5u);
}

// Delivers 1 to 3 bytes a call and cannot seek.
class trickle_source : public TDataSource {
 public:
  explicit trickle_source(std::string bytes, unsigned seed = 1) : bytes_(std::move(bytes)), rng_(seed) {}
  bool IsOpen() const override { return true; }
  bool IsEof() override { return at_ >= bytes_.size(); }
  std::size_t Read(void* dst, std::size_t len) override {
    const std::size_t k = std::min({len, bytes_.size() - at_, static_cast<std::size_t>(1 + rng_() % 3)});
    std::memcpy(dst, bytes_.data() + at_, k);
    at_ += k;
    ++reads;
    return k;
  }
  std::size_t at_ = 0;
  int reads = 0;

 private:
  std::string bytes_;
  std::mt19937 rng_;
};

TEST(RegistryImageSource, BudgetsAndEnds) {
  const std::string image = items().R3().Size(1).Str("v").Enum(4).DWord(3).Size(0).out;
  CFakeRegistry key;
  trickle_source none(image);
  key.Open(none, 0);
  EXPECT_EQ(none.reads, 0);
  key.Open(none, -5);
  EXPECT_EQ(none.reads, 0);
  trickle_source unbounded(image + "more");
  key.Open(unbounded, isxf_unbounded);
  EXPECT_TRUE(key.IsValueExist("v"));
  EXPECT_EQ(unbounded.at_, image.size());  // nothing past the image is asked for
  trickle_source at_end("");
  key.Open(at_end);
  EXPECT_TRUE(key.IsEmpty());
  CMemSource seekable(Blob(image));
  key.Open(seekable);
  EXPECT_TRUE(key.IsValueExist("v"));
  key.Open(seekable);  // at its size now
  EXPECT_TRUE(key.IsEmpty());
  // A source that ends inside the image is a read failure.
  trickle_source cut(image.substr(0, image.size() - 2));
  const auto f = Thrown<regExp>([&] { key.Open(cut, 1000); });
  EXPECT_EQ(f.code, 5);
  EXPECT_EQ(f.message.rfind("RegParse - io failed when trying parsing fake registry\n@ ", 0), 0u);
}

TEST(RegistryImageSource, SameTreeAsFromMemory) {
  std::mt19937 rng(7);
  const std::string images[] = {
      items().R3().Size(2).Str("s").Enum(6).DWord(2).Str("x").Void().Str("b").Enum(3).BlobItem("zz").Size(1).Str("k")
          .Size(1).Str("d").Enum(5).QWord(9).out,
      items().Mark(0x5246).Size(1).QWord(1).Str("set").Enum(6).BlobItem(std::string("a\0b", 3)).Size(1).Str("n")
          .BlobItem(items().R3().Size(0).Size(0).out).out,
  };
  for (const std::string& image : images) {
    CFakeRegistry from_memory;
    from_memory.Open(Blob(image));
    trickle_source source(image, rng());
    CFakeRegistry from_source;
    from_source.Open(source, static_cast<std::int64_t>(image.size()));
    EXPECT_TRUE(from_source.IsEqual(from_memory, true));
  }
}

// As root: a registry opened through a link that another user (nobody)
// put in a sticky folder every user may write is refused, the link named,
// as its save is: the open reads nothing of root's file and makes nothing.
// Root's own link there is followed.
TEST_F(RegistryImageFile, AnotherUsersLinkInASharedStickyFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a link of another user in a folder that root reaches";
  constexpr uid_t nobody = 65534;
  ASSERT_EQ(::mkdir(Path("shared").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(Path("shared").c_str(), 01777), 0);
  {
    CFakeRegistry root;
    root.WriteValue("secret", std::uint32_t{7});
    root.Save(stringEx(Path("root.reg").c_str()), 0);
  }
  ASSERT_EQ(::chmod(Path("root.reg").c_str(), 0600), 0);
  for (const char* name : {"r2.reg", "mine.reg"}) ASSERT_EQ(::symlink("../root.reg", Path(std::string("shared/") + name).c_str()), 0);
  ASSERT_EQ(::lchown(Path("shared/r2.reg").c_str(), nobody, nobody), 0);

  CFakeRegistry key;
  const auto f = Thrown<regExp>([&] { key.Open(stringEx(Path("shared/r2.reg").c_str()), 0); });
  EXPECT_EQ(f.code, 5);
  EXPECT_EQ(f.message, "CFakeRegistry::Open - failed open file\n  file name = " + Path("shared/r2.reg") +
                           "\n@ CSysFile::Open - failed follow a link in a shared sticky folder\n"
                           "  file path    = " + Path("shared/r2.reg") + "\n"
                           "  link         = " + Path("shared/r2.reg") + "\n"
                           "  link owner   = 65534\n"
                           "  folder       = " + Path("shared/") + "\n"
                           "  folder owner = 0\n"
                           "  error code   = 13\n"
                           "  error desc   = the link is neither the caller's nor the folder owner's");
  EXPECT_TRUE(key.IsEmpty());
  EXPECT_TRUE(key.GetWorkingFile().empty());
  key.Open(stringEx(Path("shared/mine.reg").c_str()), 0);
  EXPECT_TRUE(key.IsValueExist("secret"));
}

// Fault: the save at an offset (a CSysFile open, read-write creating)
// wrote the image into root's file through nobody's link in a shared
// sticky folder, or made a file of root's where the link led to nothing.
// Every path form of the registry refuses such a link now, and makes
// nothing; root's own link there is followed.
TEST_F(RegistryImageFile, EveryPathFormRefusesAnotherUsersLinkInASharedStickyFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a link of another user in a folder that root reaches";
  constexpr uid_t nobody = 65534;
  ASSERT_EQ(::mkdir(Path("shared").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(Path("shared").c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(Path("rootonly").c_str(), 0700), 0);
  Write(Path("rootonly/secret"), "root's secret");
  const auto plant = [&](const char* text, const char* name, uid_t owner) {
    ASSERT_EQ(::symlink(text, Path(std::string("shared/") + name).c_str()), 0);
    ASSERT_EQ(::lchown(Path(std::string("shared/") + name).c_str(), owner, owner), 0);
  };
  plant("../rootonly/secret", "to_file.reg", nobody);
  plant("../rootonly/new.reg", "dangling.reg", nobody);
  plant("../rootonly/mine.reg", "mine.reg", 0);
  const auto save = [](int offset) {
    return [offset](const stringEx& path) {
      CFakeRegistry key;
      key.WriteValue("v", std::uint32_t{1});
      key.Save(path, offset);
    };
  };
  const struct {
    const char* form;
    std::function<void(const stringEx&)> call;
    const char* failure;  // the form's own first line
  } forms[] = {
      {"save", save(0), "CFakeRegistry::Save - failed open file\n"},
      {"save at an offset", save(16), "CFakeRegistry::Save - failed open file\n"},
      {"open", [](const stringEx& path) { CFakeRegistry().Open(path, 0); }, "CFakeRegistry::Open - failed open file\n"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.form);
    for (const char* name : {"to_file.reg", "dangling.reg"}) {
      const auto f = Thrown<regExp>([&] { form.call(stringEx(Path(std::string("shared/") + name).c_str())); });
      EXPECT_EQ(f.message.rfind(form.failure, 0), 0u) << f.message;
      EXPECT_NE(f.message.find(" - failed follow a link in a shared sticky folder\n"), std::string::npos) << f.message;
      EXPECT_EQ(Read(Path("rootonly/secret")), "root's secret");
      EXPECT_EQ(Made(Path("rootonly/new.reg")), "missing");
    }
    form.call(stringEx(Path("shared/mine.reg").c_str()));
    EXPECT_NE(Made(Path("rootonly/mine.reg")), "missing");
    ASSERT_EQ(::unlink(Path("rootonly/mine.reg").c_str()), 0);
  }
}

}  // namespace
