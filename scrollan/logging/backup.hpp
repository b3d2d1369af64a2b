// Backups of a log file: their names, their compression to gzip and pruning down to a
// retention count. These touch the backups in the log file's directory, never the live
// file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kettrin/error.hpp"
#include "scrollan/logging/logging.hpp"

namespace scrollan::logging {

// A system error put in context: "open logs/app.log: No such file or directory".
kettrin::Error inContext(const std::string& context, std::error_code ec);
std::string joinPath(const std::string& dir, const std::string& name);

std::string getBackupDayliFileName(int64_t lastWrite, const std::string& dir, const std::string& fileName,
                                   _MODE_TIME mode, bool compress);
std::pair<std::string, kettrin::Error> getBackupRollFileName(const std::string& dir, const std::string& fileName,
                                                             bool compress);
std::string _getBackupfilename(int64_t index, const std::string& dir, const std::string& prefix,
                               const std::string& ext, bool compress);
std::pair<std::vector<std::string>, kettrin::Error> _getDirList(const std::string& dir);
bool _matchString(const std::string& pattern, std::string_view text);
bool isFileExist(const std::string& path);

// Streams backupPath into a single-member gzip file named gzPath.
kettrin::Error lgzip(const std::string& gzPath, const std::string& headerName, const std::string& backupPath);
// Compresses the plain backups of a log file that are still waiting, the last rotation's
// and any an earlier run left behind.
void compressWaiting(const std::string& dir, const std::string& fileName);
void maxbuckup(const std::string& dir, const std::string& fileName, int keep);

}  // namespace scrollan::logging
