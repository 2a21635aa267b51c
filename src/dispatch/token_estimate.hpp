#pragma once
// The token cost of one upstream try, charged to the tokens-per-minute budget before it is sent: the output the
// body allows (times the number of choices) plus a quarter of the body's size for the prompt.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "dispatch/attempt_policy.hpp"

namespace corvane::dispatch {

inline constexpr std::uint32_t kEstimateCeiling = 4294967295u;

// The catalogue's `max_output_tokens` of a model id ("provider/model" or bare); nothing when unknown.
using MaxOutputLookup = std::function<std::optional<std::uint64_t>(std::string_view model)>;
MaxOutputLookup catalog_max_output_lookup();

// At least 1; a body member of the wrong type raises the estimate to 4294967295 instead of failing.
std::uint32_t estimate_request_tokens(const AttemptRequest& request,
                                      const MaxOutputLookup& lookup = catalog_max_output_lookup());

}  // namespace corvane::dispatch
