#include "proxy/wire/responses/response_body.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/lookup.hpp"
#include "json/write.hpp"
#include "model/usage.hpp"
#include "platform/sha256.hpp"

namespace corvane::proxy::wire::responses {
namespace {

using nlohmann::json;
using corvane::json::member_or_null;
using corvane::json::object_member;
using corvane::json::text_member;
using model::OutputItem;

constexpr std::string_view kResponsesWire = "openai-responses";

std::optional<std::uint64_t> non_negative_integer(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

// Members go in by name order, each at the end of the map: no search, no key built twice.
void append_member(json::object_t& members, std::string_view name, json value) {
  members.emplace_hint(members.end(), name, std::move(value));
}

json one_member(std::string_view name, json value) {
  json::object_t members;
  append_member(members, name, std::move(value));
  return json(std::move(members));
}

std::uint64_t input_tokens(const json& usage) {
  std::uint64_t input = 0;
  for (const char* name : {"uncached_input_tokens", "cache_read_tokens", "cache_write_tokens"}) {
    input = model::add_saturating(input, non_negative_integer(member_or_null(usage, name)).value_or(0));
  }
  return input;
}

json responses_usage(const json& usage) {
  const std::uint64_t input = input_tokens(usage);
  json::object_t out;
  append_member(out, "cost_source", member_or_null(usage, "cost_source"));
  append_member(out, "cost_usd", member_or_null(usage, "cost_usd"));
  append_member(out, "input_tokens", input);
  append_member(out, "input_tokens_details", one_member("cached_tokens", member_or_null(usage, "cache_read_tokens")));
  append_member(out, "output_tokens", member_or_null(usage, "output_tokens"));
  const std::uint64_t reasoning = non_negative_integer(member_or_null(usage, "reasoning_tokens")).value_or(0);
  append_member(out, "output_tokens_details", one_member("reasoning_tokens", reasoning));
  append_member(out, "total_tokens", member_or_null(usage, "total_tokens"));
  return json(std::move(out));
}

json output_text_part(const std::string& text) {
  json::object_t part;
  append_member(part, "annotations", json::array());
  append_member(part, "text", text);
  append_member(part, "type", "output_text");
  return json(std::move(part));
}

std::vector<json> content_parts(const json& message) {
  std::vector<json> parts;
  const json& content = member_or_null(message, "content");
  if (content.is_string()) {
    const auto& text = content.get_ref<const std::string&>();
    if (!text.empty()) parts.push_back(output_text_part(text));
  } else if (content.is_array()) {
    for (const json& entry : content) {
      if (const std::string* text = text_member(entry, "text")) parts.push_back(output_text_part(*text));
    }
  }
  if (const std::string* refusal = text_member(message, "refusal")) {
    parts.push_back(json{{"refusal", *refusal}, {"type", "refusal"}});
  }
  return parts;
}

std::string item_id(std::string_view prefix, const std::string& digest, std::size_t index) {
  std::string id;
  id.reserve(prefix.size() + digest.size() + 24);
  id.append(prefix).append(digest).push_back('_');
  id.append(std::to_string(index));
  return id;
}

// Only blocks that carry something a Responses client can hand back (a summary, encrypted data, a signature)
// become items; plain reasoning text has no item form.
void add_reasoning_items(std::vector<OutputItem>& items, const json& message, const std::string& digest) {
  const json& blocks = member_or_null(message, "reasoning");
  if (!blocks.is_array()) return;
  for (const json& block : blocks) {
    const json& summary = member_or_null(member_or_null(block, "payload"), "summary");
    const json* data = object_member(block, "data");
    const bool carries = (summary.is_array() && !summary.empty()) || (data != nullptr && data->is_string()) ||
                         text_member(block, "signature") != nullptr;
    if (!carries) continue;
    OutputItem item;
    item.id = item_id("rs_", digest, items.size());
    item.type = "reasoning";
    item.extra["summary"] = summary.is_array() ? summary : json::array();
    const std::string* wire = text_member(member_or_null(block, "origin"), "wire");
    if (data != nullptr && wire != nullptr && *wire == kResponsesWire) item.extra["encrypted_content"] = *data;
    items.push_back(std::move(item));
  }
}

void add_call_items(std::vector<OutputItem>& items, const json& message, const std::string& digest,
                    std::string_view status) {
  const json& calls = member_or_null(message, "tool_calls");
  if (!calls.is_array()) return;
  for (const json& call : calls) {
    const json& function = member_or_null(call, "function");
    OutputItem item;
    item.id = item_id("fc_", digest, items.size());
    item.type = "function_call";
    item.extra["status"] = status;
    item.extra["call_id"] = member_or_null(call, "id");
    item.extra["name"] = member_or_null(function, "name");
    item.extra["arguments"] = member_or_null(function, "arguments");
    items.push_back(std::move(item));
  }
}

bool is_hosted_type(const json& type) {
  return type == "web_search_call" || type == "tool_search_call" || type == "tool_search_output";
}

// The canonical id of the call whose Responses identity is `call_id`, or none.
const json* call_with_responses_identity(const json& message, const json& call_id) {
  const json& calls = member_or_null(message, "tool_calls");
  if (!calls.is_array()) return nullptr;
  for (const json& call : calls) {
    const json& identities = member_or_null(call, "wire_ids");
    if (!identities.is_array()) continue;
    for (const json& identity : identities) {
      const std::string* wire = text_member(identity, "wire");
      if (wire != nullptr && *wire == kResponsesWire && member_or_null(identity, "id") == call_id) {
        return &member_or_null(call, "id");
      }
    }
  }
  return nullptr;
}

// The upstream's own output order wins: hosted entries stand where they stood, and each other entry pulls the
// built item it stands for; whatever no entry claimed follows in built order.
std::vector<OutputItem> ordered_items(std::vector<OutputItem> built, const json& message) {
  const json& entries = member_or_null(message, "responses_output");
  if (!entries.is_array()) return built;
  std::vector<bool> taken(built.size(), false);
  std::vector<OutputItem> out;
  out.reserve(built.size() + entries.size());
  auto take_first = [&](auto&& matches) {
    for (std::size_t i = 0; i < built.size(); ++i) {
      if (!taken[i] && matches(built[i])) {
        taken[i] = true;
        out.push_back(std::move(built[i]));
        return;
      }
    }
  };
  for (const json& entry : entries) {
    const json& type = member_or_null(entry, "type");
    if (is_hosted_type(type)) {
      if (auto item = model::output_item_from_json(entry)) out.push_back(std::move(*item));
    } else if (type == "function_call" || type == "custom_tool_call") {
      const json* call_id = call_with_responses_identity(message, member_or_null(entry, "call_id"));
      if (call_id == nullptr) continue;
      take_first([&](const OutputItem& item) {
        if (item.type != "function_call") return false;
        const auto it = item.extra.find("call_id");
        return it != item.extra.end() && it->second == *call_id;
      });
    } else if (type.is_string()) {
      const auto& name = type.get_ref<const std::string&>();
      take_first([&](const OutputItem& item) { return item.type == name; });
    }
  }
  for (std::size_t i = 0; i < built.size(); ++i) {
    if (!taken[i]) out.push_back(std::move(built[i]));
  }
  return out;
}

// The digest the response and item ids are made of.
std::string answer_digest(const json& answer) {
  return platform::sha256_hex(corvane::json::to_json_string(member_or_null(answer, "id")));
}

}  // namespace

model::Response responses_response_body(const json& answer, const json& usage, std::string_view finish_reason) {
  const std::string digest = answer_digest(answer);
  const bool incomplete = finish_reason == "length";
  const std::string_view status = incomplete ? "incomplete" : "completed";
  const json& message = member_or_null(answer, "message");

  std::vector<OutputItem> built;
  if (auto parts = content_parts(message); !parts.empty()) {
    OutputItem item;
    item.id = item_id("msg_", digest, 0);
    item.type = "message";
    item.content = std::move(parts);
    item.extra["role"] = "assistant";
    item.extra["status"] = status;
    built.push_back(std::move(item));
  }
  add_reasoning_items(built, message, digest);
  add_call_items(built, message, digest, status);

  model::Response response;
  response.id = "resp_" + digest;
  response.output = ordered_items(std::move(built), message);
  auto& members = response.extra;
  append_member(members, "created_at", member_or_null(answer, "created_at"));
  append_member(members, "error", nullptr);
  append_member(members, "incomplete_details", incomplete ? one_member("reason", "max_output_tokens") : json(nullptr));
  append_member(members, "model", member_or_null(answer, "model"));
  append_member(members, "object", "response");
  append_member(members, "previous_response_id", nullptr);
  append_member(members, "status", status);
  append_member(members, "store", false);
  append_member(members, "usage", responses_usage(usage));
  return response;
}

bool plain_responses_answer(const json& message) {
  return object_member(message, "tool_calls") == nullptr && object_member(message, "reasoning") == nullptr &&
         object_member(message, "responses_output") == nullptr;
}

// Written in name order, as append_response_json writes what responses_response_body builds and
// apply_responses_controls shapes: for a plain answer that shaping only sets `metadata`. The names are fixed, so
// they go in as literal text.
void append_plain_response(std::string& out, const json& answer, const json& usage, std::string_view finish_reason,
                           json carrier, const json& shown_usage, const json* served) {
  using corvane::json::append_json;
  const std::string digest = answer_digest(answer);
  const bool incomplete = finish_reason == "length";
  const std::string_view status = incomplete ? "incomplete" : "completed";
  if (carrier.is_object()) {
    carrier.erase("x-responses-tools");
    carrier.erase("x-responses-controls");
  }
  const json& message = member_or_null(answer, "message");
  const std::vector<json> parts = content_parts(message);
  const std::string* text = text_member(message, "content");
  out.reserve(out.size() + 768 + (text != nullptr ? text->size() : 0));

  out += R"({"created_at":)";
  append_json(out, member_or_null(answer, "created_at"));
  out += R"(,"error":null,"id":"resp_)";
  out += digest;
  out += R"(","incomplete_details":)";
  out += incomplete ? R"({"reason":"max_output_tokens"})" : "null";
  out += R"(,"metadata":)";
  append_json(out, carrier);
  out += R"(,"model":)";
  append_json(out, member_or_null(answer, "model"));
  out += R"(,"object":"response","output":[)";
  if (!parts.empty()) {
    out += R"({"content":[)";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i != 0) out += ',';
      append_json(out, parts[i]);
    }
    out += R"(],"id":")";
    out += item_id("msg_", digest, 0);
    out += R"(","role":"assistant","status":")";
    out += status;
    out += R"(","type":"message"})";
  }
  out += R"(],"previous_response_id":null,"status":")";
  out += status;
  out += R"(","store":false,"usage":{"cost_source":)";
  append_json(out, member_or_null(usage, "cost_source"));
  out += R"(,"cost_usd":)";
  append_json(out, member_or_null(usage, "cost_usd"));
  out += R"(,"input_tokens":)";
  corvane::json::append_json_number(out, input_tokens(usage));
  out += R"(,"input_tokens_details":{"cached_tokens":)";
  append_json(out, member_or_null(usage, "cache_read_tokens"));
  out += R"(},"output_tokens":)";
  append_json(out, member_or_null(usage, "output_tokens"));
  out += R"(,"output_tokens_details":{"reasoning_tokens":)";
  corvane::json::append_json_number(
      out, non_negative_integer(member_or_null(usage, "reasoning_tokens")).value_or(std::uint64_t{0}));
  out += R"(},"total_tokens":)";
  append_json(out, member_or_null(usage, "total_tokens"));
  out += R"(,"x-corvane-usage":)";
  append_json(out, shown_usage);
  out += '}';
  if (served != nullptr) {
    out += R"(,"x-corvane-served-model":)";
    append_json(out, *served);
  }
  out += '}';
}

}  // namespace corvane::proxy::wire::responses
