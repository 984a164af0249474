// The file and stream loggers, and the stream logger's process-wide time
// header, built by this unit's start-up.
#include "log/file_logger.h"

#include <unistd.h>

#include <string_view>

#include "io/file_data.h"
#include "log/period_file.h"
#include "string/unit_modules.h"
#include "string/unit_startup.h"
#include "thread/time_base.h"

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

// --- CFileLogger -------------------------------------------------------------------

template <class F>
CFileLogger<F>::CFileLogger(const F& file) : file_(file) {
  line_.reserve_text_exact(InitialLineCapacity - 1);
  field_.reserve_text_exact(InitialFieldCapacity - 1);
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
void CFileLogger<F>::AppendTimeHeader(const CTime& time) {
  const std::int64_t microseconds = time;
  const int zone = ResolveZone(LocalZoneMark);
  const stringEx format = stringEx::view(LogTimeHeaderFormat, LogTimeHeaderFormatLength);
  if (microseconds < 0) {  // rare enough to format whole
    time.Format(line_, format, zone, field_);
    return;
  }
  const std::int64_t second = microseconds / 1000000;
  if (second != header_second_ || zone != header_zone_) {
    header_second_ = -1;
    header_.clear();
    time.Format(header_, format, zone, field_);
    const std::size_t dot = header_.rfind('.', npos);
    if (dot == npos || header_.length() - dot <= 6) {
      line_.append(header_.data(), header_.length());
      return;
    }
    header_second_ = second;
    header_zone_ = zone;
    header_micro_at_ = dot + 1;
  }
  const std::size_t at = line_.length() + header_micro_at_;
  line_.append(header_.data(), header_.length());
  auto fraction = static_cast<unsigned>(microseconds % 1000000);
  char* digits = line_.data() + at;
  for (int i = 5; i >= 0; --i, fraction /= 10) digits[i] = static_cast<char>('0' + fraction % 10);
}

template <class F>
void CFileLogger<F>::WriteLine(const CTime& time, int level, const stringEx& source, const stringEx& text) {
  line_.clear();
  // The cut line that a failed record left ends before this one starts.
  if (torn_) line_.push_back('\n');
  AppendTimeHeader(time);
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
  time.Format(line_, stream_time_header.get(), LocalZoneMark, field_);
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
