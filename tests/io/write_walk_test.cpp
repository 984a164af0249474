// Every write-side call of the file layer's writers failed in turn (the
// fault seam, preloaded): CAtomicFile through an unnamed and a named new
// file, new and replaced targets; CDir::MoveFile across two file systems;
// the generic and the buffered file sinks. Nothing is torn, nothing fails
// in silence, an interrupted or short call is retried, nothing is left
// beside the target.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "failure_test_util.h"
#include "fault_walk.h"
#include "io/atomic_file.h"
#include "io/buffered_data.h"
#include "io/dir.h"
#include "io/file_data.h"
#include "io/io_test_util.h"
#include "io/sysfile_seam.h"

namespace {

using namespace Velk;
using fault_walk::attempt;
using fault_walk::fault;
using fault_walk::target_state;
using io_test::Ex;
using io_test::ReadText;
using io_test::temp_dir;
using io_test::WriteText;

const std::string old_content = "old rows\r\nof the last run";
// Over two writes, the second larger than a page.
const std::string new_head = "new rows\r\n";
const std::string new_tail(10000, 'n');
const std::string new_content = new_head + new_tail;

std::string Message(const vkExp& e) { return io_test::Str(e.message); }

// Entries of the folder besides the ones named.
int Others(const std::string& dir, std::initializer_list<std::string> kept) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    bool known = false;
    for (const std::string& k : kept) known = known || k == name;
    count += !known;
  }
  return count;
}

void Empty(const std::string& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(entry.path());
}

struct atomic_case {
  const char* name;
  bool named;    // the file system "refuses" unnamed files
  bool existed;  // a target to replace
  bool durable;
  bool synced_early = false;  // SyncWritten between the two writes
};

// Named by its name alone: the default print shows addresses, which change
// the listed test names from one run to the next.
void PrintTo(const atomic_case& c, std::ostream* os) { *os << c.name; }

class AtomicFileWalk : public ::testing::TestWithParam<atomic_case> {};

TEST_P(AtomicFileWalk, EveryCallFailedInTurn) {
  if (!fault_walk::Preloaded()) return;
  const atomic_case c = GetParam();
  temp_dir dir;
  const std::string target = dir / "out.csv";
  std::optional<sysfile_seam::scope> seam;
  if (c.named) {
    seam.emplace();
    sysfile_seam::seen.refuse_open_with = O_TMPFILE & ~O_DIRECTORY;
  }
  const auto prepare = [&] {
    Empty(dir.path());
    if (c.existed) WriteText(target, old_content);
  };
  // The directory takes new files: a file written in place after a
  // failure is no whole replacement.
  bool in_place = false;
  const auto run = [&](long n, fault f) {
    attempt a;
    in_place = false;
    int code = 0;
    fault_walk::Counted(a, n, f, [&] {
      try {
        CAtomicFile file;
        file.Open(Ex(target));
        in_place = file.IsInPlace();
        IMPL::WriteComplete(file.GetFile(), new_head.data(), new_head.size(), "test");
        if (c.synced_early) file.SyncWritten();
        IMPL::WriteComplete(file.GetFile(), new_tail.data(), new_tail.size(), "test");
        file.Commit(c.durable);
        a.succeeded = true;
      } catch (const sysfileExp& e) {
        a.report = Message(e);
        code = e.code;
      }
    });
    // A failure tells which content the target holds: the open's (4) and
    // the commit's (9) the old, code 10 (the folder's sync after the
    // rename) the new.
    const bool now_new = ReadText(target) == new_content;
    a.reported = ((code == 4 || code == 9) && !now_new) || (code == 10 && now_new);
    return a;
  };
  const auto check = [&](const attempt&) {
    target_state t;
    const std::string now = ReadText(target);
    t.is_new = now == new_content && !in_place;
    t.is_old = now == (c.existed ? old_content : "<missing>");
    t.left = Others(dir.path(), {"out.csv"});
    t.seen = "\n  target: " + now.substr(0, 40) + "\n  names: " + io_test::Names(dir.path()) +
             (in_place ? "\n  written in place" : "");
    return t;
  };
  fault_walk::Walk(std::string("CAtomicFile ") + c.name, prepare, run, check);
}

