// The CSV file of a run: never one of the logs, written whole or not at
// all. The rows go to a new file beside the output, which replaces it only
// once the last row is written; a failure, an interrupt or a kill leaves
// the output as it was.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "io/atomic_file.h"
#include "io/dir_walk.h"
#include "io/file_data.h"
#include "log2csv.h"
#include "rows/csv_writer.h"
#include "string/error_message.h"

namespace Velk {

namespace {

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

void ArmInterrupts(const CAtomicFile& file) noexcept {
  CopyForInterrupt(interrupt_temp, file.GetTempPath());
  CopyForInterrupt(interrupt_lock_dir, file.GetLockDirPath());
  if (!interrupt_temp[0] && !interrupt_lock_dir[0]) return;
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : interrupt_signals) {
    struct sigaction old {};
    // A signal the caller has ignored stays ignored.
    if (::sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
      ::sigaction(signal_number, &action, nullptr);
  }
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

 private:
  sigset_t old_;
};

void DisarmInterrupts() noexcept {
  if (!interrupt_temp[0] && !interrupt_lock_dir[0]) return;
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : interrupt_signals) {
    struct sigaction old {};
    if (::sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler == OnInterrupt)
      ::sigaction(signal_number, &action, nullptr);
  }
  interrupt_temp[0] = interrupt_lock_dir[0] = '\0';
}

// The rows' bytes go to the new file in portions of this size. Nobody sees
// that file before it is whole, so the size is the run's to choose: a few
// large writes cost far less system time than many of 8 KiB.
constexpr int CsvWritePortion = 256 * 1024;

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
    file_.Open(path, 0666, 8);
    ArmInterrupts(file_);
  }
  CsvWriterHandle() = CSharedObject<CCsvWriter>(new CCsvWriter);
  CsvWriterHandle()->Open(DataSinkHandle(new CGenericSeekableSink<CSysFile>(file_.GetFile())), ',', '"',
                          stringEx::view("\r\n"), CsvWritePortion);
}

csv_output::~csv_output() {
  if (committed_) return;
  try {
    CsvWriterHandle().reset_reporting();
  } catch (...) {  // the run's own failure is the one reported
  }
  const interrupts_held held;
  file_.Abandon();
  DisarmInterrupts();
}

void csv_output::Commit() {
  // The last rows, then the writer's hold on the file goes.
  CsvWriterHandle().reset_reporting();
  {
    const interrupts_held held;
    // Synced before the rename and the directory after it: a power loss
    // too leaves the old rows or the new ones.
    file_.Commit(true);
    committed_ = true;
    DisarmInterrupts();
  }
  // The CSV is whole and in place; a lock folder that would not go is
  // said, and the next run takes it over.
  if (!file_.GetLeftLockDir().empty()) {
    const stringEx& dir = file_.GetLeftLockDir();
    std::cerr << "qorma-log2csv: the lock folder \"" << std::string_view(dir.data(), dir.length())
              << "\" could not be removed: " << CErrorMessage::ErrorText(file_.GetLeftLockError()) << "\n";
    std::cerr.flush();
  }
}

}  // namespace Velk
