// Start-up of the library's units in each form a program can link: the
// objects, the static archive linked whole and the shared library. This
// unit holds no module of its own, so the module trace it prints is the
// library's alone, and it must read the same in every form; the forms'
// test compares the three.
#include <algorithm>
#include <cstdio>
#include <string>

#include "log/fatal_error.h"
#include "registry/registry.h"
#include "string/limit_constants.h"
#include "string/unit_startup.h"
#include "thread/library_lock.h"
#include "time/time_module.h"

int main() {
  using namespace Velk;
  const std::string trace = IMPL::module_use_trace.text();
  int failures = 0;
  const auto check = [&failures](bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "check failed: %s\n", what);
    ++failures;
  };
  // The string units start first: the two byte-buffer units, the stringEx
  // unit and the wstringEx unit.
  check(trace.rfind("EELELTKELTK", 0) == 0, "the string units start first");
  check(IMPL::module_use_trace.count < sizeof IMPL::module_use_trace.tags, "the whole trace is kept");
  // Every first call of a counter came through a unit's hold: in a form
  // that dropped a unit or ran one twice, the counts would not match.
  const auto calls = [&trace](char tag) { return static_cast<int>(std::count(trace.begin(), trace.end(), tag)); };
  check(IMPL::ErrHndModuleCount() == calls('E'), "fatal-error module count");
  check(IMPL::TimeModuleCount() == calls('T'), "time module count");
  check(IMPL::LockModuleCount() == calls('K'), "lock module count");
  check(IMPL::RegistryModuleCount() == calls('R'), "registry module count");
  check(IMPL::LimitConstantsCount() >= calls('L'), "limit constants count");
  std::printf("%s\n", trace.c_str());
  return failures ? 1 : 0;
}
