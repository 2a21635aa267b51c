#pragma once
// Tool calls and signed reasoning the gateway hands to a client are filed under replay receipts; when the client
// sends its history back they are looked up here. A client may reformat a call's argument text but not change what
// the call says, and a call claiming one of our ids must have been issued to the same caller.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "receipts/receipts.hpp"
#include "receipts/store.hpp"

namespace corvane::proxy::wire {

inline constexpr std::string_view kCallReceiptKind = "call";
inline constexpr std::string_view kReasoningReceiptKind = "reasoning";
// A rendered thinking block, filed under the block exactly as rendered.
inline constexpr std::string_view kBlockReceiptKind = "block";

inline constexpr std::string_view kOwnedCallWithoutReceipt = "owned tool call is missing its replay receipt";
inline constexpr std::string_view kIssuedCallModified = "issued tool call was modified";
inline constexpr std::string_view kArgumentsNotText = "tool arguments must be JSON text";
inline constexpr std::string_view kArgumentsInvalid = "invalid tool argument JSON";
inline constexpr std::string_view kArgumentsTooComplex = "tool arguments exceed JSON complexity limit";

// {content, reasoning, reasoning_content, reasoning_details, thinking_blocks}: each the message's member, or null.
nlohmann::json reasoning_receipt_identity(const nlohmann::json& message);

// "cvr_" and the SHA-256 of the reasoning block's compact JSON: what a rendered block carries where no upstream
// signature of the client's own wire can be shown. Equal blocks get equal tokens. Empty when no digest can be made.
std::string reasoning_block_token(const nlohmann::json& block);

// The call as a client sees it: {id, type "function", function {name, arguments}}, absent members as null;
// upstream identities and hidden members are left out.
nlohmann::json client_tool_call(const nlohmann::json& call);

// {id, name, arguments parsed from their text}: what must match between an issued call and its echo.
std::expected<nlohmann::json, std::string> call_comparison_form(const nlohmann::json& call);

// The call to put into the converted history: the issued call from its receipt when the echo matches it, the
// client form of a call the gateway never issued, or the refusal. Receipt reads are charged to `budget`.
std::expected<nlohmann::json, std::string> verify_call_receipt(const nlohmann::json& call,
                                                               receipts::ReceiptStoreState& store,
                                                               std::string_view scope,
                                                               receipts::ReplayReadBudget& budget);

}  // namespace corvane::proxy::wire
