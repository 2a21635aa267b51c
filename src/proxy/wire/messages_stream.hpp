#pragma once
// The Anthropic Messages steps of the stream encoder: "message_start" first, the answer text live as one text
// block at index 0, and the closing events renumbered after that block, without the text the client already has.
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy/wire/stream_encoder.hpp"

namespace corvane::proxy::wire {

inline constexpr std::string_view kMessagesContentNotArray = "native Messages content must be an array";

std::unique_ptr<StreamDialect> messages_stream_dialect();

// The closing events of a Messages stream straight from its canonical running `answer`, when its message holds
// only its role and the text that went out live: the same bytes as the rendered answer's closing events after the
// dialect's end step, without the rendering. Nothing for any other shape.
std::optional<std::vector<server::SseEvent>> plain_messages_closing_events(const nlohmann::json& answer);

// Removes every element of the array `parts` whose `type` is exactly the string "text"; the rest keep their order.
void drop_text_type_parts(nlohmann::json& parts);

}  // namespace corvane::proxy::wire
