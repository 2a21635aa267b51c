/*
 * Holds back streamed tool-call pieces until their choice finishes, then puts the whole calls into
 * the outgoing chat chunk. Every entry point ends up in `assemble`, which collects the event's
 * pieces into the assembler, takes or builds the chunk, strips its raw deltas and completes each
 * finishing choice. Completion settles, orders, checks and charges the parts, then tells the
 * observer and frees them. One MetadataBudget per chunk covers the metadata it carries, while the
 * assembler's RetentionBudget covers what is still held. An empty optional means there is nothing
 * to send, and an error resets the assembler.
 */
#include "streaming/toolcall/call_emission.hpp"

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "json/bounded.hpp"
#include "json/lookup.hpp"
#include "json/write.hpp"
#include "model/reasoning.hpp"
#include "model/wire_identity.hpp"
#include "streaming/call_order.hpp"
#include "streaming/payload_checks.hpp"
#include "streaming/retention.hpp"
#include "streaming/toolcall/call_identity.hpp"
#include "streaming/toolcall/history_validation.hpp"
#include "streaming/toolcall/owned_calls.hpp"
#include "streaming/toolcall/tool_deltas.hpp"
#include "streaming/toolcall/tool_errors.hpp"

namespace corvane::streaming::toolcall {
namespace {

using gateway::GatewayError;
using corvane::json::object_member;
using corvane::json::text_member;
using nlohmann::json;
using Result = std::expected<void, GatewayError>;

// Flat byte costs added by charge_doubled on top of the doubled text lengths, one for a call's
// identity and one for its signature.
constexpr std::uint64_t kIdentityOverhead = 512;
constexpr std::uint64_t kEmittedSignatureOverhead = 352;
// The hex digits of an owned id, without its "call_cv_" prefix.
constexpr std::uint64_t kOwnedIdDigits = 32;

// A choice element's index for matching; one without a usable index counts as choice 0.
std::uint64_t choice_index(const json& element) { return wire_index(object_member(element, "index")).value_or(0); }

// A held part seen through its position, so parts can be sorted without copying their texts.
struct HeldPart {
  std::uint64_t choice = 0;
  std::uint64_t tool_index = 0;
  // Points into the assembler's map, whose nodes stay put while other entries change, so it holds
  // until drop_choice erases the part.
  const ToolPart* part = nullptr;
};
using HeldParts = std::vector<std::pair<std::string, HeldPart>>;

// The parts of one choice in part-key order.
HeldParts parts_of(const ToolCallAssembler& assembler, std::uint64_t choice) {
  // The keys are copied but the parts are not, so the result must not be used after the choice is
  // dropped.
  HeldParts held;
  for (const auto& [key, part] : assembler.parts) {
    if (part.choice == choice) held.emplace_back(key, HeldPart{part.choice, part.tool_index, &part});
  }
  return held;
}

// For a delta only the reasoning can count, because prepare_chunk has already erased its tool
// calls; the calls of a whole message are still there and are charged for their signatures and
// wire ids.
Result charge_metadata_of(MetadataBudget& budget, const json& holder) {
  if (const json* reasoning = object_member(holder, "reasoning")) {
    if (auto charged = metadata_charge_value(budget, *reasoning); !charged) return charged;
  }
  const json* calls = object_member(holder, "tool_calls");
  if (calls == nullptr || !calls->is_array()) return {};
  for (const json& call : *calls) {
    for (const char* name : {"thought_signature", "wire_ids"}) {
      if (const json* value = object_member(call, name)) {
        if (auto charged = metadata_charge_value(budget, *value); !charged) return charged;
      }
    }
  }
  return {};
}

// Drops raw tool-call deltas and charges the derived metadata the chunk already carries.
Result prepare_chunk(json& chunk, MetadataBudget& budget) {
  const auto found = chunk.find("choices");
  if (found == chunk.end() || !found->is_array()) return {};
  json* choices = &*found;
  for (json& element : *choices) {
    if (!element.is_object()) continue;
    // The pieces in these deltas were already gathered by collect_tool_deltas, so forwarding them
    // too would deliver each call twice. Erasing comes before charging, which keeps the raw deltas
    // out of the metadata budget.
    if (const auto delta = element.find("delta"); delta != element.end() && delta->is_object()) {
      delta->erase("tool_calls");
    }
  }
  for (const json& element : *choices) {
    for (const char* name : {"message", "delta"}) {
      if (const json* holder = object_member(element, name)) {
        if (auto charged = charge_metadata_of(budget, *holder); !charged) return charged;
      }
    }
  }
  return {};
}

// Indexing creates a missing member as null, and the type check then turns that, or any other
// non-array value, into an empty array. The reference points into the chunk.
json& choices_array(json& chunk) {
  json& choices = chunk["choices"];
  if (!choices.is_array()) choices = json::array();
  return choices;
}

// Matches through choice_index, so an element without a usable index answers for choice 0.
bool has_choice(const json& chunk, std::uint64_t index) {
  const json* choices = object_member(chunk, "choices");
  if (choices == nullptr || !choices->is_array()) return false;
  return std::any_of(choices->begin(), choices->end(),
                     [index](const json& element) { return choice_index(element) == index; });
}

json empty_choice(std::uint64_t index, std::string_view finish_reason) {
  json choice = json::object();
  choice["index"] = index;
  choice["delta"] = json::object();
  choice["finish_reason"] = finish_reason;
  return choice;
}

// Gemini finishes candidates in the event; a candidate the chunk has no choice for gets one of its own.
Result finish_gemini_candidates(const json& event, json& chunk) {
  const json* candidates = object_member(event, "candidates");
  if (candidates == nullptr || !candidates->is_array()) return {};
  // The lookup comes first because indexing a chunk without choices would insert a null member.
  json* choices = object_member(chunk, "choices") != nullptr ? &chunk["choices"] : nullptr;
  if (!candidates->empty() && choices != nullptr && choices->is_array() && !choices->empty()) {
    // The chunk's first choice takes the index of the event's first candidate, so a choice
    // numbered 0 becomes 2 when that candidate says 2. This must precede the loop, where
    // has_choice would otherwise miss it and a second choice would be added.
    const auto first = wire_index(object_member((*candidates)[0], "index"));
    if (first && (*choices)[0].is_object()) (*choices)[0]["index"] = *first;
  }
  std::uint64_t position = 0;
  for (const json& candidate : *candidates) {
    // A candidate without an index goes by its place in the array. The counter moves on before any
    // skip, so in a list of three unnumbered candidates the last is 2 even when the first two have
    // not finished.
    const std::uint64_t index = wire_index(object_member(candidate, "index")).value_or(position);
    ++position;
    const std::string* reason = text_member(candidate, "finishReason");
    // Choices added in earlier rounds are seen here as well, so two candidates with the same index
    // add only one choice.
    if (reason == nullptr || has_choice(chunk, index)) continue;
    const std::optional<std::string_view> mapped = gemini_candidate_finish(*reason);
    if (!mapped) return std::unexpected(upstream_tool_call_error("unsupported terminal reason"));
    choices_array(chunk).push_back(empty_choice(index, *mapped));
  }
  return {};
}

// Returns the indices as a separate list because completing a choice can append to the very array
// being read here. An index listed twice does no harm, as complete_choice ignores a choice already
// marked.
std::vector<std::uint64_t> finishing_choices(const json& chunk) {
  std::vector<std::uint64_t> finishing;
  const json* choices = object_member(chunk, "choices");
  if (choices == nullptr || !choices->is_array()) return finishing;
  std::uint64_t position = 0;
  for (const json& element : *choices) {
    const std::uint64_t at = position++;
    if (text_member(element, "finish_reason") == nullptr) continue;
    finishing.push_back(wire_index(object_member(element, "index")).value_or(at));
  }
  return finishing;
}

// Returns false on overflow, but the total has then already wrapped, so a caller must remember the
// failure and not use the sum.
bool add_length(std::uint64_t& total, std::uint64_t length) { return !__builtin_add_overflow(total, length, &total); }

// Charges 2 x length + overhead bytes and 2 items; a length that cannot be doubled is over the limit anyway.
Result charge_doubled(MetadataBudget& budget, std::uint64_t length, bool fits, std::uint64_t overhead) {
  std::uint64_t bytes = 0;
  // A length of 106 with an overhead of 512 costs 2 x 106 + 512 = 724 bytes. When any step
  // overflows, the limit error is returned and nothing is charged.
  if (!fits || __builtin_mul_overflow(length, 2, &bytes) || !add_length(bytes, overhead)) {
    return std::unexpected(metadata_limit_error(budget));
  }
  return metadata_budget_charge(budget, bytes, 2);
}

// The view borrows the part's text and must not outlive it.
std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// The whole call of one part, after its checks and the charges for its identity and signature.
std::expected<json, GatewayError> whole_call(const ToolCallAssembler& assembler, std::uint64_t choice,
                                             const std::string& key, const ToolPart& part,
                                             std::set<std::string>& correlation_ids, OwnedCallMap& owned,
                                             MetadataBudget& budget) {
  const bool gemini = assembler.scope.wire == model::WireFormat::google_generate_content;
  if (part.name.empty()) return std::unexpected(upstream_tool_call_error("completed call has no name"));
  // complete_choice has settled the arguments by now, so a call that takes none arrives here as an
  // empty object and not as empty text.
  if (auto checked = check_tool_arguments_json(part.arguments, true); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Only a Gemini call may come without an upstream id. Ids need to be unique within one choice
  // only, since complete_choice starts a new set for each.
  if (!part.correlation_id) {
    if (!gemini) return std::unexpected(upstream_tool_call_error("completed call has no correlation id"));
  } else if (part.correlation_id->empty() && !gemini) {
    return std::unexpected(upstream_tool_call_error("completed call has no correlation id"));
  } else if (!correlation_ids.insert(*part.correlation_id).second) {
    return std::unexpected(upstream_tool_call_error("duplicate correlation id"));
  }

  // With a 36-character stream id, the 32 digits, a 6-character provider, the key "chat:0:0" and a
  // 24-character correlation id, the length is 36 + 32 + 6 + 8 + 24 = 106.
  std::uint64_t identity_length = assembler.stream_id.size();
  bool fits = add_length(identity_length, kOwnedIdDigits) && add_length(identity_length, assembler.scope.provider.size()) &&
              add_length(identity_length, key.size());
  for (const auto* text : {&part.correlation_id, &part.item_id, &part.signature_field}) {
    // Once a sum has overflowed, the short circuit stops further adding, so a wrapped total can
    // never pass as fitting.
    if (*text) fits = fits && add_length(identity_length, (*text)->size());
  }
  // Charged before the identity and the call are built, so a call over the limit is refused before
  // its texts are copied.
  if (auto charged = charge_doubled(budget, identity_length, fits, kIdentityOverhead); !charged) {
    return std::unexpected(std::move(charged.error()));
  }
  if (part.thought_signature) {
    const auto& signature = *part.thought_signature;
    std::uint64_t signature_length = signature.data.size();
    bool signature_fits = add_length(signature_length, signature.origin.provider.size()) &&
                          add_length(signature_length, signature.origin.model.size());
    if (signature.origin.account) signature_fits = signature_fits && add_length(signature_length, signature.origin.account->size());
    if (auto charged = charge_doubled(budget, signature_length, signature_fits, kEmittedSignatureOverhead); !charged) {
      return std::unexpected(std::move(charged.error()));
    }
  }

  // Chat and Gemini streams can hold several choices whose tool indices overlap, so the choice
  // joins the scope, as in "<stream id>/choice:2". Without it, the calls at index 0 of two choices
  // would share both scope and index. The other wires keep all their calls in choice 0.
  const bool per_choice = gemini || assembler.scope.wire == model::WireFormat::openai_chat;
  std::string scope = assembler.stream_id;
  if (per_choice) {
    scope += "/choice:";
    scope += std::to_string(choice);
  }
  model::WireToolId identity = build_wire_tool_id(assembler.scope, scope, part.tool_index,
                                                  optional_view(part.correlation_id), optional_view(part.item_id));
  // Both fields must be set before the identity is registered and written, since each of those
  // steps takes it as it stands.
  identity.part_id = key;
  identity.signature_field = part.signature_field;
  if (auto registered = register_owned_call(owned, part.owned_id, std::span<const model::WireToolId>(&identity, 1));
      !registered) {
    return std::unexpected(std::move(registered.error()));
  }

  json function = json::object();
  function["name"] = part.name;
  // The arguments stay a JSON text inside a string, as the chat format wants, and are not embedded
  // as an object.
  function["arguments"] = part.arguments;
  json wire_ids = json::array();
  wire_ids.push_back(model::write_wire_tool_id(identity));
  json call = json::object();
  call["id"] = part.owned_id;
  call["index"] = part.tool_index;
  call["type"] = "function";
  call["function"] = std::move(function);
  call["wire_ids"] = std::move(wire_ids);
  if (part.thought_signature) call["thought_signature"] = model::thought_signature_to_json(*part.thought_signature);
  return call;
}

// Removes the parts and Gemini records of a completed choice and returns their charge.
void drop_choice(ToolCallAssembler& assembler, std::uint64_t choice) {
  for (auto it = assembler.parts.begin(); it != assembler.parts.end();) {
    if (it->second.choice != choice) {
      ++it;
      continue;
    }
    // The size is recomputed from the key and the part, so it has to be taken before the erase and
    // must equal what was charged while the part grew. The completion mark's charge is not
    // returned here.
    const std::uint64_t bytes = tool_part_size(it->first.size(), it->second);
    retention_release(*assembler.budget, bytes, 1);
    // Clamped because the counters are unsigned and would wrap to a huge share if they fell below
    // zero.
    assembler.charged_bytes -= std::min(bytes, assembler.charged_bytes);
    assembler.charged_items -= std::min<std::uint64_t>(1, assembler.charged_items);
    it = assembler.parts.erase(it);
  }
  drop_gemini_records(assembler, choice);
}

// Puts the calls into the first choice element of that index (appending one when there is none).
void place_calls(json& chunk, std::uint64_t choice, json calls) {
  json& choices = choices_array(chunk);
  auto target = std::find_if(choices.begin(), choices.end(),
                             [choice](const json& element) { return choice_index(element) == choice; });
  if (target == choices.end() || !target->is_object()) {
    choices.push_back(empty_choice(choice, "tool_calls"));
    // Appending may move the array's elements, so the old iterator is dead and the new last
    // element is looked up again.
    target = std::prev(choices.end());
  }
  json& delta = (*target)["delta"];
  if (!delta.is_object()) delta = json::object();
  delta["tool_calls"] = std::move(calls);
  // Clients take the finish reason as the sign to run the calls, so "stop" gives way to
  // "tool_calls"; another reason, such as "length", is kept.
  if (const std::string* reason = text_member(*target, "finish_reason"); reason != nullptr && *reason == "stop") {
    (*target)["finish_reason"] = "tool_calls";
  }
}

Result complete_choice(ToolCallAssembler& assembler, std::uint64_t choice, json& chunk, MetadataBudget& budget) {
  // A finish reason repeated in a later chunk must not emit the calls or charge the mark a second
  // time.
  if (assembler.completed_choices.contains(choice)) return {};
  // Keys are gathered first because settling modifies the assembler, which is unsafe to do while
  // looping over its parts.
  std::vector<std::string> keys;
  for (const auto& [key, part] : assembler.parts) {
    if (part.choice == choice && (part.arguments.empty() || part.arguments_provisional)) keys.push_back(key);
  }
  for (const std::string& key : keys) {
    if (auto settled = settle_part_arguments(assembler, key); !settled) return settled;
  }
  // Taken after settling, so the views show the final arguments. The calls are emitted in this
  // position order.
  HeldParts held = parts_of(assembler, choice);
  sort_parts_by_position(held);
  std::set<std::string> correlation_ids;
  OwnedCallMap owned;
  json calls = json::array();
  for (const auto& [key, view] : held) {
    auto call = whole_call(assembler, choice, key, *view.part, correlation_ids, owned, budget);
    if (!call) return std::unexpected(std::move(call.error()));
    calls.push_back(std::move(*call));
  }
  // Reached only when every call of the choice has passed, so one bad call means no Completed
  // event and no calls placed. A choice without parts is marked and charged too.
  if (auto charged = charge_completion_mark(assembler); !charged) return charged;
  assembler.completed_choices.insert(choice);
  if (assembler.observer) {
    // Sorting again moves only keys and pointers; the calls already built keep their order. The
    // events' texts point into the parts, so the observer must be told before drop_choice.
    sort_parts_by_tool_index(held);
    for (const auto& [key, view] : held) notify_part_completed(assembler, key, *view.part);
  }
  drop_choice(assembler, choice);
  if (!calls.empty()) place_calls(chunk, choice, std::move(calls));
  return {};
}

// A chunk that held only raw tool-call deltas is left with an empty delta and a null finish
// reason, and so counts as carrying nothing.
bool carries_something(const json& chunk) {
  const json* choices = object_member(chunk, "choices");
  if (choices == nullptr || !choices->is_array()) return false;
  return std::any_of(choices->begin(), choices->end(), [](const json& element) {
    if (text_member(element, "finish_reason") != nullptr) return true;
    const json* delta = object_member(element, "delta");
    return delta != nullptr && delta->is_object() && !delta->empty();
  });
}

// The provider's chunk: text to read, the event itself, or a value the provider made.
struct ProviderChunk {
  // The entry points set at most one of the three. The pointers refer to their by-value
  // parameters, which `assemble` may leave moved from.
  std::optional<std::string_view> text;
  json* event = nullptr;  // the chunk is the event itself, taken over once its tool data is collected
  json* value = nullptr;  // what the provider's chunk text would read as, taken over
  bool given() const { return text.has_value() || event != nullptr || value != nullptr; }
};

std::expected<std::optional<json>, GatewayError> assemble(ToolCallAssembler& assembler, const json& event,
                                                          ProviderChunk provided) {
  // Must run before the chunk is taken: in a passthrough, `event` and the provided event are the
  // same object, and the move below empties it.
  if (auto collected = collect_tool_deltas(assembler, event); !collected) {
    return std::unexpected(std::move(collected.error()));
  }
  // Without a chunk only a Gemini event's finish can give one: elsewhere the stand-in below is never sent.
  if (!provided.given() && assembler.scope.wire != model::WireFormat::google_generate_content) {
    return std::optional<json>();
  }
  json chunk;
  if (provided.given()) {
    if (provided.value != nullptr) {
      chunk = std::move(*provided.value);
    } else if (provided.event != nullptr) {
      // Only the Gemini wire reads the event again below; elsewhere it is spent here.
      if (assembler.scope.wire == model::WireFormat::google_generate_content) {
        chunk = *provided.event;
      } else {
        chunk = std::move(*provided.event);
      }
    } else {
      auto parsed = corvane::json::parse_json(*provided.text);
      if (!parsed) return std::unexpected(GatewayError::json_error(std::move(parsed.error())));
      chunk = std::move(*parsed);
    }
    // Valid JSON such as [] is refused too, since the steps below add and replace members by name.
    if (!chunk.is_object()) {
      return std::unexpected(GatewayError::json_error(corvane::json::JsonError{"chunk is not a JSON object", 1, 1}));
    }
  } else {
    chunk = json::object();
    chunk["object"] = "chat.completion.chunk";
    chunk["model"] = assembler.scope.model;
    json choices = json::array();
    choices.push_back(json::object());
    choices[0]["index"] = 0;
    choices[0]["delta"] = json::object();
    choices[0]["finish_reason"] = nullptr;
    chunk["choices"] = std::move(choices);
  }

  // One budget for the whole chunk: the metadata it arrived with and the calls of all its
  // finishing choices draw on the same limit.
  MetadataBudget budget = chunk_metadata_budget(true);
  if (auto prepared = prepare_chunk(chunk, budget); !prepared) return std::unexpected(std::move(prepared.error()));
  if (assembler.scope.wire == model::WireFormat::google_generate_content) {
    if (auto finished = finish_gemini_candidates(event, chunk); !finished) {
      return std::unexpected(std::move(finished.error()));
    }
  }
  // Read after the Gemini step so that the choices it added are completed as well.
  const std::vector<std::uint64_t> finishing = finishing_choices(chunk);
  for (const std::uint64_t choice : finishing) {
    if (auto completed = complete_choice(assembler, choice, chunk, budget); !completed) {
      return std::unexpected(std::move(completed.error()));
    }
  }

  const bool given = provided.given();
  const bool send = chunk.contains("usage") ? (given || !finishing.empty())
                                             : ((given || !finishing.empty()) && carries_something(chunk));
  if (!send) return std::optional<json>();
  return std::optional<json>(std::move(chunk));
}

}  // namespace

// Needs no reset of its own, because assemble_tool_delta_chunk has already done it when an error
// comes back.
std::expected<std::optional<std::string>, GatewayError> assemble_tool_deltas(
    ToolCallAssembler& assembler, const json& event, std::optional<std::string_view> chunk_text) {
  auto result = assemble_tool_delta_chunk(assembler, event, chunk_text);
  if (!result) return std::unexpected(std::move(result.error()));
  if (!*result) return std::optional<std::string>();
  return std::optional<std::string>(corvane::json::to_json_string(**result));
}

std::expected<std::optional<json>, GatewayError> assemble_tool_delta_chunk(
    ToolCallAssembler& assembler, const json& event, std::optional<std::string_view> chunk_text) {
  auto result = assemble(assembler, event, ProviderChunk{chunk_text, nullptr, nullptr});
  // The reset returns the whole charge and reports started calls as aborted, so the caller has no
  // cleanup left after an error.
  if (!result) reset_tool_assembler(assembler);
  return result;
}

// The chunk comes by value so that it can be moved from. It always counts as given, so even a JSON
// null reaches the object check and fails there.
std::expected<std::optional<json>, GatewayError> assemble_tool_delta_value(ToolCallAssembler& assembler,
                                                                           const json& event, json chunk) {
  auto result = assemble(assembler, event, ProviderChunk{std::nullopt, nullptr, &chunk});
  if (!result) reset_tool_assembler(assembler);
  return result;
}

// The event serves both as the source of the pieces and as the chunk. Taking it by value lets
// every wire but Gemini forward it without a copy.
std::expected<std::optional<json>, GatewayError> assemble_tool_delta_passthrough(ToolCallAssembler& assembler,
                                                                                 json event) {
  auto result = assemble(assembler, event, ProviderChunk{std::nullopt, &event, nullptr});
  if (!result) reset_tool_assembler(assembler);
  return result;
}

}  // namespace corvane::streaming::toolcall
