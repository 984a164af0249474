// The process handle: its cell and count, copies, release and closing.
#include <errno.h>
#include <unistd.h>

#include <exception>
#include <memory>

#include "os/process_context.h"
#include "process/exit_table.h"
#include "process/process.h"
#include "string/error_message.h"
#include "string/exceptions.h"
#include "string/unit_modules.h"

namespace Velk {

namespace {
const IMPL::lock_unit_modules modules;
}  // namespace

CProcess::CProcess(const CProcess& other) noexcept : cell_(other.cell_), count_(other.count_) {
  if (count_) IMPL::SharedCount::AddRef(count_);
}

CProcess::CProcess(CProcess&& other) noexcept : cell_(other.cell_), count_(other.count_) {
  other.cell_ = nullptr;
  other.count_ = nullptr;
}

CProcess& CProcess::operator=(const CProcess& other) {
  if (this == &other || cell_ == other.cell_) return *this;
  CProcess copy(other);
  _Release();
  cell_ = copy.cell_;
  count_ = copy.count_;
  copy.cell_ = nullptr;
  copy.count_ = nullptr;
  return *this;
}

CProcess& CProcess::operator=(CProcess&& other) {
  if (this == &other) return *this;
  _Release();
  cell_ = other.cell_;
  count_ = other.count_;
  other.cell_ = nullptr;
  other.count_ = nullptr;
  return *this;
}

CProcess::~CProcess() noexcept(false) {
  try {
    _Release();
  } catch (...) {
    if (std::uncaught_exceptions() == 0) throw;
  }
}

void CProcess::_Release() {
  if (!count_) return;
  IMPL::PROC_CELL* cell = cell_;
  IMPL::shared_count* count = count_;
  cell_ = nullptr;
  count_ = nullptr;
  if (IMPL::SharedCount::Release(count)) __CloseProcess(cell);
}

void CProcess::_Set(std::int32_t pid, bool registered) {
  std::unique_ptr<IMPL::PROC_CELL_ENTRY> cell(new IMPL::PROC_CELL_ENTRY{{pid, registered}, 0});
  count_ = IMPL::SharedCount::Make();
  cell_ = cell.release();
}

const IMPL::PROC_CELL& CProcess::_Cell(const char* operation) const {
  if (!cell_) CErrorMessage(operation, "invalid object").Throw<procExp>(1);
  return *cell_;
}

CProcess CProcess::GetCurrentProcess() {
  CProcess handle;
  handle._Set(getpid(), false);
  return handle;
}

void CProcess::FromSysHandle(std::int32_t pid) {
  _Release();
  _Set(pid, false);
}

std::int32_t CProcess::GetPID() const { return _Cell("CProcess::GetPID").pid; }

std::int32_t CProcess::ToSysHandle() const { return _Cell("CProcess::ToSysHandle").pid; }

void CProcess::__CloseProcess(IMPL::PROC_CELL* cell) {
  if (!cell) return;
  // Every cell is the library's own, with its entry's id.
  std::unique_ptr<IMPL::PROC_CELL_ENTRY> owned(static_cast<IMPL::PROC_CELL_ENTRY*>(cell));
  const std::int32_t pid = cell->pid;
  const std::uint64_t entry = owned->entry;
  try {
    // Every close makes sure the table exists; only a family that added a
    // count takes one away, from its own entry, so a family from
    // GetCurrentProcess or FromSysHandle never erases the entry of an
    // opened one, nor a family of an earlier process the entry of a later
    // one.
    CExitTbl& table = CExitTbl::Instance();
    if (cell->registered && entry != 0) table.Release(pid, entry);
    owned.reset();
  } catch (const vkExp&) {
    const int error = errno;
    owned.reset();
    if (std::uncaught_exceptions() != 0) return;
    CErrorMessage("CProcess::__CloseProcess", "error close process")
        .Detail("pid", pid)
        .Detail("system error no", static_cast<unsigned>(error))
        .Detail("system error desc", GetErrnoText(error))
        .Throw<procExp>(4);
  }
}

}  // namespace Velk
