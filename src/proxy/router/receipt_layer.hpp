#pragma once
// Puts the router's receipt store into every request that carries none, so the wire layer and the handlers
// always find one. A store already in the request stays.
#include "proxy/server/service.hpp"
#include "receipts/store.hpp"

namespace corvane::proxy::router {

// Requests get clones of `store` (clones share its state and permits); answers pass unchanged.
server::Layer receipt_layer(receipts::DefaultReceiptStore store);

}  // namespace corvane::proxy::router
