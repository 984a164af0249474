// basic_buffer members: Find and replace.
#pragma once
