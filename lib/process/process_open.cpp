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
  CExitTbl::Instance().AddRef(pid);
}

}  // namespace Velk
