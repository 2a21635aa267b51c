#pragma once
// The Gemini steps of the stream encoder: no opening event, one unnamed chunk per piece of text, and at the end the
// closing chunks of the rendered body less its plain text parts, which the client already has.
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "proxy/wire/stream_encoder.hpp"

namespace corvane::proxy::wire {

inline constexpr std::string_view kGeminiPartsNotArray = "native Gemini parts must be an array";

std::unique_ptr<StreamDialect> gemini_stream_dialect();

// Removes the elements of `parts` that have a `text` member and no `thought` member (of any value), keeping the
// order of the rest; anything that is no array is left alone.
void drop_plain_text_parts(nlohmann::json& parts);

}  // namespace corvane::proxy::wire
