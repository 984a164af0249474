// basic_buffer members: Split and extract-between into (offset, length) pairs.
#pragma once
