// The CSV file of a run: never one of the logs, written whole or not at
// all. The rows go to a new file beside the output, which replaces it only
// once the last row is written; a failure, an interrupt or a kill leaves
// the output as it was. A pipe or a descriptor takes them as they come.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "env/environment.h"
#include "io/atomic_file.h"
#include "io/dir_walk.h"
#include "io/file_data.h"
#include "log2csv.h"
#include "rows/csv_writer.h"
#include "string/error_message.h"
#include "string/exceptions.h"
#include "thread/event.h"
#include "thread/fast_lock.h"
#include "thread/thread.h"

namespace Velk {

namespace {

// CAtomicFile's code of a commit whose new file is in place but whose
// folder's sync failed.
constexpr int UnsyncedFolderCode = 10;

// What an interrupt must remove: the named new file and the lock
// directory of the replacement under way, as the signal handler reads
// them (no allocation, no lock there).
char interrupt_temp[PATH_MAX];
char interrupt_lock_dir[PATH_MAX];
constexpr int interrupt_signals[] = {SIGINT, SIGTERM, SIGHUP};

void OnInterrupt(int signal_number) {
  if (interrupt_temp[0]) ::unlink(interrupt_temp);
  if (interrupt_lock_dir[0]) ::rmdir(interrupt_lock_dir);
  // The handler was reset on entry: the signal now ends the process as it
  // would have.
  ::raise(signal_number);
}

void CopyForInterrupt(char (&to)[PATH_MAX], const stringEx& path) noexcept {
  if (path.empty()) return;
  if (path.length() < sizeof to && !std::memchr(path.data(), '\0', path.length())) {
    std::memcpy(to, path.data(), path.length());
    to[path.length()] = '\0';
  }
}

// The handler of the interrupt signals, but of those the caller ignored,
// which stay ignored.
void HandleInterrupts(void (*handler)(int), int flags) noexcept {
  struct sigaction action {};  // an empty mask
  action.sa_handler = handler;
  action.sa_flags = flags;
  for (const int signal_number : interrupt_signals) {
    struct sigaction old {};
    if (::sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
      ::sigaction(signal_number, &action, nullptr);
  }
}

// The interrupt signals that `handler` took back to their default action.
void UnhandleInterrupts(void (*handler)(int)) noexcept {
  const struct sigaction action {};  // SIG_DFL (0), an empty mask
  for (const int signal_number : interrupt_signals) {
    struct sigaction old {};
    if (::sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler == handler)
      ::sigaction(signal_number, &action, nullptr);
  }
}

void ArmInterrupts(const CAtomicFile& file) noexcept {
  CopyForInterrupt(interrupt_temp, file.GetTempPath());
  CopyForInterrupt(interrupt_lock_dir, file.GetLockDirPath());
  if (!interrupt_temp[0] && !interrupt_lock_dir[0]) return;
  HandleInterrupts(OnInterrupt, SA_RESETHAND);
}

// Holds the interrupt signals back while the files to remove and the
// handler that removes them change together: one that comes meanwhile is
// taken once both agree.
class interrupts_held {
 public:
  interrupts_held() noexcept {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal_number : interrupt_signals) sigaddset(&held, signal_number);
    ::pthread_sigmask(SIG_BLOCK, &held, &old_);
  }
  interrupts_held(const interrupts_held&) = delete;
  interrupts_held& operator=(const interrupts_held&) = delete;
  ~interrupts_held() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  // The mask from before: a wait on the outside world (a FIFO's reader)
  // runs under it, so that the signals that end the run end that wait.
  const sigset_t& Before() const noexcept { return old_; }

 private:
  sigset_t old_;
};

// A regular file behind a descriptor (the shell's ">>") takes the rows as
// they come, and a fatal signal can cut a write into it between pages: an
// interrupt, a termination or a hang-up that comes while a write is under
// way, on any thread, waits for its end and then ends the run as it would
// have. A write into a pipe, a FIFO, a socket or a terminal may wait for
// its reader for ever: nothing is held across those.
std::atomic<int> writes_under_way{0};
std::atomic<int> held_signal{0};

// The signal's own end: in a handler it comes once the handler returns,
// elsewhere at once.
void EndBySignal(int signal_number) noexcept {
  const struct sigaction action {};  // SIG_DFL (0), an empty mask
  ::sigaction(signal_number, &action, nullptr);
  ::raise(signal_number);
}

void OnSignalDuringWrites(int signal_number) {
  // Told before the count is read: a write that starts meanwhile sees it
  // and does not start.
  held_signal.store(signal_number);
  if (writes_under_way.load() == 0) EndBySignal(signal_number);
}

void HoldSignalsAcrossWrites() noexcept { HandleInterrupts(OnSignalDuringWrites, SA_RESTART); }

// (Nothing where they were not held.)
void ReleaseSignalsHeldAcrossWrites() noexcept { UnhandleInterrupts(OnSignalDuringWrites); }

// One write during which those signals wait.
class write_under_way {
 public:
  write_under_way() noexcept {
    writes_under_way.fetch_add(1);
    if (const int signal_number = held_signal.load()) EndBySignal(signal_number);
  }
  write_under_way(const write_under_way&) = delete;
  write_under_way& operator=(const write_under_way&) = delete;
  ~write_under_way() {
    if (writes_under_way.fetch_sub(1) == 1)
      if (const int signal_number = held_signal.load()) EndBySignal(signal_number);
  }
};

void DisarmInterrupts() noexcept {
  if (!interrupt_temp[0] && !interrupt_lock_dir[0]) return;
  UnhandleInterrupts(OnInterrupt);
  interrupt_temp[0] = interrupt_lock_dir[0] = '\0';
}

// What ends each row, and separates rows in a file.
constexpr char RowLineEnd[] = "\r\n";

// The rows' bytes go to the new file in portions of this size. Nobody sees
// that file before it is whole, so the size is the run's to choose: a few
// large writes cost far less system time than many of 8 KiB.
constexpr int CsvWritePortion = 256 * 1024;
// What a pipe that takes the rows is asked to hold: the most an
// unprivileged process may ask for by default (/proc/sys/fs/pipe-max-size).
constexpr int PipeRoom = 1 << 20;

// The new file is synced in the background every this many bytes of rows:
// a durable commit then has the last step's bytes left to sync, not all of
// them at once. On a virtual disk every byte that is not synced yet costs
// the commit its write to the host's disk; synced as the rows come, that
// write overlaps the scan, and a thread that waits for it costs no
// processor time.
constexpr std::uint64_t CsvSyncStep = std::uint64_t{8} << 20;

// The thread that syncs the new file when asked, one sync at a time.
class sync_thread final : public TThread {
 public:
  explicit sync_thread(CAtomicFile& file) : file_(file) {}
  ~sync_thread() noexcept(false) override = default;

