#pragma once
// The canonical chunk of one text delta, the one chunk nearly every event of a stream becomes, built as the value
// its compact text reads as: {"choices":[{"delta":{"content":T},"finish_reason":null,"index":0}],"model":M,
// "object":"chat.completion.chunk"}. A stream parser that hands this over spares writing the text and reading it
// back.
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::providers {

nlohmann::json content_chunk_value(std::string_view model, std::string_view text);

// The chunk that opens an answer: the same with the assistant's role for its delta and no content.
nlohmann::json role_chunk_value(std::string_view model);

}  // namespace corvane::providers
