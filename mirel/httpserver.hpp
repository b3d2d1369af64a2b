// The per-route request handler and its dispatch: the guards and filters in a fixed order,
// then the route's own work (Thrift processor, or handler function then static files).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "mirel/mirel.hpp"
#include "platform/http/http.hpp"

namespace mirel {

// One per mounted processor, hook or static-file route, behind prefix stripping by the
// route's pattern. Holds no lock and keeps no state between requests.
class httpHandler : public platform::http::Handler {
 public:
  httpHandler(int64_t maxBytes, stub s, std::shared_ptr<platform::http::Handler> staticHandler, Mirel* mirel)
      : _maxBytes(maxBytes), _stub(std::move(s)), _staticHandler(std::move(staticHandler)), _mirel(mirel) {}

  int64_t _maxBytes;
  stub _stub;
  std::shared_ptr<platform::http::Handler> _staticHandler;
  Mirel* _mirel;

  void ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r) override;
};

// The key of the method map for a request: the raw request URI less the route-relative
// part, when that part stands at its end as the URL formatter writes it (then the key is
// the route's pattern); otherwise the route's pattern itself. Never reads outside raw.
std::string_view methodKey(std::string_view raw, std::string_view relativeURI, std::string_view pattern);

// The text the suffix and pattern filters see: raw up to its last "?" when that stands
// past index 0, else all of raw.
std::string_view filterText(std::string_view raw);

// A processor route's work: runs one Thrift call from the request body, the reply going to
// the response. Defined with the Thrift support (processor.cpp); the library carries a
// weak stand-in that is never reached, since only processor routes call it.
void processorHandler(platform::http::ResponseWriter& w, platform::http::Request& r,
                      const std::shared_ptr<apache::thrift::TProcessor>& processor, TTYPE ttype);

}  // namespace mirel
