/*
 * Renders a canonical answer as the JSON body a Gemini client expects, and cuts a finished body
 * into the chunk texts that end a stream. gemini_response_body lets three helpers append to one
 * parts array in a fixed order, then wraps that array in a single candidate beside the usage
 * counters. While thoughts are rendered, the caller's receipt batch grows too, each entry pairing
 * a rendered part with the canonical block it came from. gemini_closing_chunks reads nothing but
 * the body, so the parts may be edited between the two calls.
 */
#include "proxy/wire/gemini/response.hpp"

#include <cstdint>
#include <utility>

#include "json/lookup.hpp"
#include "json/write.hpp"
#include "model/usage.hpp"
#include "model/wire_identity.hpp"
#include "proxy/wire/call_receipts.hpp"
#include "proxy/wire/gemini/request.hpp"
#include "receipts/receipts.hpp"

namespace corvane::proxy::wire::gemini {
namespace {

using corvane::json::member_or_null;
using corvane::json::object_member;
using corvane::json::text_member;
using Json = nlohmann::json;

using GeminiRendering = std::expected<void, std::string>;

std::string_view gemini_wire_name() { return model::wire_format_name(model::WireFormat::google_generate_content); }

// True only when the record's origin names the Gemini format as its wire; a record with no origin
// counts as foreign.
bool from_gemini(const Json& record) {
  const std::string* wire = text_member(member_or_null(record, "origin"), "wire");
  return wire != nullptr && *wire == gemini_wire_name();
}

// Any reason but the two named, an unknown or empty one included, comes out as STOP.
std::string_view gemini_finish_reason(std::string_view finish) {
  if (finish == "length") return "MAX_TOKENS";
  if (finish == "content_filter") return "SAFETY";
  return "STOP";
}

// Reads a counter for arithmetic: one that is absent, negative, fractional or not a number counts
// as 0. The second test is needed because a non-negative value may also be stored as a signed
// integer.
std::uint64_t counter_or_zero(const Json& usage, std::string_view name) {
  const Json& value = member_or_null(usage, name);
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return 0;
}

Json usage_metadata(const Json& usage) {
  // The canonical usage splits the prompt in three and Gemini wants the whole: 100 uncached, 40
  // read from cache and 10 written to it give 150, while cachedContentTokenCount repeats the 40.
  // This sum is a number even when all three are missing; the members copied below stay null
  // instead.
  const std::uint64_t prompt = model::add_saturating(
      model::add_saturating(counter_or_zero(usage, "uncached_input_tokens"), counter_or_zero(usage, "cache_read_tokens")),
      counter_or_zero(usage, "cache_write_tokens"));
  Json out = Json::object();
  out["cachedContentTokenCount"] = member_or_null(usage, "cache_read_tokens");
  // Gemini counts thoughts apart from the candidates, while the canonical output holds both.
  const Json& output = member_or_null(usage, "output_tokens");
  const bool counted = output.is_number_unsigned() || (output.is_number_integer() && output.get<std::int64_t>() >= 0);
  // 120 output tokens of which 50 are reasoning leave 70 for the candidates. An output count that
  // is no usable number is passed on as it is, so an unknown count does not turn into 0.
  out["candidatesTokenCount"] =
      counted ? Json(model::sub_floor(output.get<std::uint64_t>(), counter_or_zero(usage, "reasoning_tokens")))
              : output;
  out["cost_source"] = member_or_null(usage, "cost_source");
  out["cost_usd"] = member_or_null(usage, "cost_usd");
  out["promptTokenCount"] = prompt;
  out["thoughtsTokenCount"] = member_or_null(usage, "reasoning_tokens");
  out["totalTokenCount"] = member_or_null(usage, "total_tokens");
  return out;
}

// Depends on the block alone, so rendering the same block again gives the same part and the same receipt.
std::string thought_signature_of(const Json& block) {
  // Only a signature that came from Gemini goes out unchanged. A block of another format, or one
  // with no signature, gets a token computed from the block, so the part carries a signature
  // either way.
  if (from_gemini(block)) {
    if (const std::string* signature = corvane::json::nonempty_text_member(block, "signature")) return *signature;
  }
  return reasoning_block_token(block);
}

Json text_part(const Json& text) {
  Json part = Json::object();
  part["text"] = text;
  return part;
}

void append_thoughts(const Json& message, receipts::ReceiptBatch& receipts, Json& parts) {
  const Json* reasoning = corvane::json::array_member(message, "reasoning");
  if (reasoning == nullptr) return;
  for (const Json& block : *reasoning) {
    // Redacted or encrypted reasoning has nothing to show, yet still needs its part: the receipt behind it is how
    // the next turn hands the block back to the upstream that requires it.
    const std::string* text = text_member(block, "text");
    Json part = Json::object();
    part["text"] = text != nullptr ? *text : std::string();
    part["thought"] = true;
    part["thoughtSignature"] = thought_signature_of(block);
    // The receipt is filed under the part as sent, so every member must be set before this line,
    // and the copy must be taken before the part is moved into the array below.
    receipts.push_back(receipts::ReceiptToIssue{std::string(kThoughtReceiptKind), part, block});
    parts.push_back(std::move(part));
  }
}

// Content is either one string or an array of elements. From an array each non-empty `text`
// becomes a part of its own, in order, and elements without one are passed over without an error.
// Empty text gives no part.
void append_texts(const Json& message, Json& parts) {
  const Json& content = member_or_null(message, "content");
  if (content.is_string()) {
    if (!content.get_ref<const std::string&>().empty()) parts.push_back(text_part(content));
  } else if (content.is_array()) {
    for (const Json& element : content) {
      if (const Json* text = object_member(element, "text"); text != nullptr && text->is_string() &&
                                                             !text->get_ref<const std::string&>().empty()) {
        parts.push_back(text_part(*text));
      }
    }
  }
  // A refusal goes out as an ordinary text part behind the content, so a message can yield both.
  if (const Json* refusal = object_member(message, "refusal"); refusal != nullptr && refusal->is_string()) {
    parts.push_back(text_part(*refusal));
  }
}

GeminiRendering append_function_calls(const Json& message, Json& parts) {
  const Json* calls = corvane::json::array_member(message, "tool_calls");
  if (calls == nullptr) return {};
  for (const Json& call : *calls) {
    // The comparison form supplies the arguments, id and name that are moved out below. A call
    // that cannot be put in that form ends the rendering, and the parts added so far are dropped
    // with the caller's array.
    auto form = call_comparison_form(call);
    if (!form) return std::unexpected(std::move(form.error()));
    Json function = Json::object();
    function["args"] = std::move((*form)["arguments"]);
    function["id"] = std::move((*form)["id"]);
    function["name"] = std::move((*form)["name"]);
    Json part = Json::object();
    part["functionCall"] = std::move(function);
    // A signature another dialect made means nothing to a Gemini client.
    const Json& signature = member_or_null(call, "thought_signature");
    if (const Json* data = object_member(signature, "data"); data != nullptr && data->is_string() && from_gemini(signature)) {
      part["thoughtSignature"] = *data;
    }
    parts.push_back(std::move(part));
  }
  return {};
}

// The skeleton shared by the full body and the chunks; callers fill in the parts or the finish
// reason they need.
Json empty_candidate() {
  Json content = Json::object();
  content["parts"] = Json::array();
  content["role"] = "model";
  Json candidate = Json::object();
  candidate["content"] = std::move(content);
  candidate["index"] = 0;
  return candidate;
}

Json chunk_of(Json candidate) {
  Json chunk = Json::object();
  chunk["candidates"] = Json::array({std::move(candidate)});
  return chunk;
}

// An absent member stays absent in the target instead of being written as null.
void copy_present(const Json& from, Json& to, std::string_view name) {
  if (const Json* value = object_member(from, name)) to[std::string(name)] = *value;
}

}  // namespace

std::expected<Json, std::string> gemini_response_body(const Json& answer, const Json& usage, std::string_view finish,
                                                      receipts::ReceiptBatch& receipts) {
  Json parts = Json::array();
  // An answer without a message still gives a complete body, with an empty parts array.
  if (const Json* message = object_member(answer, "message")) {
    append_thoughts(*message, receipts, parts);
    append_texts(*message, parts);
    // On this failure the parts are discarded, but receipts already added for the thoughts remain
    // in the caller's batch.
    if (auto calls = append_function_calls(*message, parts); !calls) return std::unexpected(std::move(calls.error()));
  }

  Json candidate = empty_candidate();
  candidate["content"]["parts"] = std::move(parts);
  candidate["finishReason"] = gemini_finish_reason(finish);
  Json body = Json::object();
  body["candidates"] = Json::array({std::move(candidate)});
  body["modelVersion"] = member_or_null(answer, "model");
  body["responseId"] = member_or_null(answer, "id");
  body["usageMetadata"] = usage_metadata(usage);
  return body;
}

// A body with two parts gives four chunks: the opening, one for each part, and the closing. A body
// without candidates gives just the opening and the closing.
std::vector<std::string> gemini_closing_chunks(const Json& body) {
  std::vector<std::string> chunks;
  Json opening = chunk_of(empty_candidate());
  copy_present(body, opening, "modelVersion");
  chunks.push_back(corvane::json::to_json_string(opening));

  // Stands in for a missing candidate, so that the lookups below find nothing instead of needing a
  // test each. It is static because `first` keeps a reference to it.
  static const Json kNoCandidate;
  const Json* candidates = corvane::json::array_member(body, "candidates");
  const Json& first = candidates != nullptr && !candidates->empty() ? candidates->front() : kNoCandidate;
  if (const Json* parts = corvane::json::array_member(member_or_null(first, "content"), "parts")) {
    for (const Json& part : *parts) {
      Json candidate = empty_candidate();
      candidate["content"]["parts"].push_back(part);
      chunks.push_back(corvane::json::to_json_string(chunk_of(std::move(candidate))));
    }
  }

  Json closing_candidate = empty_candidate();
  const Json* finish = object_member(first, "finishReason");
  // The finish reason is held back until the parts are out, so only the last chunk carries it; a
  // body without one closes with STOP.
  closing_candidate["finishReason"] = finish != nullptr ? *finish : Json("STOP");
  Json closing = chunk_of(std::move(closing_candidate));
  for (std::string_view name : {"usageMetadata", "responseId", "modelVersion", "x-corvane-served-model"}) {
    copy_present(body, closing, name);
  }
  chunks.push_back(corvane::json::to_json_string(closing));
  return chunks;
}

}  // namespace corvane::proxy::wire::gemini
