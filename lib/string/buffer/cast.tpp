// basic_buffer members: Narrow and wide text by element cast.
#pragma once
