#pragma once
// The runtime and receipt store the wire layer benchmarks drive requests with.
#include <memory>
#include <stdexcept>
#include <string>

#include "empty_home.hpp"
#include "platform/env.hpp"
#include "receipts/store.hpp"
#include "runtime/runtime.hpp"

namespace corvane::bench {

// Two runtime threads and two blocking-pool threads, made once per program.
inline runtime::Runtime& wire_runtime() {
  static std::unique_ptr<runtime::Runtime> rt = [] {
    auto made = runtime::Runtime::create(2, 2);
    if (!made) throw std::runtime_error("runtime");
    return std::move(*made);
  }();
  return *rt;
}

// The proxy's store over a fresh receipts folder of the program's own: conversions look up the receipts of the
// assistant turns there.
inline const receipts::DefaultReceiptStore& wire_receipt_store() {
  static const TempHome folder;
  static const receipts::DefaultReceiptStore store = [] {
    platform::env_set("CORVANE_REPLAY_RECEIPTS_DIR", folder.path + "/receipts");
    return receipts::receipt_store_from_env();
  }();
  return store;
}

}  // namespace corvane::bench
