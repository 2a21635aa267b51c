#include "proxy/wire/messages_response.hpp"

#include <utility>

#include "json/lookup.hpp"
#include "model/wire_identity.hpp"
#include "proxy/wire/call_receipts.hpp"
#include "receipts/receipts.hpp"

namespace corvane::proxy::wire {
namespace {

using Json = nlohmann::json;

// Counters come from the normalised usage, so each is a non-negative integer.
Json messages_usage(const Json& usage) {
  Json out = Json::object();
  out["cache_creation_input_tokens"] = usage.at("cache_write_tokens");
  out["cache_read_input_tokens"] = usage.at("cache_read_tokens");
  out["cost_source"] = corvane::json::member_or_null(usage, "cost_source");
  out["cost_usd"] = corvane::json::member_or_null(usage, "cost_usd");
  out["input_tokens"] = usage.at("uncached_input_tokens");
  out["output_tokens"] = usage.at("output_tokens");
  return out;
}

bool of_anthropic_origin(const Json& block) {
  const std::string* wire = corvane::json::text_member(corvane::json::member_or_null(block, "origin"), "wire");
  return wire != nullptr && *wire == model::wire_format_name(model::WireFormat::anthropic_messages);
}

// The block's own member when it came from an Anthropic upstream and holds a text; the block's token otherwise.
std::expected<Json, std::string> signed_member(const Json& block, bool anthropic, std::string_view name) {
  if (anthropic) {
    if (const std::string* own = corvane::json::text_member(block, name)) return Json(*own);
  }
  std::string token = reasoning_block_token(block);
  if (token.empty()) return std::unexpected(std::string(receipts::kReceiptsUnavailable));
  return Json(std::move(token));
}

std::expected<Json, std::string> thinking_block(const Json& reasoning) {
  const bool anthropic = of_anthropic_origin(reasoning);
  const std::string* kind = corvane::json::text_member(reasoning, "kind");
  Json block = Json::object();
  if (kind != nullptr && *kind == "text") {
    auto signature = signed_member(reasoning, anthropic, "signature");
    if (!signature) return std::unexpected(std::move(signature.error()));
    const std::string* text = corvane::json::text_member(reasoning, "text");
    block["signature"] = std::move(*signature);
    block["thinking"] = text != nullptr ? *text : std::string();
    block["type"] = "thinking";
  } else {
    auto data = signed_member(reasoning, anthropic, "data");
    if (!data) return std::unexpected(std::move(data.error()));
    block["data"] = std::move(*data);
    block["type"] = "redacted_thinking";
  }
  return block;
}

Json text_block(const std::string& text) {
  Json block = Json::object();
  block["text"] = text;
  block["type"] = "text";
  return block;
}

}  // namespace

std::string_view messages_stop_reason(std::string_view finish_reason) {
  if (finish_reason == "length") return "max_tokens";
  if (finish_reason == "content_filter") return "refusal";
  if (finish_reason == "tool_calls") return "tool_use";
  return "end_turn";
}

std::expected<Json, std::string> messages_response_body(const Json& answer, const Json& message, const Json& usage,
                                                        const std::string& finish_reason,
                                                        receipts::ReceiptBatch& receipts) {
  Json content = Json::array();
  if (const Json* reasoning = corvane::json::array_member(message, "reasoning")) {
    for (const Json& canonical : *reasoning) {
      auto block = thinking_block(canonical);
      if (!block) return std::unexpected(std::move(block.error()));
      receipts.push_back(receipts::ReceiptToIssue{std::string(kBlockReceiptKind), *block, canonical});
      content.push_back(std::move(*block));
    }
  }

  const Json& text = corvane::json::member_or_null(message, "content");
  if (text.is_string() && !text.get_ref<const std::string&>().empty()) {
    content.push_back(text_block(text.get_ref<const std::string&>()));
  } else if (text.is_array()) {
    for (const Json& part : text) content.push_back(part);
  }
  if (const std::string* refusal = corvane::json::text_member(message, "refusal")) {
    content.push_back(text_block(*refusal));
  }

  if (const Json* calls = corvane::json::array_member(message, "tool_calls")) {
    for (const Json& call : *calls) {
      auto form = call_comparison_form(call);
      if (!form) return std::unexpected(std::move(form.error()));
      Json block = Json::object();
      block["id"] = std::move((*form)["id"]);
      block["input"] = std::move((*form)["arguments"]);
      block["name"] = std::move((*form)["name"]);
      block["type"] = "tool_use";
      content.push_back(std::move(block));
    }
  }

  Json body = Json::object();
  body["content"] = std::move(content);
  body["id"] = corvane::json::member_or_null(answer, "id");
  body["model"] = corvane::json::member_or_null(answer, "model");
  body["role"] = "assistant";
  body["stop_reason"] = messages_stop_reason(finish_reason);
  body["stop_sequence"] = nullptr;
  body["type"] = "message";
  body["usage"] = messages_usage(usage);
  return body;
}

}  // namespace corvane::proxy::wire
