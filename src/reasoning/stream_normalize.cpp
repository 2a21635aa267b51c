/*
 * Turns one upstream stream event, plus the chat chunk an adapter may have made of it, into the
 * chunk for the client with reasoning in one common form. normalize_stream_reasoning_chunk does
 * the work: it drops tool-call pieces, lets the reader for the wire collect deltas in an
 * EventReasoning, puts them in place of the chunk's own reasoning fields and discards a chunk with
 * nothing left to say. The text and value variants only convert around it. The two predicates tell
 * in advance whether that work can be skipped, so their conditions must follow those of the
 * readers. No state is carried from one event to the next.
 */
#include "reasoning/stream_normalize.hpp"

#include <cstdint>
#include <string_view>
#include <utility>

#include "json/bounded.hpp"
#include "json/lookup.hpp"
#include "json/write.hpp"
#include "model/usage.hpp"
#include "reasoning/normalize.hpp"
#include "streaming/retention.hpp"

namespace corvane::reasoning {

using Json = nlohmann::json;
using gateway::GatewayError;
using gateway::ReplayScope;
using model::ReasoningBlock;
using model::WireFormat;

namespace {

using corvane::json::array_member;
using corvane::json::object_member;
using corvane::json::text_member;
using corvane::json::type_is;

using StreamStep = std::expected<void, GatewayError>;

// Finds a member of any type, so callers test for array or object themselves before they change
// it.
Json* writable_member(Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

// The first element of an array member, or nothing.
const Json* first_element_of(const Json& value, std::string_view name) {
  const Json* array = array_member(value, name);
  return array != nullptr && !array->empty() ? &array->front() : nullptr;
}

// Looks at the first choice only. The result may be a non-object such as null, which the caller
// has to check before writing into it.
Json* writable_first_delta(Json& chunk) {
  Json* choices = writable_member(chunk, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return nullptr;
  return writable_member(choices->front(), "delta");
}

// What stands in for the chunk of an event the adapter made none of.
Json skeleton_stream_chunk(const ReplayScope& scope) {
  Json choice = Json::object();
  choice["index"] = std::uint64_t{0};  // a count, as reading its text gives it
  choice["delta"] = Json::object();
  // With a null finish_reason and an empty delta, worth_sending rejects the skeleton unless
  // reasoning is added to it.
  choice["finish_reason"] = nullptr;
  Json chunk = Json::object();
  chunk["object"] = "chat.completion.chunk";
  // For the provider "chatgpt", a model "m" is reported as "chatgpt/m"; for others the name stands
  // alone.
  chunk["model"] = scope.provider == "chatgpt" ? "chatgpt/" + scope.model : scope.model;
  chunk["choices"] = Json::array();
  chunk["choices"].push_back(std::move(choice));
  return chunk;
}

// The event's `index`, else its `output_index` (either of any kind), else 0.
const Json& event_index_value(const Json& event) {
  // Static because the function returns a reference; in the other cases the result points into the
  // event and lives only as long as that does.
  static const Json kFirstIndex = std::uint64_t{0};
  if (const Json* index = object_member(event, "index")) return *index;
  if (const Json* index = object_member(event, "output_index")) return *index;
  return kFirstIndex;
}

// Whole tool calls are assembled from the raw event elsewhere; the adapter's pieces of them never go out.
void drop_tool_call_pieces(Json& chunk) {
  Json* choices = writable_member(chunk, "choices");
  if (choices == nullptr || !choices->is_array()) return;
  for (Json& choice : *choices) {
    // The type check is needed since erasing by key throws on a non-object. A delta emptied here
    // no longer counts as content in worth_sending.
    if (Json* delta = writable_member(choice, "delta"); delta != nullptr && delta->is_object()) {
      delta->erase("tool_calls");
    }
  }
}

bool nonempty_object(const Json* value) { return value != nullptr && value->is_object() && !value->empty(); }

bool worth_sending(const Json& chunk, WireFormat wire) {
  // Usage alone is reason enough to send, even if the list of choices is empty or missing.
  if (object_member(chunk, "usage") != nullptr) return true;
  const Json* choices = array_member(chunk, "choices");
  if (choices == nullptr) return false;
  // On the chat wire any choice can justify the chunk. For the other wires only the first counts,
  // which is also the only delta their reasoning is written to.
  if (wire == WireFormat::openai_chat) {
    for (const Json& choice : *choices) {
      if (text_member(choice, "finish_reason") != nullptr || nonempty_object(object_member(choice, "delta"))) {
        return true;
      }
    }
    return false;
  }
  // Guards front(), which must not be called on an empty array.
  if (choices->empty()) return false;
  const Json& first = choices->front();
  return nonempty_object(object_member(first, "delta")) || text_member(first, "finish_reason") != nullptr;
}

// The derived reasoning of one event: its own budget, its own origin, its deltas in order.
struct EventReasoning {
  // Keeps a reference, so the scope has to outlive this object; it is built and used within one
  // call.
  explicit EventReasoning(const ReplayScope& serving) : scope(serving) {}

  const ReplayScope& scope;
  // Shared by all blocks of the event, so many small blocks are limited together and not one by
  // one.
  streaming::MetadataBudget budget = streaming::chunk_metadata_budget(true);
  OriginSlot slot;
  Json deltas;  // null until the first delta: most events carry no reasoning

  StreamStep add_element(const Json& element, const Json& index, bool with_payload, bool replace) {
    // Three outcomes: an error ends the event, an empty result means the element gives no
    // reasoning block and is passed over, and a block becomes a delta.
    auto block = reasoning_block_from_element(element, scope, slot, std::nullopt, with_payload, budget);
    if (!block) return std::unexpected(std::move(block.error()));
    // push_back turns a null value into an array, so is_array() later tells whether any delta was
    // collected.
    if (*block) deltas.push_back(reasoning_delta_to_json(std::move(**block), index, replace));
    return {};
  }

  // A piece of one item: text (present even when empty) or a lone signature, charged before it is copied.
  StreamStep add_piece(const std::string* text, const std::string* signature, const std::string* item_id,
                       const Json& index) {
    // Adds up the sizes with overflow checks: 5 bytes of text and an item id of 3 charge 8. A sum
    // that does not fit is reported as exceeding the limit and never wraps to a small charge.
    std::uint64_t length = text != nullptr ? text->size() : 0;
    if (!model::add_checked(length, signature != nullptr ? signature->size() : 0) ||
        !model::add_checked(length, item_id != nullptr ? item_id->size() : 0)) {
      return std::unexpected(streaming::metadata_limit_error(budget));
    }
    if (auto ok = charge_block_metadata(scope, budget, length); !ok) return ok;
    // Has to succeed before `*slot` is read below, since the slot starts out unfilled.
    if (auto ok = ensure_reasoning_origin(slot, scope, budget); !ok) return ok;
    ReasoningBlock block;
    block.origin = *slot;
    // Members are set only for the pointers given, so an empty text stays distinct from no text at
    // all.
    if (text != nullptr) block.text = *text;
    if (signature != nullptr) block.signature = *signature;
    if (item_id != nullptr) block.item_id = *item_id;
    // Pieces go out without the replace mark, unlike the whole items the event readers pass to
    // add_element.
    deltas.push_back(reasoning_delta_to_json(std::move(block), index, false));
    return {};
  }
};

// Stands in for a missing text or signature. At namespace scope its address stays valid for
// add_piece, which takes pointers.
const std::string kNoStreamText;

StreamStep responses_reasoning(EventReasoning& derived, const Json& event) {
  const std::string* type = text_member(event, "type");
  if (type == nullptr) return {};
  // The closing event lists the whole output again, so its reasoning items go out marked
  // `replace`.
  if (*type == "response.completed" || *type == "response.incomplete") {
    const Json* response = object_member(event, "response");
    const Json* output = response != nullptr ? array_member(*response, "output") : nullptr;
    if (output == nullptr) return {};
    // Counts every output item and not only reasoning, which keeps the number in line with an
    // item's output_index. With a message first and reasoning second, the reasoning gets index 1.
    std::uint64_t position = 0;
    for (const Json& item : *output) {
      if (type_is(item, "reasoning")) {
        if (auto ok = derived.add_element(item, Json(position), true, true); !ok) return ok;
      }
      ++position;
    }
    return {};
  }
  // A finished item is complete in itself, so it is marked `replace` as well.
  if (*type == "response.output_item.done") {
    const Json* item = object_member(event, "item");
    if (item == nullptr || !type_is(*item, "reasoning")) return {};
    return derived.add_element(*item, event_index_value(event), true, true);
  }
  // Summary text and reasoning text are handled alike. An event without a text `delta` still
  // yields a delta, with empty text.
  if (*type == "response.reasoning_summary_text.delta" || *type == "response.reasoning_text.delta") {
    const std::string* text = text_member(event, "delta");
    return derived.add_piece(text != nullptr ? text : &kNoStreamText, nullptr, text_member(event, "item_id"),
                             event_index_value(event));
  }
  return {};
}

StreamStep anthropic_reasoning(EventReasoning& derived, const Json& event) {
  const std::string* type = text_member(event, "type");
  if (type == nullptr) return {};
  if (*type == "content_block_start") {
    const Json* block = object_member(event, "content_block");
    if (block == nullptr) return {};
    // The block's type is not tested here: add_element passes over a block that yields no
    // reasoning.
    return derived.add_element(*block, event_index_value(event), true, true);
  }
  if (*type != "content_block_delta") return {};
  const Json* delta = object_member(event, "delta");
  if (delta == nullptr) return {};
  // Sent as a lone signature with the text left unset, under the index of its content block.
  if (type_is(*delta, "signature_delta")) {
    const std::string* signature = text_member(*delta, "signature");
    return derived.add_piece(nullptr, signature != nullptr ? signature : &kNoStreamText, nullptr,
                             event_index_value(event));
  }
  if (type_is(*delta, "thinking_delta")) {
    const std::string* text = text_member(*delta, "thinking");
    return derived.add_piece(text != nullptr ? text : &kNoStreamText, nullptr, nullptr, event_index_value(event));
  }
  return {};
}

StreamStep gemini_reasoning(EventReasoning& derived, const Json& event) {
  // Only the first candidate is read, matching the single delta that the result is written to.
  const Json* candidate = first_element_of(event, "candidates");
  const Json* content = candidate != nullptr ? object_member(*candidate, "content") : nullptr;
  const Json* parts = content != nullptr ? array_member(*content, "parts") : nullptr;
  if (parts == nullptr) return {};
  // Counts all parts, including ordinary text: if the first and third of three parts are
  // reasoning, their indexes are 0 and 2. These deltas are neither marked `replace` nor given a
  // payload.
  std::uint64_t position = 0;
  for (const Json& part : *parts) {
    if (auto ok = derived.add_element(part, Json(position), false, false); !ok) return ok;
    ++position;
  }
  return {};
}

// Chat deltas carry their reasoning per choice: each choice of the chunk takes the reasoning of the event's choice
// at the same position.
StreamStep chat_reasoning(EventReasoning& derived, const Json& event, Json& chunk) {
  Json* choices = writable_member(chunk, "choices");
  if (choices == nullptr || !choices->is_array()) return {};
  const Json* event_choices = array_member(event, "choices");
  for (std::size_t k = 0; k < choices->size(); ++k) {
    Json* delta = writable_member((*choices)[k], "delta");
    if (delta == nullptr) continue;
    // An event with fewer choices than the chunk leaves `source` empty. That choice gets no new
    // reasoning, but its own reasoning fields are still stripped below.
    const Json* source = event_choices != nullptr && k < event_choices->size()
                             ? object_member((*event_choices)[k], "delta")
                             : nullptr;
    // Collected per choice instead of in derived.deltas, which would mix the reasoning of
    // different choices. Budget and origin slot are still shared across them.
    Json deltas;
    if (source != nullptr) {
      auto blocks = normalize_message_reasoning(*source, derived.scope, derived.slot, derived.budget);
      if (!blocks) return std::unexpected(std::move(blocks.error()));
      std::uint64_t position = 0;
      for (ReasoningBlock& block : *blocks) {
        const Json* given = block.payload ? object_member(*block.payload, "index") : nullptr;
        // Copied, because `given` points into the block that the next statement moves away.
        // Without an index in the payload, the block's place within this choice is used, counting
        // from 0.
        const Json index = given != nullptr ? *given : Json(position);
        deltas.push_back(reasoning_delta_to_json(std::move(block), index, false));
        ++position;
      }
    }
    // Stripping comes first, so that the new `reasoning` member written afterwards stays in place.
    model::strip_reasoning_fields(*delta);
    if (deltas.is_array() && delta->is_object()) (*delta)["reasoning"] = std::move(deltas);
  }
  return {};
}

}  // namespace

bool stream_event_may_carry_reasoning(WireFormat wire, const Json& event) {
  // As anthropic_reasoning and responses_reasoning read the event.
  const std::string* type = text_member(event, "type");
  if (wire == WireFormat::anthropic_messages) {
    if (type == nullptr) return false;
    if (*type == "content_block_start") {
      const Json* block = object_member(event, "content_block");
      // anthropic_reasoning hands over any block type, so the element itself has to decide here.
      return block != nullptr && is_usable_reasoning_element(*block);
    }
    if (*type != "content_block_delta") return false;
    const Json* delta = object_member(event, "delta");
    return delta != nullptr && (type_is(*delta, "signature_delta") || type_is(*delta, "thinking_delta"));
  }
  if (wire == WireFormat::openai_responses) {
    if (type == nullptr) return false;
    if (*type == "response.output_item.done") {
      const Json* item = object_member(event, "item");
      return item != nullptr && type_is(*item, "reasoning");
    }
    // These types count as possible reasoning without a look inside; a closing event may still
    // turn out to have none.
    return *type == "response.completed" || *type == "response.incomplete" ||
           *type == "response.reasoning_summary_text.delta" || *type == "response.reasoning_text.delta";
  }
  // The remaining wires are not inspected, so for them an event always counts as a possible
  // carrier.
  return true;
}

bool stream_chunk_passes_unchanged(WireFormat wire, const Json& event, const Json& chunk) {
  if (wire == WireFormat::openai_chat) {
    // Every member the chat reasoning reads is one of the fields the pass strips.
    if (const Json* choices = array_member(event, "choices")) {
      // Looks at every choice of the event, even one with no counterpart in the chunk. At worst
      // the full pass runs without need.
      for (const Json& choice : *choices) {
        const Json* delta = object_member(choice, "delta");
        if (delta != nullptr && model::has_reasoning_fields(*delta)) return false;
      }
    }
  } else if (wire == WireFormat::google_generate_content) {
    const Json* candidate = first_element_of(event, "candidates");
    const Json* content = candidate != nullptr ? object_member(*candidate, "content") : nullptr;
    if (const Json* parts = content != nullptr ? array_member(*content, "parts") : nullptr) {
      for (const Json& part : *parts) {
        if (is_usable_reasoning_element(part)) return false;
      }
    }
  } else {
    // For the other wires the answer is always no, so their chunks go through
    // normalize_stream_reasoning_chunk.
    return false;
  }
  const Json* choices = array_member(chunk, "choices");
  if (choices != nullptr) {
    for (std::size_t k = 0; k < choices->size(); ++k) {
      const Json* delta = object_member((*choices)[k], "delta");
      if (delta == nullptr) continue;
      // The full pass would remove this member, so the chunk could not stay as it is.
      if (object_member(*delta, "tool_calls") != nullptr) return false;
      // The chat wire strips every choice's delta, the others only the first.
      if ((k == 0 || wire == WireFormat::openai_chat) && model::has_reasoning_fields(*delta)) return false;
    }
  }
  // A chunk that the full pass would discard must not pass here either, so the same test has the
  // last word.
  return worth_sending(chunk, wire);
}

Json reasoning_delta_to_json(ReasoningBlock block, const Json& index, bool replace) {
  // On this wire a text index doubles as the item id when the block has none: index "r1" gives
  // item_id "r1". A numeric index leaves the id unset.
  if (block.origin.wire == WireFormat::openai_responses && !block.item_id && index.is_string()) {
    block.item_id = index.get<std::string>();
  }
  Json delta = model::reasoning_block_to_json(block);
  delta["index"] = index;
  // Written only when true; readers see no member otherwise.
  if (replace) delta["replace"] = true;
  return delta;
}

std::expected<std::optional<std::string>, GatewayError> normalize_stream_reasoning(const ReplayScope& scope,
                                                                                   const Json& event,
                                                                                   std::optional<std::string> text) {
  // No text means the adapter made no chunk, which is different from text that fails to parse:
  // that is returned as an error.
  if (!text) return normalize_stream_reasoning_value(scope, event, std::nullopt);
  auto parsed = corvane::json::parse_json(*text);
  if (!parsed) return std::unexpected(GatewayError::json_error(std::move(parsed.error())));
  return normalize_stream_reasoning_value(scope, event, std::move(*parsed));
}

std::expected<std::optional<std::string>, GatewayError> normalize_stream_reasoning_value(
    const ReplayScope& scope, const Json& event, std::optional<Json> made) {
  auto chunk = normalize_stream_reasoning_chunk(scope, event, std::move(made));
  if (!chunk) return std::unexpected(std::move(chunk.error()));
  // An empty result is a success that tells the caller to send nothing.
  if (!*chunk) return std::nullopt;
  return corvane::json::to_json_string(**chunk);
}

std::expected<std::optional<Json>, GatewayError> normalize_stream_reasoning_chunk(const ReplayScope& scope,
                                                                                  const Json& event,
                                                                                  std::optional<Json> made) {
  // A skeleton without reasoning is never worth sending.
  if (!made && !stream_event_may_carry_reasoning(scope.wire, event)) return std::optional<Json>();
  EventReasoning derived(scope);
  Json chunk = made ? std::move(*made) : skeleton_stream_chunk(scope);
  // Runs before the final worth_sending test, so a chunk that held only tool-call pieces is
  // dropped.
  drop_tool_call_pieces(chunk);

  // Starts out as success and is set by the one reader that fits the wire. Only the chat reader
  // gets the chunk, because it writes into it directly.
  StreamStep step;
  switch (scope.wire) {
    case WireFormat::openai_chat: step = chat_reasoning(derived, event, chunk); break;
    case WireFormat::openai_responses: step = responses_reasoning(derived, event); break;
    case WireFormat::google_generate_content: step = gemini_reasoning(derived, event); break;
    case WireFormat::anthropic_messages: step = anthropic_reasoning(derived, event); break;
  }
  if (!step) return std::unexpected(std::move(step.error()));

  // The chat reader has already stripped and filled each choice, so a second strip here would work
  // on its finished result.
  if (scope.wire != WireFormat::openai_chat) {
    // The adapter's own reasoning fields go even if nothing was derived, so two forms never stand
    // side by side. Without a first delta, as in a chunk that carries usage and no choices, the
    // derived deltas are not sent.
    if (Json* delta = writable_first_delta(chunk)) {
      model::strip_reasoning_fields(*delta);
      if (derived.deltas.is_array() && delta->is_object()) (*delta)["reasoning"] = std::move(derived.deltas);
    }
  }
  // Tested last, because the steps above can both empty a delta and fill one.
  if (!worth_sending(chunk, scope.wire)) return std::nullopt;
  return chunk;
}

}  // namespace corvane::reasoning
