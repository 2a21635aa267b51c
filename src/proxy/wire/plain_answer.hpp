#pragma once
// The common whole answer, rendered straight from the handler's text: a Chat Completions or Messages client asked,
// and the answer is a message of text with no tool call and no reasoning, so nothing in it is issued a receipt.
// Reading the few members the rendering shows and writing the client's body at once costs a fraction of building
// the answer as a value, rendering that and writing it; every other answer takes that general path, which stays
// the reference: this one writes the same bytes.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/native_answer.hpp"
#include "proxy/wire/native_wire.hpp"
#include "proxy/wire/response.hpp"

namespace corvane::proxy::wire {

// Left by the chat handler on a whole JSON answer beside its body: the typed answer and the body's size, by which the
// answer half tells that the body is still what the handler left. The handler leaves the body empty (size 0): its
// text is the typed answer's (model::write_chat_response_json), written only where it is needed.
struct NativeAnswerValue {
  std::shared_ptr<const model::ChatResponse> response;
  std::size_t text_size = 0;
};

struct PlainAnswerText {
  std::string body;                         // the client's compact JSON body
  std::optional<std::string> served_model;  // the answer's "x-corvane-served-model" when it is a text
};

// The body render_native_answer would give for the handler's answer `text` (json_from_slice_bounded of it, under the
// answer's budget) in `dialect`, written without building either value. Nothing when the dialect is neither Chat
// nor Messages, when the text is not one JSON object whose "message" is an object without "tool_calls" and
// "reasoning", or when anything in it is out of the ordinary for this reader (a member the rendering shows that is
// an array or object, a repeated member name, deep nesting, a syntax error): the general path then reads the text
// and answers as it always did.
std::optional<PlainAnswerText> render_plain_answer(std::string_view text, NativeWire dialect,
                                                   WallSeconds now = unix_now_seconds);

// The same for the typed answer the handler's text is written from (model::write_chat_response_json): the bytes the
// text would give, without writing or reading that text. Nothing where the text would give nothing, and for a
// content the typed writer leaves to the text (an array or object).
std::optional<PlainAnswerText> render_plain_answer(const model::ChatResponse& answer, NativeWire dialect,
                                                   WallSeconds now = unix_now_seconds);

}  // namespace corvane::proxy::wire
