// The cache's change watcher on Windows: none yet, so nothing is kept and every request
// opens its file afresh. ReadDirectoryChangesW reports a change by completing a read that
// is queued when the change happens, but the report is not guaranteed to be visible by
// the time the call that made the change returns (under Wine it comes from a separate
// server process later still), so a cache kept fresh by it alone could answer a request
// that arrives after a change with what was there before. Never stale is the promise;
// not caching keeps it.
#include "platform/http/internal/watch.hpp"

namespace platform::http::internal {

struct changeWatcher::State {};

changeWatcher::changeWatcher() : s_(std::make_unique<State>()) {}
changeWatcher::~changeWatcher() = default;
bool changeWatcher::usable() const { return false; }
bool changeWatcher::watch(const std::string&, const std::string&) { return false; }
bool changeWatcher::changed() { return true; }
void changeWatcher::reset() {}

}  // namespace platform::http::internal