  // From the writing thread: the bytes written so far are to be synced.
  void Ask() {
    const CFastLockGuard held(lock_);
    ++asked_;
    Wake();
  }
  // Stops the thread once the sync under way is done, and with `asked`
  // the one asked for last too; the first failure.
  std::exception_ptr Stop(bool asked) {
    {
      const CFastLockGuard held(lock_);
      if (!asked) synced_ = asked_;
      stop_ = true;
      Wake();
    }
    WaitFor();
    return failure_;
  }
  int Run() override {
    CFastLockGuard held(lock_);
    while (synced_ != asked_ || !stop_) {
      if (synced_ == asked_) {
        try {
          ResetEvent(wake_);
          WaitEvent(wake_, lock_);
        } catch (...) {  // no more syncs ahead: the commit's sync writes the rest
          break;
        }
        continue;
      }
      synced_ = asked_;
      held.Unlock();
      std::exception_ptr failure;
      try {
        file_.SyncWritten();
      } catch (...) {
        failure = std::current_exception();
      }
      held.Lock();
      if (failure) {
        failure_ = std::move(failure);
        break;
      }
    }
    return 0;
  }

 private:
  // Under the lock. A raise that fails has raised all the same.
  void Wake() noexcept {
    try {
      RaiseEvent(wake_);
    } catch (...) {
    }
  }

