// Start-up and exit of the library's units, seen from a program linked as
// the tool is: this unit starts first, then every unit of the library in
// link order; at exit the registered releases run in reverse. The checks
// that can only run after every release are made by this unit's own exit
// routine, registered before any library unit's, so it runs last.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "log/fatal_error.h"
#include "log/global_log.h"
#include "os/os_info.h"
#include "regex/rx_string_layer.h"
#include "registry/registry.h"
#include "registry/registry_tables.h"
#include "string/basic_buffer.h"
#include "string/buffer_alloc.h"
#include "string/cpu_form.h"
#include "string/escape_tables.h"
#include "string/limit_constants.h"
#include "string/unit_startup.h"
#include "thread/fast_lock.h"
#include "thread/library_lock.h"
#include "time/time_module.h"

namespace {

using namespace Velk;

int failures = 0;

void Check(bool ok, const char* what, int line) noexcept {
  if (ok) return;
  std::fprintf(stderr, "startup_test.cpp:%d: check failed: %s\n", line, what);
  ++failures;
}
#define CHECK(condition) Check((condition), #condition, __LINE__)

struct module_counts {
  int errhnd, limits, time, lock;
};

module_counts Counts() noexcept {
  return {IMPL::ErrHndModuleCount(), IMPL::LimitConstantsCount(), IMPL::TimeModuleCount(), IMPL::LockModuleCount()};
}

template <class T>
bool AllZero(const basic_buffer<T>& b) noexcept {
  static constexpr unsigned char zero[sizeof(basic_buffer<T>)] = {};
  return std::memcmp(&b, zero, sizeof b) == 0;
}

// --- What this unit finds before anything else has started --------------------

const module_counts counts_at_first_unit = Counts();
// The global empties need no start-up: copies taken now are all zero.
const bool empties_zero_at_first_unit = AllZero(stringEx(stringEx::global_empty())) &&
                                        AllZero(wstringEx(wstringEx::global_empty())) &&
                                        AllZero(byteEx(byteEx::global_empty()));

// The global log needs no start-up: before the logging unit's, there is
// none, and a front function returns.
const int global_log_level_at_first_unit = (LogFatalF("src", "%s", "nowhere"), GetGlobalLogLevel());
const bool handlers_at_first_unit = std::get_new_handler() == &OnNewFailure;

// Locks must not spin before the thread-slot unit has started.
const std::int64_t multi_cpu_at_first_unit = IMPL::multi_cpu_flag.load();

std::string Reversed(std::string text) { return {text.rbegin(), text.rend()}; }

// The global log that main installs; the exit release destroys it.
int records_at_exit = 0;
bool logger_destroyed = false;

class CountingLogger : public ILogger {
 public:
  ~CountingLogger() override { logger_destroyed = true; }
  void Write(const CTime&, int, const stringEx&, const stringEx&) override { ++records_at_exit; }
  void Flush() override {}
};

// After every release: the global log is gone, its lock free and usable.
void CheckGlobalLogReleased() noexcept {
  CHECK(logger_destroyed);
  CHECK(!IMPL::GlobalLogInstalled());
  LogFatalF("src", "%s", "after the release");
  CHECK(records_at_exit == 1);
  CHECK(GetGlobalLogLevel() == 6);
  CHECK(IMPL::lock_inspector::Count(IMPL::GlobalLogLock()) == -1);
  CHECK(IMPL::lock_inspector::Sem(IMPL::GlobalLogLock()) == nullptr);
}

// Runs last of all exit routines.
void CheckExitReleases() noexcept {
  const std::string registered = IMPL::exit_registrations.text();
  const std::string released = IMPL::exit_releases.text();
  // The library lock and the OS record, built by this unit's lock count,
  // come first and go last; then the empty byteEx; the narrow director,
  // tables and empties; the wide director and tables.
  CHECK(registered.rfind("LObdacswDAC", 0) == 0);
  // The environment lock, registered by the environment unit.
  CHECK(registered.find('E') != std::string::npos);
  // The library lock went with the last release: its semaphore is gone.
  CHECK(IMPL::lock_inspector::Sem(GetLibraryLock()) == nullptr);
  CHECK(IMPL::exit_registrations.count == registered.size());
  // Each registered release ran once, the last registered first.
  CHECK(released == Reversed(registered));
  CHECK(IMPL::exit_releases.count == IMPL::exit_registrations.count);
  // A copy of a released global is still harmless.
  CHECK(AllZero(stringEx(stringEx::global_empty())));
  CHECK(registered.find('G') != std::string::npos);
  // The default registry's body (by the first registry count), then the
  // registry unit's tables and default handle; the handle went first.
  const std::size_t body = registered.find('B'), tables = registered.find('Y'), handle = registered.find('H');
  CHECK(body != std::string::npos && body < tables && tables < handle);
  CHECK(released.find('H') < released.find('B'));
  // A late handle made from the default registry has no body.
  CHECK(!CFakeRegistry::FromDefault().IsEmpty());
  CHECK(!CFakeRegistry::FromDefault().HasWorkingFile());
  CheckGlobalLogReleased();
  if (failures) {
    std::fprintf(stderr, "registered \"%s\", released \"%s\"\n", registered.c_str(), released.c_str());
    _exit(1);
  }
}
const bool exit_check_registered = std::atexit(&CheckExitReleases) == 0;

// A compiled pattern held as the tool holds its header pattern: a global of
// the first unit, so its release comes after every library global's.
RxHandle header_pattern;

// This unit's own modules, as every unit asks for them.
const IMPL::module_use<&InitErrHndModule, IMPL::module_tag::errhnd> errhnd_use;
// This unit's count was the first: it installed the handlers.
const bool handlers_after_first_count = std::get_new_handler() == &OnNewFailure;
const IMPL::module_use<&InitLimitConstants, IMPL::module_tag::limits> limits_use;
const IMPL::module_use<&InitTimeModule, IMPL::module_tag::time> time_use;
const IMPL::module_use<&InitLockModule, IMPL::module_tag::lock> lock_use;

// The first lock count built the library lock and the OS record, and
// registered their releases, before any library unit started.
const std::string registered_at_first_lock_count = IMPL::exit_registrations.text();

// --- After start-up --------------------------------------------------------------

// The trace split into one group per unit: each unit asks for the fatal-
// error module first.
std::vector<std::string> TraceGroups(const std::string& trace) {
  std::vector<std::string> groups;
  for (char tag : trace) {
    if (tag == 'E' || groups.empty()) groups.emplace_back();
    groups.back() += tag;
  }
  return groups;
}

void CheckModuleOrder() {
  CHECK(counts_at_first_unit.errhnd == 0 && counts_at_first_unit.limits == 0 && counts_at_first_unit.time == 0 &&
        counts_at_first_unit.lock == 0);
  CHECK(IMPL::module_use_trace.count < sizeof IMPL::module_use_trace.tags);
  const std::string trace = IMPL::module_use_trace.text();
  const std::vector<std::string> groups = TraceGroups(trace);
  // This unit first, then within every unit the modules in the one order.
  CHECK(!groups.empty() && groups[0] == "ELTK");
  const std::string order = "ELTRK";
  for (const std::string& group : groups) {
    CHECK(group[0] == 'E');
    for (std::size_t i = 1; i < group.size(); ++i) CHECK(order.find(group[i - 1]) < order.find(group[i]));
  }
  // The string units, one after the other: the two byte-buffer units, the
  // stringEx unit and the wstringEx unit.
  bool string_units_found = false;
  for (std::size_t i = 0; i + 4 <= groups.size(); ++i)
    string_units_found |=
        groups[i] == "E" && groups[i + 1] == "EL" && groups[i + 2] == "ELTK" && groups[i + 3] == "ELTK";
  CHECK(string_units_found);
  if (failures) std::fprintf(stderr, "module trace \"%s\"\n", trace.c_str());

  // Every call of the three counters went through a unit's hold on it (the
  // limit constants' own unit also counts itself in).
  const auto calls = [&trace](char tag) { return static_cast<int>(std::count(trace.begin(), trace.end(), tag)); };
  const module_counts now = Counts();
  CHECK(now.errhnd == calls('E'));
  CHECK(now.time == calls('T'));
  CHECK(now.lock == calls('K'));
  CHECK(now.limits >= calls('L'));
  CHECK(IMPL::RegistryModuleCount() == calls('R'));
  // The environment unit and the command-line parser's unit ask for the
  // registry module, not the lock module.
  CHECK(std::count(groups.begin(), groups.end(), "ELTR") >= 3);

  // Later calls only count.
  TimeMax = 5;
  char unit_object = 0;
  CHECK(InitTimeModule(&unit_object) == now.time + 1);
  CHECK(TimeMax == 5);
  TimeMax = Int64Max;
  InitErrHndModule(&unit_object);
  InitLockModule(&unit_object);
  const module_counts after = Counts();
  CHECK(after.errhnd == now.errhnd + 1 && after.time == now.time + 1 && after.lock == now.lock + 1);
}

void CheckTimeLimits() {
  CHECK(TimeNull == Int64Min);
  CHECK(TimeMin == Int64Min + 1);
  CHECK(TimeMax == Int64Max);
  CHECK(TimeSpanZero == Int64Zero);
  CHECK(TimeSpanInfinite == Int64Max);
  CHECK(TimeZero == Int64Zero);
  CHECK(TimeNull == INT64_MIN && TimeMax == INT64_MAX && TimeSpanZero == 0);
  CHECK(MicrosecondsPerSecond == 1000000 && FileTimeEpochOffset == 11644473600000000);
  CHECK(ElapsedTimeClockId == CLOCK_MONOTONIC);
}

template <class T>
void CheckDirector(const T* literal) {
  const basic_buffer<T> director = basic_buffer<T>::regex_director();
  const basic_buffer<T> again = basic_buffer<T>::regex_director();
  CHECK(director.length() == 3);
  CHECK(director.is_view() && director.use_count() == 0);
  CHECK(director.capacity() == basic_buffer<T>::max_size());
  CHECK(std::memcmp(director.data(), literal, 3 * sizeof(T)) == 0);
  CHECK(again.data() == director.data());
}

// The wide row holds the narrow row's elements.
bool SameRow(const escape_pair<char>& narrow, const escape_pair<wchar_t>& wide) {
  const auto same = [](const stringEx& a, const wstringEx& b) {
    if (a.length() != b.length()) return false;
    for (std::size_t i = 0; i < a.length(); ++i)
      if (wchar_t(a[i]) != b[i]) return false;
    return true;
  };
  return same(narrow.long_form, wide.long_form) && same(narrow.short_form, wide.short_form);
}

template <class T>
void CheckClosingRow(const escape_pair<T>& row) {
  CHECK(row.long_form.length() == 0 && row.short_form.length() == 0);
  CHECK(row.long_form.data() != nullptr && row.short_form.data() != nullptr);
  CHECK(row.long_form.data()[0] == T(0) && row.short_form.data()[0] == T(0));
}

void CheckTables() {
  const escape_pair<char>* abbreviations = RegexAbbreviationTable<char>();
  const escape_pair<wchar_t>* wide_abbreviations = RegexAbbreviationTable<wchar_t>();
  const auto text = [](const stringEx& s) { return std::string(s.c_str(), s.length()); };
  CHECK(text(abbreviations[0].long_form) == "[[:alpha:]]" && text(abbreviations[0].short_form) == "a");
  // Rows 11 and 20: one long form under two short forms.
  CHECK(text(abbreviations[10].long_form) == "[^[:alnum:]_]" && text(abbreviations[10].short_form) == "W");
  CHECK(text(abbreviations[19].long_form) == "[^[:alnum:]_]" && text(abbreviations[19].short_form) == ">");
  CHECK(text(abbreviations[20].long_form) == "\r" && text(abbreviations[26].short_form) == "'");
  for (std::size_t i = 0; i + 1 < regex_abbreviation_rows; ++i) {
    CHECK(abbreviations[i].long_form.length() > 0 && abbreviations[i].short_form.length() == 1);
    CHECK(abbreviations[i].long_form.is_view() && abbreviations[i].short_form.is_view());
    CHECK(SameRow(abbreviations[i], wide_abbreviations[i]));
  }
  CheckClosingRow(abbreviations[regex_abbreviation_rows - 1]);
  CheckClosingRow(wide_abbreviations[regex_abbreviation_rows - 1]);

  // The C escapes are the abbreviation table's last eight rows.
  const escape_pair<char>* escapes = CEscapeTable<char>();
  const escape_pair<wchar_t>* wide_escapes = CEscapeTable<wchar_t>();
  const std::size_t first = regex_abbreviation_rows - c_escape_rows;
  for (std::size_t i = 0; i + 1 < c_escape_rows; ++i) {
    CHECK(escapes[i].long_form == abbreviations[first + i].long_form);
    CHECK(escapes[i].short_form == abbreviations[first + i].short_form);
    CHECK(SameRow(escapes[i], wide_escapes[i]));
  }
  CHECK(text(escapes[0].short_form) == "r" && text(escapes[6].long_form) == "'");
  CheckClosingRow(escapes[c_escape_rows - 1]);
  CheckClosingRow(wide_escapes[c_escape_rows - 1]);
}

template <class T>
void CheckEmpty() {
  const basic_buffer<T>& empty = basic_buffer<T>::global_empty();
  CHECK(AllZero(empty));
  {
    const basic_buffer<T> copy = empty;
    CHECK(AllZero(copy) && copy.use_count() == 0);
  }
  CHECK(AllZero(empty));
}

}  // namespace

