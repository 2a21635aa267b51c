#pragma once
// Small builders for the text content parts of the wires.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::providers {

// The content with every part of kind text (model::part_kind) typed `type` ("text", "input_text", "output_text")
// and its other members kept; every other part, and any content that is no list, unchanged.
nlohmann::json text_parts_typed(nlohmann::json content, std::string_view type);

// {"text": text, "type": "text"}.
nlohmann::json text_part(std::string text);

}  // namespace corvane::providers
