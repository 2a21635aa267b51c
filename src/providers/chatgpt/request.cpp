// The ChatGPT backend request: the OpenAI Responses body of the request, cut down to what the backend accepts and
// completed with the members it requires, sent with the account's token.
#include <array>
#include <optional>
#include <utility>

#include "gateway/secret_mask.hpp"
#include "json/lookup.hpp"
#include "providers/base_url.hpp"
#include "providers/content_parts.hpp"
#include "providers/chatgpt/provider.hpp"
#include "providers/chatgpt/streaming.hpp"
#include "providers/openai_request.hpp"
#include "reasoning/cache.hpp"
#include "reasoning/outbound.hpp"
#include "reasoning/responses_stateless.hpp"
#include "reasoning/structured_output.hpp"
#include "schema/budget.hpp"
#include "schema/normalize.hpp"
#include "streaming/toolcall/native_history.hpp"

namespace corvane::providers::chatgpt {

namespace {

using corvane::json::object_member;
using corvane::json::text_member;
using gateway::GatewayError;
using gateway::UpstreamRequest;
using Json = nlohmann::json;

constexpr std::array<std::string_view, 4> kChatgptModels = {"gpt-6-sol", "gpt-6-luna", "gpt-6-astra", "gpt-6.1-sol"};

// The only body members the backend takes.
constexpr std::array<std::string_view, 17> kChatgptBodyMembers = {
    "text",         "model",        "input",           "store",
    "tools",        "stream",       "include",         "reasoning",
    "truncation",   "tool_choice",  "instructions",    "service_tier",
    "access_programs", "prompt_cache_key", "parallel_tool_calls", "previous_response_id",
    "prompt_cache_retention"};

constexpr std::string_view kEncryptedReasoning = "reasoning.encrypted_content";
constexpr std::string_view kDefaultInstructions = "You are a helpful assistant.";

bool allowed_body_member(std::string_view name) {
  for (std::string_view allowed : kChatgptBodyMembers)
    if (name == allowed) return true;
  return false;
}

bool flattens_content(const Json& message) {
  const std::string* role = text_member(message, "role");
  if (role == nullptr || (*role != "system" && *role != "developer")) return false;
  const Json* content = object_member(message, "content");
  return content != nullptr && content->is_array();
}

// System and developer messages with content parts carry their texts alone, one per line: the words of each part,
// every one of which kInstructionContent has taken.
void flatten_system_content(Json& working) {
  const auto messages = working.find("messages");
  if (messages == working.end() || !messages->is_array()) return;
  for (Json& message : *messages) {
    if (!flattens_content(message)) continue;
    const auto content = message.find("content");
    std::string joined;
    bool first = true;
    for (const Json& part : *content) {
      const std::string* text = model::part_words(part);
      if (text == nullptr) continue;
      if (!first) joined += '\n';
      joined += *text;
      first = false;
    }
    *content = std::move(joined);
  }
}

// Whether stripping extension reasoning, dropping "x-openai" or flattening system content would change anything:
// any object-valued "x-" member, or a system or developer message with content parts.
bool working_copy_differs(const Json& request) {
  for (const auto& [name, value] : request.items()) {
    if (name.starts_with("x-") && value.is_object()) return true;
    if (name == "x-openai") return true;
  }
  const Json* messages = object_member(request, "messages");
  if (messages == nullptr || !messages->is_array()) return false;
  for (const Json& message : *messages)
    if (flattens_content(message)) return true;
  return false;
}

void keep_allowed_members(Json& body) {
  for (auto it = body.begin(); it != body.end();) {
    if (allowed_body_member(it.key())) {
      ++it;
    } else {
      it = body.erase(it);
    }
  }
}

GatewayResult<void> complete_instructions(Json& body) {
  const auto instructions = body.find("instructions");
  if (instructions == body.end()) {
    body["instructions"] = kDefaultInstructions;
  } else if (!instructions->is_string()) {
    return std::unexpected(chatgpt_error(400, "instructions must be a string"));
  }
  return {};
}

// The backend returns reasoning only encrypted, and only when asked; a stateless turn needs it back.
GatewayResult<void> complete_include(Json& body) {
  auto include = body.find("include");
  if (include == body.end()) include = body.emplace("include", Json::array()).first;
  if (!include->is_array()) return std::unexpected(chatgpt_error(400, "include must be an array"));
  for (const Json& entry : *include)
    if (entry.is_string() && entry.get_ref<const std::string&>() == kEncryptedReasoning) return {};
  include->push_back(kEncryptedReasoning);
  return {};
}

// A forced function in the chat shape becomes the flat Responses shape with its name alone; a choice among some
// tools takes the Responses form.
void flatten_tool_choice(Json& body) {
  const auto choice = body.find("tool_choice");
  if (choice == body.end() || !choice->is_object()) return;
  if (auto allowed = responses_allowed_tools(*choice)) {
    *choice = std::move(*allowed);
    return;
  }
  const std::string* type = text_member(*choice, "type");
  if (type == nullptr || *type != "function") return;
  const Json* function = object_member(*choice, "function");
  const std::string* name = function != nullptr ? text_member(*function, "name") : nullptr;
  if (name == nullptr) return;
  Json flat{{"type", "function"}, {"name", *name}};
  *choice = std::move(flat);
}

std::string responses_url(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url(base);
  url += "/responses";
  return url;
}

}  // namespace

GatewayResult<void> check_chatgpt_model(std::string_view model) {
  for (std::string_view known : kChatgptModels)
    if (model == known) return {};
  return std::unexpected(chatgpt_error(
      400, "unsupported model; use chatgpt/gpt-6-astra, chatgpt/gpt-6-sol, chatgpt/gpt-6.1-sol, or chatgpt/gpt-6-luna"));
}

GatewayResult<UpstreamRequest> build_chatgpt_request(const ChatgptProvider& provider, std::string_view model,
                                                     const Json& request, model::Tokens tokens) {
  // The backend may echo what it was sent; a refresh brings new tokens, so each request's are remembered.
  gateway::remember_secret(tokens.access_token);
  if (tokens.refresh_token) gateway::remember_secret(*tokens.refresh_token);
  // One budget bounds every schema operation of this build.
  schema::RequestSchemaBudget budget;
  if (auto charged = schema::charge_request_schemas(budget, request); !charged) {
    return std::unexpected(std::move(charged.error()));
  }

  if (!request.is_object()) return std::unexpected(GatewayError::missing_model());
  // The instructions the flattening below makes are text alone: any other part of them is refused, not dropped.
  if (auto parts = check_instruction_parts(corvane::json::member_or_null(request, "messages"), provider.name()); !parts) {
    return std::unexpected(std::move(parts.error()));
  }
  // The working copy is made only when it would differ from the request.
  std::optional<Json> copy;
  if (working_copy_differs(request)) {
    copy = request;
    reasoning::strip_extension_reasoning(*copy);
    copy->erase("x-openai");
    flatten_system_content(*copy);
  }
  const Json& working = copy ? *copy : request;

  const std::optional<std::string_view> account =
      tokens.account_id ? std::optional<std::string_view>(*tokens.account_id) : std::nullopt;
  const gateway::ReplayScope scope =
      keyed_scope(provider.name(), model, model::WireFormat::openai_responses, provider.base_url(), account);

  // The OpenAI builder gives the Responses body; its address and (empty) key are dropped.
  auto responses = openai_build_request("", builtin_base_url("openai"), model, working, scope, budget);
  if (!responses) return std::unexpected(std::move(responses.error()));
  Json body = std::move(responses->body);

  if (const Json* extension = object_member(request, "x-chatgpt"); extension != nullptr && extension->is_object()) {
    for (const auto& [name, value] : extension->items()) body[name] = value;
  }
  keep_allowed_members(body);
  body["model"] = std::string(model);
  body["stream"] = true;
  body["store"] = false;
  if (auto instructions = complete_instructions(body); !instructions) return std::unexpected(instructions.error());
  if (auto include = complete_include(body); !include) return std::unexpected(include.error());
  flatten_tool_choice(body);

  if (auto schemas = schema::normalize_request_tool_schemas(body, schema::SchemaTarget::Responses, budget);
      !schemas) {
    return std::unexpected(std::move(schemas.error()));
  }
  if (auto structured =
          reasoning::apply_native_structured_output(request, model::WireFormat::openai_responses, body, budget);
      !structured) {
    return std::unexpected(std::move(structured.error()));
  }
  if (auto cache = reasoning::apply_cache_policy(request, body, model::WireFormat::openai_responses); !cache) {
    return std::unexpected(std::move(cache.error()));
  }
  UpstreamRequest upstream;
  upstream.url = responses_url(provider.base_url());
  if (auto stateless = reasoning::make_responses_stateless(body); !stateless) {
    return std::unexpected(std::move(stateless.error()));
  }
  if (auto history = streaming::toolcall::read_native_tool_history(body, scope); !history) {
    return std::unexpected(std::move(history.error()));
  }

  upstream.headers.reserve(6);
  upstream.headers.push_back(gateway::HttpHeader{"Authorization", "Bearer " + tokens.access_token});
  upstream.headers.push_back(gateway::HttpHeader{"Content-Type", "application/json"});
  upstream.headers.push_back(gateway::HttpHeader{"Accept", "text/event-stream"});
  upstream.headers.push_back(gateway::HttpHeader{"originator", provider.originator()});
  upstream.headers.push_back(gateway::HttpHeader{"User-Agent", provider.user_agent()});
  if (present(tokens.account_id)) upstream.headers.push_back(gateway::HttpHeader{"ChatGPT-Account-Id", *tokens.account_id});
  upstream.body = std::move(body);
  return upstream;
}

}  // namespace corvane::providers::chatgpt
