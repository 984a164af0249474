// basic_buffer members: Wildcard match.
#pragma once
