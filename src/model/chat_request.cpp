#include "model/chat_request.hpp"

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

constexpr json::RecordMapping<ChatRequest> kChatRequestMapping{.name = "ChatRequest", .members = kChatRequestMembers};
static_assert(json::record_mapping_is_valid(kChatRequestMapping));

using ChatRequestCodec = json::RecordCodec<ChatRequest, kChatRequestMapping>;

}  // namespace

std::expected<ChatRequest, json::JsonError> chat_request_from_json(nlohmann::json value) {
  return json::read_value_as<ChatRequest, ChatRequestCodec>(value);
}

std::expected<ChatRequest, json::JsonError> chat_request_from_text(std::string_view text) {
  return json::read_document_as<ChatRequest, ChatRequestCodec>(text);
}

std::expected<ChatRequest, json::JsonError> chat_request_from_text(json::Tokenizer& tok) {
  return json::read_text_as<ChatRequest, ChatRequestCodec>(tok);
}

std::expected<Config, json::JsonError> config_from_json(nlohmann::json value) {
  return json::read_value_as<Config, ConfigCodec>(value);
}

std::expected<Config, json::JsonError> config_from_text(json::Tokenizer& tok) {
  return json::read_text_as<Config, ConfigCodec>(tok);
}

}  // namespace corvane::model
