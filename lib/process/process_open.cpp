// Opening an existing process by its id.
#include <errno.h>

#include "process/exit_table.h"
#include "process/process.h"
#include "string/error_message.h"
#include "string/exceptions.h"

namespace Velk {

void CProcess::Open(std::int32_t pid) {
  _Release();
  const bool exists = IMPL::ProcessExists(pid);
  const int error = errno;
  if (!exists) {
    CErrorMessage("CProcess::Open", "failed opening process")
        .Detail("process id", pid)
        .Detail("system error", error)
        .Detail("error desc", "the specified process dose not exist")
        .Throw<procExp>(3);
  }
  _Set(pid, true);
  // A pidfd, within the table's budget, names the process the pid names
  // now, so that a signal never reaches a later one.
  CExitTbl& table = CExitTbl::Instance();
  const std::uint64_t entry = table.AddOpened(pid);
  static_cast<IMPL::PROC_CELL_ENTRY*>(cell_)->entry = entry;
}

}  // namespace Velk
