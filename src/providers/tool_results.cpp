/*
 * Flattens tool results to plain text and refuses the ones a wire cannot take. The check over a
 * message list picks out the tool messages and hands each to the single-message check, which walks
 * the parts against the table's tool_result row. The first refused part becomes an error whose
 * wording is derived from that same row, so the message follows the table when it changes.
 */
#include "providers/tool_results.hpp"

#include <span>
#include <string_view>

#include "json/lookup.hpp"
#include "json/write.hpp"
#include "streaming/toolcall/tool_errors.hpp"

namespace corvane::providers {

using corvane::json::text_member;
using Json = nlohmann::json;

std::string tool_result_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string joined;
  if (!content.is_array()) return joined;
  // A flag rather than a test for empty text, because an empty first part still counts: the texts
  // "" and "a" give a line feed followed by "a".
  bool first = true;
  for (const Json& part : content) {
    const std::string* text = model::part_text(part);
    if (text == nullptr) continue;
    if (!first) joined += '\n';
    joined += *text;
    first = false;
  }
  return joined;
}

namespace {

// How a refusal names the parts of a kind a tool result takes.
std::string_view kind_words(model::PartKind kind) {
  // An empty result tells carried_words to leave the kind out of the list; file_uri and reasoning
  // end that way.
  switch (kind) {
    case model::PartKind::text: return "text";
    case model::PartKind::image: return "images";
    case model::PartKind::file: return "files";
    case model::PartKind::audio: return "audio";
    case model::PartKind::refusal: return "refusals";
    case model::PartKind::hosted_tool: return "hosted tool records";
    case model::PartKind::tool_call: return "tool calls";
    case model::PartKind::tool_result: return "tool results";
    case model::PartKind::other: return "other parts";
    case model::PartKind::file_uri:
    case model::PartKind::reasoning: break;
  }
  return {};
}

// "text", "text and images", "text, images and audio": the kinds `row` carries, a Gemini client's file among the
// files and reasoning left to its filter.
std::string carried_words(const model::FateRow& row) {
  std::string words;
  // The latest kind is held back until another follows, since only the last one takes " and ". If
  // text, images and audio are met in that order, the loop ends with words "text, images" and
  // pending "audio", giving "text, images and audio". A single kind leaves words empty and stands
  // alone.
  std::string_view pending;
  for (std::size_t i = 0; i < model::kPartKindCount; ++i) {
    const auto kind = static_cast<model::PartKind>(i);
    const std::string_view named = kind_words(kind);
    if (named.empty() || row.fate(kind) != model::PartFate::carried) continue;
    if (!pending.empty()) {
      if (!words.empty()) words += ", ";
      words += pending;
    }
    pending = named;
  }
  if (!words.empty()) words += " and ";
  words += pending;
  return words;
}

}  // namespace

gateway::GatewayError tool_result_refusal(const model::FateRow& row, const Json& part) {
  // When the row carries files, the general wording would list "files" among the accepted kinds
  // while refusing one, so this case has its own message.
  if (model::part_kind(part) == model::PartKind::file_uri && row.file.fate == model::PartFate::carried) {
    return streaming::toolcall::tool_history_error("tool result file parts are unsupported by this provider");
  }
  const Json* type = corvane::json::object_member(part, "type");
  std::string text = "tool result content other than " + carried_words(row) + " is unsupported by this provider: ";
  // Written as JSON, so a text type keeps its quotes and a type of another shape can still be
  // shown.
  text += type != nullptr ? corvane::json::to_json_string(*type) : std::string("null");
  return streaming::toolcall::tool_history_error(text);
}

GatewayResult<void> check_tool_result(const Json& message, const model::ContentTable& table) {
  const Json* content = corvane::json::object_member(message, "content");
  if (content == nullptr || !content->is_array()) return {};
  const auto& parts = content->get_ref<const Json::array_t&>();
  // The callback does no work of its own; only the returned pointer matters, and it is null when
  // nothing was refused.
  const Json* refused = model::walk_parts(std::span<const Json>(parts), table.tool_result,
                                          [](const Json&, model::PartFate) { return true; });
  if (refused != nullptr) return std::unexpected(tool_result_refusal(table.tool_result, *refused));
  return {};
}

GatewayResult<void> check_tool_results(const Json& messages, const model::ContentTable& table) {
  if (!messages.is_array()) return {};
  for (const Json& message : messages) {
    const std::string* role = text_member(message, "role");
    // Messages without a text role are passed over like those of other roles, and the first
    // failing tool message ends the check.
    if (role == nullptr || *role != "tool") continue;
    if (auto checked = check_tool_result(message, table); !checked) return checked;
  }
  return {};
}

}  // namespace corvane::providers
