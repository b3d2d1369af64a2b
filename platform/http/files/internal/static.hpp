// Pieces of the static-file handler shared between its files: answers, conditional
// requests, content and listings. Not part of the public interface.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/files/files_internal.hpp"
#include "platform/http/http.hpp"

namespace platform::http::internal {

// Error answers drop what described the content that was meant to go out.
void serveError(ResponseWriter& w, std::string_view text, int code);

std::string_view baseName(std::string_view p);
std::string_view extension(std::string_view name);

enum class Cond { None, True, False };
Cond checkIfModifiedSince(Request& r, time_t mtime);
void writeNotModified(ResponseWriter& w);
// Answers the request itself when a precondition decides it; otherwise returns the
// Range header that still applies.
bool checkPreconditions(ResponseWriter& w, Request& r, time_t mtime, std::string* rangeHeader);

void serveContent(ResponseWriter& w, Request& r, const OpenFile& f);

Error readDirNames(int fd, std::vector<std::pair<std::string, bool>>* out);
// Renders the listing of an open directory. *hasIndex tells whether an entry named
// index.html is there, in which case what the page should be can change without an event
// in this directory (a symlink whose target appears elsewhere).
std::pair<std::shared_ptr<Listing>, Error> renderListing(const OpenFile& f, bool* hasIndex);
void serveListing(ResponseWriter& w, const Listing& l);

}  // namespace platform::http::internal
