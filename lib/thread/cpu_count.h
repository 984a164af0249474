// Processor counts: the configured and the online processors, from the
// system or, when it does not tell, from the entries of the kernel's
// processor list.
#pragma once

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
}  // namespace IMPL

}  // namespace Velk
