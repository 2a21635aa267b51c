#include "providers/chat_body.hpp"

#include <algorithm>
#include <utility>

#include "json/lookup.hpp"
#include "model/chat_request.hpp"
#include "providers/request_prelude.hpp"
#include "providers/text_parts.hpp"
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


Json chat_message_for_upstream(Json message) {
  if (!message.is_object()) return message;
  // A message has few members: one walk drops the two the chat wire lacks and finds the content.
  Json::object_t& members = message.get_ref<Json::object_t&>();
  Json* content = nullptr;
  for (auto it = members.begin(); it != members.end();) {
    const std::string_view name = it->first;
    if (name == "annotations" || name == "refusal") {
      it = members.erase(it);
      continue;
    }
    if (name == "content") content = &it->second;
    ++it;
  }
  if (content != nullptr && content->is_array()) {
    *content = input_text_parts_to_text(convert_content_images(std::move(*content), image_part_to_chat));
  }
  return message;
}

namespace {

// A chat-wire engine reports the usage of a stream only when asked to; without it every streamed answer would
// count zero tokens. A value the client chose, or an explicit `include_usage`, stands.
void ask_for_stream_usage(Json& body) {
  const Json* stream = json::object_member(body, "stream");
  if (stream == nullptr || !stream->is_boolean() || !stream->get<bool>()) return;
  const auto options = body.find("stream_options");
  if (options == body.end()) {
    body["stream_options"] = Json{{"include_usage", true}};
  } else if (options->is_object() && !options->contains("include_usage")) {
    (*options)["include_usage"] = true;
  }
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

}  // namespace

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
  auto history = prepare_canonical_request(std::move(request), scope, model::WireFormat::openai_chat, budget);
  return chat_call_from_prepared(scope, model, std::move(history), budget, pass_through, adapter_step);
}

GatewayResult<UpstreamRequest> chat_build_request_general(const gateway::ReplayScope& scope, std::string_view model,
                                                          const Json& request,
                                                          std::span<const std::string_view> pass_through,
                                                          const ChatAdapterStep& adapter_step) {
  schema::RequestSchemaBudget budget;
  auto history = prepare_canonical_request(request, scope, model::WireFormat::openai_chat, budget);
  return chat_call_from_prepared(scope, model, std::move(history), budget, pass_through, adapter_step);
}

}  // namespace corvane::providers
