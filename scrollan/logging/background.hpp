// The library's background thread, which runs the work that follows a rotation in order,
// off the logging threads. The work of one log file is a pass over its directory, so at
// most one pass per log file waits in the queue however fast rotations come. A normal end
// of the process waits, for as long as the queued work allows, until the queue is empty.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace scrollan::logging {

// Runs f on the background thread, after every task queued before it.
void runInBackground(std::function<void()> f);
// Queues pass as the one waiting pass for key (a log file's path): a pass for key that has
// not begun yet is replaced, keeping its place. The end of the process waits up to
// finishWait for it.
void runPassInBackground(std::string key, std::function<void()> pass, std::chrono::milliseconds finishWait);
// Waits, up to limit, until no pass for key is queued or running; false on timeout.
bool waitForPasses(const std::string& key, std::chrono::milliseconds limit);

// Queues a pass over the log file's directory: compress its plain backups, then prune.
void queueAfterRotation(const std::string& dir, const std::string& fileName, bool gzip, int keep,
                        std::chrono::milliseconds finishWait);
// Waits, up to limit, until no pass for the log file is queued or running; false on timeout.
bool finishAfterRotation(const std::string& dir, const std::string& fileName, std::chrono::milliseconds limit);

}  // namespace scrollan::logging
