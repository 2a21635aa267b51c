#pragma once
// The Chat Completions steps of the stream encoder: a role chunk first, one chunk per piece of text, and the
// rendered message without its already streamed content for the closing chunk.
#include <memory>
#include <string_view>

#include "proxy/wire/stream_encoder.hpp"

namespace corvane::proxy::wire {

inline constexpr std::string_view kChatMessageNotObject = "native chat message must be an object";

std::unique_ptr<StreamDialect> chat_stream_dialect();

}  // namespace corvane::proxy::wire
