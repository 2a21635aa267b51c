/*
 * Reads chat requests and their Config part from JSON, and tells whether a request, still as
 * parsed JSON, holds nothing beyond a short list of simple members. Compile-time tables tie JSON
 * names to struct fields, and the codecs built from them serve the readers for parsed values,
 * texts and a caller's tokenizer, so a change to a table reaches them all. ConfigCodec is also
 * used inside the chat request's table and must therefore be defined first. is_plain_chat_request
 * does not use the tables: it keeps its own list of names.
 */
#include "model/chat_request.hpp"

#include <iterator>

#include "json/lookup.hpp"
#include "json/record.hpp"

namespace corvane::model {
namespace {

using json::member;
using json::Presence;

constexpr std::array kConfigMembers = {
    member<&Config::max_tokens>("max_tokens", Presence::optional),
    member<&Config::temperature>("temperature", Presence::optional),
    member<&Config::top_p>("top_p", Presence::optional),
    member<&Config::top_k>("top_k", Presence::optional),
    member<&Config::stop>("stop", Presence::optional),
    member<&Config::reasoning_effort>("reasoning_effort", Presence::optional),
    member<&Config::reasoning_mode>("reasoning_mode", Presence::optional),
};

constexpr json::RecordMapping<Config> kConfigMapping{.name = "Config", .members = kConfigMembers};
// Evaluated while compiling, so a table that the check rejects stops the build instead of failing
// on a request.
static_assert(json::record_mapping_is_valid(kConfigMapping));

using ConfigCodec = json::RecordCodec<Config, kConfigMapping>;

// The optional members are defaulted to absent, so an array may stop after `messages`.
constexpr std::array kChatRequestMembers = {
    member<&ChatRequest::model>("model", Presence::required),
    member<&ChatRequest::messages>("messages", Presence::required),
    member<&ChatRequest::stream>("stream", Presence::defaulted),
    member<&ChatRequest::config, json::NullableCodec<Config, ConfigCodec>>("config", Presence::defaulted),
    member<&ChatRequest::provider_config>("provider_config", Presence::defaulted),
    member<&ChatRequest::fallback>("fallback", Presence::defaulted),
    member<&ChatRequest::x_cache>("x-cache", Presence::defaulted),
    member<&ChatRequest::x_shim>("x-shim", Presence::defaulted),
    member<&ChatRequest::response_format>("response_format", Presence::defaulted),
};

// The names in the table are the JSON spelling, which can differ from the field's: x_cache is read
// from "x-cache" and x_shim from "x-shim".
constexpr json::RecordMapping<ChatRequest> kChatRequestMapping{.name = "ChatRequest", .members = kChatRequestMembers};
static_assert(json::record_mapping_is_valid(kChatRequestMapping));

using ChatRequestCodec = json::RecordCodec<ChatRequest, kChatRequestMapping>;

}  // namespace

// `value` is the function's own object, so reading cannot alter the caller's; a caller that no
// longer needs its value can move it in and avoid a deep copy.
std::expected<ChatRequest, json::JsonError> chat_request_from_json(nlohmann::json value) {
  return json::read_value_as<ChatRequest, ChatRequestCodec>(value);
}

std::expected<ChatRequest, json::JsonError> chat_request_from_text(std::string_view text) {
  return json::read_document_as<ChatRequest, ChatRequestCodec>(text);
}

std::expected<ChatRequest, json::JsonError> chat_request_from_text(json::Tokenizer& tok) {
  return json::read_text_as<ChatRequest, ChatRequestCodec>(tok);
}

// Fills an object the caller owns and reports only success or failure, without the JsonError that
// the other readers return.
bool chat_request_into(json::Tokenizer& tok, ChatRequest& out) {
  return json::read_text_into<ChatRequest, ChatRequestCodec>(tok, out);
}

namespace {

using json::name_is;

// Plain means exactly a string "content" and a string "role". An empty text is fine for "user" but
// not for "assistant", and the "tool" role is refused whatever its content.
bool is_plain_message(const nlohmann::json& message) {
  if (!message.is_object()) return false;
  const auto& members = message.get_ref<const nlohmann::json::object_t&>();
  if (members.size() != 2) return false;
  // Members are kept in name order: "content" comes before "role".
  const auto content = members.begin();
  // Valid only because the size was checked to be 2 above.
  const auto role = std::next(content);
  if (!name_is(content->first, "content") || !content->second.is_string()) return false;
  if (!name_is(role->first, "role") || !role->second.is_string()) return false;
  const std::string& name = role->second.get_ref<const std::string&>();
  // An assistant turn of no text says nothing: the upstream build leaves it out.
  return !name_is(name, "tool") && !(name_is(name, "assistant") && content->second.get_ref<const std::string&>().empty());
}

// Switching on the length leaves at most three comparisons per name. A new name has to go under
// the case of its own length, or it will never match. Only names are judged here, not the values
// they carry.
bool is_plain_member(std::string_view name) {
  switch (name.size()) {
    case 4: return name_is(name, "stop");
    case 5: return name_is(name, "model") || name_is(name, "top_p") || name_is(name, "top_k");
    case 6: return name_is(name, "stream");
    case 10: return name_is(name, "max_tokens");
    case 11: return name_is(name, "temperature");
    case 14: return name_is(name, "reasoning_mode");
    case 16: return name_is(name, "reasoning_effort");
    default: return false;
  }
}

}  // namespace

// Works as an allow list: one unknown member makes the answer false. The Config names are accepted
// at the top level, while a nested "config" is not. "messages" must be present but may be an empty
// array, and a missing "model" is not noticed here.
bool is_plain_chat_request(const nlohmann::json& request) {
  if (!request.is_object()) return false;
  bool has_messages = false;
  for (const auto& [name, value] : request.get_ref<const nlohmann::json::object_t&>()) {
    if (name_is(name, "messages")) {
      if (!value.is_array()) return false;
      for (const nlohmann::json& message : value.get_ref<const nlohmann::json::array_t&>()) {
        if (!is_plain_message(message)) return false;
      }
      has_messages = true;
    } else if (name_is(name, "x-responses-controls")) {
      // A Responses request without controls carries them as an empty object, which no step acts on.
      if (!value.is_object() || !value.empty()) return false;
    } else if (!is_plain_member(name)) {
      return false;
    }
  }
  return has_messages;
}

// Uses the same codec as the "config" member of a chat request, so both read the same set of
// members.
std::expected<Config, json::JsonError> config_from_json(nlohmann::json value) {
  return json::read_value_as<Config, ConfigCodec>(value);
}

std::expected<Config, json::JsonError> config_from_text(json::Tokenizer& tok) {
  return json::read_text_as<Config, ConfigCodec>(tok);
}

}  // namespace corvane::model
