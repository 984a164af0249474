// Period file names, the same-period test, the switch of both period files,
// the clean-up of a series and the period file logger.
#include "log/period_file.h"

#include <algorithm>
#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <string_view>
#include <vector>

#include "time/time_base.h"

namespace Velk {

namespace {

// The time part of each kind's name, and its shape in a listed name: 'Y'
// one or more digits, 'N' one digit, anything else itself.
struct PERIOD_FORMAT {
  const char* format;
  const char* shape;
};
constexpr PERIOD_FORMAT period_formats[] = {
    {"%Y-%M-%d_%H", "Y-NN-NN_NN"}, {"%Y-%M-%d", "Y-NN-NN"}, {"%Y-Week%wm", "Y-WeekNN"},
    {"%Y-%M", "Y-NN"},             {"%Y", "Y"},             {"Century-%Y", "Century-Y"},
};

bool IsPeriodKind(std::uint32_t kind) noexcept { return kind >= PeriodHour && kind <= PeriodCentury; }

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

bool MatchesShape(std::string_view text, const char* shape) noexcept {
  std::size_t at = 0;
  for (const char* p = shape; *p; ++p) {
    if (*p == 'Y') {
      const std::size_t start = at;
      while (at < text.size() && IsDigit(text[at])) ++at;
      if (at == start) return false;
    } else if (at >= text.size() || (*p == 'N' ? !IsDigit(text[at]) : text[at] != *p)) {
      return false;
    } else {
      ++at;
    }
  }
  return at == text.size();
}

std::string_view View(const stringEx& text) noexcept { return {text.data() ? text.data() : "", text.length()}; }

// The part after the last "/", or all of it.
std::string_view NamePart(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The listed file belongs to the series: its name is the prefix's name
// part, a middle of the kind's shape (any of the six without a kind; an
// empty middle for a kind without a time part) and the suffix.
bool IsSeriesName(std::string_view path, std::string_view prefix, std::string_view suffix,
                  std::optional<std::uint32_t> kind) noexcept {
  const std::string_view name = NamePart(path), head = NamePart(prefix);
  if (name.size() < head.size() + suffix.size() || !name.starts_with(head) || !name.ends_with(suffix)) return false;
  const std::string_view middle = name.substr(head.size(), name.size() - head.size() - suffix.size());
  if (!kind) {
    return std::any_of(std::begin(period_formats), std::end(period_formats),
                       [middle](const PERIOD_FORMAT& f) { return MatchesShape(middle, f.shape); });
  }
  return IsPeriodKind(*kind) ? MatchesShape(middle, period_formats[*kind - 1].shape) : middle.empty();
}

// Signed 64-bit sums without overflow's undefined behaviour: they wrap.
std::int64_t WrappingAdd(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// Steps 3-5 of a switch: the directory, made when missing, and the path of
// time's file in it.
stringEx PeriodFilePath(const CDir& directory, CDir& opened, const CTime& time, std::uint32_t kind,
                        const stringEx& prefix, const stringEx& suffix) {
  stringEx path = PeriodFileName(time, kind, prefix, suffix);
  opened.Open(directory.GetPath(), true);
  opened.JoinPath(path);
  return path;
}

}  // namespace

stringEx PeriodFileName(const CTime& time, std::uint32_t kind, const stringEx& prefix, const stringEx& suffix) {
  stringEx name(prefix);
  if (IsPeriodKind(kind)) time.Format(name, stringEx::view(period_formats[kind - 1].format), LocalZoneMark);
  name.append(suffix);
  if (name.empty()) name = stringEx::view("Invalid_Period_File_Name");
  return name;
}

bool IMPL::IsSamePeriod(std::uint32_t kind, const CTime& start, const CTime& time) noexcept {
  const std::int64_t s = start, t = time;
  const std::int64_t zone = static_cast<std::int64_t>(GetLocalZoneMinutes()) * 60000000;
  switch (kind) {
    case PeriodHour:
      return WrappingAdd(t, zone) / 3600000000 == WrappingAdd(s, zone) / 3600000000;
    case PeriodDay:
      return static_cast<std::int32_t>(WrappingAdd(t, zone) / 86400000000) ==
             static_cast<std::int32_t>(WrappingAdd(s, zone) / 86400000000);
    case PeriodWeek:
      return static_cast<std::int64_t>(time.GetWeekStart(1, LocalZoneMark)) ==
             static_cast<std::int64_t>(start.GetWeekStart(1, LocalZoneMark));
    case PeriodMonth:
      return start.IsSameMonth(time, LocalZoneMark);
    case PeriodYear:
      return start.GetYear(LocalZoneMark) == time.GetYear(LocalZoneMark);
    case PeriodCentury:
      return static_cast<std::int16_t>(start.GetCentury(LocalZoneMark)) ==
             static_cast<std::int16_t>(time.GetCentury(LocalZoneMark));
    default:
      return true;
  }
}

void IMPL::CleanupPeriodFiles(const CDir& directory, std::int32_t keep, const stringEx& prefix,
                              const stringEx& suffix, std::optional<std::uint32_t> kind) noexcept {
  if (keep < 1 || keep > 2147483646) return;
  try {
    stringEx pattern(prefix);
    pattern.push_back('*');
    pattern.append(suffix);
    std::vector<stringEx> listed;
    directory.GetAllFiles(listed, pattern, false, true, false);
    // The wildcard also matches names outside the series ("svc-backup.log"
    // for "svc-*.log"): only names of the series count and go.
    std::vector<stringEx> names;
    for (stringEx& path : listed)
      if (IsSeriesName(View(path), View(prefix), View(suffix), kind)) names.push_back(std::move(path));
    const std::size_t kept = static_cast<std::size_t>(keep);
    if (names.size() <= kept) return;
    // Descending byte order; of two names where one starts the other, the
    // shorter is the smaller.
    std::sort(names.begin(), names.end(),
              [](const stringEx& a, const stringEx& b) { return View(a).compare(View(b)) > 0; });
    for (std::size_t i = names.size(); i-- > kept;) CDir::DeleteFile(names[i], true);
  } catch (...) {  // the clean-up never fails its caller
  }
}

void CleanupPeriodFiles(CDir directory, std::int32_t keep, const stringEx& prefix, const stringEx& suffix) noexcept {
  IMPL::CleanupPeriodFiles(directory, keep, prefix, suffix, std::nullopt);
}

// --- CPeriodSysFile --------------------------------------------------------------------

CPeriodSysFile::CPeriodSysFile(const stringEx& directory, std::uint32_t kind, const stringEx& prefix,
                               const stringEx& suffix, std::int32_t keep, bool append, int access, int creation,
                               int share, int mode, int flags)
    : kind_(kind),
      keep_(keep),
      append_(append),
      prefix_(prefix),
      suffix_(suffix),
      access_(access),
      creation_(creation),
      share_(share),
      mode_(mode),
      flags_(flags) {
  directory_.Open(directory, false, true);
}

bool CPeriodSysFile::IsPeriodChanged(const CTime& time) const noexcept {
  return !IsOpen() || !IMPL::IsSamePeriod(kind_, period_start_, time);
}

void CPeriodSysFile::Switch(const CTime& time, bool force) {
  if (!force && !IsPeriodChanged(time)) return;
  period_start_ = time;
  CDir opened;
  const stringEx path = PeriodFilePath(directory_, opened, time, kind_, prefix_, suffix_);
  const std::int64_t before = GetHandle();
  try {
    // Opened to append: every write lands at the file's end, whatever
    // other processes writing the same file have added since the open.
    Open(path, append_ ? access_ | O_APPEND : access_, creation_, share_, mode_, flags_);
  } catch (...) {
    // The new file is open and only the old one's close failed: the switch
    // is finished before that failure goes on, so that the next records
    // land at the new file's end, not over its first lines.
    if (!IsOpen() || GetHandle() == before) throw;
    if (append_) SeekEnd(0);
    IMPL::CleanupPeriodFiles(opened, keep_, prefix_, suffix_, kind_);
    throw;
  }
  if (append_) SeekEnd(0);
  IMPL::CleanupPeriodFiles(opened, keep_, prefix_, suffix_, kind_);
}

// --- CPeriodCFile ------------------------------------------------------------------------

CPeriodCFile::CPeriodCFile(const stringEx& directory, std::uint32_t kind, const stringEx& prefix,
                           const stringEx& suffix, std::int32_t keep, const stringEx& open_mode)
    : kind_(kind), keep_(keep), prefix_(prefix), suffix_(suffix), open_mode_(open_mode) {
  directory_.Open(directory, false, true);
}

bool CPeriodCFile::IsPeriodChanged(const CTime& time) const noexcept {
  return GetStream() == nullptr || !IMPL::IsSamePeriod(kind_, period_start_, time);
}

void CPeriodCFile::Switch(const CTime& time, bool force) {
  if (!force && !IsPeriodChanged(time)) return;
  period_start_ = time;
  CDir opened;
  const stringEx path = PeriodFilePath(directory_, opened, time, kind_, prefix_, suffix_);
  OpenPath(path, open_mode_);
  IMPL::CleanupPeriodFiles(opened, keep_, prefix_, suffix_, kind_);
}

// --- CPeriodFileLogger -----------------------------------------------------------------

template <class F>
void CPeriodFileLogger<F>::Write(const CTime& time, int level, const stringEx& source, const stringEx& text) {
  const std::int64_t before = this->file_.GetHandle();
  try {
    this->file_.Switch(time, false);
  } catch (const vkExp& failure) {
    // The record is lost with the file it was for.
    this->losses_.Count(failure);
    throw;
  } catch (...) {
    this->losses_.Count(ENOMEM);
    throw;
  }
  // A new file has no cut line to end.
  if (this->file_.GetHandle() != before) this->torn_ = false;
  this->WriteLine(time, level, source, text);
}

template class CPeriodFileLogger<CPeriodSysFile>;

}  // namespace Velk
