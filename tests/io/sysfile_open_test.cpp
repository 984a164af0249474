// CSysFile: the object, opening, share modes, duplicates and closing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ends_in_time.h"
#include "failure_test_util.h"
#include "io/io_test_util.h"
#include "io/sysfile.h"
#include "io/sysfile_seam.h"
#include "log/global_log.h"
#include "log/log_test_util.h"

namespace {

using namespace Velk;
using failure_test::Thrown;
using io_test::Ex;
using io_test::Str;

// These tests follow a CSysFile from opening to closing: which path it keeps, who owns the
// descriptor, when it is closed, and what each failure says. Most of them work on a ten-byte file
// in a temporary folder that is also the current directory, so relative names can be used. Copies
// share a descriptor that the last owner closes, while standard descriptors taken by number are
// held without owning. Conditions the machine does not produce on demand come through
// sysfile_seam, which injects errors and records calls while its scope object lives. Descriptor
// counts before and after show whether a failed open leaves anything behind.
class SysFileOpen : public ::testing::Test {
 protected:
  SysFileOpen() {
    io_test::cwd_home::Cd(tmp.path());
    io_test::WriteText(path, "0123456789");
  }

  static bool IsOpenDescriptor(std::int64_t fd) { return ::fcntl(static_cast<int>(fd), F_GETFD) != -1; }
  // Needs an open descriptor: for a closed one fcntl gives -1, in which the FD_CLOEXEC bit is set
  // as well.
  static bool HasCloseOnExec(std::int64_t fd) { return (::fcntl(static_cast<int>(fd), F_GETFD) & FD_CLOEXEC) != 0; }

