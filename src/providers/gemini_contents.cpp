#include "providers/gemini_contents.hpp"

#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/bounded.hpp"
#include "json/lookup.hpp"
#include "providers/content_parts.hpp"
#include "providers/tool_results.hpp"
#include "providers/vision.hpp"
#include "reasoning/provider_forms.hpp"

namespace corvane::providers {

// The wire takes text, images and a Gemini client's files, in a turn and in a tool result; the other service's
// refusal goes as the turn's words and its hosted-tool records stay out of the turn; every other part is refused.
constexpr model::ContentTable kGeminiContent = [] {
  using enum model::PartFate;
  return model::ContentTable{
      .user = {.text = carried, .image = carried, .file = refused, .file_uri = carried, .audio = refused,
               .reasoning = reasoning_filter, .refusal = refused, .hosted_tool = refused, .tool_call = refused,
               .tool_result = refused, .other = refused},
      .assistant = {.text = carried, .image = carried, .file = refused, .file_uri = carried, .audio = refused,
                    .reasoning = reasoning_filter, .refusal = text, .hosted_tool = left_out, .tool_call = refused,
                    .tool_result = refused, .other = refused},
      .tool_result = {.text = carried, .image = carried, .file = refused, .file_uri = carried, .audio = refused,
                      .reasoning = reasoning_filter, .refusal = refused, .hosted_tool = refused, .tool_call = refused,
                      .tool_result = refused, .other = refused},
      .hosted_item = kNoHostedItems,
  };
}();

namespace {

using corvane::json::object_member;
using corvane::json::text_member;
using gateway::GatewayError;
using Json = nlohmann::json;

Json gemini_text_part(std::string text) { return Json{{"text", std::move(text)}}; }

// Call arguments as the object the upstream expects; text that does not read (too deep included) gives {}.
Json gemini_call_args(const Json* arguments) {
  if (arguments == nullptr || !arguments->is_string()) return Json::object();
  auto parsed = corvane::json::parse_json(arguments->get_ref<const std::string&>());
  return parsed ? std::move(*parsed) : Json::object();
}

constexpr std::string_view kGeminiTarget = "gemini";

// One part the table lets go, as the wire writes it: a part written as text by its words (none without words), a
// text, an image or a Gemini client's file as its own part. False for any other: a part the upstream never sees is
// refused, not dropped.
bool write_content_part(const Json& part, model::PartFate fate, Json& parts) {
  if (fate == model::PartFate::text) {
    if (const std::string* words = model::part_words(part)) parts.push_back(gemini_text_part(*words));
    return true;
  }
  switch (model::part_kind(part)) {
    case model::PartKind::text:
      // "input_text" is the Responses spelling of a text part; skipping it would drop the user's words.
      if (const std::string* text = model::part_text(part)) parts.push_back(gemini_text_part(*text));
      return true;
    case model::PartKind::file_uri: parts.push_back(Json{{"fileData", *model::gemini_file_of(part)}}); return true;
    case model::PartKind::image:
      if (auto image = image_part_to_gemini(part)) {
        parts.push_back(std::move(*image));
        return true;
      }
      return false;
    default: return false;
  }
}

// The first part this conversion cannot carry, or null.
const Json* append_content_parts(const Json* content, const model::FateRow& row, Json& parts) {
  if (content == nullptr) return nullptr;
  if (content->is_string()) {
    if (!content->get_ref<const std::string&>().empty()) parts.push_back(gemini_text_part(content->get<std::string>()));
    return nullptr;
  }
  if (!content->is_array()) return nullptr;
  const auto write = [&parts](const Json& part, model::PartFate fate) { return write_content_part(part, fate, parts); };
  return model::walk_parts(std::span<const Json>(content->get_ref<const Json::array_t&>()), row, write);
}

// The instruction takes text alone: a text content, or the words of each part kInstructionContent takes, in order.
GatewayResult<void> append_instruction_texts(const Json* content, std::vector<std::string>& texts) {
  if (content == nullptr) return {};
  if (content->is_string()) {
    texts.push_back(content->get<std::string>());
    return {};
  }
  if (!content->is_array()) return {};
  const auto take = [&texts](const Json& part, model::PartFate) {
    if (const std::string* text = model::part_words(part)) texts.push_back(*text);
    return true;
  };
  const auto& parts = content->get_ref<const Json::array_t&>();
  const Json* refused = model::walk_parts(std::span<const Json>(parts), kInstructionContent, take);
  if (refused != nullptr) return std::unexpected(unsupported_content_part(*refused, kGeminiTarget));
  return {};
}

void append_call_parts(const Json& message, Json& parts) {
  const Json* calls = object_member(message, "tool_calls");
  if (calls == nullptr || !calls->is_array()) return;
  for (const Json& call : *calls) {
    const Json* function = object_member(call, "function");
    if (function == nullptr) continue;
    const std::string* name = text_member(*function, "name");
    Json function_call{{"name", name != nullptr ? *name : std::string()},
                       {"args", gemini_call_args(object_member(*function, "arguments"))}};
    if (const std::string* wire_id = text_member(call, "_corvane_wire_id")) function_call["id"] = *wire_id;
    Json part{{"functionCall", std::move(function_call)}};
    if (const Json* signature = object_member(call, "thought_signature")) part["thoughtSignature"] = *signature;
    parts.push_back(std::move(part));
  }
}

// The functionResponse of a tool result, without its name and id, its parts by the table's tool_result row. Its
// response object is the result's text (a text content, or the texts of its parts joined with line feeds) when that is
// a JSON object, else that JSON value or the plain text under `result`; its images and a Gemini client's files go as
// the response's own parts (a URL, never fetched, is named in the text after the texts).
GatewayResult<Json> gemini_function_response(const Json& message) {
  const Json& content = corvane::json::member_or_null(message, "content");
  std::string text = content.is_string() ? content.get<std::string>() : std::string();
  std::vector<std::string> named;
  Json parts = Json::array();
  if (content.is_array()) {
    bool first = true;
    const auto add_text = [&text, &first](const std::string& words) {
      if (!first) text += '\n';
      text += words;
      first = false;
    };
    const model::FateRow& row = kGeminiContent.tool_result;
    const auto write = [&](const Json& element, model::PartFate fate) {
      if (fate == model::PartFate::text) {
        if (const std::string* words = model::part_words(element)) add_text(*words);
        return true;
      }
      if (const std::string* own = model::part_text(element)) {
        add_text(*own);
        return true;
      }
      if (const Json* file = model::gemini_file_of(element)) {
        parts.push_back(Json{{"fileData", *file}});
        return true;
      }
      std::optional<Json> image = image_part_to_gemini(element);
      const std::string* url = image ? text_member(*image, "text") : nullptr;
      if (!image || (url == nullptr && object_member(*image, "inline_data") == nullptr)) return false;
      if (url != nullptr) {
        named.push_back(*url);
      } else {
        parts.push_back(std::move(*image));
      }
      return true;
    };
    const auto& list = content.get_ref<const Json::array_t&>();
    if (const Json* refused = model::walk_parts(std::span<const Json>(list), row, write)) {
      return std::unexpected(tool_result_refusal(row, *refused));
    }
  }
  for (const std::string& url : named) {
    if (!text.empty()) text += '\n';
    text += url;
  }
  Json function_response = Json::object();
  if (!parts.empty()) function_response["parts"] = std::move(parts);
  auto parsed = corvane::json::json_from_str_bounded(text, corvane::json::REQUEST_JSON_BUDGET);
  if (!parsed) {
    if (parsed.error().exceeds_complexity_limit()) {
      return std::unexpected(GatewayError::provider_error(400, "tool result exceeds JSON complexity limit"));
    }
    function_response["response"] = Json{{"result", std::move(text)}};
  } else if (parsed->is_object()) {
    function_response["response"] = std::move(*parsed);
  } else {
    function_response["response"] = Json{{"result", std::move(*parsed)}};
  }
  return function_response;
}

std::string gemini_result_name(const Json& message,
                               const std::unordered_map<std::string, std::string>& call_names) {
  if (const std::string* name = text_member(message, "name")) return *name;
  const std::string* call_id = text_member(message, "tool_call_id");
  const auto known = call_names.find(call_id != nullptr ? *call_id : std::string());
  return known != call_names.end() ? known->second : std::string("function");
}

void record_call_names(const Json& message, std::unordered_map<std::string, std::string>& call_names) {
  const Json* calls = object_member(message, "tool_calls");
  if (calls == nullptr || !calls->is_array()) return;
  for (const Json& call : *calls) {
    const std::string* id = text_member(call, "id");
    const Json* function = object_member(call, "function");
    const std::string* name = function != nullptr ? text_member(*function, "name") : nullptr;
    if (id != nullptr && name != nullptr) call_names.insert_or_assign(*id, *name);
  }
}

// A model turn that says nothing (no parts, or only empty texts) is left out.
bool empty_model_content(const Json& content) {
  const std::string* role = text_member(content, "role");
  if (role == nullptr || *role != "model") return false;
  for (const Json& part : content.at("parts")) {
    const std::string* text = text_member(part, "text");
    if (part.size() != 1 || text == nullptr || !text->empty()) return false;
  }
  return true;
}

Json gemini_content(std::string_view role, Json parts) {
  return Json{{"role", std::string(role)}, {"parts", std::move(parts)}};
}

}  // namespace

namespace {
GatewayResult<Json> turn_parts(const Json& message, bool assistant);
}  // namespace

GatewayResult<Json> gemini_message_parts(const Json& message) {
  const std::string* role = text_member(message, "role");
  return turn_parts(message, role != nullptr && *role == "assistant");
}

namespace {

GatewayResult<Json> turn_parts(const Json& message, bool assistant) {
  Json parts = Json::array();
  if (const Json* reasoning = object_member(message, "reasoning"); reasoning != nullptr && reasoning->is_array()) {
    for (const Json& block : *reasoning) {
      if (auto part = reasoning::reasoning_block_to_gemini_part(block)) parts.push_back(std::move(*part));
    }
  }
  if (const Json* refused =
          append_content_parts(object_member(message, "content"), kGeminiContent.turn(assistant), parts)) {
    return std::unexpected(unsupported_content_part(*refused, kGeminiTarget));
  }
  append_call_parts(message, parts);
  if (parts.empty()) parts.push_back(gemini_text_part(std::string()));
  return parts;
}

}  // namespace

GatewayResult<GeminiContents> gemini_contents(const Json& messages) {
  std::vector<std::string> system_texts;
  std::unordered_map<std::string, std::string> call_names;
  std::vector<Json> converted;
  static const Json kNoMessages = Json::array();
  const Json& list = messages.is_array() ? messages : kNoMessages;
  converted.reserve(list.size());
  for (const Json& message : list) {
    const std::string* role_text = text_member(message, "role");
    const std::string_view role = role_text != nullptr ? std::string_view(*role_text) : std::string_view("user");
    if (role == "system" || role == "developer") {
      if (auto taken = append_instruction_texts(object_member(message, "content"), system_texts); !taken) {
        return std::unexpected(std::move(taken.error()));
      }
    } else if (role == "assistant") {
      record_call_names(message, call_names);
      auto parts = turn_parts(message, true);
      if (!parts) return std::unexpected(std::move(parts.error()));
      converted.push_back(gemini_content("model", std::move(*parts)));
    } else if (role == "tool") {
      auto function_response = gemini_function_response(message);
      if (!function_response) return std::unexpected(std::move(function_response.error()));
      (*function_response)["name"] = gemini_result_name(message, call_names);
      if (const std::string* wire_id = text_member(message, "_corvane_wire_id")) (*function_response)["id"] = *wire_id;
      Json part{{"functionResponse", std::move(*function_response)}};
      converted.push_back(gemini_content("user", Json::array({std::move(part)})));
    } else {
      auto parts = turn_parts(message, false);
      if (!parts) return std::unexpected(std::move(parts.error()));
      converted.push_back(gemini_content("user", std::move(*parts)));
    }
  }

  GeminiContents out;
  if (!system_texts.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < system_texts.size(); ++i) {
      if (i != 0) joined += "\n\n";
      joined += system_texts[i];
    }
    out.system_instruction = Json{{"parts", Json::array({gemini_text_part(std::move(joined))})}};
  }
  // Gemini wants alternating turns: results and the user's next words travel as one user turn, and an empty
  // assistant turn is dropped so that the turns around it join.
  for (Json& content : converted) {
    if (empty_model_content(content)) continue;
    if (!out.contents.empty() && out.contents.back()["role"] == content["role"]) {
      Json& parts = out.contents.back()["parts"];
      for (Json& part : content["parts"]) parts.push_back(std::move(part));
      continue;
    }
    out.contents.push_back(std::move(content));
  }
  return out;
}

}  // namespace corvane::providers
