// Tells whether anything changed in a set of watched directories since the last ask: the
// one OS-specific piece of the open-file cache, one file per system.
#pragma once

#include <memory>
#include <string>

namespace platform::http::internal {

class changeWatcher {
 public:
  changeWatcher();
  ~changeWatcher();
  changeWatcher(const changeWatcher&) = delete;
  changeWatcher& operator=(const changeWatcher&) = delete;
  bool usable() const;
  // Watches a directory for its entries being created, removed or renamed, and for a change
  // of its own status or its entries'; with only set, for the entry of that name being
  // created, removed or renamed (and the directory itself going away). False when it cannot
  // be watched: then nothing under it may be kept.
  //
  // What is written into an entry is not reported here: a file written on and on (a log
  // beside the served files) would otherwise drop everything kept on every write.
  bool watch(const std::string& dir, const std::string& only = {});
  // Watches the file name in the watched directory dir for its content or status changing.
  // False when it cannot be watched: then it may not be kept.
  bool watchFile(const std::string& dir, const std::string& name);
  // Drains the queue; true if it held a change that matters (or an overflow).
  bool changed();
  // Forgets every watch.
  void reset();
  // Whether a change is reported by the time the call that made it returns. Where it is
  // not, the report comes a little after, and until then the cache may answer as before.
  static bool reportsAtOnce();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace platform::http::internal
