// Processor counts: the configured and the online processors, from the
// system or, when it does not tell, from the entries of the kernel's
// processor list.
#pragma once

#include "string/basic_buffer.h"

namespace Velk {

// Configured processors, at least 1; never throws.
long GetCpuCount() noexcept;
// Online processors (else the configured ones), at least 1; never throws.
long GetOnlineCpuCount() noexcept;

namespace IMPL {
// The calls behind the counts, replaceable by tests; each setter returns
// the one it replaces, and null restores the default (sysconf, and
// "/proc/cpuinfo").
using sysconf_call = long (*)(int name);
sysconf_call SetCpuSysconfHook(sysconf_call hook) noexcept;
const char* SetCpuInfoPath(const char* path) noexcept;

// Counts the processor entries of the list's text: lines that begin with
// "processor", blanks and a colon. The regex layer installs its cached
// search of "^processor\s+:" at start-up; until then (only a start-up that
// finds sysconf failing asks) a plain scan of the same lines counts. May
// throw; a throw counts as 1 processor. Returns the counter it replaces;
// null puts the plain scan back.
using cpu_list_counter = long (*)(const stringEx& list);
cpu_list_counter SetCpuListCounter(cpu_list_counter counter) noexcept;
}  // namespace IMPL

}  // namespace Velk
