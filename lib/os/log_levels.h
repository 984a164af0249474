// The levels of log records, shared by the logging layer and the layers
// below it that write records through its seam.
#pragma once

namespace Velk {

// A record of level L passes a threshold T when L >= T, compared signed:
// threshold 6 stops every level, a record of level 6 still passes it.
inline constexpr int LogLevelDebug = 0;
inline constexpr int LogLevelInfo = 1;
inline constexpr int LogLevelWarning = 2;
inline constexpr int LogLevelError = 3;
inline constexpr int LogLevelNotice = 4;
inline constexpr int LogLevelFatal = 5;
inline constexpr int LogLevelDisabled = 6;  // as a threshold only

}  // namespace Velk
