#pragma once
// A client's request in its dialect as the canonical chat request the chat handler reads: {model, messages,
// stream, fallback, provider_config}, with the client's other top-level members in provider_config. Replayed tool
// calls and reasoning are checked against and restored from their receipts, so the conversion blocks on the
// receipt store and runs on a blocking thread.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/bounded.hpp"
#include "proxy/wire/native_wire.hpp"
#include "receipts/receipts.hpp"
#include "receipts/store.hpp"

namespace corvane::proxy::wire {

inline constexpr std::string_view kModelRequired = "model is required";
inline constexpr std::string_view kUnsupportedToolType = "this endpoint supports custom function tools";
inline constexpr std::string_view kCacheBoundaryInvalid = "cache boundary does not identify a message";
// The refusal of a dialect whose request steps this build does not carry yet.
inline constexpr std::string_view kDialectNotServed = "this endpoint does not accept requests yet";
// The refusal of an `n` other than the integer 1, as an error object the error rendering reads its fields from.
inline constexpr std::string_view kUnsupportedN =
    R"({"error":{"code":"unsupported_parameter","message":"Unsupported value: 'n' must be 1. This endpoint )"
    R"(returns one completion per request.","param":"n","type":"invalid_request_error"}})";

// The refusals of a half-formed `allowed_tools` choice; an entry that names no function is refused by its place.
inline constexpr std::string_view kAllowedToolsNotObject = "tool_choice.allowed_tools must be an object";
inline constexpr std::string_view kAllowedToolsModeInvalid =
    R"(tool_choice.allowed_tools.mode must be "auto" or "required")";
inline constexpr std::string_view kAllowedToolsListInvalid =
    "tool_choice.allowed_tools.tools must be a non-empty array";

// Where one request's receipt lookups go: the store, the caller's scope and the request's read budget.
struct ReplayLookup {
  receipts::ReceiptStoreState& store;
  std::string_view scope;
  receipts::ReplayReadBudget& budget;
};

// The canonical request of `request` sent in `wire`, or the refusal text. Reads receipts but issues none.
std::expected<nlohmann::json, std::string> native_to_canonical(const nlohmann::json& request, NativeWire wire,
                                                               const ReplayLookup& lookup);
// The same, taking a Chat Completions or Messages request apart instead of copying from it; other dialects read it
// as above.
std::expected<nlohmann::json, std::string> native_to_canonical(nlohmann::json&& request, NativeWire wire,
                                                               const ReplayLookup& lookup);

// The usual Responses request (a model, a text input, and at most instructions, `stream`, `store` false and the
// sampling members max_output_tokens, temperature and top_p) read straight from its text: the compact text of its canonical request, byte for byte what writing the value
// native_to_canonical gives would be, its model, and its replay summary (what untouched_replay_summary gives).
struct PlainResponsesText {
  std::string canonical;
  nlohmann::json model;
  nlohmann::json replay;
};

// The limits the general conversion applies on the way: the body's reading budget, the replay budget and the size
// of the converted text.
struct PlainResponsesLimits {
  json::JsonBudget body;
  receipts::ReplayReadBudget replay;
  std::size_t converted_bytes = 0;
};

// Nothing for any other request, a body the general reading would refuse, a member given twice, or a request near a
// limit: the general conversion answers those (its refusals included).
std::optional<PlainResponsesText> plain_responses_text(std::string_view body, const PlainResponsesLimits& limits);

// False only when converting `request` in `wire` (and, for Responses, preparing its replay) certainly reads no
// receipt: a Chat Completions or Messages request none of whose messages has the role "assistant" (only those carry
// replayed calls and reasoning); a Gemini request whose contents are all the user's, with no thought or function
// call part; a Responses request whose input is a text or only user, system and developer messages and tool
// outputs. Whatever the check does not know counts as reading.
bool conversion_may_read_receipts(const nlohmann::json& request, NativeWire wire);

// False for the members the canonical request takes apart from provider_config: n, model, system, stream,
// messages.
bool request_key_kept(std::string_view name);

// The seven members a client may send reasoning under; only a receipt brings reasoning back.
bool is_reasoning_member(std::string_view name);

// Hidden members only the gateway writes (call order, item and wire ids); a client's are dropped.
bool is_gateway_member(std::string_view name);

// Canonical messages and, per client message, the index of the canonical message it became (nothing when it
// became none).
struct ConvertedMessages {
  nlohmann::json messages = nlohmann::json::array();
  std::vector<std::optional<std::size_t>> client_to_canonical;
};

// One Chat Completions message appended to `out`: reasoning members dropped (an assistant message gets back the
// blocks of its receipt), `_corvane_*` members dropped, an assistant message's tool calls verified and its `refusal`
// made its refusal part. Content of the wrong shape (model::content_fault; a user, system or developer turn of null
// or an empty list) and a refusal that is neither a text nor null are refused naming the member.
std::expected<void, std::string> convert_chat_message(const nlohmann::json& message, const ReplayLookup& lookup,
                                                      ConvertedMessages& out);
// The same, moving what is kept out of `message` (an assistant message is read as above).
std::expected<void, std::string> convert_chat_message(nlohmann::json&& message, const ReplayLookup& lookup,
                                                      ConvertedMessages& out);

// Rewrites each `x-cache` segment's `upto_message` from a client message index to its canonical index.
std::expected<void, std::string> remap_cache_boundaries(nlohmann::json& provider_config,
                                                        const ConvertedMessages& converted);

}  // namespace corvane::proxy::wire
