// The scan of a run's portions, on one thread or on several. Several
// threads (the calling one among them) take the portions in order and scan
// each into rows of its own; the thread that finishes the portion whose
// rows are due next writes them, and those of the finished portions after
// it, so the rows reach the writer in the portions' order.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "log2csv.h"
#include "regex/rx_string_layer.h"
#include "rows/csv_writer.h"
#include "string/error_message.h"
#include "string/fast_path.h"
#include "thread/event.h"
#include "thread/fast_lock.h"
#include "thread/thread.h"

namespace Velk {

namespace {

// Where a log's name leads, every link on the way followed; empty when it
// cannot be told (the name is gone, or a folder on the way is closed), and
// the name is then taken for a file of its own. Memory running out fails
// the run, as anywhere in the scan.
std::string PlaceOf(const stringEx& path) {
  char* const place = ::realpath(path.c_str(), nullptr);
  if (!place) {
    if (errno == ENOMEM) throw std::bad_alloc();
    return std::string();
  }
  std::string text = place;
  std::free(place);
  return text;
}

}  // namespace

bool read_once::First(const FILE_IDENTITY& identity, std::size_t log) {
  if (slots_.empty()) slots_.resize(logs_.size() + logs_.size() / 3 + 1);
  // Linear probing from the hash's place, the multiply's high half mapping
  // it onto the table; at most one slot a log is taken, so one stays free.
  const std::uint64_t hash = (identity.inode ^ identity.device * 0xC2B2AE3D27D4EB4Fu) * 0x9E3779B97F4A7C15u;
  std::size_t at = static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * slots_.size()) >> 64);
  for (;; at = at + 1 == slots_.size() ? 0 : at + 1) {
    slot& taken = slots_[at];
    if (taken.state == slot_state::free) {
      taken = {identity.device, identity.inode, static_cast<std::uint32_t>(log), slot_state::one_log, identity.linked};
      return true;
    }
    if (taken.device == identity.device && taken.inode == identity.inode) break;
  }
  // A second log of this identity: the same file only where the file has
  // more than one link, or where both lead to one place.
  slot& met = slots_[at];
  if (met.state == slot_state::one_log) {
    shared_identity first;
    first.linked = met.linked;
    if (std::string place = PlaceOf(logs_[met.index]); !place.empty()) first.places.insert(std::move(place));
    met.index = static_cast<std::uint32_t>(shared_.size());
    met.state = slot_state::shared;
    shared_.push_back(std::move(first));
  }
  shared_identity& read = shared_[met.index];
  if (identity.linked && read.linked) return false;
  if (std::string place = PlaceOf(logs_[log]); !place.empty() && !read.places.insert(std::move(place)).second)
    return false;
  read.linked = read.linked || identity.linked;
  return true;
}

namespace {

// The rows of one portion, from the thread that scans it to the one that
// writes them. Each on cache lines of its own: the writer's length changes
// with every row, and neighbouring slots are written by other threads at
// the same time.
struct alignas(128) PORTION_ROWS {
  CCsvWriter rows;  // in memory, in the output's format
  std::uint64_t p2p = 0;
  std::exception_ptr failure;
  FILE_IDENTITY identity;  // of its log's file, unless passed over
  bool done = false;
  bool passed_over = false;  // its log was no regular file when opened
};

class scan_worker;

// A log passed over, kept once however many of its portions were.
void KeepPassedOver(std::vector<std::size_t>& logs, std::size_t log) {
  if (logs.empty() || logs.back() != log) logs.push_back(log);
}

// Whether the log of a portion opened as `identity` is a second name of a
// file read before. The portions come in order; the first of each log
// asks the run's set, the others follow its answer.
class second_names {
 public:
  explicit second_names(const std::vector<stringEx>& logs) noexcept : read_(logs) {}
  bool Of(std::size_t log, const FILE_IDENTITY& identity) {
    if (log != asked_) {
      asked_ = log;
      second_ = !read_.First(identity, log);
    }
    return second_;
  }

