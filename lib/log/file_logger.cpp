// The file and stream loggers, their cache of the time header, and the
// stream logger's process-wide header format, built by this unit's start-up.
#include "log/file_logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "io/data_object.h"
#include "io/sysfile_posix.h"
#include "io/uninterrupted.h"
#include "log/period_file.h"
#include "string/error_message.h"
#include "string/unit_modules.h"
#include "string/unit_startup.h"
#include "thread/fast_lock.h"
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

// The losses still untold, which the process exit tells: a list under a
// lock of its own, and whether the exit routine is registered yet.
constinit IMPL::constant_global<CFastLock> losses_lock;
constinit IMPL::log_losses* untold_losses = nullptr;
constinit bool losses_told_at_exit = false;

void TellUntoldLosses() noexcept {
  CFastLockGuard guard(losses_lock.value);
  while (untold_losses) untold_losses->TellOnStandardError();
  // Records lost later in the exit (a queue written out then) are told
  // by a routine registered again.
  losses_told_at_exit = false;
}

// All n bytes to the descriptor at its offset: 0, or the errno of the
// call that failed (EIO for one that took nothing). The count taken goes
// to `written`.
int WriteAll(int descriptor, const char* data, std::size_t n, std::size_t& written) noexcept {
  int error = 0;
  const std::size_t taken = IMPL::WriteLoop(data, n, [&](const void* p, std::size_t k) -> std::size_t {
    const ssize_t count = IMPL::PosixWrite(descriptor, p, k, error);
    if (count <= 0) return 0;
    written += static_cast<std::size_t>(count);
    return static_cast<std::size_t>(count);
  });
  return taken == n ? 0 : error != 0 ? error : EIO;
}

}  // namespace

// --- Lost records ---------------------------------------------------------------

IMPL::log_losses::~log_losses() { TellOnStandardError(); }

template <class Why>
void IMPL::log_losses::CountOne(Why&& why) noexcept {
  CFastLockGuard guard(losses_lock.value);
  if (count_.load(std::memory_order_acquire) == 0) {
    try {
      why_ = why();
    } catch (...) {  // the count is still told
      why_ = stringEx();
    }
  }
  count_.fetch_add(1, std::memory_order_acq_rel);
  if (tracked_) return;
  next_ = untold_losses;
  if (next_) next_->previous_ = this;
  previous_ = nullptr;
  untold_losses = this;
  tracked_ = true;
  if (!losses_told_at_exit) losses_told_at_exit = std::atexit(&TellUntoldLosses) == 0;
}

void IMPL::log_losses::Count(int error) noexcept {
  CountOne([error] {
    const std::string text = CErrorMessage::ErrorText(error);
    return stringEx(text.data(), text.size());
  });
}

void IMPL::log_losses::Count(const vkExp& failure) noexcept {
  CountOne([&failure] {
    const std::string_view message(failure.message.data() ? failure.message.data() : "", failure.message.length());
    if (const int error = CErrorMessage::ErrnoIn(message)) {
      const std::string text = CErrorMessage::ErrorText(error);
      return stringEx(text.data(), text.size());
    }
    const std::string_view first = message.substr(0, message.find('\n'));
    return stringEx(first.data(), first.size());
  });
}

stringEx IMPL::log_losses::Text(std::uint64_t count) const {
  stringEx text;
  text.append_uint(count);
  text.append(count == 1 ? " log record lost: " : " log records lost: ");
  CFastLockGuard guard(losses_lock.value);
  text.append(why_);
  return text;
}

void IMPL::log_losses::Told(std::uint64_t count) noexcept {
  std::uint64_t now = count_.load(std::memory_order_acquire);
  while (!count_.compare_exchange_weak(now, now > count ? now - count : 0, std::memory_order_acq_rel)) {
  }
  if (now <= count) Untrack();
}

void IMPL::log_losses::TellOnStandardError() noexcept {
  const std::uint64_t count = count_.exchange(0, std::memory_order_acq_rel);
  Untrack();
  if (count == 0) return;
  try {
    // The line the log would have held.
    stringEx line;
    log_time_header header;
    header.Append(line, GetSysTime());
    line.append(GetLogLevelWord(LogLevelError), LogLevelWordLength);
    line.append(LogLossSource);
    line.append(") ", 2);
    line.append(Text(count));
    line.push_back('\n');
    std::size_t written = 0;
    WriteAll(STDERR_FILENO, line.data(), line.length(), written);
  } catch (...) {  // nothing is left to tell it with
  }
}

void IMPL::log_losses::Untrack() noexcept {
  if (!tracked_) return;
  CFastLockGuard guard(losses_lock.value);
  if (previous_)
    previous_->next_ = next_;
  else
    untold_losses = next_;
  if (next_) next_->previous_ = previous_;
  previous_ = next_ = nullptr;
  tracked_ = false;
}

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
void CFileLogger<F>::AppendRecord(int level, const stringEx& source, const stringEx& text) {
  line_.append(GetLogLevelWord(level), LogLevelWordLength);
  line_.append(source);
  line_.append(") ", 2);
  line_.append(text);
  line_.push_back('\n');
}

template <class F>
void CFileLogger<F>::WriteLine(const CTime& time, int level, const stringEx& source, const stringEx& text) {
  line_.clear();
  // The cut line that a failed record left ends before this one starts.
  if (torn_) line_.push_back('\n');
  // Records lost before this one are told first, in the same write: the
  // report never stands without the record that follows it.
  const std::uint64_t untold = losses_.Untold();
  try {
    if (untold) {
      header_.Append(line_, time);
      AppendRecord(LogLevelError, stringEx::view(LogLossSource), losses_.Text(untold));
    }
    header_.Append(line_, time);
  } catch (const std::bad_alloc&) {
    losses_.Count(ENOMEM);
    throw;
  } catch (...) {  // a time that cannot be told
    losses_.Count(EINVAL);
    throw;
  }
  int error = ENOMEM;
  std::size_t written = 0;
  try {
    AppendRecord(level, source, text);
    // A short write would cut the line and glue the next record onto it:
    // the rest follows until the whole line is in the file.
    error = WriteAll(static_cast<int>(file_.GetHandle()), line_.data(), line_.length(), written);
  } catch (...) {  // no room for the line: the record is lost, the log goes on
  }
  if (error == 0) {
    torn_ = false;
    if (untold) losses_.Told(untold);
    return;
  }
  if (written != 0) CutBack(written);
  losses_.Count(error);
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
    if (start >= 0 && file_.GetSize() == end &&
        IMPL::Uninterrupted([&] { return ::ftruncate(static_cast<int>(file_.GetHandle()), start); }) == 0) {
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
