#pragma once
// Prose of about a given size from a small vocabulary, for benchmark inputs that look like real text.
#include <cstddef>
#include <iterator>
#include <random>
#include <string>

namespace corvane::bench {

inline std::string words(std::mt19937& rng, std::size_t bytes) {
  static constexpr const char* kWords[] = {"weather", "clear", "skies", "wind", "north", "light", "rain",
                                           "evening", "city",  "report", "high", "low",  "humid", "calm"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::string text;
  while (text.size() < bytes) {
    if (!text.empty()) text += ' ';
    text += kWords[pick(rng)];
  }
  return text;
}

}  // namespace corvane::bench
