#pragma once
// The targets the driver knows; the build generates the list from the files in fuzz/.
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::fuzz {

struct FuzzTarget {
  const char* name;
  int (*run)(const std::uint8_t* data, std::size_t size);
};

std::span<const FuzzTarget> fuzz_targets();

}  // namespace corvane::fuzz
