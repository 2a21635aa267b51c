#pragma once
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace corvane::runtime::test {

// A runtime with several I/O threads, as the proxy runs with, for tests that drive coroutines through block_on.
inline std::unique_ptr<Runtime> make_runtime(unsigned threads = 8) {
  auto rt = Runtime::create(threads, 4);
  if (!rt) ADD_FAILURE() << "runtime: " << rt.error().message();
  return rt ? std::move(*rt) : nullptr;
}

}  // namespace corvane::runtime::test
