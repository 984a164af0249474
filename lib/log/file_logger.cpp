// The file and stream loggers, and the stream logger's process-wide time
// header, built by this unit's start-up.
#include "log/file_logger.h"

#include <string_view>

#include "io/file_data.h"
#include "log/period_file.h"
#include "string/unit_startup.h"
#include "thread/library_lock.h"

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
void CFileLogger<F>::WriteLine(const CTime& time, int level, const stringEx& source, const stringEx& text) {
  line_.clear();
  time.Format(line_, stringEx::view(LogTimeHeaderFormat, LogTimeHeaderFormatLength), LocalZoneMark, field_);
  try {
    line_.append(GetLogLevelWord(level), LogLevelWordLength);
    line_.append(source);
    line_.append(") ", 2);
    line_.append(text);
    line_.push_back('\n');
    // A short write would cut the line and glue the next record onto it:
    // the rest follows until the whole line is in the file.
    IMPL::WriteComplete(file_, line_.data(), line_.length(), "CFileLogger::Write");
  } catch (...) {  // the record is lost; the log goes on
  }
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
