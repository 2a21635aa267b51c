#pragma once
// Upstreams stream a tool call in pieces, each dialect its own way. One ToolCallAssembler per stream gathers the
// pieces of each call into a ToolPart, found by its part key ("chat:{choice}:{index}", "anthropic:{block}",
// "responses:{output}", "gemini:{candidate}:{part}"), until the call's choice completes and the parts leave as
// whole calls. Everything a part holds is charged to the stream's RetentionBudget before it is stored; a text's
// stored size counts as its length. An optional observer hears of calls as they start, grow, complete or are
// dropped. Any failure resets the assembler, so a failed stream holds no tool state and owes its budget nothing.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "gateway/gateway_error.hpp"
#include "gateway/replay_scope.hpp"
#include "model/reasoning.hpp"
#include "streaming/retention.hpp"

namespace corvane::streaming::toolcall {

// Where an OpenAI-compatible upstream carries a call's thought signature.
inline constexpr std::string_view kExtraContentSignatureField = "extra_content.google.thought_signature";

struct ToolPart {
  std::string owned_id;  // "call_cv_" and 32 hex digits, the id the emitted call carries
  std::string name;
  std::string arguments;
  std::optional<std::string> correlation_id;  // the upstream's call id
  std::optional<std::string> item_id;         // the upstream output item (Responses wire)
  std::optional<model::ThoughtSignature> thought_signature;
  std::optional<std::string> signature_field;  // where the upstream carried the signature
  std::uint64_t choice = 0;                    // candidate index on the Gemini wire
  std::uint64_t tool_index = 0;                // orders the emitted calls of a choice
  bool arguments_provisional = false;          // a placeholder the next argument delta replaces
  bool arguments_complete = false;             // later argument deltas are refused
};

enum class ToolFragmentKind : std::uint8_t {
  Name,
  NameDelta,
  CorrelationId,
  CorrelationIdDelta,
  ItemId,
  ProvisionalArguments,
  ArgumentsDelta,
  FinalArguments,
  Signature,
  SignatureField,
  Complete,
};

struct ToolFragment {
  using Kind = ToolFragmentKind;
  Kind kind = Kind::ArgumentsDelta;
  std::string text;
  std::string part_key;
  // Used only when the fragment creates its part.
  std::uint64_t choice = 0;
  std::uint64_t tool_index = 0;
};

// What the observer hears. The texts point into the assembler and are valid only during the call; `arguments`
// reads as empty while the part holds placeholder arguments.
struct ToolCallEvent {
  enum class Kind : std::uint8_t { Started, Arguments, Completed, Aborted };
  Kind kind = Kind::Started;
  std::string_view name;                 // Started
  std::optional<std::string_view> delta;  // Arguments: the new tail, absent when the text changed otherwise
  std::string_view arguments;            // Arguments: the whole current text
  std::string_view owned_id;
  std::uint64_t choice = 0;
  std::uint64_t tool_index = 0;
};

// Called synchronously on the stream's own task. `started_keys` lists the parts announced with Started.
struct ToolCallObserver {
  std::function<void(const ToolCallEvent&)> callback;
  std::set<std::string> started_keys;

  void on_tool_call_event(const ToolCallEvent& event) const {
    if (callback) callback(event);
  }
};

struct GeminiLastPart {
  std::string part_key;
  std::uint64_t event_number = 0;
  std::uint64_t position = 0;
};

struct ToolCallAssembler {
  gateway::ReplayScope scope;  // selects the dialect and stamps signature origins
  std::string stream_id;       // hyphenated v4 UUID scoping this stream's wire identities
  std::shared_ptr<RetentionBudget> budget;
  std::map<std::string, ToolPart> parts;  // by part key, in byte order
  std::map<std::uint64_t, GeminiLastPart> gemini_last_part;
  std::map<std::uint64_t, std::map<std::string, std::string>> gemini_call_keys;
  std::uint64_t event_count = 0;
  std::map<std::uint64_t, std::uint64_t> gemini_part_counters;
  std::set<std::uint64_t> completed_choices;
  std::uint64_t charged_bytes = 0;  // this assembler's share of `budget`
  std::uint64_t charged_items = 0;
  std::optional<ToolCallObserver> observer;
};

// A new assembler with a fresh stream id; fails only when no random id can be drawn.
std::expected<ToolCallAssembler, gateway::GatewayError> tool_call_assembler_new(
    gateway::ReplayScope scope, std::shared_ptr<RetentionBudget> budget);

// Installs or replaces the observer; the new one starts with no parts announced.
void set_tool_call_observer(ToolCallAssembler& assembler, std::function<void(const ToolCallEvent&)> callback);

// Merges one fragment, creating its part when the key is new. On failure the assembler is reset.
std::expected<void, gateway::GatewayError> apply_tool_fragment(ToolCallAssembler& assembler,
                                                               const ToolFragment& fragment);
// A fragment of choice 0 (Anthropic and Responses wires).
std::expected<void, gateway::GatewayError> apply_block_fragment(ToolCallAssembler& assembler,
                                                                std::string_view part_key, std::uint64_t tool_index,
                                                                ToolFragmentKind kind, std::string_view text);

// The arguments of a part as its call completes: a placeholder that no piece replaced is the call's arguments, and
// arguments that assembled to nothing (no piece, or only empty ones) are the empty object of a call that takes none.
// Either change is told to the observer like any other. A part that is not held, or holds arguments, is left.
std::expected<void, gateway::GatewayError> settle_part_arguments(ToolCallAssembler& assembler,
                                                                 const std::string& part_key);

enum class PartTextField : std::uint8_t { name, correlation_id, arguments };

// Appends to (or, with `replace`, replaces) one text of an existing part, charging the growth first. Replacing
// the arguments also drops their placeholder mark.
std::expected<void, gateway::GatewayError> grow_part_text(ToolCallAssembler& assembler, const std::string& part_key,
                                                          PartTextField field, std::string_view text, bool replace);

// The bytes a part is charged: key length + 280 + 64 + its texts, and for a signature 112 + its data and the
// origin's provider, model and account. Saturates.
std::uint64_t tool_part_size(std::uint64_t key_length, const ToolPart& part) noexcept;

// Replaces a charge of (old bytes, 1 item) by (new bytes, new items) in the budget, then in the assembler's share.
std::expected<void, gateway::GatewayError> recharge_part(ToolCallAssembler& assembler, std::uint64_t old_bytes,
                                                         std::uint64_t new_bytes, std::uint64_t new_items);

// 64 bytes and 1 item for a choice entering `completed_choices`.
std::expected<void, gateway::GatewayError> charge_completion_mark(ToolCallAssembler& assembler);

// Tells the observer the part's call is whole (announcing it first when it never was).
void notify_part_completed(ToolCallAssembler& assembler, const std::string& part_key, const ToolPart& part);

// Drops every part and completion mark and returns the whole charge; started calls are reported Aborted in
// part-key order. The scope, stream id, event count and observer stay.
void reset_tool_assembler(ToolCallAssembler& assembler);

}  // namespace corvane::streaming::toolcall
