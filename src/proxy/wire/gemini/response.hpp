#pragma once
// A canonical answer as a Gemini generateContent answer, and the streamGenerateContent chunks that close a stream
// from such a body. Every thought part gets a receipt to issue under the part exactly as rendered, so that a client
// that sends the part back gets the reasoning block restored.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "receipts/receipts.hpp"

namespace corvane::proxy::wire::gemini {

// The answer body: {candidates [{content {parts, role "model"}, finishReason, index 0}], modelVersion, responseId,
// usageMetadata}. `usage` is the renderer's normalised copy and `finish` its canonical finish reason. Parts come as
// thoughts, texts, the refusal, then function calls; the receipts to issue go to `receipts`. The first failure ends
// the rendering with its text.
std::expected<nlohmann::json, std::string> gemini_response_body(const nlohmann::json& answer,
                                                                const nlohmann::json& usage, std::string_view finish,
                                                                receipts::ReceiptBatch& receipts);

// The chunks that close a stream, as compact JSON texts: one with no parts (and the model version), one per part of
// the body, and the last with the finish reason, usage, ids and served model the body has.
std::vector<std::string> gemini_closing_chunks(const nlohmann::json& body);

}  // namespace corvane::proxy::wire::gemini
