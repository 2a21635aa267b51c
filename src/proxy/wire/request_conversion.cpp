#include "proxy/wire/request_conversion.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "json/lookup.hpp"
#include "proxy/wire/call_receipts.hpp"
#include "proxy/wire/expect_array.hpp"
#include "proxy/wire/gemini/request.hpp"
#include "proxy/wire/replay_limit.hpp"
#include "proxy/wire/responses/intake.hpp"
#include "proxy/wire/responses/replay.hpp"

namespace corvane::proxy::wire {
namespace {

using corvane::json::member_or_null;
using corvane::json::object_member;
using nlohmann::json;

using Converted = std::expected<json, std::string>;
using Step = std::expected<void, std::string>;

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// Reasoning a client sends back is never trusted as sent: only a receipt gives it back.
constexpr std::array<std::string_view, 7> kReasoningMembers = {
    "reasoning",           "reasoning_content", "reasoning_details",   "thinking_blocks",
    "reasoning_signature", "redacted_reasoning_content", "reasoning_origin",
};

bool is_reasoning_member(std::string_view name) {
  for (std::string_view member : kReasoningMembers) {
    if (name == member) return true;
  }
  return false;
}

// Hidden members only the gateway writes (call order, item and wire ids); a client's are dropped.
bool is_gateway_member(std::string_view name) { return name.starts_with("_corvane_"); }

bool is_integer_one(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 1;
  if (value.is_number_integer()) return value.get<std::int64_t>() == 1;
  return false;
}

bool is_text(const json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

Step check_chat_tools(const json& request) {
  const json* tools = object_member(request, "tools");
  if (tools == nullptr) return {};
  auto elements = expect_array(*tools, "tools");
  if (!elements) return std::unexpected(std::move(elements.error()));
  for (const json& tool : *elements) {
    if (!is_text(object_member(tool, "type"), "function")) return refuse(kUnsupportedToolType);
  }
  return {};
}

// The identity the rendered message was filed under. A client that sends the blocks under `reasoning` instead of
// `reasoning_details` still finds it.
json echoed_reasoning_identity(const json& message) {
  json identity = reasoning_receipt_identity(message);
  json& reasoning = identity["reasoning"];
  if (object_member(message, "reasoning_details") == nullptr && reasoning.is_array()) {
    identity["reasoning_details"] = std::move(reasoning);
    identity["reasoning"] = nullptr;
  }
  return identity;
}

Step restore_assistant_reasoning(const json& message, json& kept, const ReplayLookup& lookup) {
  const json identity = echoed_reasoning_identity(message);
  auto receipt = receipts::load_receipt(lookup.store, lookup.scope, kReasoningReceiptKind, identity, &lookup.budget);
  if (!receipt) return refuse(receipts::receipt_error_text(receipt.error()));
  if (*receipt) kept["reasoning"] = std::move(**receipt);
  return {};
}

Step verify_assistant_calls(json& kept, const ReplayLookup& lookup) {
  auto it = kept.find("tool_calls");
  if (it == kept.end()) return {};
  auto calls = expect_array(*it, "tool_calls");
  if (!calls) return std::unexpected(std::move(calls.error()));
  json verified = json::array();
  verified.get_ref<json::array_t&>().reserve(calls->size());
  for (const json& call : *calls) {
    auto restored = verify_call_receipt(call, lookup.store, lookup.scope, lookup.budget);
    if (!restored) return std::unexpected(std::move(restored.error()));
    verified.push_back(std::move(*restored));
  }
  *it = std::move(verified);
  return {};
}

Converted chat_to_canonical(const json& request, const ReplayLookup& lookup) {
  if (!request.is_object()) return refuse("request must be an object");
  const json* model = object_member(request, "model");
  if (model == nullptr || !model->is_string() || model->get_ref<const std::string&>().empty()) {
    return refuse(kModelRequired);
  }
  if (const json* n = object_member(request, "n"); n != nullptr && !is_integer_one(*n)) return refuse(kUnsupportedN);
  if (auto tools = check_chat_tools(request); !tools) return std::unexpected(std::move(tools.error()));
  auto messages = expect_array(object_member(request, "messages"), "messages");
  if (!messages) return std::unexpected(std::move(messages.error()));

  ConvertedMessages converted;
  converted.messages.get_ref<json::array_t&>().reserve(messages->size());
  converted.client_to_canonical.reserve(messages->size());
  for (const json& message : *messages) {
    if (auto done = convert_chat_message(message, lookup, converted); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }

  json provider_config = json::object();
  for (const auto& [name, value] : request.items()) {
    if (request_key_kept(name)) provider_config[name] = value;
  }
  if (auto remapped = remap_cache_boundaries(provider_config, converted); !remapped) {
    return std::unexpected(std::move(remapped.error()));
  }

  json canonical = json::object();
  canonical["model"] = *model;
  canonical["messages"] = std::move(converted.messages);
  const json* stream = object_member(request, "stream");
  canonical["stream"] = stream != nullptr && stream->is_boolean() && stream->get<bool>();
  canonical["fallback"] = member_or_null(request, "fallback");
  canonical["provider_config"] = std::move(provider_config);
  return replay_metadata_within_limit(std::move(canonical), lookup.budget);
}

Converted responses_to_canonical(const json& request, const ReplayLookup& lookup) {
  auto chat = responses::responses_request_to_canonical(request);
  if (!chat) return std::unexpected(std::move(chat.error()));
  auto canonical = chat_to_canonical(*chat, lookup);
  if (!canonical) return canonical;
  if (auto attached = responses::attach_responses_calls(*canonical, request, lookup.store, lookup.scope,
                                                        lookup.budget);
      !attached) {
    return std::unexpected(std::move(attached.error()));
  }
  return replay_metadata_within_limit(std::move(*canonical), lookup.budget);
}

}  // namespace

bool request_key_kept(std::string_view name) {
  return name != "n" && name != "model" && name != "system" && name != "stream" && name != "messages";
}

Step convert_chat_message(const json& message, const ReplayLookup& lookup, ConvertedMessages& out) {
  const json* role = object_member(message, "role");
  if (role == nullptr || !role->is_string()) return refuse("message role is required");
  json kept = json::object();
  for (const auto& [name, value] : message.items()) {
    if (!is_reasoning_member(name) && !is_gateway_member(name)) kept[name] = value;
  }
  if (role->get_ref<const std::string&>() == "assistant") {
    if (auto reasoning = restore_assistant_reasoning(message, kept, lookup); !reasoning) return reasoning;
    if (auto calls = verify_assistant_calls(kept, lookup); !calls) return calls;
  }
  out.client_to_canonical.push_back(out.messages.size());
  out.messages.push_back(std::move(kept));
  return {};
}

Step remap_cache_boundaries(json& provider_config, const ConvertedMessages& converted) {
  if (!provider_config.is_object()) return {};
  auto it = provider_config.find("x-cache");
  if (it == provider_config.end() || !it->is_object()) return {};
  auto segments = it->find("segments");
  if (segments == it->end() || !segments->is_array()) return {};
  const std::size_t client_count = converted.client_to_canonical.size();
  for (json& segment : *segments) {
    if (!segment.is_object()) return refuse(kCacheBoundaryInvalid);
    auto boundary = segment.find("upto_message");
    if (boundary == segment.end()) return refuse(kCacheBoundaryInvalid);
    std::uint64_t index = 0;
    if (boundary->is_number_unsigned()) {
      index = boundary->get<std::uint64_t>();
    } else if (boundary->is_number_integer() && boundary->get<std::int64_t>() >= 0) {
      index = static_cast<std::uint64_t>(boundary->get<std::int64_t>());
    } else {
      return refuse(kCacheBoundaryInvalid);
    }
    if (index >= client_count || !converted.client_to_canonical[index]) return refuse(kCacheBoundaryInvalid);
    *boundary = static_cast<std::uint64_t>(*converted.client_to_canonical[index]);
  }
  return {};
}

Converted native_to_canonical(const json& request, NativeWire wire, const ReplayLookup& lookup) {
  if (wire == NativeWire::Gemini) {
    auto canonical = gemini::gemini_request_to_canonical(request, lookup.store, lookup.scope, lookup.budget);
    if (!canonical) return canonical;
    return replay_metadata_within_limit(std::move(*canonical), lookup.budget);
  }
  switch (wire) {
    case NativeWire::Chat: return chat_to_canonical(request, lookup);
    case NativeWire::Responses: return responses_to_canonical(request, lookup);
    case NativeWire::Messages:
    case NativeWire::Gemini: break;
  }
  return refuse(kDialectNotServed);
}

}  // namespace corvane::proxy::wire
