#pragma once
// The Anthropic Messages steps of the stream encoder: "message_start" first, the answer text live as one text
// block at index 0, and the closing events renumbered after that block, without the text the client already has.
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "proxy/wire/stream_encoder.hpp"

namespace corvane::proxy::wire {

inline constexpr std::string_view kMessagesContentNotArray = "native Messages content must be an array";

std::unique_ptr<StreamDialect> messages_stream_dialect();

// Removes every element of the array `parts` whose `type` is exactly the string "text"; the rest keep their order.
void drop_text_type_parts(nlohmann::json& parts);

}  // namespace corvane::proxy::wire
