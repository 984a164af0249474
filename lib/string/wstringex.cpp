// The wstringEx unit.
#include "string/basic_buffer.h"