 private:
  read_once read_;
  std::size_t asked_ = SIZE_MAX;
  bool second_ = false;
};

// The rows of a second name go nowhere: a writer of their own takes them,
// and the slot's keeps its storage.
void DropRows(CCsvWriter& rows) {
  byteEx nowhere;
  CCsvWriter sink;
  sink.Open(nowhere, rows.GetDelimiter(), rows.GetQuote(), rows.GetLineEnd());
  sink.TakeRows(rows);
}

// A portion's rows take about a twelfth of its bytes in a log of blocks
// only (a row of about 80 bytes for a block of about 1 KiB): an eighth
// leaves room.
constexpr std::size_t RowsRoom = ScanPortionSize / 8;
// Portions whose rows may be held, per thread: while the thread of the
// portion due next is kept off its processor for a while (a loaded
// machine), the others go on with the portions after it.
constexpr std::size_t SlotsPerThread = 4;
// The pipeline's lock is held for a few steps at a time.
constexpr int PipelineLockSpins = 1000;

// A thread takes portion k only once the rows of portion k - slots are
// written, so at most `slots` portions' rows are held at any time, each in
// a slot of its own: memory for a few portions' rows per thread, whatever
// the input.
class scan_pipeline {
 public:
  scan_pipeline(const std::vector<stringEx>& logs, const SCAN_PLAN& plan, CCsvWriter& writer);
  scan_pipeline(const scan_pipeline&) = delete;
  scan_pipeline& operator=(const scan_pipeline&) = delete;
  // Stops the threads and waits for them.
  ~scan_pipeline() noexcept(false);

  // The calling thread's share of the work, then the end of the others';
  // throws the failure of the first portion that failed, or of writing.
  // Returns the logs passed over (ScanLogs).
  std::vector<std::size_t> Run(std::uint64_t& p2p);
  // One thread's work: portion after portion until none is left;
  // `own_thread` on a thread of the pipeline's own.
  void Work(bool own_thread);

 private:
  // Under the lock, by the thread that finished portion `done`: writes the
  // finished rows due next, unless another thread is at it.
  void WriteDue();
  // Under the lock: no portion is taken any more.
  void Fail(std::exception_ptr failure);
  void Stop();

  const std::vector<stringEx>& logs_;
  const std::vector<LOG_PORTION>& portions_;
  CCsvWriter& writer_;
  std::vector<PORTION_ROWS> slots_;
  std::vector<std::unique_ptr<scan_worker>> workers_;

  CFastLock lock_;
  // Raised when a slot is free again, and when the threads must stop.
  CEvent room_;
  // Under the lock:
  std::size_t next_ = 0;     // the next portion to take
  std::size_t written_ = 0;  // the portions whose rows are written
  bool writing_ = false;     // a thread is writing rows
  bool stop_ = false;
  std::exception_ptr failure_;
  std::uint64_t p2p_ = 0;
  std::vector<std::size_t> passed_over_;  // in the order their rows are due
  second_names second_names_;             // asked as the rows are due
};

class scan_worker final : public TThread {
 public:
  explicit scan_worker(scan_pipeline& pipeline) : pipeline_(pipeline) {}
  ~scan_worker() noexcept(false) override = default;
  int Run() override {
    pipeline_.Work(true);
    return 0;
  }

