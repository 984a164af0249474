// The scan's vector steps (stat_scan.cpp) called in a given processor form,
// for the tests that hold each form's masks, line ends and columns to a
// statement of them byte by byte. The scan itself never calls these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "string/cpu_form.h"

namespace Velk::scan_steps {

// Bits of the first 64 bytes of a line: ASCII digits, ASCII letters,
// blanks, and the bytes equal to those of a header's start,
// "[0000-00-00 00:00:00.000000 UTC+0000][" (a '0' and the '+' as they
// stand) followed by zeros.
struct HEAD_BITS {
  std::uint64_t digit, letter, blank, same;
};
// False where the form has no such step (the portable one).
bool HeadMasks(IMPL::CPU_FORM form, const char* p, HEAD_BITS& bits) noexcept;

// The lines after a block's marker header, lines 1 to 11: the offsets of
// their line feeds from p, found in the first `pieces` 64-byte pieces
// (all readable). False where the form has no such step, or when they are
// not all there or a '[' comes before the last.
bool LineEnds(IMPL::CPU_FORM form, const char* p, std::size_t pieces, std::vector<std::uint32_t>& ends) noexcept;

// A value column: its bytes from p, and whether they need quotes.
struct COLUMN {
  std::size_t from, length;
  bool quoted;
};
// Blocks after their headers (lines 1 to 11, then readable bytes past
// them), each cut in turn as the scan cuts the blocks of one run, with the
// form's line ends and columns: the columns of the value lines (1, 3, 5,
// 7, 9 and 11) of each, those of a block the form leaves to the
// line-by-line path empty. The bytes that make a field quoted are three
// (repeats allowed). False where the form has no such steps.
bool CutColumns(IMPL::CPU_FORM form, const std::vector<std::string>& blocks, const char (&quoted)[3],
                std::vector<std::vector<COLUMN>>& columns);

}  // namespace Velk::scan_steps
