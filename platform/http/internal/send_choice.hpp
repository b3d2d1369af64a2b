// How a file's bytes should leave, as the load of the whole process has it.
#pragma once

namespace platform::http::internal {

// True while two or more io threads of this process are busy at once (balance.hpp): a file
// whose bytes are kept in memory then goes out from there, since the system's file send of
// the same pages from several cores costs more than the copy. A lone busy thread sends
// from the file, which costs its client less.
bool sendsContend();

}  // namespace platform::http::internal
