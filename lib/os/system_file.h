// A small file of the system (/proc, /sys) read whole with plain calls:
// for the OS base, which stands below the file layer and its exceptions.
#pragma once

#include <cstddef>

#include "string/basic_buffer.h"

namespace Velk::IMPL {

// What a file longer than the limit gives: its first `limit` bytes, or a
// refusal.
enum class past_limit : bool { keep_first, refuse };

// Replaces content with the file's bytes, read until the end or the
// limit. False, with content cleared, when the file cannot be opened or
// read, or is refused for its length. Throws only std::bad_alloc.
bool ReadSystemFile(stringEx& content, const char* path, std::size_t limit, past_limit longer);

}  // namespace Velk::IMPL