  CAtomicFile& file_;
  CFastLock lock_;
  CEvent wake_;  // raised when asked, and to stop
  // Under the lock:
  std::uint64_t asked_ = 0, synced_ = 0;
  bool stop_ = false;
  std::exception_ptr failure_;
};

// The file type bits of the output's mode; 0 when it cannot be asked.
mode_t OutputType(CSysFile& output) noexcept {
  struct stat status {};
  return ::fstat(static_cast<int>(output.GetHandle()), &status) == 0 ? status.st_mode & S_IFMT : 0;
}

// The bytes between two syncs: CsvSyncStep, or what the tests' variable
// says; none for an output that is no regular file (a pipe, a terminal,
// /dev/null), which has nothing to sync.
std::uint64_t SyncStep(CSysFile& output) {
  if (OutputType(output) != S_IFREG) return UINT64_MAX;
  const stringEx text = GetEnv(stringEx::view(SyncTestVariable));
  const std::int64_t step = text.empty() ? 0 : text.to_int(0, npos, 10);
  return step > 0 ? static_cast<std::uint64_t>(step) : CsvSyncStep;
}

}  // namespace

// The background syncs of the new file, the thread started at the first
// step (a small CSV has none). Where no thread can be started, the
// commit's sync writes everything, as it would anyway.
class csv_syncs {
 public:
  explicit csv_syncs(CAtomicFile& file) : file_(file), step_(SyncStep(file.GetFile())) {}
  csv_syncs(const csv_syncs&) = delete;
  csv_syncs& operator=(const csv_syncs&) = delete;
  // A failure here is dropped: the run fails or has failed for another.
  ~csv_syncs() {
    if (!thread_) return;
    try {
      static_cast<void>(thread_->Stop(false));
      delete thread_.release();
    } catch (...) {
    }
  }

  // From the writing thread (one at a time).
  void Written(std::size_t bytes) {
    pending_ += bytes;
    if (pending_ < step_) return;
    pending_ = 0;
    if (!thread_ && !refused_) {
      try {
        auto thread = std::make_unique<sync_thread>(file_);
        thread->Resume();
        thread_ = std::move(thread);
      } catch (...) {
        refused_ = true;
      }
    }
    if (thread_) thread_->Ask();
  }
  // Waits for the syncs asked for; throws the first that failed (the file
  // system reports a failed write-back once only: the commit's own sync
  // would not see it again).
  void Finish() {
    if (!thread_) return;
    const std::exception_ptr failure = thread_->Stop(true);
    delete thread_.release();  // a failure of its end reaches the caller
    if (failure) std::rethrow_exception(failure);
  }

 private:
  CAtomicFile& file_;
  const std::uint64_t step_;
  std::uint64_t pending_ = 0;  // written since the last step
  std::unique_ptr<sync_thread> thread_;
  bool refused_ = false;
};

namespace {

// The byte of the file whose record lock is the runs' turn to write: the
// last one a file can have, which no data and no other range lock but one
// over the whole file (or to its end) covers.
constexpr std::int64_t TurnByte = std::numeric_limits<std::int64_t>::max();

// One run's turn to write into a regular file behind a descriptor, held
// for one write: runs of the tool writing into one file take turns, so
// that none looks at the file's end while another's write is half done
// (the size grows page by page) or writes between another's look and its
// write. Waited for outside any write under way: a signal that ends the
// run ends the wait. Where the file takes no record locks the runs go
// without turns.
class write_turn {
 public:
  explicit write_turn(CSysFile& file) noexcept : file_(file) {
    try {
      file_.Lock(TurnByte, 1, F_WRLCK);
      held_ = true;
    } catch (...) {
    }
  }
  write_turn(const write_turn&) = delete;
  write_turn& operator=(const write_turn&) = delete;
  // (The lock goes with the process at the latest.)
  ~write_turn() {
    if (!held_) return;
    try {
      file_.Unlock(TurnByte, 1);
    } catch (...) {
    }
  }

 private:
  CSysFile& file_;
  bool held_ = false;
};

// A regular file that the rows join behind a descriptor (the shell's ">>"
// or ">"), where other runs may have written before. A write that failed
// part-way (a full disk, a file-size limit, a kill) leaves the file ending
// inside a row: a write of rows starts a line of its own, beginning with
// the line end where the byte before the place it lands at (the file's end
// when appending, else the descriptor's position) ends no line, and with
// its LF alone after a CR. The file is read through an open of its own;
// one the run may not read is not looked at.
class joined_file {
 public:
  explicit joined_file(const CSysFile& file) {
    const int descriptor = static_cast<int>(file.GetHandle());
    const int flags = ::fcntl(descriptor, F_GETFL);
    appends_ = flags != -1 && (flags & O_APPEND) != 0;
    try {
      const std::string name = "/proc/self/fd/" + std::to_string(descriptor);
      reader_.OpenPath(stringEx(name.data(), name.size()), O_RDONLY);
    } catch (...) {  // not looked at
    }
  }

