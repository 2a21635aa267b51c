#pragma once
// A Gemini generateContent request as the canonical chat request: the system instruction and contents become
// messages, replayed thoughts and function calls are restored from their receipts, and the other members go
// through the settings conversion into provider_config. Receipt lookups block, so this runs on a blocking thread.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "receipts/receipts.hpp"
#include "receipts/store.hpp"

namespace corvane::proxy::wire::gemini {

// Receipts of a thought part handed to a client, filed under the part exactly as it was sent.
inline constexpr std::string_view kThoughtReceiptKind = "block";

// {model, stream, fallback, messages, provider_config} of `request` (whose model and stream the wire layer took
// from the path), or the refusal text of the first fault. File parts become the text "[Image: URI]" marked with
// their file for a Gemini upstream (model::kFilePartMember). Reads receipts of `scope`, charged to `budget`; issues
// none.
std::expected<nlohmann::json, std::string> gemini_request_to_canonical(const nlohmann::json& request,
                                                                       receipts::ReceiptStoreState& store,
                                                                       std::string_view scope,
                                                                       receipts::ReplayReadBudget& budget);

}  // namespace corvane::proxy::wire::gemini
