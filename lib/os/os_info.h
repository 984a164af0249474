// The process-wide record of the operating system the library runs on,
// filled once on first use (the lock module forces it during start-up),
// with the name tables of its codes and the build-width queries.
#pragma once

#include <cstdint>

#include "string/basic_buffer.h"
#include "time/time_span.h"

namespace Velk {

// What the library knows of the system it runs on.
struct OS_INFO {
  std::uint32_t os_type;             // family code: 4, UNIX like (POSIX)
  std::uint32_t os_product;          // product code from the kernel's system name
  std::uint32_t product_type;        // 0 not told, 1 server, 2 station
  // The numbers that begin the first three dot-separated fields of the
  // kernel release text ("6.1.0-13-amd64": 6, 1 and 0; 0 for a field that
  // does not begin with a digit): major, minor, build.
  std::uint32_t release_major;
  std::uint32_t release_minor;
  // The same of the first two fields of the kernel version text.
  std::uint32_t service_pack_major;
  std::uint32_t service_pack_minor;
  stringEx service_pack_text;        // the kernel version text, whole
  // The release text's third number (see release_major).
  std::uint32_t release_build;
  std::uint64_t page_size;           // bytes per memory page
  bool multi_processor;              // more than one configured processor
};

// The record, filled by the first call (the runtime's one-time
// initialisation guards it); never throws.
const OS_INFO& GetOsInfo() noexcept;
// Fills a record from the running system; GetOsInfo's filler.
void FillOsInfo(OS_INFO& info) noexcept;

// Time since the system started, in whole milliseconds, from
// /proc/uptime; the coarse monotonic clock when that cannot be read.
CTimeSpan GetSysUptime() noexcept;

// Static names of the codes; "<Unknown>" for a code without one.
const char* GetOsTypeName(std::uint32_t code) noexcept;
const char* GetOsProductName(std::uint32_t code) noexcept;
const char* GetOsProductTypeName(int code) noexcept;
const char* GetProcessorName(std::uint32_t code) noexcept;

// Width of the build's addresses in bits, and of the system.
std::uint32_t GetTargetWidth() noexcept;
std::uint32_t GetSystemWidth() noexcept;

namespace IMPL {
// The fields that come from uname's system name, release and version
// texts (type, product, product type, the numbers, the version text).
void FillOsInfoFromUname(OS_INFO& info, const char* system_name, const char* release, const char* version) noexcept;
// GetSysUptime reading the given file.
CTimeSpan ReadSysUptime(const char* path) noexcept;
}  // namespace IMPL

}  // namespace Velk
