// The library's four 64-bit limit constants and their module counter.
// Every unit's start-up calls InitLimitConstants before it builds anything
// that reads them (the time module takes its bounds from Int64Max and
// Int64Min; an ISXF byte budget of Int64Min means no bound).
#pragma once

#include <cstdint>

#include "string/unit_modules.h"

namespace Velk {

// Set by the first InitLimitConstants call, never changed afterwards.
extern std::int64_t Int64MinusOne;  // -1, all bits set
extern std::int64_t Int64Zero;
extern std::int64_t Int64Max;
extern std::int64_t Int64Min;

namespace IMPL {
// Calls of InitLimitConstants so far: diagnostics.
int LimitConstantsCount() noexcept;
}  // namespace IMPL

}  // namespace Velk
