// The file save that the last release of a changed body calls. Until
// registry persistence replaces this definition, saving fails loudly: a
// changed tree is never reported saved when it was not.
#include "registry/reg_body.h"
#include "registry/registry_lock.h"
#include "string/error_message.h"

namespace Velk {

void CFakeRegistry::Save(const stringEx& path, int) {
  IMPL::reg_scope scope(*this, "Save");
  CErrorMessage("CFakeRegistry::Save", "file saving is not built yet").Detail("file name", path).Throw<regExp>(6);
}

}  // namespace Velk
