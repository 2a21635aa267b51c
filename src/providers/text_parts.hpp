#pragma once
// Small builders for the "text" content parts of the chat dialect.
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::providers {

// The value with each element of an array that is an object with "type" exactly "input_text" has "type" "text";
// every other element, and any value that is no array, is kept unchanged.
nlohmann::json input_text_parts_to_text(nlohmann::json value);

// {"text": text, "type": "text"}.
nlohmann::json text_part(std::string text);

}  // namespace corvane::providers
