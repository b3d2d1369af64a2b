#include "mirel/filter/filter.hpp"

#include <re2/re2.h>

#include <stdexcept>

namespace mirel {

namespace {

// Compiled patterns, shared by every Filter. A pattern that does not compile is cached as
// null, so it is not compiled again on every request. The cache stops growing at a bound
// (patterns made up per request must not exhaust memory); past it patterns are compiled
// each time they are tried, with the same outcome.
constexpr int64_t kMaxCachedPatterns = 4096;

mapl<std::string, std::shared_ptr<const re2::RE2>>& patternCache() {
  static auto* cache = new mapl<std::string, std::shared_ptr<const re2::RE2>>();
  return *cache;
}

std::shared_ptr<const re2::RE2> compile(std::string_view pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return nullptr;
  return re;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool matchString(std::string_view pattern, std::string_view subject) {
  auto& cache = patternCache();
  auto [re, found] = cache.Load(pattern);
  if (!found) {
    re = compile(pattern);
    if (cache.Len() < kMaxCachedPatterns) cache.LoadOrStore(std::string(pattern), re);
  }
  if (!re) return false;
  return re2::RE2::PartialMatch(re2::StringPiece(subject.data(), subject.size()), *re);
}

void Filter::checkNotFrozen(const char* what) const {
  if (_frozen.load(std::memory_order_acquire)) {
    throw std::logic_error(std::string("mirel: ") + what + " after the route using the filter was mounted");
  }
}

Filter& Filter::SetNotFoundHandler(FilterFunc hook) {
  if (!hook) throw std::invalid_argument("mirel: SetNotFoundHandler needs a hook");
  std::lock_guard lock(_setMutex);
  checkNotFrozen("SetNotFoundHandler");
  notFoundhandler = std::move(hook);
  return *this;
}

Filter& Filter::SetSuffixHandler(FilterFunc hook) {
  if (!hook) throw std::invalid_argument("mirel: SetSuffixHandler needs a hook");
  std::lock_guard lock(_setMutex);
  checkNotFrozen("SetSuffixHandler");
  suffixHandler = std::move(hook);
  return *this;
}

Filter& Filter::AddSuffix(std::string suffix) {
  // The suffix is what follows the last "." of the URI, so one holding a "." never matches.
  if (suffix.find('.') != std::string::npos) {
    throw std::invalid_argument("mirel: suffix [" + suffix + "] must not contain '.'");
  }
  std::lock_guard lock(_setMutex);
  if (!suffixHandler) throw std::logic_error("mirel: AddSuffix needs a suffix handler (SetSuffixHandler) first");
  suffixMap->Store(std::move(suffix), 1);
  return *this;
}

Filter& Filter::DelSuffix(std::string_view suffix) {
  suffixMap->Del(suffix);
  return *this;
}

Filter& Filter::AddMatch(std::string pattern, FilterFunc hook) {
  if (!hook) throw std::invalid_argument("mirel: AddMatch needs a hook for pattern [" + pattern + "]");
  matchMap->Store(std::move(pattern), std::move(hook));
  return *this;
}

Filter& Filter::DelMatch(std::string_view pattern) {
  matchMap->Del(pattern);
  return *this;
}

bool Filter::_processSuffix(std::string_view uri, platform::http::ResponseWriter& w,
                            platform::http::Request& r) const {
  uri = trimSpace(uri);
  auto dot = uri.rfind('.');
  if (dot == std::string_view::npos) return false;
  if (!suffixMap->Has(uri.substr(dot + 1))) return false;
  // Set before any suffix could be added, and fixed since the route was mounted.
  return suffixHandler && suffixHandler(w, r);
}

bool Filter::_processGlobal(std::string_view uri, platform::http::ResponseWriter& w,
                            platform::http::Request& r) const {
  uri = trimSpace(uri);
  bool answered = false;
  matchMap->Range([&](const std::string& pattern, const FilterFunc& hook) {
    if (matchString(pattern, uri) && hook && hook(w, r)) {
      answered = true;
      return false;
    }
    return true;
  });
  return answered;
}

std::shared_ptr<Filter> NewFilter() { return std::make_shared<Filter>(); }

}  // namespace mirel