  io_test::temp_dir tmp;
  // Built before the constructor's body changes the directory, and destroyed before tmp, which is
  // declared above it.
  io_test::cwd_home saved;
  const std::string path = tmp / "file";
};

TEST_F(SysFileOpen, OpensTheFullPathWithCloseOnExec) {
  CSysFile file;
  // There is no folder x: Open works out the full path from the text alone, so "x/.." cancels out
  // before the system sees it.
  file.Open(Ex("./x/../file"), O_RDONLY);
  EXPECT_TRUE(file.IsOpen());
  EXPECT_EQ(Str(file.GetPath()), path);
  EXPECT_TRUE(HasCloseOnExec(file.GetHandle()));
  char text[4] = {};
  EXPECT_EQ(file.Read(text, 3), 3);
  EXPECT_STREQ(text, "012");

  // OpenPath hands the path to the kernel as it is: there is no x.
  CSysFile as_given;
  EXPECT_THROW(as_given.OpenPath(Ex("x/../file"), O_RDONLY), sysfileExp);
}

TEST_F(SysFileOpen, OpenPathKeepsThePathAsGiven) {
  CSysFile file;
  file.OpenPath(Ex("file"), O_RDWR);
  EXPECT_EQ(Str(file.GetPath()), "file");
  EXPECT_TRUE(HasCloseOnExec(file.GetHandle()));
  // Opening again on the same object replaces the file it held. The path comes in as a view of the
  // caller's text, and is_view below shows that the object keeps a copy of its own.
  file.OpenPath(stringEx::view("./file"), O_RDONLY);
  EXPECT_EQ(Str(file.GetPath()), "./file");
  EXPECT_FALSE(file.GetPath().is_view());
}

TEST_F(SysFileOpen, WidePathsAreConverted) {
  CSysFile file;
  file.Open(wstringEx(L"./file"), O_RDONLY);
  EXPECT_EQ(Str(file.GetPath()), path);
  file.OpenPath(wstringEx(L"file"), O_RDONLY);
  EXPECT_EQ(Str(file.GetPath()), "file");
  // The failure names the full path after conversion, not the wide name that was passed in.
  const auto missing = Thrown<sysfileExp>([&] { file.Open(wstringEx(L"missing"), O_RDONLY); });
  EXPECT_NE(missing.message.find("  file path  = " + tmp / "missing" + "\n"), std::string::npos);
}

TEST_F(SysFileOpen, FailureMessages) {
  CSysFile file;
  const auto missing = Thrown<sysfileExp>([&] { file.Open(Ex("missing"), O_RDONLY); });
  EXPECT_EQ(missing.code, 4);
  EXPECT_EQ(missing.message, "CSysFile/PosixOpenFile - failed open specified file\n  file path  = " + tmp / "missing" +
                                 "\n  error code = 2\n  error desc = file dose not exists or can't be created");

  // An empty name fails in the path conversion, before any system call, so the text has a cause
  // after the "@" but no error code.
  const auto empty = Thrown<sysfileExp>([&] { file.Open(Ex(""), O_RDONLY); });
  EXPECT_EQ(empty.code, 4);
  EXPECT_EQ(empty.message,
            "CSysFile::Open - failed determine the file path to open\n  file name  = \n"
            "@ CDir::ConvToFullPath - nothing to convert");

  // A 0 byte inside the path never reaches the system as a shorter path.
  const auto nul = Thrown<sysfileExp>([&] { file.Open(Ex(std::string("file\0x", 6)), O_RDONLY); });
  // The length 6 keeps the 0 byte inside the name. As "file" does exist, a path cut off at that
  // byte would have opened; error 2 shows that it was refused.
  EXPECT_EQ(nul.code, 4);
  EXPECT_NE(nul.message.find("  error code = 2\n"), std::string::npos);

  // The creation flags travel in their own argument, apart from the access mode. O_EXCL makes the
  // existing file an error, EEXIST (17).
  const auto exists = Thrown<sysfileExp>([&] { file.Open(Ex("file"), O_WRONLY, O_CREAT | O_EXCL); });
  EXPECT_NE(exists.message.find("  error code = 17\n  error desc = file already exists"), std::string::npos);

  // ReOpen works from the stored path, and after nothing but failed opens there is none.
  const auto reopen = Thrown<sysfileExp>([&] { file.ReOpen(O_RDONLY, 0, 0); });
  EXPECT_EQ(reopen.code, 4);
  EXPECT_EQ(reopen.message, "CSysFile::ReOpen - don't know how to reopen, empty path");
}

// Every errno the open failure describes, each with its own text, and
// others with the C library's.
TEST_F(SysFileOpen, EveryOpenFailureText) {
  // A null text marks an errno without a description of its own; strerror's text is then expected
  // behind a fixed prefix. The whole message is compared, so a change of wording in the open
  // failure has to be made here too.
  const struct {
    int error;
    const char* text;
  } texts[] = {
      {ENOENT, "file dose not exists or can't be created"},
      {EIO, "stream io error"},
      {ENXIO, "the device associated with this special file does not exist, or fifo opened without reading peer"},
      {EAGAIN, "the pseudo-terminal device is locked"},
      {ENOMEM, "unable to allocate the necessary system resource"},
      {EACCES, "permission denied or confilct flags compination"},
      {EEXIST, "file already exists"},
      {ENOTDIR, "path is not a directory"},
      {EISDIR, "the file is a directory and write permission is specified"},
      {EINVAL, "invalid arguments or synchronized io for this file does not supported"},
      {ENFILE, "the maximum allowable number of files is currently open in the system"},
      {EMFILE, "the maximum file descriptors are currently open in the calling process"},
      {ETXTBSY, "try to open a pure procedure file that is being executed in writable mode"},
      {ENOSPC, "no space left on the device, file can not be created"},
      {EROFS, "open file in read-only media with write permission"},
      {ENAMETOOLONG, "file or path name is too long"},
      {ELOOP, "a loop exists in symbolic links, or too many level of links"},
      {ENOSR, "failed allocate stream handle"},
      {EOVERFLOW, "file too big"},
      {EPERM, nullptr},
      {EXDEV, nullptr},
      {EDQUOT, nullptr},
  };
  sysfile_seam::scope seam;
  for (const auto& row : texts) {
    SCOPED_TRACE(row.error);
    // The file exists and could be opened; the failure comes from the injected errno alone.
    sysfile_seam::seen.open_error = row.error;
    CSysFile file;
    const auto failure = Thrown<sysfileExp>([&] { file.Open(Ex("file"), O_RDONLY); });
    EXPECT_EQ(failure.code, 4);
    EXPECT_EQ(failure.message, "CSysFile/PosixOpenFile - failed open specified file\n  file path  = " + path +
                                   "\n  error code = " + std::to_string(row.error) + "\n  error desc = " +
                                   (row.text ? row.text : "unexpect system error: " + std::string(std::strerror(row.error))));
  }
}

// The share mode's and the descriptor options' failures, each errno they
// describe and another with the C library's text.
TEST_F(SysFileOpen, EveryShareModeAndFdOptionFailureText) {
  const auto other = [](int error) { return "unexpect system error: " + std::string(std::strerror(error)); };
  sysfile_seam::scope seam;
  const struct {
    int error;
    std::string text;
  } share_texts[] = {
      {EWOULDBLOCK, "sharing mode conflict"},
      {ENOLCK, "sharing lock number exceed the system limit"},
      {EIO, other(EIO)},
  };
  for (const auto& row : share_texts) {
    SCOPED_TRACE(row.error);
    sysfile_seam::seen.flock_error = row.error;
    CSysFile file;
    // The fourth argument is the share mode: 1 is shared, 2 exclusive and 0 asks for no lock. The
    // lock has to be requested for the injected flock error to take effect.
    const auto failure = Thrown<sysfileExp>([&] { file.Open(Ex("file"), O_RDONLY, 0, 1); });
    EXPECT_EQ(failure.message, "CSysFile/SetShareMode - failed set file sharing mode\n  file path    = " + path +
                                   "\n  sharing mode = shared\n  error code   = " + std::to_string(row.error) +
                                   "\n  error desc   = " + row.text);
  }
  // The flock error is cleared for the second half. With open_with_cloexec off, close-on-exec is
  // set by a separate call after the open, and that is the call setfd_error makes fail.
  sysfile_seam::seen.flock_error = 0;
  IMPL::open_with_cloexec = false;
  const struct {
    int error;
    std::string text;
  } option_texts[] = {
      {EINVAL, "invalid arguments"},
      {EOVERFLOW, "one of the values is out-of-range"},
      {EBADF, "invalid file descriptor or wrong access mode"},
      {EPERM, other(EPERM)},
  };
  for (const auto& row : option_texts) {
    SCOPED_TRACE(row.error);
    sysfile_seam::seen.setfd_error = row.error;
    CSysFile file;
    const auto failure = Thrown<sysfileExp>([&] { file.Open(Ex("file"), O_RDONLY); });
    EXPECT_EQ(failure.message, "CSysFile/PosixOpenFile - failed set the fd options\n  error code = " +
                                   std::to_string(row.error) + "\n  error desc = " + row.text);
  }
}

// A failed Open by name clears the path but leaves the earlier descriptor open and held. After
// such a failure IsOpen alone does not tell that the new file was opened.
TEST_F(SysFileOpen, AFailingOpenKeepsTheDescriptorWithAnEmptyPath) {
  CSysFile file;
  file.Open(Ex("file"), O_RDONLY);
  const std::int64_t held = file.GetHandle();
  EXPECT_THROW(file.Open(Ex("missing"), O_RDONLY), sysfileExp);
  EXPECT_EQ(file.GetHandle(), held);
  EXPECT_TRUE(file.GetPath().empty());
  EXPECT_TRUE(IsOpenDescriptor(held));
}

TEST_F(SysFileOpen, ShareModes) {
  // Counted before the first open and compared at the end: a refused open must close the
  // descriptor it had already obtained when the lock failed.
  const int before = io_test::OpenDescriptors();
  for (const int holder_lock : {LOCK_SH, LOCK_EX}) {
    // flock locks belong to the open file, not to the process, so a second open in the same
    // process conflicts and no child is needed, unlike with record locks.
    const int holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, holder_lock), 0);
    CSysFile file;
    // An exclusive request is refused by either kind of holder, at once and without waiting. Error
    // 11 is EWOULDBLOCK on Linux.
    const auto refused = Thrown<sysfileExp>([&] { file.Open(Ex("file"), O_RDONLY, 0, 2); });
    EXPECT_EQ(refused.code, 4);
    EXPECT_EQ(refused.message, "CSysFile/SetShareMode - failed set file sharing mode\n  file path    = " + path +
                                   "\n  sharing mode = exclusive\n  error code   = 11\n  error desc   = sharing mode "
                                   "conflict");
    EXPECT_FALSE(file.IsOpen());
    // Two shared locks can stand side by side, so share mode 1 succeeds beside LOCK_SH and is
    // refused beside LOCK_EX.
    if (holder_lock == LOCK_SH) {
      EXPECT_NO_THROW(file.Open(Ex("file"), O_RDONLY, 0, 1));
      file.Close();
    } else {
      const auto shared = Thrown<sysfileExp>([&] { file.Open(Ex("file"), O_RDONLY, 0, 1); });
      EXPECT_NE(shared.message.find("  sharing mode = shared\n"), std::string::npos);
    }
    ::close(holder);
  }
  EXPECT_EQ(io_test::OpenDescriptors(), before);
}

