// The failures that the CSV and JSON row readers share: a row longer than
// the quota, and a quoted field still open at the end of the text.
#pragma once

#include <cstdint>
#include <string_view>

#include "string/basic_buffer.h"
#include "string/error_message.h"
#include "string/exceptions.h"

namespace Velk::IMPL {

[[noreturn, gnu::cold, gnu::noinline]] inline void ThrowRowQuota(std::string_view operation, std::uint64_t quota) {
  CErrorMessage(operation, "out of row length quota").Detail("current quota", quota).Throw<csvExp>(5);
}

[[noreturn, gnu::cold, gnu::noinline]] inline void ThrowFieldNotClosed(std::string_view operation,
                                                                       const stringEx& content) {
  CErrorMessage(operation, "the last qouted field is not closed correctly").Detail("content", content).Throw<csvExp>(1);
}

}  // namespace Velk::IMPL
