// basic_buffer members: Printf-style formatting.
#pragma once
