#pragma once
// Reasoning arrives in pieces: each chunk's choice delta may carry a "reasoning" array of partial blocks (text,
// signature, encrypted data, provider payload), and one block's pieces are spread over many chunks. Whoever needs
// whole blocks keeps a StreamReasoningState per stream and choice, merges every delta into it, and reads the whole
// blocks at the end. Everything it holds, the keys included, is charged to the stream's RetentionBudget; after
// any failure the state is empty and owes the budget nothing.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "streaming/retention.hpp"

namespace corvane::streaming {

// Finds the retained block stored under a key, or nothing.
using RetainedBlockLookup = std::function<const nlohmann::json*(const std::string&)>;

// The blocks to send for an accumulator's keys, in key order: a key listed twice gives two copies, a key without a
// block nothing. Copies lose "index" and "replace", which only served the merging, and blocks that came over the
// Anthropic wire lose "payload", which only the stream that produced it can use. The accumulator is not changed.
std::vector<nlohmann::json> export_retained_reasoning(std::span<const std::string> keys,
                                                      const RetainedBlockLookup& lookup);
// The same over a JSON object from key to block.
std::vector<nlohmann::json> export_retained_reasoning(std::span<const std::string> keys,
                                                      const nlohmann::json& blocks);

class StreamReasoningState {
 public:
  explicit StreamReasoningState(std::shared_ptr<RetentionBudget> budget);
  ~StreamReasoningState() = default;
  StreamReasoningState(StreamReasoningState&&) noexcept = default;
  StreamReasoningState& operator=(StreamReasoningState&&) noexcept = default;
  StreamReasoningState(const StreamReasoningState&) = delete;
  StreamReasoningState& operator=(const StreamReasoningState&) = delete;

  // Merges the delta's "reasoning" array; a delta without one changes nothing. A block is keyed by its text
  // "item_id", else by its "index", else by its position in this delta's array. A new key, or an element with
  // "replace": true, stores the element whole (a replacement keeps the origin of the block it replaces); otherwise
  // "text", "signature" and "data" are appended and "payload" merged.
  std::expected<void, gateway::GatewayError> merge(const nlohmann::json& delta);

  // The blocks in the order their keys were first met, as export_retained_reasoning gives them.
  std::vector<nlohmann::json> snapshot() const;
  // The snapshot; the state is then emptied and its charge returned.
  std::vector<nlohmann::json> take();
  // Drops every block and returns the whole charge to the budget.
  void clear() noexcept;

  bool empty() const noexcept { return keys_.empty(); }
  // Everything this state has charged: its values plus the key overheads.
  RetainedSize totals() const noexcept { return totals_; }
  const std::shared_ptr<RetentionBudget>& budget() const noexcept { return budget_; }

 private:
  struct Entry {
    nlohmann::json value;
    RetainedSize charge;
  };

  std::expected<void, gateway::GatewayError> merge_element(const nlohmann::json& element, std::size_t position);
  std::expected<void, gateway::GatewayError> store(std::string key, const nlohmann::json& element, Entry* existing);
  // One member of a retained block: a new member costs its name + 64 bytes and one item beside its value; both
  // tallies (the state's totals and the entry's charge) move by the difference and saturate.
  std::expected<void, gateway::GatewayError> append_retained_text(Entry& entry, nlohmann::json& object,
                                                                  const std::string& member, std::string_view text);
  std::expected<void, gateway::GatewayError> retain_stream_value(Entry& entry, nlohmann::json& object,
                                                                 const std::string& member,
                                                                 const nlohmann::json& value);
  std::expected<void, gateway::GatewayError> recharge(Entry& entry, RetainedSize before, RetainedSize after);

  std::shared_ptr<RetentionBudget> budget_;
  std::vector<std::string> keys_;
  std::unordered_map<std::string, Entry> entries_;
  RetainedSize totals_;
};

// A state with a budget of its own (16 MiB, 4096 items), for folding one choice of a whole answer.
StreamReasoningState retained_state_new();

std::expected<void, gateway::GatewayError> merge_stream_reasoning_state(StreamReasoningState& state,
                                                                        const nlohmann::json& delta);
std::vector<nlohmann::json> snapshot_stream_reasoning(const StreamReasoningState& state);
std::vector<nlohmann::json> take_stream_reasoning(StreamReasoningState& state);

// The "text" of the elements of value[key] (only those whose "type" is `type`, when given), joined with line
// feeds; empty when there are none.
std::string join_text_parts(const nlohmann::json& value, std::string_view key,
                            std::optional<std::string_view> type = std::nullopt);

// Appends to `out` the string `refusal` of every content part of a "message" output item, in order, with nothing
// between them; any other item adds nothing.
void message_item_refusal(std::string& out, const nlohmann::json& item);

// The text one reasoning block contributes: nothing for a replacement ("replace": true); its "text" when that is a
// string; else, when it has a "payload", the payload's "summary" texts, or when those are empty its "content" parts
// of type "reasoning_text" (possibly empty); nothing without a payload.
std::optional<std::string> reasoning_delta_text(const nlohmann::json& block);

}  // namespace corvane::streaming
