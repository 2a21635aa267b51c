#pragma once
#include "proxy/server/sync.hpp"

namespace corvane::proxy::server {
// A connection holds one permit of its listener's limiter for its whole life (empty when unlimited).
using ConnectionPermit = sync::SemaphorePermit;
}  // namespace corvane::proxy::server
