#include "providers/reasoning_effort.hpp"

#include <array>
#include <cstddef>

namespace corvane::providers {

namespace {

constexpr std::array<std::string_view, 7> kLevels = {"none", "minimal", "low", "medium", "high", "xhigh", "max"};
constexpr std::size_t kMedium = 3;

}  // namespace

std::string_view parse_reasoning_effort(std::string_view word, bool raise) {
  std::size_t level = kMedium;
  for (std::size_t i = 0; i < kLevels.size(); ++i) {
    if (kLevels[i] == word) {
      level = i;
      break;
    }
  }
  // Nothing is raised out of "none", and "max" is the top.
  if (raise && level != 0 && level + 1 < kLevels.size()) ++level;
  return kLevels[level];
}

}  // namespace corvane::providers