// A refused writer must not have emptied the holder's file already.
TEST_F(SysFileOpen, ARefusedTruncatingOpenKeepsTheContent) {
  CSysFile holder;
  holder.Open(Ex("file"), O_RDONLY, 0, 2);
  CSysFile writer;
  // With a share mode the file may be emptied only once the lock is held; an O_TRUNC passed
  // straight to the system open would cut the file before the lock is tried.
  EXPECT_THROW(writer.Open(Ex("file"), O_WRONLY, O_CREAT | O_TRUNC, 2), sysfileExp);
  EXPECT_EQ(io_test::ReadText(path), "0123456789");
  holder.Close();

  // The same open succeeds after the holder has closed, and now the truncation does take place.
  writer.Open(Ex("file"), O_WRONLY, O_CREAT | O_TRUNC, 2);
  EXPECT_EQ(io_test::ReadText(path), "");
  writer.Close();
  // Without a share mode the open itself truncates; a FIFO is left alone.
  io_test::WriteText(path, "abc");
  writer.Open(Ex("file"), O_WRONLY, O_CREAT | O_TRUNC);
  EXPECT_EQ(io_test::ReadText(path), "");
  // A character device has no length to cut, so the truncation that follows the lock must not make
  // this open fail.
  writer.Open(Ex("/dev/null"), O_WRONLY, O_CREAT | O_TRUNC, 2);
  EXPECT_TRUE(writer.IsOpen());
}

