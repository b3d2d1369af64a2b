// The example's Echo service and its routes. Each call gets a handler of its own, made
// from the call's HttpContext, so that whoami can answer from the HTTP request.
#pragma once

#include <cstdint>

#include "mirel/mirel.hpp"

namespace example {

// The routes the service is offered on, one per protocol.
inline constexpr const char* kJsonRoute = "/rpc/json";
inline constexpr const char* kBinaryRoute = "/rpc/binary";
inline constexpr const char* kCompactRoute = "/rpc/compact";

// The body limit the example serves with: calls are small.
inline constexpr int64_t kMaxBody = 64 * 1024;

// Registers the service on the three routes.
void AddEchoRoutes(mirel::Mirel& m);

}  // namespace example
