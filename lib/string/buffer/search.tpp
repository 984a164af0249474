// basic_buffer members: Search and compare, with and without case.
#pragma once
