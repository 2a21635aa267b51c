#pragma once
#include <optional>

#include "catalog/model.hpp"

namespace corvane::catalog {

// A Cost from up to four prices in declared order, the rest absent.
inline Cost make_cost(std::optional<double> input = {}, std::optional<double> output = {},
                      std::optional<double> cache_read = {}, std::optional<double> cache_write = {}) {
  return Cost{input, output, cache_read, cache_write};
}

}  // namespace corvane::catalog
