#pragma once
// One conversation turn of the canonical request. Only the members the gateway itself reads are named; content,
// tool calls and reasoning stay JSON values, and every other member (a participant name, provider options, the
// hidden _corvane_ members of other subsystems) is kept in `extra` and written back unchanged.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/error.hpp"
#include "json/record.hpp"
#include "json/tokenizer.hpp"

namespace corvane::model {

struct Message {
  std::string role;
  nlohmann::json content;  // null when the member was missing
  std::optional<std::string> tool_call_id;
  std::optional<nlohmann::json> tool_calls;
  std::optional<std::string> reasoning_content;
  std::optional<nlohmann::json> reasoning;
  json::ExtraMembers extra;  // every other member, by name

  bool operator==(const Message&) const = default;
};

// An object only ("struct Message"); there is no array form. Unknown members go to `extra`; in text a repeated
// extra member keeps its last value, while a repeated named member fails.
std::expected<Message, json::JsonError> message_from_json(nlohmann::json value);
std::expected<Message, json::JsonError> message_from_text(json::Tokenizer& tok);

// `role` and `content` always, the other named members when present, then `extra`; members in name order.
nlohmann::json message_to_json(const Message& message);
nlohmann::json messages_to_json(const std::vector<Message>& messages);
// The same JSON from messages the caller is done with: their texts and values move instead of being copied.
nlohmann::json message_to_json(Message&& message);
nlohmann::json messages_to_json(std::vector<Message>&& messages);

}  // namespace corvane::model

namespace corvane::json {

template <>
struct Codec<model::Message> {
  static bool read(nlohmann::json& value, model::Message& out, std::string& error);
  static bool read(Tokenizer& tok, model::Message& out);
  static nlohmann::json to_json(const model::Message& message);
};

}  // namespace corvane::json
