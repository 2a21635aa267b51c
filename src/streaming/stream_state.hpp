#pragma once
// Everything one translated upstream stream keeps from one event to the next: the tool-call assembler, the
// streamed reasoning, the usage and closing-chunk bookkeeping, the choices seen and a few flags. Its three holders
// of retained state share one RetentionBudget, so the stream as a whole stays within its limits; after a failure
// the relay resets it and it retains nothing. Used by one task at a time.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "gateway/replay_scope.hpp"
#include "gateway/retention_limits.hpp"
#include "streaming/retention.hpp"
#include "streaming/stream_reasoning.hpp"
#include "streaming/stream_usage.hpp"
#include "streaming/toolcall/assembler.hpp"

namespace corvane::streaming {

struct StreamState {
  StreamState(gateway::ReplayScope stream_scope, std::shared_ptr<RetentionBudget> shared_budget,
              toolcall::ToolCallAssembler tool_assembler)
      : usage_tracker(shared_budget),
        scope(std::move(stream_scope)),
        assembler(std::move(tool_assembler)),
        reasoning(shared_budget),
        budget(std::move(shared_budget)) {}

  UsageTracker usage_tracker;
  gateway::ReplayScope scope;  // fixed at creation
  toolcall::ToolCallAssembler assembler;
  StreamReasoningState reasoning;  // Anthropic-wire reasoning merged across chunks
  std::shared_ptr<RetentionBudget> budget;
  std::set<std::uint64_t> open_choices;  // a non-empty delta and no finish reason since
  std::set<std::uint64_t> seen_choices;  // held only for its retention charge
  bool finish_seen = false;
  bool refusal_seen = false;
  bool served_model_stamped = false;
  bool ended = false;  // nothing more is translated; never goes back
  bool terminal_seen = false;  // a Responses terminal event was translated: later frames are ignored
  // With `keep_chunk_value`, the value of the chunk text the last step gave, when it could keep it: reading that
  // text under the stream budget gives exactly this value. A consumer that would read the text takes this instead.
  bool keep_chunk_value = false;
  std::optional<nlohmann::json> chunk_value;
  // With `keep_chunk_value` too: a step that keeps the value gives an empty text instead of writing it (a chunk's
  // text is never empty), for the consumer to write from the value only if it needs the text.
  bool defer_chunk_text = false;
};

// A fresh state whose budget has the limits' retained bytes and items. Any of the four limits out of range (bytes 1
// to 64 MiB, items 1 to 65536) is the retained-state error and no state is made.
std::expected<StreamState, gateway::GatewayError> stream_state_new(gateway::ReplayScope scope,
                                                                   const gateway::RetentionLimits& limits);

// Installs the observer, replacing an earlier one without telling it anything; the new one has heard of no call.
void stream_state_install_handler(StreamState& state, toolcall::ToolCallObserver observer);

// Drops everything the stream retains (started calls are reported Aborted) and returns the budget to zero. The
// flags and the observer stay, so an ended stream stays ended.
void stream_state_reset(StreamState& state);

// Charges the derived metadata of one chunk (stream mode) or answer against a fresh 16 MiB / 4096-item budget,
// then stamps the serving scope into its reasoning origins, thought-signature origins and wire identities. On
// failure, the metadata error of the mode, the value is left as it was.
std::expected<void, gateway::GatewayError> charge_chunk_metadata(nlohmann::json& value,
                                                                 const gateway::ReplayScope& scope, bool stream_mode);

// The charging half alone, against a budget the caller holds: what charge_chunk_metadata costs.
std::expected<void, gateway::GatewayError> chunk_metadata_charge(MetadataBudget& budget, const nlohmann::json& value,
                                                                 const gateway::ReplayScope& scope);

}  // namespace corvane::streaming