TEST_F(SysFileOpen, ConsoleDescriptors) {
  CSysFile file;
  // Opening by number takes a standard descriptor without owning it: there is no path, and Close
  // lets go of it without closing it.
  file.Open(1);
  EXPECT_EQ(file.GetHandle(), 1);
  EXPECT_TRUE(file.GetPath().empty());
  file.Close();
  EXPECT_TRUE(IsOpenDescriptor(1));

  file.Open(Ex("file"), O_RDONLY);
  const std::int64_t held = file.GetHandle();
  // Numbers other than 0, 1 and 2 are refused, yet the file held before is closed all the same.
  // This differs from a failed open by path, which keeps the old descriptor.
  const auto unknown = Thrown<sysfileExp>([&] { file.Open(3); });
  EXPECT_EQ(unknown.code, 4);
  EXPECT_EQ(unknown.message, "CSysFile::Open - unknown console type: 3");
  EXPECT_FALSE(file.IsOpen());
  EXPECT_FALSE(IsOpenDescriptor(held));
  {
    // Both objects hold descriptor 2, and one of them takes it a second time. Neither that nor the
    // two destructors may close it.
    CSysFile err;
    err.Open(2);
    CSysFile copy = err;
    copy.Open(2);
  }
  EXPECT_TRUE(IsOpenDescriptor(2));
}

