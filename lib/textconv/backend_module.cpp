// The load failure texts of the run-time-loaded back ends (see
// backend_module.h).
#include "textconv/backend_module.h"

#include "string/error_message.h"
#include "string/unit_modules.h"

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

}  // namespace

stringEx IMPL::LoadFailureText(const backend_texts& texts, const dlllExp& failure) {
  // Any code other than 1 is reported with the missing-function text; Cause then adds the loader's
  // own failure to the message.
  return CErrorMessage(texts.add_operation, failure.code == 1 ? "failed load dynamic library" : texts.missing_api)
      .Cause(failure)
      .Text();
}

stringEx IMPL::NameWithFallback(const stringEx& name, const stringEx& fallback) {
  stringEx both(name.data(), name.length());
  both.append(" (");
  both.append(fallback);
  both.append(")");
  return both;
}

stringEx IMPL::OwnedCopy(const stringEx& text) {
  // Copying alone may leave the new string borrowing a view's bytes; make_owned ends that, which
  // SetPath relies on when it stores the path.
  stringEx owned = text;
  owned.make_owned();
  return owned;
}

}  // namespace Velk