  joined_file(const joined_file&) = delete;
  joined_file& operator=(const joined_file&) = delete;
  // The look went through a descriptor only read: its close loses nothing,
  // whatever it reports (a network file system's failed write-back of the
  // rows is their own descriptor's to report).
  ~joined_file() {
    try {
      reader_.Close();
    } catch (const sysfileExp&) {
    }
  }

  // What a write of rows into `file` now begins with: "", LF or CR LF.
  std::string_view LineEndBefore(CSysFile& file) noexcept {
    if (!reader_.IsOpen()) return {};
    const int descriptor = static_cast<int>(file.GetHandle());
    off_t lands = -1;
    if (appends_) {
      struct stat status {};
      if (::fstat(descriptor, &status) == 0) lands = status.st_size;
    } else {
      lands = ::lseek(descriptor, 0, SEEK_CUR);
    }
    if (lands <= 0) return {};
    char last = '\n';
    try {
      if (reader_.ReadPos(&last, 1, lands - 1) != 1) return {};
    } catch (...) {
      return {};
    }
    const std::string_view line_end(RowLineEnd);
    return last == '\n' ? std::string_view() : last == '\r' ? line_end.substr(1) : line_end;
  }

 private:
  CSysFile reader_;
  bool appends_ = false;
};

// The file's sink, asking for a sync each time a step of bytes has passed.
// Once a write has failed it takes no more bytes: the run has failed, and
// a pipe cannot tell how much of the failed write went out, so the rows
// still pending would repeat some of it. A regular file behind a
// descriptor is written in turns, each write starting a line, and a fatal
// signal waits for the write under way.
class syncing_sink final : public CGenericSeekableSink<CSysFile> {
 public:
  syncing_sink(const CSysFile& file, csv_syncs& syncs, bool joined)
      : CGenericSeekableSink<CSysFile>(file), syncs_(syncs) {
    if (joined) joined_ = std::make_unique<joined_file>(file);
  }
  std::size_t Write(const void* src, std::size_t len) override {
    if (failed_) return 0;
    std::size_t written;
    try {
      if (joined_) {
        const write_turn turn(GetIO());
        const std::string_view before = joined_->LineEndBefore(GetIO());
        const write_under_way held;
        if (before.empty()) {
          written = Base::Write(src, len);
        } else {
          // One write: nobody else's bytes come between.
          std::string bytes;
          bytes.reserve(before.size() + len);
          bytes.append(before).append(static_cast<const char*>(src), len);
          Base::Write(bytes.data(), bytes.size());
          written = len;
        }
      } else {
        written = Base::Write(src, len);
      }
    } catch (...) {
      failed_ = true;
      throw;
    }
    syncs_.Written(written);
    return written;
  }

 private:
  using Base = CGenericSeekableSink<CSysFile>;

