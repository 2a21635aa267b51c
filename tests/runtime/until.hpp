#pragma once
#include "runtime/select.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace corvane::runtime::test {

// Yields until `pred` holds, to order steps between coroutines without timing assumptions.
template <class Pred>
boost::asio::awaitable<void> until(Pred pred) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "condition never held";
      throw std::runtime_error("condition never held");
    }
    co_await sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace corvane::runtime::test