// With the standard descriptors closed, files take 0, 1 and 2: such a
// descriptor is the object's own, closed by its last owner, never taken
// for a standard one it holds without owning. One that was closed behind
// the object's back and given to its next file is kept, not closed as the
// old one. A standard descriptor held without owning stays open.
TEST_F(SysFileOpen, TheLowestDescriptorsWhenTheStandardOnesAreClosed) {
  io_test::WriteText(tmp / "other", "other");
  // The paths are made full beforehand, because OpenPath passes them on as they are.
  const std::string file_path = path, other_path = tmp / "other";
  // Runs in a child, since closing descriptors 0 to 2 would take the test process's own input and
  // output away.
  EXPECT_TRUE(ends_in_time::EndsInChild([&]() -> std::string {
    for (int descriptor = 0; descriptor < 3; ++descriptor) ::close(descriptor);
    std::string failures;
    // Gives an empty string at the end of the file or on a negative count, so a lost descriptor
    // shows up as a wrong text.
    const auto read = [](CSysFile& file) {
      char text[16] = {};
      const std::int64_t n = file.Read(text, sizeof text - 1);
      return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    };
    // The walk to a file holds its folders open on the way, so the file
    // takes the lowest number those leave free.
    {
      CSysFile file;
      file.OpenPath(Ex(file_path), O_RDONLY);
      const std::int64_t first = file.GetHandle();
      if (first < 0 || first > 2 || read(file) != "0123456789") failures += "the first file is not 0-2; ";
      // Two owners of one low descriptor: the first Close must leave it open and the second must
      // close it. An object that judged ownership by the number alone would leave it open for
      // good.
      CSysFile copy = file;
      file.Close();
      if (!IsOpenDescriptor(first)) failures += "closed while a copy holds it; ";
      copy.Close();
      if (IsOpenDescriptor(first)) failures += "it stayed open after its last owner; ";
    }
    // Declared outside the block so that the number can still be checked after the object's
    // destructor has run.
    std::int64_t held = -1;
    {
      CSysFile file;
      file.OpenPath(Ex(file_path), O_RDONLY);
      held = file.GetHandle();
      ::close(static_cast<int>(held));  // behind the object's back
      // The new file gets the number the object still remembers as its old one. Closing the old
      // descriptor after this open would close the new file, which the read would reveal.
      file.OpenPath(Ex(other_path), O_RDONLY);  // the same walk: the same number
      if (file.GetHandle() != held || read(file) != "other") failures += "the next file at that number was lost; ";
    }
    if (held >= 0 && IsOpenDescriptor(held)) failures += "the next file's number stayed open; ";
    {
      // The lowest free number is 0, so this plain open fills the place of standard input, and
      // Open(0) then holds it without owning it.
      const int raw = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);  // the process's standard input now
      CSysFile console;
      console.Open(0);
      CSysFile copy = console;
      console.Close();
      copy.Close();
      if (raw != 0 || !IsOpenDescriptor(0)) failures += "a standard descriptor held without owning was closed; ";
      // With 0 taken by raw, the file and its duplicate must share out 1 and 2. They are owned
      // although the numbers are those of standard output and error.
      CSysFile duplicate;
      duplicate.OpenPath(Ex(other_path), O_RDONLY);
      const CSysFile second = duplicate.Duplicate(false);
      if (duplicate.GetHandle() < 1 || duplicate.GetHandle() > 2 || second.GetHandle() < 1 ||
          second.GetHandle() > 2 || second.GetHandle() == duplicate.GetHandle())
        failures += "not 1 and 2; ";
      ::close(raw);
    }
    // By now every owner is gone and raw is closed, so a number still open here was left behind by
    // one of the blocks above.
    for (int descriptor = 0; descriptor < 3; ++descriptor)
      if (IsOpenDescriptor(descriptor)) failures += std::to_string(descriptor) + " left open; ";
    return failures;
  }));
}

TEST_F(SysFileOpen, CopiesShareOneDescriptor) {
  CSysFile file;
  file.Open(Ex("file"), O_RDONLY);
  const std::int64_t old = file.GetHandle();
  {
    // The copy shares the descriptor until file opens something else; from then on the copy alone
    // holds the old one, with its own position, and the end of the block closes it.
    CSysFile copy = file;
    io_test::WriteText(tmp / "other", "other");
    file.Open(Ex("other"), O_RDONLY);
    EXPECT_NE(file.GetHandle(), old);
    char text[6] = {};
    EXPECT_EQ(copy.Read(text, 5), 5);
    EXPECT_STREQ(text, "01234");
    EXPECT_EQ(file.Read(text, 5), 5);
    EXPECT_STREQ(text, "other");
    EXPECT_TRUE(IsOpenDescriptor(old));
  }
  EXPECT_FALSE(IsOpenDescriptor(old));

  // ReOpen returns a new object with a descriptor of its own, open on the same path. Its position
  // is 0 although file has already read five bytes.
  CSysFile reopened = file.ReOpen(O_RDONLY, 1, 0);
  EXPECT_NE(reopened.GetHandle(), file.GetHandle());
  EXPECT_EQ(reopened.GetCurrentPos(), 0);
  EXPECT_EQ(Str(reopened.GetPath()), tmp / "other");
}

