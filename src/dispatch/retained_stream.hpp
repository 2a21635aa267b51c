#pragma once
// What the stream relay learns of a stream's token usage, to report the attempt's outcome when the stream ends.
// It sees every raw data payload before translation, reads the usage in the provider's own dialect, decides which
// usage is the stream's final one and keeps only what that decision needs: the final usage, the choice (or
// candidate) indices seen and finished, and the Anthropic usage members seen so far. All of it is charged to a
// budget of its own, from the derived-metadata limits, so a hostile stream cannot make it grow without bound.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "gateway/replay_scope.hpp"
#include "gateway/retention_limits.hpp"
#include "streaming/retention.hpp"
#include "usage/usage.hpp"

namespace corvane::dispatch {

// One per upstream stream, used by its relay alone.
struct RetainedStreamState {
  gateway::ReplayScope scope;  // only its wire is read
  // Sticky once the budget is exceeded; the relay takes it after each payload.
  std::optional<gateway::GatewayError> error;
  // Off when nothing reads the usage of what the state returns (the stream's policy reads no usage): each usage
  // it returns, the final one included, then keeps its flags alone, though its charge is the whole usage's.
  bool keeps_usage = true;
  std::optional<usage::CanonicalUsage> final_usage;
  bool final_has_provider_cost = false;  // the final usage carries a provider's charge
  streaming::RetainedSize final_charge;
  nlohmann::json raw_usage = nlohmann::json::object();     // Anthropic members as received, each charged
  nlohmann::json merged_usage = nlohmann::json::object();  // their counts merged (later wins); not charged
  std::map<std::string, streaming::RetainedSize, std::less<>> member_charges;
  std::set<std::uint64_t> chat_seen;
  std::set<std::uint64_t> chat_finished;
  std::set<std::uint64_t> gemini_seen;
  std::set<std::uint64_t> gemini_finished;
  std::shared_ptr<streaming::RetentionBudget> budget;
  std::uint64_t retained_bytes = 0;
  std::uint64_t retained_items = 0;
};

// A fresh state whose budget has the derived-metadata byte and item limits.
RetainedStreamState retained_stream_state_new(gateway::ReplayScope scope, const gateway::RetentionLimits& limits);

// The usage this payload carries (from_answer false), if any. Blank payloads and "[DONE]" change nothing. A
// payload that is not JSON is "invalid upstream JSON", one over the stream budget "upstream JSON exceeds complexity
// limit"; neither changes the state. Going over the budget empties the state and leaves the sticky retained-state
// error, but the call still returns the payload's usage.
std::expected<std::optional<usage::CanonicalUsage>, gateway::GatewayError> retained_stream_observe(
    RetainedStreamState& state, std::string_view data);

// Whether retained_stream_observe_read serves the wire: its observers read only members its selection builds
// whole (or by name alone), so the whole value gives them what the selected reading would. Not Gemini's.
bool retained_stream_reads_whole(model::WireFormat wire);

// retained_stream_observe for a payload already read whole under the stream budget (`event`, what its trimmed text
// reads as), on a wire retained_stream_reads_whole serves: the same usage and the same state.
std::optional<usage::CanonicalUsage> retained_stream_observe_read(RetainedStreamState& state,
                                                                  const nlohmann::json& event);

// retained_stream_observe for a Messages payload recognised as a message_start or message_delta event whose
// usage member (the message's for a start) reads as `usage`, an object; `closing` for a delta whose stop reason is
// a text: the same usage and the same state.
std::optional<usage::CanonicalUsage> retained_stream_observe_message_usage(RetainedStreamState& state,
                                                                           const nlohmann::json& usage, bool closing);

// retained_stream_observe for a Chat Completions payload recognised as a chunk of one finishing choice of index
// `choice` with an empty delta and no usage, or as a chunk of no choice whose usage member reads as `usage`, an
// object (see chat_event.hpp): the same usage and the same state.
std::optional<usage::CanonicalUsage> retained_stream_observe_chat_finish(RetainedStreamState& state,
                                                                         std::uint64_t choice);
std::optional<usage::CanonicalUsage> retained_stream_observe_chat_usage(RetainedStreamState& state,
                                                                        const nlohmann::json& usage);

// retained_stream_observe for a payload recognised as a plain text delta of `choice` (which carries no usage):
// the same state.
void retained_stream_observe_text_delta(RetainedStreamState& state, std::uint64_t choice);

// The final usage with from_answer true, once; its charge goes back to the budget.
std::optional<usage::CanonicalUsage> retained_stream_take_final(RetainedStreamState& state);

// Forgets everything retained and zeroes the budget and the totals. The merged usage and the error stay: the relay
// empties the one and takes the other itself.
void retained_stream_reset(RetainedStreamState& state);

}  // namespace corvane::dispatch
