#pragma once
// A replay scope with no family or account, the usual one in these tests.
#include <optional>
#include <string>
#include <utility>

#include "gateway/replay_scope.hpp"

namespace corvane::test_support {

inline gateway::ReplayScope scope_of(std::string provider, model::WireFormat wire, std::string model = "m") {
  return gateway::ReplayScope{std::move(provider), std::move(model), wire, std::nullopt, std::nullopt};
}

}  // namespace corvane::test_support
