#pragma once
// Routing variant suffixes such as ":free" at the end of a model string.
#include <array>
#include <string_view>

namespace corvane::catalog {

// Tested in this order.
inline constexpr std::array<std::string_view, 5> kVariantSuffixes = {":nitro", ":floor", ":free", ":exacto",
                                                                     ":online"};

// `model` with every variant suffix cut from its end (exact, case-sensitive); a prefix of the given text.
std::string_view strip_variant_suffixes(std::string_view model);

}  // namespace corvane::catalog