 private:
  scan_pipeline& pipeline_;
};

scan_pipeline::scan_pipeline(const std::vector<stringEx>& logs, const SCAN_PLAN& plan, CCsvWriter& writer)
    : logs_(logs),
      portions_(plan.portions),
      writer_(writer),
      slots_(SlotsPerThread * plan.threads),
      second_names_(logs) {
  for (PORTION_ROWS& slot : slots_) {
    // Room for the rows of a portion full of blocks, so that they are not
    // copied as they grow.
    byteEx storage;
    storage.reserve(RowsRoom);
    slot.rows.Open(storage, writer.GetDelimiter(), writer.GetQuote(), writer.GetLineEnd());
    slot.rows.quoting_mode = writer.quoting_mode;
    slot.rows.EndEachRow(writer.EndsEachRow());
  }
  // A thread the system refuses leaves the work to those there are: the
  // calling thread takes portions too.
  workers_.reserve(plan.threads);
  for (unsigned i = 1; i < plan.threads; ++i) {
    try {
      auto worker = std::make_unique<scan_worker>(*this);
      worker->Resume();
      workers_.push_back(std::move(worker));
    } catch (...) {
      break;
    }
  }
}

scan_pipeline::~scan_pipeline() noexcept(false) { Stop(); }

void scan_pipeline::Stop() {
  lock_.Lock(PipelineLockSpins);
  stop_ = true;
  RaiseEvent(room_);
  lock_.Unlock();
  for (const std::unique_ptr<scan_worker>& worker : workers_) worker->WaitFor();
  workers_.clear();
}

void scan_pipeline::Fail(std::exception_ptr failure) {
  if (!failure_) failure_ = std::move(failure);
  stop_ = true;
  RaiseEvent(room_);
}

std::vector<std::size_t> scan_pipeline::Run(std::uint64_t& p2p) {
  Work(false);
  Stop();
  if (failure_) std::rethrow_exception(failure_);
  // Rows missing without a failure would be a fault of the pipeline: never
  // reported as success.
  if (written_ != portions_.size())
    CErrorMessage("ScanLogs", "the rows of a portion were not written").Throw<ioExp>(9);
  p2p += p2p_;
  return std::move(passed_over_);
}

void scan_pipeline::WriteDue() {
  if (writing_) return;  // that thread sees these rows too
  writing_ = true;
  while (written_ < portions_.size()) {
    PORTION_ROWS& slot = slots_[written_ % slots_.size()];
    if (!slot.done) break;
    if (slot.failure) {
      // Its rows and those after it never count: the run fails here.
      Fail(slot.failure);
      break;
    }
    const bool second_name = !slot.passed_over && second_names_.Of(portions_[written_].log, slot.identity);
    lock_.Unlock();
    std::exception_ptr failure;
    try {
      if (second_name)
        DropRows(slot.rows);
      else
        writer_.TakeRows(slot.rows);
    } catch (...) {
      failure = std::current_exception();
    }
    lock_.Lock(PipelineLockSpins);
    if (failure) {
      Fail(failure);
      break;
    }
    if (!second_name) p2p_ += slot.p2p;
    if (slot.passed_over) KeepPassedOver(passed_over_, portions_[written_].log);
    slot.done = false;
    ++written_;
    RaiseEvent(room_);
  }
  writing_ = false;
}

void scan_pipeline::Work(bool own_thread) {
  OPEN_LOG open;
  stringEx buffer;
  std::vector<stringEx> row;
  bool locked = false;
  try {
    // Each thread has its own compiled header pattern: matching through one
    // record from several threads would make them build its automata again.
    stringEx pattern = stringEx::view(HeaderPatternText);
    const RxHandle header = stringEx::regex_compile(pattern, false, true, RX_EXTENDED, false);
    lock_.Lock(PipelineLockSpins);
    locked = true;
    while (!stop_ && next_ < portions_.size()) {
      if (next_ >= written_ + slots_.size()) {
        ResetEvent(room_);
        WaitEvent(room_, lock_);
        continue;
      }
      const std::size_t k = next_++;
      if (own_thread) IMPL::MarkFastPath(IMPL::FAST_PATH::tool_scan_threads);
      PORTION_ROWS& slot = slots_[k % slots_.size()];
      lock_.Unlock();
      locked = false;
      try {
        const LOG_PORTION& portion = portions_[k];
        ROW_TARGET target{&slot.rows, &row, 0};
        slot.passed_over = !OpenLog(open, logs_, portion.log);
        if (!slot.passed_over) {
          slot.identity = open.identity;
          ScanLogPortion(open, portion, buffer, header, target);
        }
        slot.p2p = target.p2p;
      } catch (...) {
        slot.failure = std::current_exception();
        // The file's place is no longer known.
        CloseLog(open);
      }
      lock_.Lock(PipelineLockSpins);
      locked = true;
      slot.done = true;
      // The portions after a failed one are of no use.
      if (slot.failure) stop_ = true;
      if (k == written_) WriteDue();
    }
    lock_.Unlock();
    locked = false;
    CloseLog(open);
  } catch (...) {
    // A failure of the thread's own steps (its locks, its events, closing).
    if (!locked) lock_.Lock(PipelineLockSpins);
    locked = true;
    try {
      Fail(std::current_exception());
    } catch (...) {  // the first failure is the one reported
    }
  }
  if (locked) lock_.Unlock();
  CloseLog(open);
}

}  // namespace

std::vector<std::size_t> ScanLogs(const std::vector<stringEx>& logs, const SCAN_PLAN& plan, CCsvWriter& writer,
                                  std::uint64_t& p2p) {
  if (plan.threads > 1) {
    scan_pipeline pipeline(logs, plan, writer);
    return pipeline.Run(p2p);
  }
  // One thread: the rows go straight to the writer, and a second name is
  // known before its file is read.
  OPEN_LOG open;
  stringEx buffer;
  ROW_TARGET target{&writer, &CurrentRow(), 0};
  std::vector<std::size_t> passed_over;
  second_names second(logs);
  for (const LOG_PORTION& portion : plan.portions) {
    if (!OpenLog(open, logs, portion.log)) {
      KeepPassedOver(passed_over, portion.log);
    } else if (!second.Of(portion.log, open.identity)) {
      ScanLogPortion(open, portion, buffer, HeaderPattern(), target);
    }
  }
  CloseLog(open);
  p2p += target.p2p;
  return passed_over;
}

}  // namespace Velk
