// CDir: volumes and file-system information.
#include <sys/statvfs.h>

#include "io/dir.h"
#include "string/error_message.h"
#include "thread/library_lock.h"

namespace Velk {

namespace {
const IMPL::lock_unit_modules modules;
}  // namespace

void CDir::GetStorageTopology(const stringEx& path, std::uint32_t& fragment_size, std::uint32_t& block_size,
                              bool* read_only) {
  struct statvfs info;
  try {
    PosixStat(path, info);
  } catch (const dirExp& inner) {
    CErrorMessage("CDir::GetStorageTopology", "failed retrieve storage's topology info")
        .Cause(inner)
        .Throw<dirExp>(21);
  }
  fragment_size = static_cast<std::uint32_t>(info.f_frsize);
  block_size = static_cast<std::uint32_t>(info.f_bsize);
  if (read_only) *read_only = (info.f_flag & ST_RDONLY) != 0;
}

}  // namespace Velk
