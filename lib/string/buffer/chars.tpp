// basic_buffer members: Character classes, case mapping and trimming.
#pragma once
