// When a log file is due for rotation, and the stamp and name parts of its backups: pure
// rules over the logger clock, the local calendar and the file's name. Nothing here touches
// a file, so every rule can be tried from a table of cases with the clock set.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "scrollan/logging/logging.hpp"

namespace scrollan::logging {

// Whether the last write (Unix seconds) lies in the current hour, day or month of the
// logger clock; false for any other period.
bool isCurrentTime(_MODE_TIME mode, int64_t lastWrite);
bool isCurrentTime(_MODE_TIME mode, int64_t lastWrite, Time now);
// The backup stamp of a time: YYYYMMDDhh, YYYYMMDD (ModeDay and any other) or YYYYMM.
std::string backupStr4Time(_MODE_TIME mode, int64_t unixSeconds);
// Backup names are built from the name split at its last "." (none, or a leading one,
// means no extension); pruning splits after the last "/" or "\" instead, so that a
// leading "." starts the extension.
std::pair<std::string, std::string> nameSplit(std::string_view fileName);
std::pair<std::string, std::string> pruneSplit(std::string_view fileName);

// What the due test of a live file looks at, read once.
struct RotationState {
  _CUTMODE cutmode = 0;
  _MODE_TIME mode = 0;
  int64_t size = 0;       // bytes in the live file
  int64_t limit = 0;      // with CutBySize: the size that makes it due, in bytes
  int64_t lastPrint = 0;  // Unix seconds
  bool retry = false;     // a rotation failed and is to be tried again
};
// The rule behind fileHandler::mustBackUp: an empty file never rotates; a failed rotation
// is due again; by time when the last write lies before the current period, by size at the
// limit.
bool rotationDue(const RotationState& s, Time at);

}  // namespace scrollan::logging
