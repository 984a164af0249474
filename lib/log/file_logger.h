// The concrete sinks of a log: CFileLogger writes each record as one text
// line to a file (the library's log line, which qorma-log2csv reads), and
// CStreamLogger writes records to a standard output stream. Loggers hold
// no lock: their CLog calls them one at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>

#include "io/sysfile.h"
#include "log/log.h"
#include "log/log_time_header.h"
#include "string/basic_buffer.h"
#include "string/exceptions.h"
#include "time/time.h"

namespace Velk {

// The source of the record in which a file logger reports records it lost.
inline constexpr char LogLossSource[] = "util.log";

namespace IMPL {

// The records a file logger lost and nobody has heard of yet: their count
// and why the first was lost (the errno's text, or, for a failure that
// names none, the first line of its message). Told in the log, at the
// Error level, just before the next record written whole ("3 log records
// lost: No space left on device"); when none is written whole again, told
// on standard error once, as that log line, when the logger goes or, at
// the latest, at normal process exit.
class log_losses {
 public:
  log_losses() noexcept = default;
  log_losses(const log_losses&) = delete;
  log_losses& operator=(const log_losses&) = delete;
  // What is still untold goes to standard error.
  ~log_losses();

  // One record more lost, by a failed call's errno, or by a library failure.
  void Count(int error) noexcept;
  void Count(const vkExp& failure) noexcept;
  // Records lost and untold; 0 when none.
  std::uint64_t Untold() const noexcept { return count_.load(std::memory_order_acquire); }
  // The report's text for `count` records: "<count> log record(s) lost: <why>".
  stringEx Text(std::uint64_t count) const;
  // `count` of the records lost were told in the log.
  void Told(std::uint64_t count) noexcept;
  // Tells the untold ones on standard error, once.
  void TellOnStandardError() noexcept;

 private:
  // One more, the first of them lost for `why` (made only when needed).
  template <class Why>
  void CountOne(Why&& why) noexcept;
  void Untrack() noexcept;

  std::atomic<std::uint64_t> count_{0};
  stringEx why_;
  // Among the losses that the process exit tells.
  log_losses* previous_ = nullptr;
  log_losses* next_ = nullptr;
  bool tracked_ = false;
};

}  // namespace IMPL

// The level word of a log line, exactly LogLevelWordLength characters:
// the level's name, "]", blanks and "(" ("Info]    ("). Levels outside
// 0-5 (compared unsigned, so negative ones too) are "Unknown] (".
inline constexpr std::size_t LogLevelWordLength = 10;
const char* GetLogLevelWord(int level) noexcept;

// One line per record on the file:
//   <time header><level word><source>) <text>\n
// The logger holds its own copy of the file (copies of a CSysFile share the
// descriptor) and writes each line in one write at the file's position: a
// file that other processes write too must be opened to append (O_APPEND),
// or each writes over the others' records. A record that cannot be written whole leaves no trace in
// the file: it is cut back to where the record began, or, where that cannot
// be done, the next record starts with a line feed, so every line is one
// whole record. The record is counted as lost and the loss reported: an
// Error record of the logger's own (source LogLossSource) goes just before
// the next record written whole, in the same write, else the same line goes
// to standard error when the logger goes or the process ends (log_losses).
// A failure to format the time reaches the CLog, which drops the record.
// F is CSysFile or CPeriodSysFile (log/period_file.h).
template <class F>
class CFileLogger : public ILogger {
 public:
  // The line buffer's first reservation, in bytes.
  static constexpr std::size_t InitialLineCapacity = 95;

  // Copies the file and reserves the line buffer; a failing reservation
  // propagates, with the copy let go.
  explicit CFileLogger(const F& file);
  CFileLogger(const CFileLogger&) = delete;
  CFileLogger& operator=(const CFileLogger&) = delete;
  // Closes this logger's copy; other copies keep the descriptor.
  ~CFileLogger() noexcept override;

  void Write(const CTime& time, int level, const stringEx& source, const stringEx& text) override;
  // Forces the file's data to the device; failures are swallowed.
  void Flush() override;

  // The logger's copy of the file.
  const F& GetFile() const noexcept { return file_; }

 protected:
  // The line of one record to the file at its current position, after the
  // report of records lost before it. A record is written whole or leaves
  // no trace: after a failed write the file is cut back to where the
  // record began, and the record is counted as lost.
  void WriteLine(const CTime& time, int level, const stringEx& source, const stringEx& text);
  // Appends the line of one record after its time header.
  void AppendRecord(int level, const stringEx& source, const stringEx& text);
  // Removes the `written` bytes of a failed record from the file's end;
  // where that cannot be done, marks the line as torn.
  void CutBack(std::size_t written) noexcept;

  F file_;
  stringEx line_;
  // A failed record left part of its line in the file: the next record
  // begins with a line feed.
  bool torn_ = false;
  IMPL::log_time_header header_;
  IMPL::log_losses losses_;
};

extern template class CFileLogger<CSysFile>;

// Records on a standard stream, each as the time header and level word,
// the source and ")" on one line, the text on the next, and an empty line:
// the header goes in as formatted output (the stream's width and fill apply
// to it), the level word and line ends unformatted, the source and text
// formatted. The stream is not owned and must outlive the logger; Write
// does not flush it.
class CStreamLogger : public ILogger {
 public:
  // Writes to the stream, which must outlive the logger.
  explicit CStreamLogger(std::ostream& stream) noexcept : stream_(&stream) {}
  CStreamLogger(const CStreamLogger&) = delete;
  CStreamLogger& operator=(const CStreamLogger&) = delete;

  void Write(const CTime& time, int level, const stringEx& source, const stringEx& text) override;
  // Flushes the stream; failures are swallowed.
  void Flush() override;

 private:
  std::ostream* stream_;
  stringEx line_;
  IMPL::log_time_header header_;
};

}  // namespace Velk