TEST_F(SysFileOpen, DisclaimAndDuplicate) {
  CSysFile file;
  file.Open(Ex("file"), O_RDONLY);
  {
    CSysFile copy = file;
    // Giving up ownership needs a sole owner: with a copy alive, the other object would still
    // close the descriptor later.
    const auto shared = Thrown<sysfileExp>([&] { file.Disclaim(); });
    EXPECT_EQ(shared.code, 37);
    EXPECT_EQ(shared.message, "CSysFile::Disclaim - ownership check failed");
  }
  const std::int64_t fd = file.GetHandle();
  {
    // Closing file leaves owner as the only holder, so Disclaim succeeds. It returns the
    // descriptor and the object still shows it, but the destructor no longer closes it; the test
    // does that by hand further down.
    CSysFile owner = file;
    file.Close();
    EXPECT_EQ(owner.Disclaim(), fd);
    EXPECT_EQ(owner.GetHandle(), fd);
  }
  EXPECT_TRUE(IsOpenDescriptor(fd));

  CSysFile held;
  held.OpenPath(Ex(path), O_RDONLY);
  const CSysFile dup = held.Duplicate(false);
  EXPECT_NE(dup.GetHandle(), held.GetHandle());
  EXPECT_TRUE(HasCloseOnExec(dup.GetHandle()));
  EXPECT_EQ(Str(dup.GetPath()), path);
  // The second argument says whether programs started later inherit the duplicate: true leaves
  // close-on-exec off, false sets it. Dup returns a bare number without an owner, so the caller
  // has to close it.
  const int inherited = CSysFile::Dup(static_cast<int>(fd), true);
  EXPECT_FALSE(HasCloseOnExec(inherited));
  const int private_dup = CSysFile::Dup(static_cast<int>(fd), false);
  EXPECT_TRUE(HasCloseOnExec(private_dup));
  ::close(inherited);
  ::close(private_dup);
  ::close(static_cast<int>(fd));

  const auto empty = Thrown<sysfileExp>([] { CSysFile().Duplicate(false); });
  EXPECT_EQ(empty.code, 36);
  EXPECT_EQ(empty.message,
            "CSysFile::Dup - failed duplicate the file descriptor\n  error code = 9\n  error desc = invalid file "
            "descriptor");
}

// --- Through the seam: what the machine does not answer on demand -----------------

TEST_F(SysFileOpen, KernelWithoutOpenCloseOnExec) {
  sysfile_seam::scope seam;
  // An open that carries O_CLOEXEC is refused, as a kernel that does not know the flag would do.
  // CSysFile then opens without it and sets close-on-exec in a second step.
  sysfile_seam::seen.refuse_open_with = O_CLOEXEC;
  CSysFile first, second;
  first.Open(Ex("file"), O_RDONLY);
  EXPECT_TRUE(HasCloseOnExec(first.GetHandle()));
  // The refusal is remembered outside the object, which is how the second object knows not to try
  // the flag again.
  EXPECT_FALSE(IMPL::open_with_cloexec);
  second.Open(Ex("file"), O_RDONLY);
  EXPECT_TRUE(HasCloseOnExec(second.GetHandle()));
  // The first open tried O_CLOEXEC and was refused; the rest never ask.
  ASSERT_EQ(sysfile_seam::seen.open_flags.size(), 3u);
  // Two entries come from the first object, the refused try and the repeat, and one from the
  // second.
  EXPECT_TRUE(sysfile_seam::seen.open_flags[0] & O_CLOEXEC);
  EXPECT_FALSE(sysfile_seam::seen.open_flags[1] & O_CLOEXEC);
  EXPECT_FALSE(sysfile_seam::seen.open_flags[2] & O_CLOEXEC);
}

TEST_F(SysFileOpen, KernelWithoutDuplicateCloseOnExec) {
  sysfile_seam::scope seam;
  sysfile_seam::seen.refuse_dupfd_cloexec = true;
  CSysFile file;
  file.Open(Ex("file"), O_RDONLY);
  const CSysFile first = file.Duplicate(false);
  const CSysFile second = file.Duplicate(false);
  EXPECT_TRUE(HasCloseOnExec(first.GetHandle()));
  EXPECT_TRUE(HasCloseOnExec(second.GetHandle()));
  EXPECT_FALSE(IMPL::dup_with_cloexec);
  // Two duplicates but one attempt: the first refusal switches dup_with_cloexec off, and the
  // second duplicate goes straight to the two-step way.
  EXPECT_EQ(sysfile_seam::seen.dupfd_cloexec_calls, 1);
}

TEST_F(SysFileOpen, FdOptionsThatCannotBeSet) {
  sysfile_seam::scope seam;
  const int before = io_test::OpenDescriptors();
  // Forces close-on-exec to be set by a separate call, so that setfd_error has a call to fail. By
  // then the file is open, and the final count shows that the descriptor is not leaked.
  IMPL::open_with_cloexec = false;
  sysfile_seam::seen.setfd_error = EBADF;
  CSysFile file;
  const auto open = Thrown<sysfileExp>([&] { file.Open(Ex("file"), O_RDONLY); });
  EXPECT_EQ(open.code, 4);
  EXPECT_EQ(open.message,
            "CSysFile/PosixOpenFile - failed set the fd options\n  error code = 9\n  error desc = invalid file "
            "descriptor or wrong access mode");
  // The same for Dup: the duplicate exists when setting its option fails, and it has to be closed
  // before the exception leaves. The text is compared up to the indent of its second line, 44
  // characters.
  IMPL::dup_with_cloexec = false;
  const auto dup = Thrown<sysfileExp>([] { CSysFile::Dup(0, false); });
  EXPECT_EQ(dup.code, 36);
  EXPECT_EQ(dup.message.substr(0, 44), "CSysFile::Dup - failed set the fd options\n  ");
  EXPECT_EQ(io_test::OpenDescriptors(), before);
}

