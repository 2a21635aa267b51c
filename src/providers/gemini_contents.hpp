#pragma once
// Canonical chat messages in the shape of the Gemini generateContent API: system and developer texts gathered into
// the system instruction, tool results as `functionResponse` parts of user turns, assistant turns as model turns
// with thought, text and `functionCall` parts; then neighbouring turns of one role merged into one.
#include <optional>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "model/content.hpp"
#include "providers/provider.hpp"

namespace corvane::providers {

struct GeminiContents {
  nlohmann::json contents = nlohmann::json::array();
  // {"parts":[{"text": system texts joined by a blank line}]} when any system text was given.
  std::optional<nlohmann::json> system_instruction;
};

// `messages` is the prepared request's message array. Refused: a tool result too complex to read as JSON (400 "tool
// result exceeds JSON complexity limit"), and a content part the conversion cannot carry, a system or developer
// part that is not text included (400 "unsupported content part for gemini: {type}").
GatewayResult<GeminiContents> gemini_contents(const nlohmann::json& messages);

// The parts of one message: thought parts from its reasoning blocks, then its text and image parts, then its
// calls. Never empty: a message that gives nothing is one empty text part. Any other content part, or an image
// this wire cannot carry (a file source), is refused as above.
GatewayResult<nlohmann::json> gemini_message_parts(const nlohmann::json& message);

// What the Gemini wire does with each kind of content part; a Gemini client's own file goes as its file.
extern const model::ContentTable kGeminiContent;

}  // namespace corvane::providers
