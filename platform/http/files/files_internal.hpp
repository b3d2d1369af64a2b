// What the file server's parts share (content types, HTTP dates, ranges, open files and
// their cache), exposed here so that its tests can reach them. Not part of the public
// interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/files/files.hpp"
#include "platform/http/http.hpp"
#include "platform/http/internal/escape.hpp"

namespace platform::http::internal {

// Content type for a file name's extension (".html"), or empty when unknown.
std::string TypeByExtension(std::string_view ext);
// The content type that the first bytes of a body suggest (only the first 512 are read).
std::string DetectContentType(std::string_view data);

// HTTP dates: the preferred format, and parsing of the three formats clients send.
std::string FormatHTTPDate(time_t t);
std::optional<time_t> ParseHTTPDate(std::string_view s);

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};
enum class RangeStatus { None, Ok, Invalid, NoOverlap };
// Parses a Range header against a body of the given size. Satisfiable ranges are
// clamped to the size; ranges starting past the end are dropped.
RangeStatus ParseRange(std::string_view s, int64_t size, std::vector<ByteRange>* out);

// A file or directory opened under a file server's root. The descriptor closes with the
// last reference, so a request keeps serving the file it opened even if it is dropped
// from a cache meanwhile.
// What the cache and the handler need to know of an open file, the same on every system.
struct FileInfo {
  int64_t size = 0;
  time_t mtime = 0;
  bool dir = false;
  bool regular = false;
  uint64_t links = 1;
};

// From this size, a file whose bytes are kept still goes out from the file itself on plain
// TCP (the system's file send) while a single io thread is busy: a lone client reads the
// page cache's own pages for less than bytes copied into the socket (about 4% more answers
// a second at 64 KiB). While several are (sendsContend), the kept bytes go instead: the
// file send of the same pages from several cores at once contends over their reference
// counts. Smaller ones, and any over TLS, go out from the kept bytes, and a cache keeps no
// descriptor for them.
inline constexpr int64_t kSendFromFileMin = 32 << 10;

struct OpenFile {
  int fd = -1;
  FileInfo st;
  std::string name;   // the base name, for the extension
  std::string ctype;  // filled in ahead by a cache; otherwise found on demand
  std::string lastModified;  // the modification time as an HTTP date, likewise
  // A small file's bytes, read once by a cache that holds it: sent from memory, they cost
  // no read per request. Only as fresh as the cache's change notifications, which do not
  // report writes through a shared memory mapping (nor do they for the status kept here).
  std::string data;
  bool hasData = false;

  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
  bool IsDir() const { return st.dir; }
  // From the name's extension, or else sniffed from the first bytes.
  std::string ContentType() const;
};

// A directory's listing page as it is sent, with the time that labels it.
struct Listing {
  std::string body;
  time_t mtime = 0;
  std::string lastModified;  // mtime as an HTTP date; empty when mtime is 0
};

// What the caches of one tree share of their listings: a directory's page is rendered once
// per version of the directory and the same bytes go to every request for it, whichever
// cache serves it and however large the page (a page too large for a cache's budget would
// otherwise be rendered, and held until sent, once per client). A page stays good while
// the cache that rendered it has seen no change since it began.
class ListingShare {
 public:
  ListingShare();
  ~ListingShare();
  ListingShare(const ListingShare&) = delete;
  ListingShare& operator=(const ListingShare&) = delete;

 private:
  friend class FileCache;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Opens files under a root, keeping recently used ones open while they are unchanged.
class FileCache {
 public:
  // shares: how many caches split the process's budgets (descriptors, kept bytes).
  // changes, where several caches serve one tree, is a count they share of the changes any
  // of them has seen: where the system reports a change to each watcher on its own time,
  // a cache that has not heard of it yet drops what it keeps once another has: once any
  // cache has heard of a change, none answers from before it.
  // listings, likewise, is where the caches of one tree share their rendered listings.
  explicit FileCache(std::string root, size_t shares = 1, std::atomic<uint64_t>* changes = nullptr,
                     ListingShare* listings = nullptr);
  ~FileCache();
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;
  // name is a clean path beginning with "/". The second value is an errno (0 on success).
  std::pair<std::shared_ptr<const OpenFile>, int> Open(const std::string& name);

  // Rendered listings, kept under the same rule as open files: dropped with the first
  // change seen in any watched directory. FindListing is only as fresh as the last Open,
  // so call it after the Open of the directory for the same request.
  std::shared_ptr<const Listing> FindListing(const std::string& name);
  // Taken before the directory is read (and before its index page is looked for), so that
  // a change during either keeps a listing built from them out of the cache.
  struct ListingTicket {
    uint64_t generation = 0;
    bool keepable = false;
    uint64_t flight = 0;  // non-zero while this request renders the page for the others
  };
  ListingTicket BeginListing(const std::string& name, const OpenFile& dir);
  void KeepListing(const std::string& name, const ListingTicket& ticket, std::shared_ptr<const Listing> l);

  // The page of the directory's current version from the share, waiting for one that
  // another request is rendering. Null when there is none: then, where the ticket allows
  // keeping, the caller renders it for every request that asks meanwhile, and must end
  // with EndListing whatever comes of it. Call it after BeginListing, right before rendering.
  std::shared_ptr<const Listing> SharedListing(const std::string& name, ListingTicket& ticket);
  // Hands the page rendered under the ticket (null when it failed or is not to be kept) to
  // those waiting for it, and keeps it where the rules allow.
  void EndListing(const std::string& name, ListingTicket& ticket, std::shared_ptr<const Listing> l);

 private:
  friend class ListingShare;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lists a directory: (name, is a directory) for each entry but "." and "..". Replaceable
// so that tests can make a listing fail.
using ReadDirFn = Error (*)(int fd, std::vector<std::pair<std::string, bool>>* out);
extern ReadDirFn ReadDirHook;

}  // namespace platform::http::internal
