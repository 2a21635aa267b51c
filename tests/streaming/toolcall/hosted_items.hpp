#pragma once
// The row each wire's table gives a Responses client's hosted-tool items: the Responses wire's, or that of the wires
// without a place for them (the Chat, Anthropic and Gemini rows agree).
#include "model/content.hpp"
#include "model/wire_identity.hpp"
#include "providers/chat_body.hpp"
#include "providers/responses_input.hpp"

namespace corvane::test_support {

inline const model::FateRow& hosted_items_of(model::WireFormat wire) {
  return wire == model::WireFormat::openai_responses ? providers::kResponsesContent.hosted_item
                                                     : providers::kChatWireContent.hosted_item;
}

}  // namespace corvane::test_support
