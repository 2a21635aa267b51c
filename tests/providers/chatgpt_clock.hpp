#pragma once
// The fixed "now" the ChatGPT token tests set on the token clock: 2001-09-09T01:46:40Z.
#include <cstdint>

namespace corvane::test_support {

inline constexpr std::uint64_t kNow = 1'000'000'000;

}  // namespace corvane::test_support
