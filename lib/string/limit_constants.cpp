// The limit constants' unit. Its own start-up counts itself in and sets
// the constants whatever other units did before it.
#include "string/limit_constants.h"

namespace Velk {

// Constant-initialised as well, so a reader that runs before any counter
// call still sees the right values.
constinit std::int64_t Int64MinusOne = -1;
constinit std::int64_t Int64Zero = 0;
constinit std::int64_t Int64Max = INT64_MAX;
constinit std::int64_t Int64Min = INT64_MIN;

namespace {

constinit int limit_module_count = 0;

void SetLimitConstants() noexcept {
  Int64MinusOne = -1;
  Int64Zero = 0;
  Int64Max = INT64_MAX;
  Int64Min = INT64_MIN;
}

const bool limit_unit_started = [] {
  ++limit_module_count;
  SetLimitConstants();
  return true;
}();

}  // namespace

void InitLimitConstants(const void*) noexcept {
  if (limit_module_count++ == 0) SetLimitConstants();
}

int IMPL::LimitConstantsCount() noexcept { return limit_module_count; }

}  // namespace Velk
