// basic_buffer members: Byte buffers: raw appends, hex text, C-array source, sharing between instances.
#pragma once
