// A process's executable and mapped files, and the machine's processes,
// read from /proc: the exe link and the maps list.
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <set>

#include "io/dir.h"
#include "io/procfs.h"
#include "process/process.h"
#include "regex/rx_engine.h"
#include "string/error_message.h"
#include "string/exceptions.h"

namespace Velk {

namespace {

// Byte order by memcmp over the shorter length; a prefix sorts first.
struct ByteOrder {
  // Equal strings give false both ways round, which std::set needs to see them as one. "/lib/a"
  // against "/lib/ab" ties over 6 bytes, and 6 < 7 puts it first.
  bool operator()(const stringEx& a, const stringEx& b) const noexcept {
    const std::size_t common = a.length() < b.length() ? a.length() : b.length();
    const int order = common ? std::memcmp(a.data(), b.data(), common) : 0;
    return order != 0 ? order < 0 : a.length() < b.length();
  }
};

bool WildcardMatch(const stringEx& path, const stringEx& pattern, bool ignore_case) {
  return path.wildcard_match(pattern, stringEx::size_type{0}, '?', '*', ignore_case);
}

bool RegexMatch(const stringEx& path, const stringEx& pattern, bool expand, bool ignore_case) {
  // regex_test works on a shared copy, so the caller's pattern stays as given.
  return path.regex_test(pattern, 0, 0, ignore_case, true, RX_EXTENDED, 0, false, expand, false);
}

enum class ModuleLookup { base, any };

// The first region that fits decides, and its path is returned as stored, with no test for an
// empty one. Finding none is an error, with code 17 like a failed read.
stringEx ModulePath(std::int32_t pid, const void* address, ModuleLookup lookup) {
  const char* operation =
      lookup == ModuleLookup::base ? "CProcess::GetModuleFilePathByBase" : "CProcess::GetModuleFilePathByAny";
  std::vector<MAPPED_REGION> regions;
  try {
    ReadProcMaps(regions, pid);
  } catch (const vkExp& lower) {
    CErrorMessage(operation, "failed retrive the module's image path").Cause(lower).Throw<procExp>(17);
  }
  const std::uint64_t value = reinterpret_cast<std::uintptr_t>(address);
  // A region's end is outside it: for 0x1000 to 0x3000, any takes 0x1000 through 0x2fff and base
  // just 0x1000. base accepts the start of whichever region matches, not only a file's lowest one.
  for (const MAPPED_REGION& region : regions)
    if (lookup == ModuleLookup::base ? region.start == value : region.start <= value && value < region.end)
      return region.path;
  stringEx text;
  text.append_format(24, "%p", address);
  // The detail lines line up under each message's longer label.
  if (lookup == ModuleLookup::base)
    CErrorMessage(operation, "failed retrive the module's image path")
        .Detail("base address", text)
        .Detail("error desc", "module not found")
        .Throw<procExp>(17);
  CErrorMessage(operation, "failed retrive the module's image path")
      .Detail("given address", text)
      .Detail("error desc", "module not found")
      .Throw<procExp>(17);
}

// Appends a record for each process whose exe link can be read and passes the test; kernel threads
// have no program file and drop out. If the test throws, records already added stay in processes.
template <class Test>
std::uint32_t FindProcesses(std::vector<CProcess::PROC_RECORD>& processes, Test&& test) {
  std::vector<std::int32_t> pids;
  CProcess::EnumAllProc(pids);
  // Records the caller already had are not counted: 3 before and 5 after returns 2.
  const std::size_t before = processes.size();
  for (const std::int32_t pid : pids) {
    stringEx target;
    try {
      PosixReadLink(target, IMPL::ProcPath(pid, "/exe"));
    } catch (const vkExp&) {
      continue;  // ended meanwhile, or not ours to read: not listed
    }
    // Outside the read's catch: a test that cannot tell (a search stopped
    // at its bound, memory running out) fails the listing rather than
    // leave the process out as one that does not match.
    if (test(target)) processes.emplace_back(pid, target);
  }
  return static_cast<std::uint32_t>(processes.size() - before);
}

}  // namespace

stringEx CProcess::GetBinFilePath() const {
  const std::int32_t pid = _Cell("CProcess::GetBinFilePath").pid;
  try {
    stringEx target;
    try {
      PosixReadLink(target, IMPL::ProcPath(pid, "/exe"));
    } catch (...) {
      // Only the calling process has a second name to try: /proc/self can still work where /proc
      // belongs to another pid namespace and lacks the number getpid() gives. For another process
      // the error goes on to the outer catch, which wraps a vkExp as code 17.
      if (pid != getpid()) throw;
      PosixReadLink(target, stringEx("/proc/self/exe"));
    }
    return target;
  } catch (const vkExp& lower) {
    CErrorMessage("CProcess::GetBinFilePath", "failed retrive the process' image path")
        .Cause(lower)
        .Throw<procExp>(17);
  }
}

stringEx CProcess::GetModuleFilePathByBase(const void* address) const {
  return ModulePath(_Cell("CProcess::GetModuleFilePathByBase").pid, address, ModuleLookup::base);
}

// Suits a code address, which lies inside a mapping but rarely at its start; GetCurrentModulePath
// passes its caller's return address.
stringEx CProcess::GetModuleFilePathByAny(const void* address) const {
  return ModulePath(_Cell("CProcess::GetModuleFilePathByAny").pid, address, ModuleLookup::any);
}

std::uint32_t CProcess::EnumAllModules(std::vector<stringEx>& modules) const {
  const std::int32_t pid = _Cell("CProcess::EnumAllModules").pid;
  stringEx text;
  try {
    ReadProcFile(text, IMPL::ProcPath(pid, "/maps"), 24576);
  } catch (const vkExp& lower) {
    CErrorMessage("CProcess::EnumAllModules", "failed retrive the process' module list")
        .Cause(lower)
        .Throw<procExp>(24);
  }
  range_vector lines;
  text.split(lines, stringEx::view("\n"));
  const stringEx blank = stringEx::view(" ");
  // A file is usually mapped in several regions, one line each; the set keeps its path once, in
  // byte order.
  std::set<stringEx, ByteOrder> paths;
  for (const range_pair& line : lines) {
    const stringEx path = stringEx(text, line.first, line.second).rfield(blank, 0);
    // Anonymous memory and names such as [heap] give no leading slash and drop out. The empty test
    // comes first because path[0] is read next.
    if (!path.empty() && path[0] == '/') paths.insert(path);
  }
  // Done last, so that a failed read leaves modules unchanged. Paths already in it are kept and
  // not compared with the new ones.
  modules.insert(modules.end(), paths.begin(), paths.end());
  return static_cast<std::uint32_t>(paths.size());
}

std::uint32_t CProcess::FindModules(std::vector<stringEx>& modules, const stringEx& pattern, bool ignore_case) const {
  std::vector<stringEx> all;
  // The full list goes to a local vector, so only matches reach the caller's. The pattern is tried
  // on the whole path, directories included.
  EnumAllModules(all);
  std::uint32_t found = 0;
  for (const stringEx& path : all)
    if (WildcardMatch(path, pattern, ignore_case)) {
      modules.push_back(path);
      ++found;
    }
  return found;
}

std::uint32_t CProcess::FindModulesRegEx(std::vector<stringEx>& modules, const stringEx& pattern, bool expand,
                                         bool ignore_case) const {
  std::vector<stringEx> all;
  EnumAllModules(all);
  std::uint32_t found = 0;
  for (const stringEx& path : all)
    if (RegexMatch(path, pattern, expand, ignore_case)) {
      modules.push_back(path);
      ++found;
    }
  return found;
}

std::uint32_t CProcess::EnumAllProc(std::vector<std::int32_t>& pids) {
  std::uint32_t found = 0;
  try {
    CDir proc;
    proc.Open(stringEx("/proc"), false, false);
    CDirCookie cookie;
    stringEx entry;
    while (proc.FindNextSubDir(cookie, entry, true, true)) {
      // The step gives a full path: the pid is its last component.
      const std::size_t slash = entry.rfind("/");
      const stringEx name = slash == npos ? entry : stringEx::view(entry, slash + 1);
      const std::int64_t pid = name.to_int(0, npos, 10);
      // /proc also holds names that are not pids; whatever does not give 1 to INT_MAX is skipped,
      // which also keeps the cast exact. For "/proc/42" the last slash is at 5 and the name is
      // "42".
      if (pid >= 1 && pid <= INT_MAX) {
        pids.push_back(static_cast<std::int32_t>(pid));
        ++found;
      }
    }
    cookie.Release();
  } catch (const vkExp& lower) {
    // Pids found before the failure stay in the caller's vector, though their count is lost.
    CErrorMessage("CProcess::EnumAllProc", "failed enum process").Cause(lower).Throw<procExp>(23);
  }
  return found;
}

// The pattern is matched against the target of the exe link, not against the command line or the
// process name.
std::uint32_t CProcess::FindProc(std::vector<PROC_RECORD>& processes, const stringEx& pattern, bool ignore_case) {
  return FindProcesses(processes, [&](const stringEx& path) { return WildcardMatch(path, pattern, ignore_case); });
}

std::uint32_t CProcess::FindProcRegEx(std::vector<PROC_RECORD>& processes, const stringEx& pattern, bool expand,
                                      bool ignore_case) {
  return FindProcesses(processes,
                       [&](const stringEx& path) { return RegexMatch(path, pattern, expand, ignore_case); });
}

}  // namespace Velk
