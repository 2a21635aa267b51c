/*
 * Reads one decoded stream event of a Chat Completions, Anthropic Messages, Responses or Gemini
 * upstream and feeds its tool calls to a ToolCallAssembler as typed fragments. The wire in the
 * assembler's scope picks the collector, which builds a part key such as "chat:0:1" and stops at
 * the first error without undoing earlier fragments. Gemini parts carry no index, so per-candidate
 * records in the assembler tell which call a part continues; they stay charged to the retention
 * budget until drop_gemini_records. The event is counted before it is collected, because those
 * records are compared by event number.
 */
#include "streaming/toolcall/tool_deltas.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "json/bounded.hpp"
#include "json/lookup.hpp"
#include "json/pointer.hpp"
#include "json/write.hpp"
#include "model/usage.hpp"
#include "streaming/retention.hpp"
#include "streaming/toolcall/responses_calls.hpp"
#include "streaming/toolcall/tool_errors.hpp"

namespace corvane::streaming::toolcall {
namespace {

using gateway::GatewayError;
using json::object_member;
using json::text_member;
using nlohmann::json;
using Kind = ToolFragmentKind;
using Result = std::expected<void, GatewayError>;

// Counters and charges that would pass this value are refused or saturated, not wrapped to 0.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Flat charge in bytes for one record, added to the length of the strings it holds: id "abc" under
// key "gemini:0:0" costs 3 + 10 + 64 = 77.
constexpr std::uint64_t kRecordEntry = 64;
constexpr std::string_view kSignaturePointer = "/extra_content/google/thought_signature";

using model::add_saturating;

using corvane::json::type_is;

std::string numbered_key(std::string_view prefix, std::uint64_t first) {
  std::string key(prefix);
  key += std::to_string(first);
  return key;
}

// The ':' keeps pairs apart that would otherwise run together: 1 and 12 give "1:12", 11 and 2 give
// "11:2".
std::string numbered_key(std::string_view prefix, std::uint64_t first, std::uint64_t second) {
  std::string key = numbered_key(prefix, first);
  key += ':';
  key += std::to_string(second);
  return key;
}

Result apply(ToolCallAssembler& assembler, Kind kind, std::string_view text, const std::string& key,
             std::uint64_t choice, std::uint64_t tool_index) {
  // The text is copied into the fragment, so the caller may pass a view of a temporary or of the
  // event's JSON.
  return apply_tool_fragment(assembler, ToolFragment{kind, std::string(text), key, choice, tool_index});
}

// ---- Chat Completions ----

// The tool index of the first part (in key order) of `choice` that carries the upstream id.
std::optional<std::uint64_t> index_by_correlation(const ToolCallAssembler& assembler, std::uint64_t choice,
                                                  const std::string& id) {
  for (const auto& [key, part] : assembler.parts) {
    // The choice is compared too, so the same id used in another choice does not match.
    if (part.choice == choice && part.correlation_id == id) return part.tool_index;
  }
  return std::nullopt;
}

// Picks the call a delta belongs to: the wire's index wins, then a part already holding the id,
// then a new index for an unknown id. A delta with neither is accepted only while the choice holds
// exactly one part. With parts 0 and 2 held, an unknown id gets 3 and a delta without id or index
// is an error; with part 2 alone, that delta goes to 2.
std::expected<std::uint64_t, GatewayError> chat_tool_index(const ToolCallAssembler& assembler, std::uint64_t choice,
                                                           std::optional<std::uint64_t> explicit_index,
                                                           const std::string* id) {
  if (explicit_index) return *explicit_index;
  if (id != nullptr) {
    if (const auto found = index_by_correlation(assembler, choice, *id)) return *found;
  }
  std::optional<std::uint64_t> largest;
  std::size_t held = 0;
  for (const auto& [key, part] : assembler.parts) {
    if (part.choice != choice) continue;
    ++held;
    if (!largest || part.tool_index > *largest) largest = part.tool_index;
  }
  if (id != nullptr) {
    if (!largest) return 0;
    // Wrapping to 0 would merge this call into another one.
    if (*largest != kMax) return *largest + 1;
  } else if (held == 1) {
    // One held part means `largest` was set by it.
    return *largest;
  }
  return std::unexpected(upstream_tool_call_error("tool fragment has no unambiguous part index"));
}

// The index is settled before the first fragment, so an ambiguous delta changes nothing. Then id,
// name, arguments and signature are applied in that order under one key.
Result apply_chat_delta(ToolCallAssembler& assembler, std::uint64_t choice, const json& delta) {
  const std::optional<std::uint64_t> explicit_index = wire_index(object_member(delta, "index"));
  const std::string* id = text_member(delta, "id");
  const json* function = object_member(delta, "function");
  const std::string* name = function != nullptr ? text_member(*function, "name") : nullptr;
  const std::string* arguments = function != nullptr ? text_member(*function, "arguments") : nullptr;

  const auto tool_index = chat_tool_index(assembler, choice, explicit_index, id);
  if (!tool_index) return std::unexpected(std::move(tool_index.error()));
  const std::string key = numbered_key("chat:", choice, *tool_index);

  // A delta that carries a whole call is set, not appended, so an upstream repeating it does not double it.
  bool whole = false;
  // Whole means no index, an id, a name and arguments that parse as JSON: {"a":1} is set as final,
  // while {"a": fails the check and is appended as a piece.
  if (!explicit_index && id != nullptr && name != nullptr && arguments != nullptr) {
    // Arguments that are merely invalid JSON are an ordinary piece of a call. Going over the
    // budget is different and ends the stream with an error.
    const auto checked = corvane::json::json_check_bounded(*arguments, corvane::json::STREAM_JSON_BUDGET);
    if (checked) {
      whole = true;
    } else if (checked.error().exceeds_complexity_limit()) {
      return std::unexpected(GatewayError::stream("upstream JSON exceeds complexity limit"));
    }
  }

  const auto step = [&](Kind kind, std::string_view text) {
    return apply(assembler, kind, text, key, choice, *tool_index);
  };
  if (id != nullptr) {
    // Without an index the id was used above to find the part, so it is taken as whole; with an
    // index it may come in pieces.
    if (auto r = step(explicit_index ? Kind::CorrelationIdDelta : Kind::CorrelationId, *id); !r) return r;
  }
  if (name != nullptr) {
    if (auto r = step(whole ? Kind::Name : Kind::NameDelta, *name); !r) return r;
  }
  if (arguments != nullptr) {
    if (auto r = step(whole ? Kind::FinalArguments : Kind::ArgumentsDelta, *arguments); !r) return r;
  }
  const json* pointed = corvane::json::evaluate_json_pointer(delta, kSignaturePointer);
  if (pointed != nullptr) {
    // Marks that the nested member was present, whatever its type and even if the direct member
    // below supplies the value.
    if (auto r = step(Kind::SignatureField, kExtraContentSignatureField); !r) return r;
  }
  const std::string* signature = text_member(delta, "thought_signature");
  // The direct `thought_signature` wins; the nested one is the fallback and counts only as a
  // string.
  if (signature == nullptr && pointed != nullptr && pointed->is_string()) {
    signature = &pointed->get_ref<const std::string&>();
  }
  if (signature != nullptr) return step(Kind::Signature, *signature);
  return {};
}

Result collect_chat(ToolCallAssembler& assembler, const json& event) {
  const json* choices = object_member(event, "choices");
  if (choices == nullptr || !choices->is_array()) return {};
  std::uint64_t position = 0;
  for (const json& element : *choices) {
    // A choice without a usable index takes its place in the array. The position advances before
    // the skips below, so a choice without tool calls still counts: the second element falls back
    // to 1 either way.
    const std::uint64_t choice = wire_index(object_member(element, "index")).value_or(position);
    ++position;
    const json* delta = object_member(element, "delta");
    const json* calls = delta != nullptr ? object_member(*delta, "tool_calls") : nullptr;
    if (calls == nullptr || !calls->is_array()) continue;
    for (const json& call : *calls) {
      if (auto applied = apply_chat_delta(assembler, choice, call); !applied) return applied;
    }
  }
  return {};
}

// ---- Anthropic Messages ----

Result collect_anthropic(ToolCallAssembler& assembler, const json& event) {
  // A call spans several events of one block: the start gives id, name and provisional input, the
  // deltas append argument text, and the stop completes the part. The block index is what ties
  // them together through the key.
  const std::string* type = text_member(event, "type");
  if (type == nullptr) return {};
  const std::uint64_t block = wire_index(object_member(event, "index")).value_or(0);
  const std::string key = numbered_key("anthropic:", block);
  const auto step = [&](Kind kind, std::string_view text) {
    return apply_block_fragment(assembler, key, block, kind, text);
  };

  if (*type == "content_block_start") {
    const json* content = object_member(event, "content_block");
    // Other block types return here without a fragment, which is what lets the later events
    // recognise them by their missing part.
    if (content == nullptr || !type_is(*content, "tool_use")) return {};
    if (const std::string* id = text_member(*content, "id")) {
      if (auto r = step(Kind::CorrelationId, *id); !r) return r;
    }
    if (const std::string* name = text_member(*content, "name")) {
      if (auto r = step(Kind::Name, *name); !r) return r;
    }
    const json* input = object_member(*content, "input");
    // Provisional because the input_json_delta events that follow carry the real arguments. This
    // step runs for a tool_use start even if it has no id or name.
    const std::string placeholder = input != nullptr ? corvane::json::to_json_string(*input) : std::string("{}");
    return step(Kind::ProvisionalArguments, placeholder);
  }
  if (*type == "content_block_delta") {
    const json* delta = object_member(event, "delta");
    // Pieces of a block that did not start as a call (a server tool's input) are not a call's.
    if (delta == nullptr || !type_is(*delta, "input_json_delta") || !assembler.parts.contains(key)) return {};
    const std::string* piece = text_member(*delta, "partial_json");
    // An error and not a skip: dropping one piece would leave a hole in the joined arguments.
    if (piece == nullptr) return std::unexpected(upstream_tool_call_error("argument fragment is not text"));
    return step(Kind::ArgumentsDelta, *piece);
  }
  // The stop event does not say what kind of block ended, so the part's existence decides; for a
  // text block nothing happens.
  if (*type == "content_block_stop" && assembler.parts.contains(key)) return step(Kind::Complete, "");
  return {};
}

// ---- Responses ----

Result collect_responses(ToolCallAssembler& assembler, const json& event) {
  // The same call can be reported several times here: as an added item, as argument deltas, as a
  // done event, as a done item and once more in the final response. The shared "responses:" key
  // makes these reports meet in one part.
  const std::string* type = text_member(event, "type");
  if (type == nullptr) return {};
  const std::uint64_t output = wire_index(object_member(event, "output_index")).value_or(0);
  const std::string key = numbered_key("responses:", output);

  if (*type == "response.output_item.added" || *type == "response.output_item.done") {
    const bool done = *type == "response.output_item.done";
    const json* item = object_member(event, "item");
    // A custom call's input is only whole in its done item.
    if (item == nullptr || !(type_is(*item, "function_call") || (done && type_is(*item, "custom_tool_call")))) {
      return {};
    }
    // `done` separates the opening item, whose arguments are provisional, from the closing one,
    // whose arguments are final and which completes the part.
    return apply_responses_call_item(assembler, key, output, *item, done);
  }
  if (*type == "response.function_call_arguments.delta") {
    const std::string* piece = text_member(event, "delta");
    if (piece == nullptr) return std::unexpected(upstream_tool_call_error("argument fragment is not text"));
    return apply_block_fragment(assembler, key, output, Kind::ArgumentsDelta, *piece);
  }
  if (*type == "response.function_call_arguments.done") {
    const std::string* arguments = text_member(event, "arguments");
    // Tolerated, unlike a delta without text: no piece is lost, since this event would only
    // restate the full arguments.
    if (arguments == nullptr) return {};
    return apply_block_fragment(assembler, key, output, Kind::FinalArguments, *arguments);
  }
  // The closing response repeats the output items, so a call is applied from here even if its own
  // events did not carry it in full.
  if (*type == "response.completed" || *type == "response.incomplete") {
    const json* response = object_member(event, "response");
    const json* items = response != nullptr ? object_member(*response, "output") : nullptr;
    if (items == nullptr || !items->is_array()) return {};
    std::uint64_t position = 0;
    for (const json& item : *items) {
      // Items that are not calls are counted too, so the position matches `output_index`: in
      // [reasoning, function_call] the call is "responses:1". Counting calls alone would address
      // another part.
      const std::uint64_t at = position++;
      if (!type_is(item, "function_call") && !type_is(item, "custom_tool_call")) continue;
      const std::string item_key = numbered_key("responses:", at);
      if (auto applied = apply_responses_call_item(assembler, item_key, at, item, true); !applied) return applied;
    }
  }
  return {};
}

// ---- Gemini ----

// Replaces a record's earlier charge (0, 0 for a new record) by its new one, in the budget and in the assembler's
// share.
Result recharge_record(ToolCallAssembler& assembler, std::uint64_t old_bytes, std::uint64_t old_items,
                       std::uint64_t new_bytes, std::uint64_t new_items) {
  // Works out the totals without the old charge first, clamped at 0. With 200 bytes charged,
  // replacing 77 by 80 keeps 123 and ends at 203.
  const std::uint64_t kept_bytes = assembler.charged_bytes - std::min(old_bytes, assembler.charged_bytes);
  const std::uint64_t kept_items = assembler.charged_items - std::min(old_items, assembler.charged_items);
  // Compared by subtraction, because adding first could overflow and slip past the test.
  if (new_bytes > kMax - kept_bytes || new_items > kMax - kept_items) {
    return std::unexpected(retained_state_limit_error());
  }
  // The assembler's own totals change only after the budget accepts, so on failure its share still
  // describes the old record.
  if (auto charged = retention_charge(*assembler.budget, old_bytes, old_items, new_bytes, new_items); !charged) {
    return charged;
  }
  assembler.charged_bytes = kept_bytes + new_bytes;
  assembler.charged_items = kept_items + new_items;
  return {};
}

// The next part number of the candidate, its counter created (and charged) on first use.
std::expected<std::uint64_t, GatewayError> next_part_number(ToolCallAssembler& assembler, std::uint64_t candidate) {
  // Numbers count up from 0 while the counter lives, so a candidate's new calls get distinct keys:
  // "gemini:0:0", then "gemini:0:1".
  auto counter = assembler.gemini_part_counters.find(candidate);
  if (counter == assembler.gemini_part_counters.end()) {
    // Charged before the counter is inserted, so a refused charge leaves no unpaid record behind.
    if (auto charged = recharge_record(assembler, 0, 0, kRecordEntry, 1); !charged) {
      return std::unexpected(std::move(charged.error()));
    }
    counter = assembler.gemini_part_counters.emplace(candidate, 0).first;
  }
  // One more increment would wrap to 0 and hand out the key of an earlier call.
  if (counter->second == kMax) return std::unexpected(retained_state_limit_error());
  return counter->second++;
}

// Remembers which part an upstream id belongs to, so a later part with that id finds it. The
// candidate's map and its entries are charged separately; if storing an entry fails, the map stays
// and so does its charge.
Result record_call_key(ToolCallAssembler& assembler, std::uint64_t candidate, const std::string& id,
                       const std::string& key) {
  auto ids = assembler.gemini_call_keys.find(candidate);
  if (ids == assembler.gemini_call_keys.end()) {
    if (auto charged = recharge_record(assembler, 0, 0, kRecordEntry, 1); !charged) return charged;
    ids = assembler.gemini_call_keys.emplace(candidate, std::map<std::string, std::string>{}).first;
  }
  const std::uint64_t bytes = add_saturating(add_saturating(id.size(), key.size()), kRecordEntry);
  if (const auto entry = ids->second.find(id); entry != ids->second.end()) {
    // The id is the same, so old and new charge differ only by the length of the two keys; the
    // item count stays 1.
    const std::uint64_t old_bytes = add_saturating(add_saturating(id.size(), entry->second.size()), kRecordEntry);
    if (auto charged = recharge_record(assembler, old_bytes, 1, bytes, 1); !charged) return charged;
    // The copy is made before the entry is touched. If it fails, the old key is still in place and
    // the charge is put back to match it.
    auto copy = retained_text_copy(key);
    if (!copy) {
      (void)recharge_record(assembler, bytes, 1, old_bytes, 1);
      return std::unexpected(std::move(copy.error()));
    }
    entry->second = std::move(*copy);
    return {};
  }
  if (auto charged = recharge_record(assembler, 0, 0, bytes, 1); !charged) return charged;
  // Running out of memory is reported as the retained state limit, after the new entry's charge is
  // given back.
  try {
    ids->second.emplace(std::string(id), std::string(key));
    return {};
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  (void)recharge_record(assembler, bytes, 1, 0, 0);
  return std::unexpected(retained_state_limit_error());
}

// Holds one record per candidate, the part most recently fed, stamped with event number and
// position. A later record replaces it and its charge.
Result record_last_part(ToolCallAssembler& assembler, std::uint64_t candidate, const std::string& key,
                        std::uint64_t position) {
  const std::uint64_t bytes = add_saturating(key.size(), kRecordEntry);
  const auto last = assembler.gemini_last_part.find(candidate);
  const bool replacing = last != assembler.gemini_last_part.end();
  // A first record has no old charge, so the same two values also serve to undo the new charge on
  // failure.
  const std::uint64_t old_bytes = replacing ? add_saturating(last->second.part_key.size(), kRecordEntry) : 0;
  const std::uint64_t old_items = replacing ? 1 : 0;
  if (auto charged = recharge_record(assembler, old_bytes, old_items, bytes, 1); !charged) return charged;
  try {
    assembler.gemini_last_part[candidate] = GeminiLastPart{key, assembler.event_count, position};
    return {};
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  (void)recharge_record(assembler, bytes, 1, old_bytes, old_items);
  return std::unexpected(retained_state_limit_error());
}

// Requires that `functionCall` exists in the element; collect_gemini checks this. The call's key
// comes from its id, else from the previous part, else from a new number. Both records are updated
// before the fragments are applied.
Result apply_gemini_call(ToolCallAssembler& assembler, std::uint64_t candidate, std::uint64_t position,
                         const json& element) {
  const json& call = *object_member(element, "functionCall");
  const std::string* id = text_member(call, "id");
  const std::string* name = text_member(call, "name");
  const bool name_given = name != nullptr && !name->empty();

  // The candidate's last call continues unless this part is the very one that recorded it.
  std::optional<std::string> previous;
  if (const auto last = assembler.gemini_last_part.find(candidate); last != assembler.gemini_last_part.end()) {
    const GeminiLastPart& record = last->second;
    // With a record from event 5, position 0, a part at position 1 of event 5 or position 0 of
    // event 6 may continue it.
    if (record.event_number != assembler.event_count || record.position != position) previous = record.part_key;
  }

  std::optional<std::string> key;
  std::uint64_t tool_index = 0;
  if (id != nullptr) {
    if (const auto ids = assembler.gemini_call_keys.find(candidate); ids != assembler.gemini_call_keys.end()) {
      if (const auto entry = ids->second.find(*id); entry != ids->second.end()) {
        // The remembered key counts only while its part is still held; otherwise the search goes
        // on as if the id were unknown.
        if (const auto held = assembler.parts.find(entry->second); held != assembler.parts.end()) {
          key = entry->second;
          tool_index = held->second.tool_index;
        }
      }
    }
  }
  if (!key && previous) {
    // A name opens a new call unless the previous part still lacks one. After a part named "f", a
    // part with just `args` joins it, while one named "g" gets a new number. An unknown id without
    // a name also joins, and is then recorded for that part.
    if (const auto held = assembler.parts.find(*previous);
        held != assembler.parts.end() && (!name_given || held->second.name.empty())) {
      key = *previous;
      tool_index = held->second.tool_index;
    }
  }
  if (!key) {
    const auto number = next_part_number(assembler, candidate);
    if (!number) return std::unexpected(std::move(number.error()));
    key = numbered_key("gemini:", candidate, *number);
    tool_index = *number;
  }

  if (id != nullptr) {
    if (auto recorded = record_call_key(assembler, candidate, *id, *key); !recorded) return recorded;
  }
  if (auto recorded = record_last_part(assembler, candidate, *key, position); !recorded) return recorded;

  const auto step = [&](Kind kind, std::string_view text) {
    return apply(assembler, kind, text, *key, candidate, tool_index);
  };
  if (id != nullptr) {
    if (auto r = step(Kind::CorrelationId, *id); !r) return r;
  }
  if (name_given) {
    if (auto r = step(Kind::Name, *name); !r) return r;
  }
  const json* args = object_member(call, "args");
  // A null `args` is treated like a missing one, so the text "null" does not become the arguments.
  if (args != nullptr && !args->is_null()) {
    const std::string text = corvane::json::to_json_string(*args);
    if (auto r = step(Kind::FinalArguments, text); !r) return r;
  } else if (name_given || !assembler.parts.contains(*key)) {
    // A named call without arguments gets {} as a stand-by value. A nameless continuation of a
    // held part skips this, leaving the arguments it already has alone.
    if (auto r = step(Kind::ProvisionalArguments, "{}"); !r) return r;
  }
  // The signature sits beside `functionCall` in the part, not inside it.
  if (const std::string* signature = text_member(element, "thoughtSignature")) return step(Kind::Signature, *signature);
  return {};
}

Result collect_gemini(ToolCallAssembler& assembler, const json& event) {
  const json* candidates = object_member(event, "candidates");
  if (candidates == nullptr || !candidates->is_array()) return {};
  std::uint64_t position = 0;
  for (const json& candidate : *candidates) {
    // The array position stands in for a missing index and, as in collect_chat, includes
    // candidates skipped below.
    const std::uint64_t index = wire_index(object_member(candidate, "index")).value_or(position);
    ++position;
    const json* content = object_member(candidate, "content");
    const json* parts = content != nullptr ? object_member(*content, "parts") : nullptr;
    if (parts == nullptr || !parts->is_array()) continue;
    std::uint64_t at = 0;
    for (const json& element : *parts) {
      // Text parts are counted as well, so this is the true place in `parts`, which together with
      // the event number identifies the part.
      const std::uint64_t part_position = at++;
      if (object_member(element, "functionCall") == nullptr) continue;
      if (auto applied = apply_gemini_call(assembler, index, part_position, element); !applied) return applied;
    }
  }
  return {};
}

}  // namespace

void count_event_without_tool_deltas(ToolCallAssembler& assembler) noexcept {
  // Saturates, because wrapping to 0 could make a new event share its number with an old last-part
  // record.
  assembler.event_count = add_saturating(assembler.event_count, 1);
}

std::expected<void, GatewayError> collect_tool_deltas(ToolCallAssembler& assembler, const json& event) {
  // Counted before dispatch, so the records written while collecting carry this event's own
  // number.
  count_event_without_tool_deltas(assembler);
  switch (assembler.scope.wire) {
    case model::WireFormat::openai_chat: return collect_chat(assembler, event);
    case model::WireFormat::anthropic_messages: return collect_anthropic(assembler, event);
    case model::WireFormat::openai_responses: return collect_responses(assembler, event);
    case model::WireFormat::google_generate_content: return collect_gemini(assembler, event);
  }
  // Reached only by a wire value outside the four cases.
  return {};
}

// The sums must mirror what the record functions charged. One call with id "abc" and key
// "gemini:0:0" gives 74 for the last part, 77 for the id entry, 64 for its map and 64 for the
// counter: 279 bytes, 4 items. The parts themselves stay, and the candidate's numbering would
// start again at 0.
void drop_gemini_records(ToolCallAssembler& assembler, std::uint64_t candidate) noexcept {
  std::uint64_t bytes = 0;
  std::uint64_t items = 0;
  if (const auto last = assembler.gemini_last_part.find(candidate); last != assembler.gemini_last_part.end()) {
    bytes = add_saturating(bytes, add_saturating(last->second.part_key.size(), kRecordEntry));
    ++items;
    assembler.gemini_last_part.erase(last);
  }
  if (const auto ids = assembler.gemini_call_keys.find(candidate); ids != assembler.gemini_call_keys.end()) {
    for (const auto& [id, key] : ids->second) {
      bytes = add_saturating(bytes, add_saturating(add_saturating(id.size(), key.size()), kRecordEntry));
      ++items;
    }
    // The candidate's map was charged as an item of its own, apart from its entries.
    bytes = add_saturating(bytes, kRecordEntry);
    ++items;
    assembler.gemini_call_keys.erase(ids);
  }
  if (assembler.gemini_part_counters.erase(candidate) != 0) {
    bytes = add_saturating(bytes, kRecordEntry);
    ++items;
  }
  // Nothing was recorded for this candidate, so a repeated call releases nothing twice.
  if (items == 0) return;
  retention_release(*assembler.budget, bytes, items);
  // Clamped so the unsigned totals cannot wrap below 0.
  assembler.charged_bytes -= std::min(bytes, assembler.charged_bytes);
  assembler.charged_items -= std::min(items, assembler.charged_items);
}

// Accepts non-negative integers only: -1, 1.0 and "1" give nothing, and the caller then uses its
// own fallback or treats the index as absent.
std::optional<std::uint64_t> wire_index(const json* value) noexcept {
  if (value == nullptr) return std::nullopt;
  // Tested first, since is_number_integer also holds for unsigned values and those above the int64
  // range would not survive the signed read.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto signed_value = value->get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

// Shared by the added, done and closing-response events, so the three apply an item in the same
// order: ids, name, arguments, then completion if `done`.
std::expected<void, GatewayError> apply_responses_call_item(ToolCallAssembler& assembler, std::string_view part_key,
                                                            std::uint64_t tool_index, const json& item, bool done) {
  const auto step = [&](Kind kind, std::string_view text) {
    return apply_block_fragment(assembler, part_key, tool_index, kind, text);
  };
  if (const std::string* call_id = text_member(item, "call_id")) {
    if (auto r = step(Kind::CorrelationId, *call_id); !r) return r;
  }
  if (const std::string* item_id = text_member(item, "id")) {
    if (auto r = step(Kind::ItemId, *item_id); !r) return r;
  }
  // Conversion turns a custom call's input into argument text. It runs after the ids, so an item
  // it rejects has already passed those on.
  const auto canonical = responses_call_to_canonical(item);
  if (!canonical) return std::unexpected(canonical.error());
  const json* function = object_member(*canonical, "function");
  if (function != nullptr) {
    if (const std::string* name = text_member(*function, "name")) {
      if (auto r = step(Kind::Name, *name); !r) return r;
    }
    const std::string* arguments = text_member(*function, "arguments");
    // Passes arguments on only if the item itself carried them, so a value filled in by the
    // conversion cannot replace text already collected. A custom call has no `arguments` member on
    // the wire, hence the second test.
    if (arguments != nullptr && (text_member(item, "arguments") != nullptr || type_is(item, "custom_tool_call"))) {
      if (auto r = step(done ? Kind::FinalArguments : Kind::ProvisionalArguments, *arguments); !r) return r;
    }
  }
  // Last, so the part is completed with its name and final arguments already applied.
  if (done) return step(Kind::Complete, "");
  return {};
}

}  // namespace corvane::streaming::toolcall
