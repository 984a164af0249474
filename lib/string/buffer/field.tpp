// basic_buffer members: Field extraction.
#pragma once
