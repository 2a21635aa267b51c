#pragma once
// The usual Chat Completions or Messages request converted straight from its text, without a value on either side.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "proxy/wire/native_wire.hpp"
#include "proxy/wire/request_conversion.hpp"

namespace corvane::proxy::wire {

// The compact text of the canonical request, byte for byte what writing the value native_to_canonical gives would
// be, and the request's model as the request record keeps it.
struct PlainChatText {
  std::string canonical;
  nlohmann::json model;
};

// A Chat Completions or Messages request that reads no receipt and needs none of the conversion's rewrites: a
// model, a messages list of plain turns (a Chat Completions turn: a role other than "assistant", with any sound
// content (not null or empty for a user, system or developer turn), name and a text tool_call_id; a Messages turn:
// a user or assistant role and a text content), `stream` as a boolean, a Messages system prompt, and provider
// members the canonical request keeps as they are (a Messages stop_sequences renamed stop). Nothing for any other request, a body the general reading would refuse, a member
// given twice, deep nesting, or a request near a limit: the general conversion answers those (its refusals
// included).
std::optional<PlainChatText> plain_chat_text(std::string_view body, NativeWire wire,
                                             const PlainResponsesLimits& limits);

}  // namespace corvane::proxy::wire
