#pragma once
// Content parts a wire's conversion cannot carry. Such a part is refused by name with a 400 rather than left out:
// an answer must never report success for a part the model did not see.
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "model/content.hpp"
#include "providers/provider.hpp"

namespace corvane::providers {

// 400 "unsupported content part for {target}: {type}", the part's `type` as JSON (null when it has none).
gateway::GatewayError unsupported_content_part(const nlohmann::json& part, std::string_view target);

// The row of the wires that take every part as a client wrote it: a Gemini client's file goes as its "[Image: URI]"
// text (these wires name no file by URI), and reasoning is left to its filter.
inline constexpr model::FateRow kPartsAsWritten = [] {
  using enum model::PartFate;
  return model::FateRow{.text = carried, .image = carried, .file = carried, .file_uri = text, .audio = carried,
                        .reasoning = reasoning_filter, .refusal = carried, .hosted_tool = carried, .tool_call = carried,
                        .tool_result = carried, .other = carried};
}();

// The hosted_item row of the wires without a place for a Responses client's hosted-tool items: a web search the
// service ran is history they leave out (the text of its answer goes); the others they cannot do without.
inline constexpr model::FateRow kNoHostedItems = [] {
  using enum model::PartFate;
  return model::FateRow{.text = refused, .image = refused, .file = refused, .file_uri = refused, .audio = refused,
                        .reasoning = refused, .refusal = refused, .hosted_tool = left_out, .tool_call = refused,
                        .tool_result = refused, .other = refused};
}();

// The instructions of the wires whose instructions are text alone (Responses, xAI, ChatGPT, Gemini): a text part is
// taken, and so is a part with no `type` but a text `text`; a Gemini client's file goes as its "[Image: URI]" text;
// every other part is refused (a reasoning part too: the ChatGPT instructions are read before the reasoning filter
// runs). Its words are model::part_words.
extern const model::FateRow kInstructionContent;

// Fails on the first part of a system or developer message's content list that kInstructionContent refuses:
// 400 "unsupported system content part for {target}: {type}".
GatewayResult<void> check_instruction_parts(const nlohmann::json& messages, std::string_view target);

// The content list of one turn by `row` (model::walk_parts): parts left out are removed, parts written as text become
// text parts (a refusal its words, a Gemini client's file its "[Image: URI]"), carried parts stay for the wire's own
// writer. Gives the first part the row refuses, the parts before it settled; else null. Any content that is no list
// is kept.
nlohmann::json* apply_content_table(nlohmann::json& content, const model::FateRow& row);

// The turns as a wire takes them, its table `table`: an assistant's refusal member becomes its refusal part
// (model::take_refusal_member), an empty or null call list goes, and a tool turn's null content is an empty text; then
// every assistant turn with nothing to say once the table decides its parts (model::assistant_says_nothing) is left
// out, and, where `join_user_turns`, two user turns a turn left out puts side by side go as one: the earlier turn's
// members, its content and the later one's as parts in order (a text as one text part).
void settle_turns(nlohmann::json& messages, const model::ContentTable& table, bool join_user_turns);

// A message that holds a hosted tool's whole item (model::hosted_item_of), by the table's hosted_item row, on a wire
// whose input takes such items: the item appended to `items` when carried. True when the message is done with
// (carried, or left out: a refused one has been refused before the wire's input is built); false for any other
// message, and for an item whose turn stands for it (text), which goes as that turn.
bool take_hosted_item(const nlohmann::json& message, const model::ContentTable& table, nlohmann::json& items);

}  // namespace corvane::providers
