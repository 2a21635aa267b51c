#include "providers/chat_body.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "json/lookup.hpp"
#include "json/utf8.hpp"
#include "json/write.hpp"
#include "model/chat_request.hpp"
#include "model/reasoning.hpp"
#include "providers/content_parts.hpp"
#include "providers/request_prelude.hpp"
#include "providers/text_parts.hpp"
#include "providers/tool_results.hpp"
#include "providers/vision.hpp"
#include "reasoning/budget.hpp"
#include "reasoning/cache.hpp"
#include "reasoning/outbound.hpp"
#include "reasoning/structured_output.hpp"
#include "schema/budget.hpp"
#include "schema/normalize.hpp"
#include "streaming/toolcall/history_preparation.hpp"
#include "streaming/toolcall/native_history.hpp"

namespace corvane::providers {

using gateway::GatewayError;
using gateway::UpstreamRequest;
using Json = nlohmann::json;


// The engines of this wire take what a client wrote; the service's refusal goes back as the turn's words, and
// another service's hosted-tool records stay out of the turn. A tool message holds text and images.
constexpr model::ContentTable kChatWireContent = [] {
  using enum model::PartFate;
  return model::ContentTable{
      .user = kPartsAsWritten,
      .assistant = {.text = carried, .image = carried, .file = carried, .file_uri = text, .audio = carried,
                    .reasoning = reasoning_filter, .refusal = text, .hosted_tool = left_out, .tool_call = carried,
                    .tool_result = carried, .other = carried},
      .tool_result = {.text = carried, .image = carried, .file = refused, .file_uri = refused, .audio = refused,
                      .reasoning = reasoning_filter, .refusal = refused, .hosted_tool = refused, .tool_call = refused,
                      .tool_result = refused, .other = refused},
      .hosted_item = kNoHostedItems,
  };
}();
// A turn's parts are settled where each message is cleaned, which has no way to refuse one.
static_assert(!kChatWireContent.user.refuses_any() && !kChatWireContent.assistant.refuses_any());

Json chat_message_for_upstream(Json message) {
  if (!message.is_object()) return message;
  // A message has few members: one walk drops the two the chat wire lacks and finds the content, role and calls.
  Json::object_t& members = message.get_ref<Json::object_t&>();
  Json* content = nullptr;
  const Json* calls = nullptr;
  bool assistant = false;
  bool tool = false;
  for (auto it = members.begin(); it != members.end();) {
    const std::string_view name = it->first;
    if (name == "annotations" || name == "refusal") {
      it = members.erase(it);
      continue;
    }
    if (name == "content") content = &it->second;
    if (name == "tool_calls") calls = &it->second;
    if (name == "role" && it->second.is_string()) {
      const std::string_view role = it->second.get_ref<const std::string&>();
      assistant = role == "assistant";
      tool = role == "tool";
    }
    ++it;
  }
  if (content == nullptr || !content->is_array()) return message;
  // The wire refuses an empty content list; a turn of calls or reasoning alone (a Messages or Gemini client's) says
  // null, as the chat clients themselves send it.
  const bool carries_calls = calls != nullptr && calls->is_array() && !calls->empty();
  if (!content->empty()) {
    // A tool result's refused parts have been refused before the messages are cleaned.
    (void)apply_content_table(*content, tool ? kChatWireContent.tool_result : kChatWireContent.turn(assistant));
  }
  if (content->empty() && assistant && (carries_calls || model::has_reasoning_fields(message))) {
    *content = nullptr;
  } else {
    *content = text_parts_typed(convert_content_images(std::move(*content), image_part_to_chat), "text");
  }
  return message;
}

namespace {

// A chat-wire engine reports the usage of a stream only when asked to; without it the answer could be neither
// logged nor priced. It is always asked, whatever the client chose: the gateway needs the usage even when the
// client did not want it, and its closing chunk carries it anyway. The client's other stream options stand.
void ask_for_stream_usage(Json& body) {
  const Json* stream = json::object_member(body, "stream");
  if (stream == nullptr || !stream->is_boolean() || !stream->get<bool>()) return;
  Json& options = body["stream_options"];
  if (!options.is_object()) options = Json::object();
  options["include_usage"] = true;
}

// The body's model, messages and pass-through members from the prepared request. Nothing after this reads the
// prepared model or messages (the adapters and the passes read other members), so their map nodes move into the
// body: the model takes the upstream name, and neither is copied or allocated again. `clean` cleans each message
// for the chat wire on the way. The prepared request is an object with a `messages` array.
Json take_body_members(Json& prepared, std::string_view model, std::span<const std::string_view> pass_through,
                       bool clean) {
  Json::object_t& source = prepared.get_ref<Json::object_t&>();
  Json body = Json::object();
  Json::object_t& fields = body.get_ref<Json::object_t&>();
  auto messages_node = source.extract(source.find(std::string_view("messages")));
  if (clean) {
    for (Json& message : messages_node.mapped().get_ref<Json::array_t&>()) {
      message = chat_message_for_upstream(std::move(message));
    }
  }
  fields.insert(std::move(messages_node));
  if (const auto named = source.find(std::string_view("model")); named != source.end()) {
    auto model_node = source.extract(named);
    model_node.mapped() = model;
    fields.insert(std::move(model_node));
  } else {
    fields.insert_or_assign("model", Json(model));
  }
  // One walk over the request's few members instead of a lookup per listed name; the body's members are kept
  // in name order, so the order of the copies does not show.
  for (const auto& [name, value] : std::as_const(source)) {
    if (std::ranges::find(pass_through, std::string_view(name)) != pass_through.end()) {
      fields.insert_or_assign(name, value);
    }
  }
  return body;
}

// The body and call from the prepared request, charging further schemas to the budget its preparation used.
GatewayResult<UpstreamRequest> chat_call_from_prepared(const gateway::ReplayScope& scope, std::string_view model,
                                                       GatewayResult<Json> history, schema::RequestSchemaBudget& budget,
                                                       std::span<const std::string_view> pass_through,
                                                       const ChatAdapterStep& adapter_step) {
  if (!history) return std::unexpected(std::move(history.error()));
  Json prepared = std::move(*history);

  if (!prepared.is_object()) return std::unexpected(GatewayError::missing_model());
  const Json* messages = json::object_member(prepared, "messages");
  if (messages == nullptr || !messages->is_array()) return std::unexpected(GatewayError::missing_model());
  if (auto taken = check_tool_results(*messages, kChatWireContent); !taken) {
    return std::unexpected(std::move(taken.error()));
  }
  Json body = take_body_members(prepared, model, pass_through, true);

  UpstreamRequest call;
  if (auto adapted = adapter_step(prepared, body, call); !adapted) return std::unexpected(std::move(adapted.error()));
  ask_for_stream_usage(body);

  if (auto checked = streaming::toolcall::read_native_tool_history(body, scope); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto schemas = schema::normalize_request_tool_schemas(body, schema::SchemaTarget::ChatCompletions, budget); !schemas) {
    return std::unexpected(std::move(schemas.error()));
  }
  if (auto structured = reasoning::apply_native_structured_output(prepared, model::WireFormat::openai_chat, body, budget);
      !structured) {
    return std::unexpected(std::move(structured.error()));
  }
  if (auto cache = reasoning::apply_cache_policy(prepared, body, model::WireFormat::openai_chat); !cache) {
    return std::unexpected(std::move(cache.error()));
  }
  call.body = std::move(body);
  return call;
}

// take_body_members without cleaning, the other way round: the request itself becomes the body, and what the
// prepared request would keep (every member but the messages and the model, the passed-through ones as copies)
// moves to a new object. The same body and prepared request; a plain request's members mostly all go to the body,
// which then costs no node moved and one copied per passed-through member.
Json split_plain_body(Json& request, std::string_view model, std::span<const std::string_view> pass_through) {
  Json prepared = Json::object();
  Json::object_t& source = request.get_ref<Json::object_t&>();
  Json::object_t& kept = prepared.get_ref<Json::object_t&>();
  for (auto it = source.begin(); it != source.end();) {
    const std::string_view name = it->first;
    if (name == "messages" || name == "model") {
      ++it;
    } else if (std::ranges::find(pass_through, name) != pass_through.end()) {
      kept.emplace_hint(kept.end(), it->first, it->second);
      ++it;
    } else {
      auto next = std::next(it);
      kept.insert(kept.end(), source.extract(it));
      it = next;
    }
  }
  if (const auto named = source.find(std::string_view("model")); named != source.end()) {
    named->second = model;
  } else {
    source.emplace("model", Json(model));
  }
  return prepared;
}

// The call for a plain request (model::is_plain_chat_request), which every preparation step and check would
// pass unchanged: its messages go as they are, and only the adapter's own step and the stream usage run on it.
GatewayResult<UpstreamRequest> plain_chat_call(std::string_view model, Json request,
                                               std::span<const std::string_view> pass_through,
                                               const ChatAdapterStep& adapter_step) {
  const Json prepared = split_plain_body(request, model, pass_through);
  Json body = std::move(request);
  UpstreamRequest call;
  if (auto adapted = adapter_step(prepared, body, call); !adapted) return std::unexpected(std::move(adapted.error()));
  ask_for_stream_usage(body);
  call.body = std::move(body);
  return call;
}

bool passes(std::span<const std::string_view> pass_through, std::string_view name) {
  return std::ranges::find(pass_through, name) != pass_through.end();
}

// A text the tree's writer takes: valid UTF-8 only, where it and nlohmann's dump() agree.
bool append_text(std::string& out, std::string_view text) {
  if (!json::is_valid_utf8(text)) return false;
  json::append_json_string(out, text);
  return true;
}

// The sampling settings a plain body may carry, in name order.
constexpr std::array<std::string_view, 5> kSettings = {"max_tokens", "stop", "temperature", "top_k", "top_p"};
constexpr std::size_t kSettingCount = kSettings.size();
constexpr std::size_t kMaxTokens = 0, kStop = 1, kTemperature = 2, kTopK = 3, kTopP = 4;

// A value as the tree way writes it. A body that holds a double is written whole by nlohmann's dump(), whose texts,
// integers and containers are those of our writer: only a value that holds a double is written by it here.
bool append_value(std::string& out, const Json& value) {
  const std::size_t at = out.size();
  if (json::append_json_without_doubles(out, value)) return true;
  out.resize(at);
  try {
    out += value.dump();
  } catch (const Json::exception&) {
    return false;  // not UTF-8: the tree way fails the send with its own error
  }
  return true;
}

// The member `index` of kSettings followed by a comma, when the pass-through list has it: the provider settings'
// value, else the typed one, else nothing.
template <class Typed>
bool append_setting(std::string& out, std::span<const std::string_view> pass_through, std::size_t index,
                    const Json* const (&given)[kSettingCount], const std::optional<Typed>& typed) {
  if (given[index] == nullptr && !typed) return true;
  if (!passes(pass_through, kSettings[index])) return true;
  out += '"';
  out += kSettings[index];
  out += "\":";
  if (given[index] != nullptr) {
    if (!append_value(out, *given[index])) return false;
  } else if constexpr (std::is_same_v<Typed, double>) {
    out += Json(*typed).dump();
  } else if constexpr (std::is_same_v<Typed, std::uint64_t>) {
    json::append_json_number(out, *typed);
  } else {
    out += '[';
    bool first = true;
    for (const std::string& text : *typed) {
      if (!first) out += ',';
      first = false;
      if (!append_text(out, text)) return false;
    }
    out += ']';
  }
  out += ',';
  return true;
}

// As model::is_plain_chat_request reads a message.
bool plain_message(const model::Message& message) {
  return message.content.is_string() && message.role != "tool" &&
         !(message.role == "assistant" && message.content.get_ref<const std::string&>().empty()) &&
         !message.tool_call_id && !message.tool_calls && !message.reasoning_content && !message.reasoning &&
         message.extra.empty();
}

}  // namespace

bool write_plain_chat_body(std::string& out, std::string_view upstream_model, const model::ChatRequest& request,
                           std::span<const std::string_view> pass_through) {
  if (request.fallback || request.x_cache || request.x_shim || request.response_format) return false;
  const model::Config no_config;
  const model::Config& config = request.config ? *request.config : no_config;
  if (config.reasoning_effort || config.reasoning_mode) return false;
  // The provider settings replace the typed ones of the same name; only sampling settings and the empty
  // controls of a Responses request are taken here.
  const Json* given[kSettingCount] = {};
  if (request.provider_config) {
    if (!request.provider_config->is_object()) return false;
    for (const auto& [name, value] : request.provider_config->get_ref<const Json::object_t&>()) {
      if (name == "x-responses-controls" && value.is_object() && value.empty()) continue;
      const auto setting = std::ranges::find(kSettings, std::string_view(name));
      if (setting == kSettings.end()) return false;
      given[setting - kSettings.begin()] = &value;
    }
  }
  // Room for the texts as they are, so a long conversation is not copied as the body grows.
  std::size_t room = 128 + upstream_model.size();
  for (const model::Message& message : request.messages) {
    if (!plain_message(message)) return false;
    room += 32 + message.role.size() + message.content.get_ref<const std::string&>().size();
  }
  out.reserve(out.size() + room);
  // The members come in name order, as the tree keeps them; those the pass-through list lacks stay out.
  out += '{';
  if (!append_setting(out, pass_through, kMaxTokens, given, config.max_tokens)) return false;
  out += "\"messages\":[";
  bool first = true;
  for (const model::Message& message : request.messages) {
    out += first ? "{\"content\":" : ",{\"content\":";
    first = false;
    if (!json::append_json_without_doubles(out, message.content)) return false;
    out += ",\"role\":";
    if (!append_text(out, message.role)) return false;
    out += '}';
  }
  out += "],\"model\":";
  if (!append_text(out, upstream_model)) return false;
  out += ',';
  if (!append_setting(out, pass_through, kStop, given, config.stop)) return false;
  if (passes(pass_through, "stream")) out += "\"stream\":false,";
  if (!append_setting(out, pass_through, kTemperature, given, config.temperature) ||
      !append_setting(out, pass_through, kTopK, given, config.top_k) ||
      !append_setting(out, pass_through, kTopP, given, config.top_p)) {
    return false;
  }
  out.back() = '}';
  return true;
}

GatewayResult<UpstreamRequest> chat_build_request(const Provider& provider, std::string_view model,
                                                  const Json& request, std::span<const std::string_view> pass_through,
                                                  const ChatAdapterStep& adapter_step) {
  if (model::is_plain_chat_request(request)) return plain_chat_call(model, request, pass_through, adapter_step);
  return chat_build_request_general(provider.scope_for_model(model), model, request, pass_through, adapter_step);
}

GatewayResult<UpstreamRequest> chat_build_request(const Provider& provider, std::string_view model, Json&& request,
                                                  std::span<const std::string_view> pass_through,
                                                  const ChatAdapterStep& adapter_step) {
  if (model::is_plain_chat_request(request)) {
    return plain_chat_call(model, std::move(request), pass_through, adapter_step);
  }
  const gateway::ReplayScope scope = provider.scope_for_model(model);
  schema::RequestSchemaBudget budget;
  auto history = prepare_canonical_request(std::move(request), scope, model::WireFormat::openai_chat,
                                           kChatWireContent, budget);
  return chat_call_from_prepared(scope, model, std::move(history), budget, pass_through, adapter_step);
}

GatewayResult<UpstreamRequest> chat_build_request_general(const gateway::ReplayScope& scope, std::string_view model,
                                                          const Json& request,
                                                          std::span<const std::string_view> pass_through,
                                                          const ChatAdapterStep& adapter_step) {
  schema::RequestSchemaBudget budget;
  auto history = prepare_canonical_request(request, scope, model::WireFormat::openai_chat, kChatWireContent, budget);
  return chat_call_from_prepared(scope, model, std::move(history), budget, pass_through, adapter_step);
}

}  // namespace corvane::providers
