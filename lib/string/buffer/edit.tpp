// basic_buffer members: Editing by position: replace_range, insert, append, erase, resize, operator+.
#pragma once