// The library lock and the spin flag after start-up. The lock is taken while
// the process has one thread and contended by the first thread made while
// it is held; its semaphore then exists until the exit release.
void CheckLockModule() {
  CHECK(registered_at_first_lock_count == "LO");
  CHECK(multi_cpu_at_first_unit == 0);
  CHECK(IMPL::multi_cpu_flag.load() == (GetOsInfo().multi_processor ? 1 : 0));
  CFastLock& lock = GetLibraryLock();
  CHECK(&lock == &GetLibraryLock());
  CHECK(IMPL::lock_inspector::Count(lock) == -1);
  lock.Lock();
  std::thread waiter([&lock] {
    lock.Lock();
    lock.Unlock();
  });
  while (IMPL::lock_inspector::Count(lock) != 1) std::this_thread::yield();
  lock.Unlock();
  waiter.join();
  CHECK(IMPL::lock_inspector::Sem(lock) != nullptr);
}

// The default registry and the registry's tables exist before main.
void CheckRegistry() {
  const CFakeRegistry resting = CFakeRegistry::FromDefault();
  CHECK(resting.GetQuota() == 0x40000000);
  CHECK(resting.IsEmpty() && !resting.HasChanged(true) && !resting.HasWorkingFile());
  CHECK(IMPL::RegistrySpins() == 1400);
  const REG_TABLES& tables = RegistryTables();
  const auto text = [](const stringEx& s) { return std::string(s.c_str(), s.length()); };
  CHECK(text(tables.separator) == "\\" && tables.separator.is_view());
  std::string keywords;
  for (const stringEx& keyword : tables.keywords) keywords += text(keyword) + ",";
  CHECK(keywords == "KEY,STRING,STRING_EXP,BLOB,DWORD,QWORD,FLOAT,BOOL,STRING_SET,");
  CHECK(text(tables.true_letters) == "yYtT");
  CHECK(text(tables.ini_name_escapes[0].long_form) == ":" && text(tables.ini_name_escapes[2].short_form) == "n");
  CHECK(text(tables.ini_string_escapes[0].long_form) == "\r" && text(tables.ini_set_escapes[2].short_form) == "|");
  CheckClosingRow(tables.ini_name_escapes[3]);
  CheckClosingRow(tables.ini_string_escapes[2]);
  CheckClosingRow(tables.ini_set_escapes[3]);
}