  csv_syncs& syncs_;
  std::unique_ptr<joined_file> joined_;
  bool failed_ = false;
};

}  // namespace

void RefuseOutputAmongLogs(const std::vector<stringEx>& logs, const stringEx& output) {
  IMPL::DIR_IDENTITY output_id{};
  const bool exists = IMPL::GetDirIdentity(output, output_id);
  for (const stringEx& log : logs) {
    IMPL::DIR_IDENTITY id{};
    if (log.compare(output) == 0 || (exists && IMPL::GetDirIdentity(log, id) && id == output_id)) {
      CErrorMessage("RunLogToCsv",
                    "the output file is also an input log: " + std::string(output.data(), output.length()))
          .Throw<ioExp>(4);
    }
  }
}

csv_output::csv_output(const stringEx& path) {
  {
    const interrupts_held held;
    file_.Open(path, 0666, 8, held.Before());
    ArmInterrupts(file_);
  }
  if (file_.IsStream()) {
    struct stat output {}, standard {};
    shares_standard_output_ = ::fstat(static_cast<int>(file_.GetFile().GetHandle()), &output) == 0 &&
                              ::fstat(STDOUT_FILENO, &standard) == 0 && output.st_dev == standard.st_dev &&
                              output.st_ino == standard.st_ino;
  }
  // A pipe takes the rows a megabyte at a time where the system allows it
  // (it holds 64 KiB at first): the writes of CsvWritePortion then seldom
  // wait for its reader. Where it does not, or holds more already, the
  // pipe stays as it was.
  if (OutputType(file_.GetFile()) == S_IFIFO) {
    const int pipe = static_cast<int>(file_.GetFile().GetHandle());
    const int room = ::fcntl(pipe, F_GETPIPE_SZ);
    if (room >= 0 && room < PipeRoom) static_cast<void>(::fcntl(pipe, F_SETPIPE_SZ, PipeRoom));
  }
  // A regular file behind a descriptor: written in turns, each write
  // starting a line, and a fatal signal waits for the write under way.
  const bool joined = file_.IsStream() && OutputType(file_.GetFile()) == S_IFREG;
  if (joined) HoldSignalsAcrossWrites();
  CsvWriterHandle() = CSharedObject<CCsvWriter>(new CCsvWriter);
  CCsvWriter& writer = *CsvWriterHandle();
  // A stream's reader takes lines: each row ends with the line end, the
  // last one too, and each write carries whole rows, so that runs appended
  // at once meet only between rows and what follows (another run's rows, a
  // total) starts a line of its own. A file keeps its rows' bytes as they
  // are.
  writer.EndEachRow(file_.IsStream());
  syncs_ = std::make_unique<csv_syncs>(file_);
  writer.Open(DataSinkHandle(new syncing_sink(file_.GetFile(), *syncs_, joined)), ',', '"',
              stringEx::view(RowLineEnd), CsvWritePortion);
}

csv_output::~csv_output() {
  if (committed_) return;
  try {
    CsvWriterHandle().reset_reporting();
  } catch (...) {  // the run's own failure is the one reported
  }
  ReleaseSignalsHeldAcrossWrites();
  syncs_.reset();  // before the file goes
  const interrupts_held held;
  file_.Abandon();
  DisarmInterrupts();
}

void csv_output::Commit() {
  // The last rows, then the writer's hold on the file goes.
  CsvWriterHandle().reset_reporting();
  ReleaseSignalsHeldAcrossWrites();
  syncs_->Finish();
  stringEx unsynced;  // the folder's failed sync, after the rename
  {
    const interrupts_held held;
    // Synced before the rename and the directory after it: a power loss
    // too leaves the old rows or the new ones.
    try {
      file_.Commit(true);
    } catch (const sysfileExp& e) {
      if (e.code != UnsyncedFolderCode) {
        // The run fails; the new rows that could not go (an append-only
        // folder) are said where they stay.
        if (!file_.GetLeftTempPath().empty()) {
          const stringEx& left = file_.GetLeftTempPath();
          std::cerr << "qorma-log2csv: the new CSV stays as \""
                    << EscapedName(std::string_view(left.data(), left.length())) << "\": it could not be removed: "
                    << CErrorMessage::ErrorText(file_.GetLeftTempError()) << "\n";
          std::cerr.flush();
        }
        throw;
      }
      unsynced = e.message;
    }
    committed_ = true;
    DisarmInterrupts();
  }
  // The CSV is whole and in place; a lock folder that would not go is
  // said, and the next run takes it over.
  if (!file_.GetLeftLockDir().empty()) {
    const stringEx& dir = file_.GetLeftLockDir();
    std::cerr << "qorma-log2csv: the lock folder \"" << EscapedName(std::string_view(dir.data(), dir.length()))
              << "\" could not be removed: " << CErrorMessage::ErrorText(file_.GetLeftLockError()) << "\n";
    std::cerr.flush();
  }
  // The new rows are whole and in place; a crash may yet undo the rename.
  if (!unsynced.empty()) {
    CErrorMessage("RunLogToCsv", "the new CSV is in place, but may not survive a crash")
        .Detail("file path", file_.GetPath())
        .Cause(unsynced)
        .Throw<ioExp>(UnsyncedFolderCode);
  }
}

}  // namespace Velk
