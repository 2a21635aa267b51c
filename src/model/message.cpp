/*
 * Converts Message to and from JSON by one table, kMessageMapping, which the Codec members at the
 * end use for reading and for the copying write. The writers that take an rvalue do not go through
 * the table: they move the members out by hand, so the two ways of writing have to be kept in
 * step.
 */
#include "model/message.hpp"

namespace corvane::model {
namespace {

using json::member;
using json::Presence;

// A member added here must also be added to message_to_json(Message&&), or the moving writer
// leaves it out.
constexpr std::array kMessageMembers = {
    member<&Message::role>("role", Presence::required),
    member<&Message::content>("content", Presence::defaulted),
    member<&Message::tool_call_id>("tool_call_id", Presence::optional),
    member<&Message::tool_calls>("tool_calls", Presence::optional),
    member<&Message::reasoning_content>("reasoning_content", Presence::optional),
    member<&Message::reasoning>("reasoning", Presence::optional),
};

// Members the table does not name are kept in `extra`, so they come back out when the message is
// written.
constexpr json::RecordMapping<Message> kMessageMapping{
    .name = "Message",
    .members = kMessageMembers,
    .array_form = false,
    .unknown = json::UnknownMembers::keep,
    .extra = &Message::extra,
};
static_assert(json::record_mapping_is_valid(kMessageMapping));

}  // namespace

std::expected<Message, json::JsonError> message_from_json(nlohmann::json value) {
  return json::read_value_as<Message>(value);
}

std::expected<Message, json::JsonError> message_from_text(json::Tokenizer& tok) {
  return json::read_text_as<Message>(tok);
}

nlohmann::json message_to_json(const Message& message) { return json::write_record(kMessageMapping, message); }

nlohmann::json messages_to_json(const std::vector<Message>& messages) {
  return json::Codec<std::vector<Message>>::to_json(messages);
}

// The message is spent afterwards: its strings and JSON values have been moved into the result.
nlohmann::json message_to_json(Message&& message) {
  // What write_record writes, moved: the kept members first, their nodes taken over whole, then the named ones,
  // which win over a kept member of the same name as they do there.
  nlohmann::json out = std::move(message.extra);
  // `extra` must hold an object, even when nothing was kept; get_ref throws a type error for any
  // other kind, null included.
  auto& members = out.get_ref<nlohmann::json::object_t&>();
  members.insert_or_assign("role", nlohmann::json(std::move(message.role)));
  // Written without a condition, so a null content appears as "content": null. The optional
  // members below are left out when unset.
  members.insert_or_assign("content", std::move(message.content));
  if (message.tool_call_id) members.insert_or_assign("tool_call_id", nlohmann::json(std::move(*message.tool_call_id)));
  if (message.tool_calls) members.insert_or_assign("tool_calls", std::move(*message.tool_calls));
  if (message.reasoning_content) {
    members.insert_or_assign("reasoning_content", nlohmann::json(std::move(*message.reasoning_content)));
  }
  if (message.reasoning) members.insert_or_assign("reasoning", std::move(*message.reasoning));
  return out;
}

// The vector keeps its size but holds moved-from messages, so the caller should not read them
// again.
nlohmann::json messages_to_json(std::vector<Message>&& messages) {
  nlohmann::json out = nlohmann::json::array();
  auto& items = out.get_ref<nlohmann::json::array_t&>();
  items.reserve(messages.size());
  for (Message& message : messages) items.push_back(message_to_json(std::move(message)));
  return out;
}

}  // namespace corvane::model

namespace corvane::json {

bool Codec<model::Message>::read(nlohmann::json& value, model::Message& out, std::string& error) {
  return read_record(model::kMessageMapping, value, out, error);
}

bool Codec<model::Message>::read(Tokenizer& tok, model::Message& out) { return read_record(model::kMessageMapping, tok, out); }

nlohmann::json Codec<model::Message>::to_json(const model::Message& message) {
  return write_record(model::kMessageMapping, message);
}

}  // namespace corvane::json
