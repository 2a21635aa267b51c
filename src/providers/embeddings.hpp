#pragma once
// What every OpenAI-style embeddings call shares: the request's list of texts and the upstream body. The OpenAI
// provider and OpenAI-compatible engines post it to "{base}/embeddings"; the Gemini adapter reads its texts here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/provider.hpp"

namespace corvane::providers {

// The request's `input` texts in order; 400 "embeddings request needs an input array of strings" unless `input`
// is an array of strings (an empty one included).
GatewayResult<std::vector<std::string>> embeddings_input(const nlohmann::json& request);

// The request's `dimensions` when it is a JSON integer from 0 to 2^32 - 1; any other value is left out, no error.
std::optional<std::uint32_t> embeddings_dimensions(const nlohmann::json& request);

// {"dimensions"?, "input", "model"}.
nlohmann::json embeddings_body(std::string_view model, std::vector<std::string> texts,
                               std::optional<std::uint32_t> dimensions);

}  // namespace corvane::providers