// The fatal-error handlers came with this unit's first count; the global log
// was there to be installed from the start.
void CheckLogging() {
  CHECK(global_log_level_at_first_unit == 6);
  CHECK(!handlers_at_first_unit && handlers_after_first_count);
  const LogHandle log(new CLog(LogLevelFatal));
  log->PushLogger(LoggerHandle(new CountingLogger));
  SetGlobalLog(log);
  LogErrorF("src", "%s", "below the threshold");
  CHECK(records_at_exit == 0);
  LogFatalF("src", "%s", "written");
  CHECK(records_at_exit == 1);
}

int main() {
  CHECK(exit_check_registered);
  // The string layer's environment variables were read by start-up, while
  // no other thread could change the environment: LD_PRELOAD and the
  // processor form.
  CHECK(IMPL::tcmalloc_flag.load() != 0);
  CHECK(IMPL::cpu_form_state::taken.load() >= 0);
  CheckLogging();
  CheckLockModule();
  CHECK(empties_zero_at_first_unit);
  CheckModuleOrder();
  CheckTimeLimits();
  CheckDirector<char>("***");
  CheckDirector<wchar_t>(L"***");
  CHECK(*stringEx::global_empty().c_str() == '\0');
  CheckTables();
  CheckRegistry();
  CheckEmpty<char>();
  CheckEmpty<wchar_t>();
  CheckEmpty<unsigned char>();
  stringEx pattern = stringEx::view("^\\[[0-9]{4}\\] +\\(.*\\)");
  header_pattern = stringEx::regex_compile(pattern, false, true, RX_EXTENDED, false);
  CHECK(header_pattern && stringEx::view("[2024] (x) y").regex_match(header_pattern, 0, false));
  // Nothing released yet: the exit routines have not run.
  CHECK(IMPL::exit_releases.count == 0);
  return failures ? 1 : 0;
}
