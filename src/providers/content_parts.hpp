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

// The instructions of the wires whose instructions are text alone (Responses, xAI, ChatGPT, Gemini): a text part is
// taken, and so is a part with no `type` but a text `text`; a Gemini client's file goes as its "[Image: URI]" text;
// every other part is refused. Its words are model::part_words.
extern const model::ContentTable kInstructionContent;

// Fails on the first part of a system or developer message's content list that kInstructionContent refuses:
// 400 "unsupported system content part for {target}: {type}".
GatewayResult<void> check_instruction_parts(const nlohmann::json& messages, std::string_view target);

// The content list of one turn by the wire's table: parts left out are removed, parts written as text become text
// parts (a refusal its words, a Gemini client's file its "[Image: URI]" where the wire names no file by URI), and the
// first refused part fails: 400 "unsupported content part for {target}: {type}". Carried parts stay for the wire's
// own writer. Any content that is no list is kept.
GatewayResult<void> apply_content_table(nlohmann::json& content, const model::ContentTable& table, bool assistant,
                                        std::string_view target);

// The turns as a wire takes them, its table `table`: an assistant's refusal member becomes its refusal part
// (model::take_refusal_member), an empty or null call list goes, and a tool turn's null content is an empty text; then
// every assistant turn with nothing to say once the table decides its parts (model::assistant_says_nothing) is left
// out, and, where `join_user_turns`, two user turns a turn left out puts side by side go as one: the earlier turn's
// members, its content and the later one's as parts in order (a text as one text part).
void settle_turns(nlohmann::json& messages, const model::ContentTable& table, bool join_user_turns);

// Whether a canonical message is a web search the Responses service ran, which only that wire has a place for.
bool is_hosted_tool_message(const nlohmann::json& message);

}  // namespace corvane::providers
