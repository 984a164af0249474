// The file and stream loggers, their cache of the time header, and the
// stream logger's process-wide header format, built by this unit's start-up.
#include "log/file_logger.h"

#include <unistd.h>

#include <string_view>

#include "io/file_data.h"
#include "log/period_file.h"
#include "string/unit_modules.h"
#include "string/unit_startup.h"
#include "time/time_base.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

// The stream logger's header format. Moved out at exit, which leaves an
// empty text: a stream logger used later writes no header.
constinit IMPL::unit_global<stringEx> stream_time_header;

void ReleaseStreamTimeHeader() noexcept { const stringEx released = std::move(stream_time_header.get()); }

const bool unit_started = (stream_time_header.build(LogTimeHeaderFormat, LogTimeHeaderFormatLength),
                           IMPL::RegisterExitRelease<'S', &ReleaseStreamTimeHeader>(), true);

constexpr const char* level_words[] = {"Debug]   (", "Info]    (", "Warning] (",
                                       "Error]   (", "Notice]  (", "Fatal]   ("};
constexpr const char* unknown_level_word = "Unknown] (";

std::string_view View(const stringEx& text) noexcept { return {text.data() ? text.data() : "", text.length()}; }

}  // namespace

const char* GetLogLevelWord(int level) noexcept {
  const unsigned index = static_cast<unsigned>(level);
  return index < std::size(level_words) ? level_words[index] : unknown_level_word;
}

// --- The time header ------------------------------------------------------------

void IMPL::log_time_header::Append(stringEx& line, const CTime& time) {
  const std::int64_t microseconds = time;
  const int zone = ResolveZone(LocalZoneMark);
  const stringEx format = stringEx::view(LogTimeHeaderFormat, LogTimeHeaderFormatLength);
  if (microseconds < 0) {  // rare enough to format whole
    time.Format(line, format, zone);
    return;
  }
  const std::int64_t second = microseconds / 1000000;
  if (second != second_ || zone != zone_) {
    second_ = -1;
    header_.clear();
    time.Format(header_, format, zone);
    // The microseconds follow the last '.'.
    const std::size_t dot = header_.rfind('.', npos);
    if (dot == npos || header_.length() - dot <= 6) {
      line.append(header_.data(), header_.length());
      return;
    }
    second_ = second;
    zone_ = zone;
    micro_at_ = dot + 1;
  }
  const std::size_t at = line.length() + micro_at_;
  line.append(header_.data(), header_.length());
  const auto fraction = static_cast<unsigned>(microseconds % 1000000);
  char* const digits = line.data() + at;
  const unsigned pairs[3] = {fraction / 10000, fraction / 100 % 100, fraction % 100};
  for (int i = 0; i < 3; ++i) {
    digits[2 * i] = IMPL::decimal_pairs[2 * pairs[i]];
    digits[2 * i + 1] = IMPL::decimal_pairs[2 * pairs[i] + 1];
  }
}

// --- CFileLogger -------------------------------------------------------------------

template <class F>
CFileLogger<F>::CFileLogger(const F& file) : file_(file) {
  line_.reserve_text_exact(InitialLineCapacity - 1);
}

template <class F>
CFileLogger<F>::~CFileLogger() noexcept {
  try {
    file_.Close();
  } catch (...) {  // a logger going away has no one to tell
  }
}

template <class F>
void CFileLogger<F>::Write(const CTime& time, int level, const stringEx& source, const stringEx& text) {
  WriteLine(time, level, source, text);
}

template <class F>
void CFileLogger<F>::WriteLine(const CTime& time, int level, const stringEx& source, const stringEx& text) {
  line_.clear();
  // The cut line that a failed record left ends before this one starts.
  if (torn_) line_.push_back('\n');
  header_.Append(line_, time);
  std::size_t written = 0;
  try {
    line_.append(GetLogLevelWord(level), LogLevelWordLength);
    line_.append(source);
    line_.append(") ", 2);
    line_.append(text);
    line_.push_back('\n');
    // A short write would cut the line and glue the next record onto it:
    // the rest follows until the whole line is in the file.
    IMPL::WriteComplete(file_, line_.data(), line_.length(), "CFileLogger::Write", &written);
    torn_ = false;
  } catch (...) {  // the record is lost; the log goes on
    if (written != 0) CutBack(written);
  }
}

template <class F>
void CFileLogger<F>::CutBack(std::size_t written) noexcept {
  // The file goes back to its size before the record, so that the record
  // leaves no trace; where it cannot (a pipe, a file that refuses), the
  // next record starts on a line of its own.
  try {
    // Only a record at the end of the file is cut: one written over older
    // bytes cannot give them back.
    const std::int64_t end = file_.GetCurrentPos();
    const std::int64_t start = end - static_cast<std::int64_t>(written);
    if (start >= 0 && file_.GetSize() == end && ::ftruncate(static_cast<int>(file_.GetHandle()), start) == 0) {
      file_.SeekBegin(start);
      return;
    }
  } catch (...) {  // not seekable: the line feed below stands in
  }
  torn_ = true;
}

template <class F>
void CFileLogger<F>::Flush() {
  try {
    file_.Flush();
  } catch (...) {
  }
}

template class CFileLogger<CSysFile>;
template class CFileLogger<CPeriodSysFile>;

// --- CStreamLogger -----------------------------------------------------------------

void CStreamLogger::Write(const CTime& time, int level, const stringEx& source, const stringEx& text) {
  line_.clear();
  // The process-wide format is the header's until it is let go at exit.
  if (!stream_time_header.get().empty()) header_.Append(line_, time);
  try {
    std::ostream& out = *stream_;
    out << View(line_);
    out.write(GetLogLevelWord(level), LogLevelWordLength);
    out << View(source);
    out.write(")\n", 2);
    out << View(text);
    out.write("\n\n", 2);
  } catch (...) {  // a stream that throws loses the record
  }
}

void CStreamLogger::Flush() {
  try {
    stream_->flush();
  } catch (...) {
  }
}

}  // namespace Velk