INSTANTIATE_TEST_SUITE_P(Cases, AtomicFileWalk,
                         ::testing::Values(atomic_case{"unnamed_new", false, false, true},
                                           atomic_case{"unnamed_replace", false, true, true},
                                           atomic_case{"unnamed_replace_not_durable", false, true, false},
                                           atomic_case{"named_new", true, false, true},
                                           atomic_case{"named_replace", true, true, true},
                                           atomic_case{"unnamed_replace_synced_early", false, true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The folder's sync is the one step after the rename: its failure is told
// apart (code 10), with the new content in place and nothing beside it; a
// failed sync of the new file, before the rename, leaves the old content
// (code 9). Fault: both were code 9, "the target as it was", though after
// the folder's the target held the new content.
TEST(AtomicFileCommit, AFailedFolderSyncAfterTheRenameIsToldApart) {
  if (!fault_walk::Preloaded()) return;
  temp_dir dir;
  const std::string target = dir / "out.csv";
  for (const bool folder : {false, true}) {
    WriteText(target, old_content);
    failure_test::failure failure;
    {
      CAtomicFile file;
      file.Open(Ex(target));
      IMPL::WriteComplete(file.GetFile(), new_content.data(), new_content.size(), "test");
      EXPECT_TRUE(fault_walk::Planned(folder ? "fsync@2:EIO" : "fsync@1:EIO",
                                      [&] { failure = failure_test::Thrown<sysfileExp>([&] { file.Commit(true); }); }));
    }
    if (folder) {
      EXPECT_EQ(failure.code, 10);
      EXPECT_EQ(failure.message, "CAtomicFile::Commit - failed sync the directory\n"
                                 "                      the new file is in place, but a power loss may undo it\n"
                                 "  file path  = " + target + "\n"
                                 "  error code = 5\n"
                                 "  error desc = unexpect system error: Input/output error");
      EXPECT_EQ(ReadText(target), new_content);
    } else {
      EXPECT_EQ(failure.code, 9);
      EXPECT_EQ(failure.message, "CAtomicFile::Commit - failed sync the new file\n"
                                 "  file path = " + target + "\n"
                                 "@ CSysFile::Flush - failed flush the file\n"
                                 "  file path  = " + target + "\n"
                                 "  error code = 5\n"
                                 "  error desc = io error occurred to the file system");
      EXPECT_EQ(ReadText(target), old_content);
    }
    EXPECT_EQ(io_test::Names(dir.path()), "out.csv;");
  }
}

// Where the file system makes no unnamed files, a named new file that
// cannot be made for any cause but its name being taken fails the open at
// once, with that cause, and leaves nothing beside the target. Fault: any
// failure but EEXIST was tried again under a fresh name (for ever where it
// lasted: a full disk, no descriptor left); here the one failed call was
// passed over and the open succeeded.
TEST(AtomicFileOpen, ANamedNewFileThatCannotBeMadeFailsTheOpen) {
  if (!fault_walk::Preloaded()) return;
  temp_dir dir;
  const sysfile_seam::scope seam;
  sysfile_seam::seen.refuse_open_with = O_TMPFILE & ~O_DIRECTORY;
  failure_test::failure failure;
  EXPECT_TRUE(fault_walk::Planned("openat@1:ENOSPC", [&] {
    failure = failure_test::Thrown<sysfileExp>([&] {
      CAtomicFile file;
      file.Open(Ex(dir / "out.csv"));
    });
  }));
  EXPECT_EQ(failure.code, 4);
  // The name tried: ".vk-move-<pid>-<serial>" beside the target.
  const std::string head = "CSysFile/PosixOpenFile - failed open specified file\n  file path  = " + dir / ".vk-move-" +
                           std::to_string(::getpid()) + "-";
  const std::string tail = "\n  error code = 28\n  error desc = no space left on the device, file can not be created";
  const std::string& message = failure.message;
  EXPECT_TRUE(message.size() > head.size() + tail.size() && message.starts_with(head) && message.ends_with(tail) &&
              message.find_first_not_of("0123456789", head.size()) == message.size() - tail.size())
      << message;
  EXPECT_EQ(io_test::Names(dir.path()), "");
}

// The source is never lost: after any failure it is untouched (and the
// target as it was), or the target is complete and the source gone.
TEST(MoveFileWalk, AcrossTwoFileSystems) {
  if (!fault_walk::Preloaded()) return;
  temp_dir from_dir("/dev/shm"), to_dir;
  if (io_test::OnOneFileSystem(from_dir.path(), to_dir.path())) GTEST_SKIP() << "/dev/shm is not a file system of its own";
  const std::string source = from_dir / "a.log", target = to_dir / "b.log";
  for (const bool existed : {false, true}) {
    const auto prepare = [&] {
      Empty(from_dir.path());
      Empty(to_dir.path());
      WriteText(source, new_content);
      if (existed) WriteText(target, old_content);
    };
    const auto run = [&](long n, fault f) {
      attempt a;
      fault_walk::Counted(a, n, f, [&] {
        try {
          a.succeeded = CDir::MoveFile(Ex(source), Ex(target), false, true, false, true);
          if (!a.succeeded) a.report = "returned false";
        } catch (const dirExp& e) {
          a.report = Message(e);
          a.reported = e.code == 14 || e.code == 15 || e.code == 16;
        }
      });
      return a;
    };
    const auto check = [&](const attempt&) {
      target_state t;
      const std::string at_source = ReadText(source), at_target = ReadText(target);
      t.is_new = at_target == new_content && at_source == "<missing>";
      t.is_old = at_source == new_content && at_target == (existed ? old_content : "<missing>");
      t.left = Others(from_dir.path(), {"a.log"}) + Others(to_dir.path(), {"b.log"});
      t.seen = "\n  source: " + at_source.substr(0, 20) + "\n  target: " + at_target.substr(0, 20) +
               "\n  names: " + io_test::Names(from_dir.path()) + " | " + io_test::Names(to_dir.path());
      return t;
    };
    fault_walk::Walk(existed ? "CDir::MoveFile across file systems, replace" : "CDir::MoveFile across file systems, new",
                     prepare, run, check);
  }
}

// Every Write completes or throws code 9, the bytes taken staying in the
// file; the buffered sink keeps the rest pending, and a later write-out
// completes the file.
TEST(FileSinkWalk, EveryWriteCompletesOrThrows) {
  if (!fault_walk::Preloaded()) return;
  temp_dir dir;
  const std::string path = dir / "sink.bin";
  const std::string pieces[] = {std::string(100, 'a'), std::string(9000, 'b'), std::string(3, 'c'),
                                std::string(20000, 'd')};
  std::string whole;
  for (const std::string& piece : pieces) whole += piece;
  for (const bool buffered : {false, true}) {
    const auto prepare = [&] { Empty(dir.path()); };
    std::string after_retry;
    std::size_t accepted = 0;  // the bytes of the Write calls that returned
    const auto run = [&](long n, fault f) {
      attempt a;
      CSysFile file;
      file.Open(Ex(path), O_WRONLY, O_CREAT | O_TRUNC);
      std::optional<CBufferedSeekableSink<CSysFile>> buffered_sink;
      std::optional<CGenericSeekableSink<CSysFile>> generic_sink;
      TDataSink* sink = nullptr;
      if (buffered)
        sink = &buffered_sink.emplace(file, 8192);
      else
        sink = &generic_sink.emplace(file);
      accepted = 0;
      fault_walk::Counted(a, n, f, [&] {
        try {
          for (const std::string& piece : pieces) {
            const std::size_t taken = sink->Write(piece.data(), piece.size());
            if (taken != piece.size()) throw std::runtime_error("a write took " + std::to_string(taken));
            accepted += taken;
          }
          sink->FlushBuffer();
          a.succeeded = true;
        } catch (const sysfileExp& e) {
          a.report = Message(e);
          a.reported = e.code == 9;
        }
      });
      // What stayed pending goes out now, unfailed.
      after_retry.clear();
      if (buffered && !a.succeeded) {
        try {
          sink->FlushBuffer();
        } catch (const vkExp& e) {
          after_retry = "<the write-out failed again: " + Message(e) + ">";
        }
      }
      return a;
    };
    const auto check = [&](const attempt& a) {
      target_state t;
      const std::string now = ReadText(path);
      t.is_new = now == whole;
      // Bytes taken stay; nothing else is in the file. The buffered sink's
      // write-out after the failure brings every byte it accepted.
      t.is_old = !a.succeeded && now.size() >= (buffered ? accepted : 0) && now.size() <= whole.size() &&
                 whole.compare(0, now.size(), now) == 0;
      t.left = Others(dir.path(), {"sink.bin"});
      t.seen = "\n  size " + std::to_string(now.size()) + after_retry;
      return t;
    };
    fault_walk::Walk(buffered ? "CBufferedSeekableSink<CSysFile>" : "CGenericSeekableSink<CSysFile>", prepare, run,
                     check);
  }
}

}  // namespace
