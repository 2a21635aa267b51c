#pragma once
// Responses history sent back by a stateless client. The gateway keeps no conversation, so a client resends every
// turn, including the reasoning and call items the gateway rendered. Receipts map each rendered reasoning item
// back to the canonical block it stood for; on the way in, call items give the canonical tool calls their
// Responses call data, replayed reasoning items become blocks again (or are reported dropped), and the history is
// fitted to the serving upstream.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/replay_scope.hpp"
#include "model/responses_items.hpp"
#include "receipts/receipts.hpp"
#include "receipts/store.hpp"

namespace corvane::proxy::wire::responses {

// The receipt kind of a rendered reasoning item.
inline constexpr std::string_view kResponsesReasoningKind = "responses-reasoning";

inline constexpr std::string_view kMalformedMessages = "malformed canonical messages: expected an array";
inline constexpr std::string_view kMalformedMessage = "malformed canonical message: expected an object";

// Failures are texts: the two above or the receipt store's own, passed through unchanged.
template <class T = void>
using ReplayResult = std::expected<T, std::string>;

// The receipts for the reasoning items of a rendered answer, added to `receipts`: each reasoning item, in order, takes the next block
// of `answer_message`.`reasoning` that an upstream can verify (a summary, data or a signature), under the forms a
// client may send it back in (as rendered, without `encrypted_content`, with an emptied `summary`, both). Items
// beyond the last usable block get none.
void responses_reasoning_items(receipts::ReceiptBatch& receipts, const model::Response& answer,
                               const nlohmann::json& answer_message);

// Gives each canonical tool call whose id names a client call item that item's `type`, `name` and `namespace`
// (`x-responses-call`), and turns each replayed reasoning item (`x-responses-reasoning`) into its block, or marks
// the message "unissued_or_expired" when no receipt is found. Lookups are charged to `budget`. May leave
// `canonical` partly changed on failure.
ReplayResult<> attach_responses_calls(nlohmann::json& canonical, const nlohmann::json& client_request,
                                      receipts::ReceiptStoreState& state, std::string_view scope,
                                      receipts::ReplayReadBudget& budget);

// The last step of converting a Responses request: collects the drop markers, filters reasoning for the target,
// removes assistant messages left empty and, unless the target speaks the Responses dialect, merges adjacent
// assistant turns; for a Responses target, a message that a reasoning item led to goes back right after it when
// the output was handed back with the message first. Gives the replay summary: `controls_dropped`, `x-responses-tools`, `x-responses-controls` and
// `reasoning_dropped`, each only when there is something to say.
ReplayResult<nlohmann::json> prepare_responses_replay(nlohmann::json& canonical,
                                                      const std::optional<gateway::ReplayScope>& target);

// Whether prepare_responses_replay may give another result for some target than for none: only an assistant turn,
// a message with reasoning members or tool calls, or controls that ask for a verbosity make it so. When not, the
// target need not be worked out.
bool replay_depends_on_target(const nlohmann::json& canonical);

// The summary prepare_responses_replay gives without a target for a request that does not depend on one
// (replay_depends_on_target) and carries no dropped-reasoning marker: such a request is left as it is, so it need
// not be prepared (nor checked against the replay budget again). Nothing for any other request.
std::optional<nlohmann::json> untouched_replay_summary(const nlohmann::json& canonical);

struct CallItem {
  std::string_view call_id;
  const nlohmann::json* item = nullptr;
};

// A "function_call" or "custom_tool_call" input item with a string `call_id`; views into `item`.
std::optional<CallItem> responses_call_item(const nlohmann::json& item);

}  // namespace corvane::proxy::wire::responses
