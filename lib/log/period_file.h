// Period files: files named after the time period they cover (an hour, a
// day, a week, a month, a year or a century), replaced by the next file
// when a write arrives in a later period, with the oldest files of the
// series beyond a keep count deleted after each switch. CPeriodSysFile is
// the descriptor form, CPeriodCFile the C-stream form; CPeriodFileLogger
// is the file logger that switches its file before each record.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <optional>

#include "io/cfile.h"
#include "io/dir.h"
#include "io/sysfile.h"
#include "log/file_logger.h"
#include "string/basic_buffer.h"
#include "time/time.h"

namespace Velk {

// Period kinds and the time part of their file names.
inline constexpr std::uint32_t PeriodHour = 1;     // "%Y-%M-%d_%H"
inline constexpr std::uint32_t PeriodDay = 2;      // "%Y-%M-%d"
inline constexpr std::uint32_t PeriodWeek = 3;     // "%Y-Week%wm", from Monday 00:00
inline constexpr std::uint32_t PeriodMonth = 4;    // "%Y-%M"
inline constexpr std::uint32_t PeriodYear = 5;     // "%Y"
inline constexpr std::uint32_t PeriodCentury = 6;  // "Century-%Y", the year that opened it
// Any other kind has no time part and never switches while a file is open.

// prefix + the time in the kind's format, in the local zone + suffix; an
// empty result is "Invalid_Period_File_Name".
stringEx PeriodFileName(const CTime& time, std::uint32_t kind, const stringEx& prefix, const stringEx& suffix);

// Deletes the oldest files of the series prefix*suffix in the directory
// beyond keep (only for 1 <= keep <= 2147483646): the names sort in time
// order, so the smallest go, smallest first. Only names whose part between
// prefix and suffix has the shape of a period name count; other files that
// the wildcard matches are never touched. Never fails: errors are ignored.
void CleanupPeriodFiles(CDir directory, std::int32_t keep, const stringEx& prefix, const stringEx& suffix) noexcept;

namespace IMPL {
// The same test for both period files: time lies in the period of start
// (local zone). A kind outside 1-6 counts as the same period.
bool IsSamePeriod(std::uint32_t kind, const CTime& start, const CTime& time) noexcept;
// The clean-up of a series whose names have the one kind's shape, or, with
// no kind, any of the six shapes.
void CleanupPeriodFiles(const CDir& directory, std::int32_t keep, const stringEx& prefix, const stringEx& suffix,
                        std::optional<std::uint32_t> kind) noexcept;
}  // namespace IMPL

// A CSysFile that opens the file of a time's period in its directory.
// Copies share the descriptor until one of them switches. No lock: one
// thread at a time.
class CPeriodSysFile : public CSysFile {
 public:
  // The directory is made full now and created at the first switch. Keep
  // 0 or 2147483647 and more keep every file. The open parameters are
  // those of CSysFile::Open; append opens each file to append (O_APPEND):
  // every write lands at the file's end, so processes that share the
  // series keep each other's records.
  CPeriodSysFile(const stringEx& directory, std::uint32_t kind, const stringEx& prefix, const stringEx& suffix,
                 std::int32_t keep, bool append = true, int access = O_WRONLY, int creation = O_CREAT, int share = 0,
                 int mode = 0666, int flags = 0);

  // No file open, or time lies in a later (or earlier) period than the
  // one that opened the file.
  bool IsPeriodChanged(const CTime& time) const noexcept;
  // Opens the file of time's period unless it is the one open; force
  // opens it again all the same. The period start is set before the open:
  // when the directory or file cannot be opened the failure propagates,
  // and a file open before stays in use for the new period. When only the
  // close of the file open before fails, the new file is in use, positioned
  // as after a good switch, and that failure propagates.
  void Switch(const CTime& time, bool force);

  // The settings as given to the constructor (the directory made full),
  // and the time the last switch was made for (0 before the first).
  const CDir& GetDirectory() const noexcept { return directory_; }
  std::uint32_t GetPeriodKind() const noexcept { return kind_; }
  std::int32_t GetKeepCount() const noexcept { return keep_; }
  bool GetAppend() const noexcept { return append_; }
  CTime GetPeriodStart() const noexcept { return period_start_; }
  const stringEx& GetPrefix() const noexcept { return prefix_; }
  const stringEx& GetSuffix() const noexcept { return suffix_; }

 private:
  CDir directory_;
  std::uint32_t kind_;
  std::int32_t keep_;
  bool append_;
  CTime period_start_;
  stringEx prefix_;
  stringEx suffix_;
  std::int32_t access_;
  std::int32_t creation_;
  std::int32_t share_;
  std::int32_t mode_;
  std::int32_t flags_;
};

// The C-stream twin of CPeriodSysFile: opened with the C library's mode
// text, with no append flag and no seek.
class CPeriodCFile : public CCFile {
 public:
  // As CPeriodSysFile's, with fopen's mode text.
  CPeriodCFile(const stringEx& directory, std::uint32_t kind, const stringEx& prefix, const stringEx& suffix,
               std::int32_t keep, const stringEx& open_mode = stringEx("a"));

  // As CPeriodSysFile's.
  bool IsPeriodChanged(const CTime& time) const noexcept;
  void Switch(const CTime& time, bool force);

  // The settings as given to the constructor, and the time the last switch
  // was made for.
  const CDir& GetDirectory() const noexcept { return directory_; }
  std::uint32_t GetPeriodKind() const noexcept { return kind_; }
  std::int32_t GetKeepCount() const noexcept { return keep_; }
  CTime GetPeriodStart() const noexcept { return period_start_; }
  const stringEx& GetPrefix() const noexcept { return prefix_; }
  const stringEx& GetSuffix() const noexcept { return suffix_; }
  const stringEx& GetOpenMode() const noexcept { return open_mode_; }

 private:
  CDir directory_;
  std::uint32_t kind_;
  std::int32_t keep_;
  CTime period_start_;
  stringEx prefix_;
  stringEx suffix_;
  stringEx open_mode_;
};

extern template class CFileLogger<CPeriodSysFile>;

// The file logger over a period file that switches the file, on its own
// copy, before writing each record. A plain CFileLogger<CPeriodSysFile>
// never switches.
template <class F>
class CPeriodFileLogger : public CFileLogger<F> {
 public:
  // Writes through its own copy of the period file.
  explicit CPeriodFileLogger(const F& file) : CFileLogger<F>(file) {}

  // A failing switch reaches the CLog, which drops the record; the logger
  // counts it as lost and reports it as every lost record.
  void Write(const CTime& time, int level, const stringEx& source, const stringEx& text) override;
};

extern template class CPeriodFileLogger<CPeriodSysFile>;

}  // namespace Velk