// Flag 16: the open asks not to wait (O_NONBLOCK: a FIFO without a writer
// opens at once), and the descriptor it gives is blocking again, for the
// reads; one that cannot be made so is closed and fails the open. (A
// writer holds the FIFO here, so that no open of this test can wait.)
TEST_F(SysFileOpen, AnOpenThatNeverWaits) {
  const std::string fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // On Linux, opening a FIFO with O_RDWR does not wait for a peer.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  sysfile_seam::scope seam;
  // Run on the FIFO and on an ordinary file: for both, the open must carry O_NONBLOCK and the
  // resulting descriptor must not.
  for (const std::string& name : {fifo, path}) {
    SCOPED_TRACE(name);
    CSysFile file;
    file.OpenPath(Ex(name), O_RDONLY, 0, 1, 0666, 16);
    ASSERT_TRUE(file.IsOpen());
    EXPECT_NE(sysfile_seam::seen.open_flags.back() & O_NONBLOCK, 0);
    EXPECT_EQ(::fcntl(static_cast<int>(file.GetHandle()), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_TRUE(HasCloseOnExec(file.GetHandle()));
  }
  CSysFile plain;
  // Without flag 16 the open does not ask for O_NONBLOCK, so the flag alone brings it in.
  plain.OpenPath(Ex(path), O_RDONLY);
  EXPECT_EQ(sysfile_seam::seen.open_flags.back() & O_NONBLOCK, 0);
  plain.Close();

  // Counted with writer open and plain closed; writer is closed only after the comparison, so the
  // two counts match if the failed open closed its descriptor.
  const int before = io_test::OpenDescriptors();
  // Makes the step that turns the descriptor back to blocking fail, after the open itself has
  // succeeded.
  sysfile_seam::seen.setfl_error = EBADF;
  CSysFile file;
  const auto failure = Thrown<sysfileExp>([&] { file.OpenPath(Ex(path), O_RDONLY, 0, 1, 0666, 16); });
  EXPECT_EQ(failure.code, 4);
  EXPECT_EQ(failure.message,
            "CSysFile/PosixOpenFile - failed set the fd options\n  error code = 9\n  error desc = invalid file "
            "descriptor or wrong access mode");
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(io_test::OpenDescriptors(), before);
  ::close(writer);
}

TEST_F(SysFileOpen, DirectIoRefusedIsLoggedOnce) {
  sysfile_seam::scope seam;
  // Flag 1 asks for direct io. When O_DIRECT is refused, the file is opened without it and the
  // loss is only logged, at level 0.
  sysfile_seam::seen.refuse_open_with = O_DIRECT;
  log_test::recorder log;
  const LogHandle handle(new CLog());
  handle->PushLogger(log.handle);
  SetGlobalLog(handle);
  CSysFile file;
  file.Open(Ex("file"), O_RDONLY, 0, 0, 0666, 1);
  // The global log is taken back before the checks, because a failing ASSERT leaves the test at
  // once and would leave the recorder installed for later tests.
  SetGlobalLog(LogHandle());
  EXPECT_TRUE(file.IsOpen());
  ASSERT_EQ(log.seen->records.size(), 1u);
  EXPECT_EQ(log.seen->records[0].level, 0);
  EXPECT_EQ(log.seen->records[0].source, "util.sysfile");
  EXPECT_EQ(log.seen->records[0].text,
            "CSysFile/PosixOpenFile - failed set direct io (no buffer) access mode\n  file path = " + path + "\n");
}

TEST_F(SysFileOpen, AccessAdvice) {
  sysfile_seam::scope seam;
  // Flag 4 asks for random access and 8 for sequential. With both set (12) just one advice is
  // given, the sequential one; without either, none.
  const struct {
    int flags;
    std::vector<int> advice;
  } rows[] = {{0, {}}, {4, {POSIX_FADV_RANDOM}}, {8, {POSIX_FADV_SEQUENTIAL}}, {12, {POSIX_FADV_SEQUENTIAL}}};
  for (const auto& row : rows) {
    // Emptied for each row, or the advice of earlier rows would be compared as well.
    sysfile_seam::seen.advice.clear();
    CSysFile file;
    file.Open(Ex("file"), O_RDONLY, 0, 0, 0666, row.flags);
    EXPECT_EQ(sysfile_seam::seen.advice, row.advice) << row.flags;
  }

  // A refused advice is no failure; it is described only for a Debug log.
  sysfile_seam::seen.advice_result = EINVAL;
  log_test::recorder log;
  // Level 1 keeps records of level 0 out, so the first open logs nothing. After SetLevel(0) the
  // same open leaves one record, with EINVAL (22) as its cause.
  const LogHandle handle(new CLog(1));
  handle->PushLogger(log.handle);
  SetGlobalLog(handle);
  CSysFile file;
  file.Open(Ex("file"), O_RDONLY, 0, 0, 0666, 8);
  EXPECT_TRUE(log.seen->records.empty());
  handle->SetLevel(0);
  file.Open(Ex("file"), O_RDONLY, 0, 0, 0666, 8);
  SetGlobalLog(LogHandle());
  ASSERT_EQ(log.seen->records.size(), 1u);
  EXPECT_EQ(log.seen->records[0].text, "CSysFile/PosixOpenFile - failed set access advice\n  file path  = " + path +
                                           "\n  error code = 22\n  error desc = unknown advice");
}

TEST_F(SysFileOpen, FileSystemWithoutFlockOpensUnlocked) {
  sysfile_seam::scope seam;
  // Some file systems have no flock. Unlike the other lock errors, this one does not fail the
  // open, even though an exclusive share mode was asked for.
  sysfile_seam::seen.flock_error = EOPNOTSUPP;
  CSysFile file;
  file.Open(Ex("file"), O_RDONLY, 0, 2);
  EXPECT_TRUE(file.IsOpen());
  const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // An exclusive lock through another descriptor succeeds, so the object holds none. LOCK_NB turns
  // a lock that is held after all into a failure instead of a hang.
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

// Linux releases the descriptor even when close says EINTR: never again.
TEST_F(SysFileOpen, CloseInterruptedIsCalledOnce) {
  sysfile_seam::scope seam;
  CSysFile file;
  file.Open(Ex("file"), O_RDONLY);
  sysfile_seam::seen.close_calls = 0;  // the walk's folders
  sysfile_seam::seen.close_error = EINTR;
  // EINTR counts as closed. A repeated close could hit a descriptor that another thread has been
  // given under the same number in the meantime.
  EXPECT_NO_THROW(file.Close());
  EXPECT_EQ(sysfile_seam::seen.close_calls, 1);
  // The static __Close follows the same rule, which brings the total to two calls.
  EXPECT_NO_THROW(CSysFile::__Close(::dup(0)));
  EXPECT_EQ(sysfile_seam::seen.close_calls, 2);
}

TEST_F(SysFileOpen, CloseFailures) {
  sysfile_seam::scope seam;
  sysfile_seam::seen.close_error = EIO;
  // The close happens in the destructor at the end of the lambda, and its failure leaves there as
  // an exception. Code that holds a CSysFile as a member or local has to expect that.
  const auto raised = Thrown<sysfileExp>([&] {
    CSysFile file;
    file.Open(Ex("file"), O_RDONLY);
  });
  EXPECT_EQ(raised.code, 6);
  EXPECT_EQ(raised.message, "CSysFile::__Close - error close file descriptor\n  sys error  = 5\n  error desc = io error occurred");

  // While another exception propagates, the close failure stays silent.
  try {
    CSysFile file;
    file.Open(Ex("file"), O_RDONLY);
    // Unwinding destroys file while 42 is in flight. A second exception leaving the destructor at
    // that point would end the process through std::terminate, so the injected EIO has to be
    // dropped.
    throw 42;
  } catch (int value) {
    EXPECT_EQ(value, 42);
  } catch (...) {
    ADD_FAILURE() << "the close failure replaced the exception";
  }
  // -1 means no descriptor, and closing it does nothing that could fail, even with the close error
  // still injected.
  EXPECT_NO_THROW(CSysFile::__Close(-1));
}

}  // namespace
