// basic_buffer members: Number parsing and printing.
#pragma once
