// The tool's unit: the process-wide state of qorma-log2csv. It is linked
// first, so its start-up runs before every library unit's: the standard
// streams, the modules every unit asks for, then the tool's globals, whose
// releases are registered first and so run after every library global's.
#include <ios>

#include "log2csv.h"
#include "regex/rx_string_layer.h"
#include "rows/csv_writer.h"
#include "string/unit_modules.h"
#include "string/unit_startup.h"

namespace Velk {

std::int32_t p2p_unit_code = 0;
std::uint64_t p2p_total = 0;

namespace {

const std::ios_base::Init streams;
const IMPL::registry_unit_modules modules;

IMPL::unit_global<RxHandle> header_pattern;
IMPL::unit_global<stringEx> block_marker;
IMPL::unit_global<std::vector<stringEx>> current_row;
IMPL::unit_global<CSharedObject<CCsvWriter>> writer;
// What stands between a statistics name and its value: part of the state
// built and released in this order, though the scan finds " = " with
// masks of its own.
IMPL::unit_global<stringEx> value_separator;

template <auto& Global>
void Release() noexcept {
  Global.release();
}

struct tool_start {
  tool_start() {
    header_pattern.build();
    IMPL::RegisterExitRelease<'h', &Release<header_pattern>>();
    block_marker.build("  (cfgmgr.stat) statistics refreshed");
    IMPL::RegisterExitRelease<'k', &Release<block_marker>>();
    current_row.build();
    IMPL::RegisterExitRelease<'r', &Release<current_row>>();
    writer.build();
    IMPL::RegisterExitRelease<'W', &Release<writer>>();
    value_separator.build(" = ");
    IMPL::RegisterExitRelease<'v', &Release<value_separator>>();
  }
};
const tool_start start;

}  // namespace

RxHandle& HeaderPattern() noexcept { return header_pattern.get(); }
const stringEx& BlockMarker() noexcept { return block_marker.get(); }
std::vector<stringEx>& CurrentRow() noexcept { return current_row.get(); }
CSharedObject<CCsvWriter>& CsvWriterHandle() noexcept { return writer.get(); }

}  // namespace Velk
