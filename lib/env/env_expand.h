// Expansion of environment-variable references in a text: '$' followed by
// a name of ASCII letters, digits and '_', or "${", any name and "}". "$$"
// stands for one '$'. Values are expanded again in further rounds (at most
// 64), so a value may refer to other variables. References to unset or
// empty variables stay as written.
#pragma once

#include <cstddef>

#include "string/basic_buffer.h"

namespace Velk {

// The text with its references replaced; the argument is unchanged.
stringEx ExpandEnvStr(const stringEx& text);
// The same for wide text, whose names are looked up through the wide GetEnv.
wstringEx ExpandEnvStr(const wstringEx& text);

// '$', the marker of both reference forms.
char GetEnvVarMarker() noexcept;
// "${" and "}", as owned strings.
void GetEnvDelimiters(stringEx& open, stringEx& close);
void GetEnvDelimiters(wstringEx& open, wstringEx& close);

namespace IMPL {
// The bound on an expansion's length: 1 MiB elements or 64 times the input,
// whichever is more. Values that refer to themselves more than once would
// otherwise grow the text exponentially within the 64 rounds.
std::size_t EnvExpansionCap(std::size_t input_length) noexcept;

// ExpandEnvStr with its bound given: once a replacement would make the text
// longer than `cap` elements, expanding stops and what is left stays as
// written; "$$" still becomes "$".
stringEx ExpandEnvStrCapped(const stringEx& text, std::size_t cap);
}  // namespace IMPL

}  // namespace Velk
