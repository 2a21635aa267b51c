#include "dispatch/translate/stream_translate.hpp"

#include <string>
#include <utility>

#include "dispatch/translate/stream_parsers.hpp"
#include "json/bounded.hpp"
#include "json/lookup.hpp"
#include "json/text.hpp"
#include "json/write.hpp"
#include "providers/anthropic_answer.hpp"
#include "providers/openai_answer.hpp"
#include "providers/stream_chunk.hpp"
#include "reasoning/served_model.hpp"
#include "streaming/payload_checks.hpp"
#include "streaming/retention.hpp"
#include "streaming/stream_reasoning.hpp"
#include "streaming/stream_usage.hpp"
#include "streaming/toolcall/call_emission.hpp"
#include "streaming/toolcall/responses_calls.hpp"
#include "streaming/toolcall/tool_deltas.hpp"
#include "usage/usage.hpp"

namespace corvane::dispatch::translate {

namespace {

using gateway::GatewayError;
using Json = nlohmann::json;
using streaming::StreamState;
using streaming::TranslationStep;
using Checked = std::expected<void, GatewayError>;

// What one open or seen choice costs the stream's budget.
constexpr std::uint64_t kChoiceMarkBytes = 64;

bool is_upstream_error_event(const Json& event) {
  if (const std::string* type = corvane::json::text_member(event, "type");
      type != nullptr && (*type == "error" || *type == "response.failed")) {
    return true;
  }
  const Json* error = corvane::json::object_member(event, "error");
  return error != nullptr && !error->is_null();
}

bool is_lifecycle_event(const Json& event) {
  const std::string* type = corvane::json::text_member(event, "type");
  return type != nullptr && (*type == "response.created" || *type == "response.in_progress");
}

bool is_terminal_event(const Json& event) {
  const std::string* type = corvane::json::text_member(event, "type");
  return type != nullptr && (*type == "response.completed" || *type == "response.incomplete");
}

// The first choice of the chunk when it is an object, else none.
Json* first_choice(Json& chunk) {
  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) return nullptr;
  Json& choice = choices->front();
  return choice.is_object() ? &choice : nullptr;
}

// The first choice's delta, made an object when it was none.
Json* first_delta(Json& chunk) {
  Json* choice = first_choice(chunk);
  if (choice == nullptr) return nullptr;
  Json& delta = (*choice)["delta"];
  if (!delta.is_object()) delta = Json::object();
  return &delta;
}

// Refusal bookkeeping and the terminal extras of the Responses wire.
void responses_extras(StreamState& state, const Json& event, Json& chunk) {
  if (Json* choice = first_choice(chunk)) {
    const Json* delta = corvane::json::object_member(*choice, "delta");
    if (delta != nullptr && corvane::json::text_member(*delta, "refusal") != nullptr) state.refusal_seen = true;
  }
  if (!is_terminal_event(event)) return;
  const Json& response = corvane::json::member_or_null(event, "response");
  if (auto hosted = streaming::toolcall::hosted_tool_output(response); !hosted.empty()) {
    if (Json* delta = first_delta(chunk)) {
      Json items = Json::array();
      items.get_ref<Json::array_t&>() = std::move(hosted);
      (*delta)["responses_output"] = std::move(items);
    }
  }
  std::string refusal = streaming::collect_refusal_text(corvane::json::member_or_null(response, "output"));
  if (!refusal.empty() && !state.refusal_seen) {
    if (Json* delta = first_delta(chunk)) {
      (*delta)["refusal"] = std::move(refusal);
      state.refusal_seen = true;
    }
  }
  if (state.refusal_seen) {
    if (Json* choice = first_choice(chunk)) (*choice)["finish_reason"] = "content_filter";
  }
}

std::optional<std::uint64_t> choice_index(const Json& choice) {
  const Json* index = corvane::json::object_member(choice, "index");
  if (index == nullptr) return std::nullopt;
  if (index->is_number_unsigned()) return index->get<std::uint64_t>();
  if (index->is_number_integer() && index->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(index->get<std::int64_t>());
  }
  return std::nullopt;
}

// One choice of a chunk: marked seen, and open while it has a non-empty delta and no finish reason; each mark
// charged to the stream's budget while it is held.
Checked track_choice(StreamState& state, std::uint64_t k, bool finished, bool opens) {
  if (!state.seen_choices.contains(k)) {
    if (auto charged = streaming::retention_charge(*state.budget, 0, 0, kChoiceMarkBytes, 1); !charged) {
      return charged;
    }
    state.seen_choices.insert(k);
  }
  if (finished) {
    state.finish_seen = true;
    if (state.open_choices.erase(k) != 0) streaming::retention_release(*state.budget, kChoiceMarkBytes, 1);
    return {};
  }
  if (opens && !state.open_choices.contains(k)) {
    if (auto charged = streaming::retention_charge(*state.budget, 0, 0, kChoiceMarkBytes, 1); !charged) {
      return charged;
    }
    state.open_choices.insert(k);
  }
  return {};
}

// Seen and open choices of a chunk.
Checked track_choices(StreamState& state, const Json& chunk) {
  const Json* choices = corvane::json::object_member(chunk, "choices");
  if (choices == nullptr || !choices->is_array()) return {};
  std::uint64_t position = 0;
  for (const Json& choice : *choices) {
    const std::uint64_t k = choice_index(choice).value_or(position);
    ++position;
    const bool finished = corvane::json::text_member(choice, "finish_reason") != nullptr;
    const Json* delta = corvane::json::object_member(choice, "delta");
    const bool opens = delta != nullptr && delta->is_object() && !delta->empty();
    if (auto tracked = track_choice(state, k, finished, opens); !tracked) return tracked;
  }
  return {};
}

// The member of a source: `name`, or when the source has none, `fallback`.
const Json* member_or_fallback(const Json& source, std::string_view name, std::string_view fallback) {
  if (const Json* found = corvane::json::object_member(source, name)) return found;
  return corvane::json::object_member(source, fallback);
}

// What the upstream event offers a chunk without a non-empty id or without a creation time: the first of its
// "response", its "message" and the event itself that has one.
struct UpstreamIdentity {
  const Json* id = nullptr;
  const Json* created = nullptr;
};

UpstreamIdentity upstream_identity(const Json& event) {
  UpstreamIdentity found;
  const Json* sources[] = {&corvane::json::member_or_null(event, "response"),
                           &corvane::json::member_or_null(event, "message"), &event};
  for (const Json* source : sources) {
    if (found.id == nullptr) {
      const Json* id = member_or_fallback(*source, "id", "responseId");
      if (id != nullptr && id->is_string() && !id->get_ref<const std::string&>().empty()) found.id = id;
    }
    if (found.created == nullptr) found.created = member_or_fallback(*source, "created_at", "created");
  }
  return found;
}

bool has_identity(const Json& chunk) {
  const std::string* id = corvane::json::text_member(chunk, "id");
  return id != nullptr && !id->empty() && chunk.contains("created");
}

// The same, copied out of an event about to be spent; nothing when the chunk it becomes has both already.
struct KeptIdentity {
  std::optional<Json> id;
  std::optional<Json> created;
};

KeptIdentity keep_identity(const Json& event) {
  KeptIdentity kept;
  if (has_identity(event)) return kept;
  const UpstreamIdentity found = upstream_identity(event);
  if (found.id != nullptr) kept.id = *found.id;
  if (found.created != nullptr) kept.created = *found.created;
  return kept;
}

void fill_identity(Json& chunk, const Json* id, const Json* created) {
  if (!chunk.is_object()) return;
  auto& members = chunk.get_ref<Json::object_t&>();
  if (id != nullptr) {
    // An own id that is no text, or an empty one, is replaced.
    if (const auto own = members.find("id"); own == members.end()) {
      members.emplace("id", *id);
    } else if (!own->second.is_string() || own->second.get_ref<const std::string&>().empty()) {
      own->second = *id;
    }
  }
  if (created != nullptr) members.try_emplace("created", *created);
}

// Reasoning merged across chunks, and once a choice has finished, the models its signatures name.
Checked anthropic_extras(StreamState& state, Json& chunk) {
  static const Json kNoDelta;
  const Json* choice = first_choice(chunk);
  const Json& delta = choice != nullptr ? corvane::json::member_or_null(*choice, "delta") : kNoDelta;
  if (auto merged = streaming::merge_stream_reasoning_state(state.reasoning, delta); !merged) return merged;
  if (!state.finish_seen || state.served_model_stamped) return {};
  state.served_model_stamped = true;
  Json reasoning = Json::array();
  reasoning.get_ref<Json::array_t&>() = streaming::take_stream_reasoning(state.reasoning);
  Json message = Json::object();
  message["reasoning"] = std::move(reasoning);
  Json first = Json::object();
  first["message"] = std::move(message);
  Json answer = Json::object();
  answer["choices"] = Json::array({std::move(first)});
  reasoning::set_served_model(answer, state.scope.model);
  if (const Json* served = corvane::json::object_member(answer, "x-corvane-served-model")) {
    chunk["x-corvane-served-model"] = *served;
  }
  return {};
}

TranslationStep translate_event(StreamState& state, Json& event, std::size_t payload_bytes);
TranslationStep emit_chunk(StreamState& state, Json& chunk, bool known_within_budget = false);

// A usage made of at most 16 counts and objects of at most 16 counts, as completed_event keeps one.
bool small_count_usage(const Json& usage, bool top = true) {
  constexpr std::size_t kMostMembers = 16;
  if (!usage.is_object() || usage.size() > kMostMembers) return false;
  for (const auto& [name, member] : usage.get_ref<const Json::object_t&>()) {
    if (member.is_number_unsigned()) continue;
    if (!top || !small_count_usage(member, false)) return false;
  }
  return true;
}

// The answer's identity in a closing event that holds only what completed_event keeps of one:
// {"type":"response.completed","response":{"id":I,"created_at":C,"status":S,"usage":U}}, I a non-empty text, C a
// count, S a text and U a small_count_usage, read from at most an eighth of the budget's bytes. Nothing else.
struct ClosingIdentity {
  const Json* id = nullptr;
  const Json* created = nullptr;
};

std::optional<ClosingIdentity> plain_closing_identity(const StreamState& state, const Json& event,
                                                      std::size_t payload_bytes) {
  if (payload_bytes > corvane::json::STREAM_JSON_BUDGET.max_bytes / 8) return std::nullopt;
  if (!event.is_object() || event.size() != 2) return std::nullopt;
  const std::string* type = corvane::json::text_member(event, "type");
  if (type == nullptr || *type != "response.completed") return std::nullopt;
  const Json* response = corvane::json::object_member(event, "response");
  if (response == nullptr || !response->is_object() || response->size() != 4) return std::nullopt;
  const Json* id = corvane::json::object_member(*response, "id");
  const Json* created = corvane::json::object_member(*response, "created_at");
  const Json* usage = corvane::json::object_member(*response, "usage");
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  if (created == nullptr || !created->is_number_unsigned()) return std::nullopt;
  if (corvane::json::text_member(*response, "status") == nullptr) return std::nullopt;
  if (usage == nullptr || !small_count_usage(*usage)) return std::nullopt;
  if (!row_reads_plain_deltas(state.scope)) return std::nullopt;
  return ClosingIdentity{id, created};
}

// As translate_event goes for such an event on the built-in row: no upstream error, the row's closing chunk (the
// event is within the budget, so the row reads it as it is; with no output there is nothing for the reasoning pass,
// the hosted tools or the refusal to find), the calls the assembler holds, the answer's identity. Small as the
// event is, the chunk is far within the budget unless the assembler placed calls in it.
TranslationStep translate_plain_closing(StreamState& state, const Json& event, const ClosingIdentity& identity) {
  state.terminal_seen = true;
  auto assembled = streaming::toolcall::assemble_tool_delta_value(
      state.assembler, event, providers::openai_closing_chunk_value(state.scope.model, event));
  if (!assembled) return std::unexpected(std::move(assembled.error()));
  if (!*assembled) return std::nullopt;
  Json& chunk = **assembled;
  responses_extras(state, event, chunk);
  if (auto tracked = track_choices(state, chunk); !tracked) return std::unexpected(std::move(tracked.error()));
  fill_identity(chunk, identity.id, identity.created);
  const Json* choice = first_choice(chunk);
  const Json* delta = choice != nullptr ? corvane::json::object_member(*choice, "delta") : nullptr;
  const bool small = chunk["choices"].size() == 1 && delta != nullptr && delta->empty();
  return emit_chunk(state, chunk, small);
}

TranslationStep translate(StreamState& state, std::string_view payload) {
  state.chunk_value.reset();
  if (state.ended) return std::unexpected(GatewayError::stream("stream already ended"));
  const std::string_view trimmed = corvane::json::trim_unicode_space(payload);
  if (trimmed == "[DONE]") return streaming::finish_stream(state);
  // The answer is complete at its terminal event, as the whole answer's reading stops there: what follows is noise.
  if (trimmed.empty() || state.terminal_seen) return std::nullopt;

  auto read = streaming::read_upstream_json(trimmed);
  if (!read) return std::unexpected(std::move(read.error()));
  return translate_event(state, *read, trimmed.size());
}

// The step for a read event; `payload_bytes` is the size of the text it was read from.
TranslationStep translate_event(StreamState& state, Json& event, std::size_t payload_bytes) {
  const model::WireFormat wire = state.scope.wire;
  if (wire == model::WireFormat::openai_responses) {
    if (auto identity = plain_closing_identity(state, event, payload_bytes)) {
      return translate_plain_closing(state, event, *identity);
    }
  }
  if (is_upstream_error_event(event)) return std::unexpected(GatewayError::stream("upstream stream failed"));

  if (wire == model::WireFormat::openai_responses && is_terminal_event(event)) state.terminal_seen = true;
  if (wire == model::WireFormat::anthropic_messages) {
    if (auto merged = streaming::anthropic_stream_usage(state.usage_tracker, "anthropic", event); !merged) {
      return std::unexpected(std::move(merged.error()));
    }
  }
  std::optional<std::string> provider_chunk;
  std::optional<Json> provider_value;  // the provider's chunk as the value its text would read as
  bool passes_through = false;
  if (wire == model::WireFormat::openai_responses && is_lifecycle_event(event)) {
    provider_value = providers::role_chunk_value(state.scope.model);
  } else if (auto by_value = parse_provider_event_value(state.scope, event, payload_bytes)) {
    // The row needs no text of the event: none is written.
    if (by_value->passes_through) {
      passes_through = true;
    } else if (by_value->chunk_value) {
      provider_value = std::move(by_value->chunk_value);
    } else {
      if (!by_value->step) return std::unexpected(std::move(by_value->step.error()));
      provider_chunk = std::move(*by_value->step);
    }
  } else {
    const std::string normalized = corvane::json::to_json_string(event);
    auto parsed = parse_provider_event(state.scope, event, normalized);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    provider_chunk = std::move(*parsed);
    passes_through = provider_chunk && *provider_chunk == normalized;
  }

  std::optional<KeptIdentity> kept;
  std::expected<std::optional<Json>, GatewayError> assembled;
  if (passes_through && wire != model::WireFormat::openai_responses) {
    // The parser passed the event through as this code wrote it: its chunk reads back as the event, which is
    // spent on it; only its identity is still needed (the Responses wire, which reads more, never gets here).
    kept = keep_identity(event);
    assembled = streaming::toolcall::assemble_tool_delta_passthrough(state.assembler, std::move(event));
  } else if (provider_value) {
    assembled = streaming::toolcall::assemble_tool_delta_value(state.assembler, event, std::move(*provider_value));
  } else {
    std::optional<std::string_view> chunk_text;
    if (provider_chunk) chunk_text = *provider_chunk;
    assembled = streaming::toolcall::assemble_tool_delta_chunk(state.assembler, event, chunk_text);
  }
  if (!assembled) return std::unexpected(std::move(assembled.error()));
  if (!*assembled) return std::nullopt;
  Json& chunk = **assembled;

  if (wire == model::WireFormat::openai_responses) responses_extras(state, event, chunk);
  if (auto tracked = track_choices(state, chunk); !tracked) return std::unexpected(std::move(tracked.error()));
  if (kept) {
    fill_identity(chunk, kept->id ? &*kept->id : nullptr, kept->created ? &*kept->created : nullptr);
  } else {
    const UpstreamIdentity identity = upstream_identity(event);
    fill_identity(chunk, identity.id, identity.created);
  }
  return emit_chunk(state, chunk);
}

// The rest of a chunk's translation once it is assembled, tracked and has its identity: its metadata charged, the
// Messages wire's reasoning merged, and the chunk kept or written. `known_within_budget`: the caller knows the
// chunk's text to be within the stream budget, which need not be measured then.
TranslationStep emit_chunk(StreamState& state, Json& chunk, bool known_within_budget) {
  const model::WireFormat wire = state.scope.wire;
  if (auto charged = streaming::charge_chunk_metadata(chunk, state.scope, true); !charged) {
    return std::unexpected(std::move(charged.error()));
  }
  if (wire == model::WireFormat::anthropic_messages) {
    if (auto merged = anthropic_extras(state, chunk); !merged) return std::unexpected(std::move(merged.error()));
  }

  const bool deferred = state.keep_chunk_value && state.defer_chunk_text;
  if (wire != model::WireFormat::openai_chat) {
    if (state.keep_chunk_value &&
        (known_within_budget || corvane::json::json_text_within_budget(chunk, corvane::json::STREAM_JSON_BUDGET))) {
      std::string text = deferred ? std::string() : corvane::json::to_json_string(chunk);
      state.chunk_value = std::move(chunk);
      return text;
    }
    return corvane::json::to_json_string(chunk);
  }
  // The usage merge takes the chunk as the value its text would read back as, and leaves it as it writes it.
  if (deferred) {
    auto merged = known_within_budget ? streaming::merge_chunk_usage_unwritten_within_budget(state.usage_tracker, chunk)
                                      : streaming::merge_chunk_usage_unwritten(state.usage_tracker, chunk);
    if (!merged) {
      return std::unexpected(std::move(merged.error()));
    }
    state.chunk_value = std::move(chunk);
    return std::string();
  }
  auto merged = streaming::merge_chunk_usage_kept(state.usage_tracker, chunk);
  if (!merged) return std::unexpected(std::move(merged.error()));
  if (state.keep_chunk_value) state.chunk_value = std::move(chunk);
  return std::move(*merged);
}

// As translate_event goes for a message_start or message_delta event of the plain shape: its usage merged, its
// chunk made and assembled (the assembler reads only the event's type of it), its choice tracked. Its identity
// is the chunk's own (a start's id) or none, as the event offers no other.
TranslationStep translate_message(StreamState& state, const MessageEvent& event) {
  const bool start = event.kind == MessageEvent::Kind::start;
  if (auto merged = streaming::anthropic_stream_usage_merge(state.usage_tracker, &event.usage); !merged) {
    return std::unexpected(std::move(merged.error()));
  }
  Json made = start ? providers::anthropic_opening_chunk(state.scope.model, event.id, event.usage)
                    : providers::anthropic_closing_chunk(state.scope.model, event.stop_reason,
                                                         state.usage_tracker.anthropic_usage);
  static const Json kStartType = Json::object({{"type", "message_start"}});
  static const Json kDeltaType = Json::object({{"type", "message_delta"}});
  auto assembled =
      streaming::toolcall::assemble_tool_delta_value(state.assembler, start ? kStartType : kDeltaType, std::move(made));
  if (!assembled) return std::unexpected(std::move(assembled.error()));
  if (!*assembled) return std::nullopt;
  Json& chunk = **assembled;
  if (auto tracked = track_choices(state, chunk); !tracked) return std::unexpected(std::move(tracked.error()));
  return emit_chunk(state, chunk);
}

// As translate_event goes for a Chat Completions finish or usage chunk of the plain shape: no upstream error, no
// reasoning, and the chunk's own identity, which is whole. The row passes a finish through and normalises a usage
// chunk's usage; the rest is the general way's.
TranslationStep translate_chat(StreamState& state, ChatEvent& event) {
  // The assembler reads only the choices of an event, which the usage's normalising leaves as they are: the
  // normalised event stands for both.
  if (event.kind == ChatEvent::Kind::usage) usage::normalize_response_usage(event.value);
  auto assembled = streaming::toolcall::assemble_tool_delta_passthrough(state.assembler, std::move(event.value));
  if (!assembled) return std::unexpected(std::move(assembled.error()));
  if (!*assembled) return std::nullopt;
  Json& chunk = **assembled;
  if (auto tracked = track_choices(state, chunk); !tracked) return std::unexpected(std::move(tracked.error()));
  // Read from at most an eighth of the budget's bytes, with counts and texts alone and a few usage members added,
  // the chunk is far within the budget unless the finish placed whole tool calls in its delta.
  const Json* choice = first_choice(chunk);
  const Json* delta = choice != nullptr ? corvane::json::object_member(*choice, "delta") : nullptr;
  const bool as_read = chunk["choices"].size() == (event.kind == ChatEvent::Kind::finish ? 1U : 0U) &&
                       (choice == nullptr || (delta != nullptr && delta->empty()));
  return emit_chunk(state, chunk, as_read);
}

}  // namespace

TranslationStep translate_chat_event(StreamState& state, ChatEvent event) {
  state.chunk_value.reset();
  auto step = translate_chat(state, event);
  if (!step) {
    state.ended = true;
    streaming::stream_state_reset(state);
  }
  return step;
}

TranslationStep translate_message_event(StreamState& state, const MessageEvent& event) {
  state.chunk_value.reset();
  auto step = translate_message(state, event);
  if (!step) {
    state.ended = true;
    streaming::stream_state_reset(state);
  }
  return step;
}

TranslationStep translate_stream_event(StreamState& state, std::string_view payload) {
  auto step = translate(state, payload);
  if (!step) {
    state.ended = true;
    streaming::stream_state_reset(state);
  }
  return step;
}

std::expected<void, GatewayError> translate_plain_delta(StreamState& state, const TextDeltaChunk& chunk) {
  // As translate_event goes for such a chunk: no tool delta to collect, its one choice open and unfinished, and on
  // the chat wire the usage bookkeeping told of its activity; nothing else it does changes anything.
  streaming::toolcall::count_event_without_tool_deltas(state.assembler);
  Checked step = track_choice(state, chunk.choice, false, true);
  if (step && state.scope.wire == model::WireFormat::openai_chat) {
    step = streaming::merge_open_choice_usage(state.usage_tracker, chunk.choice);
  }
  if (!step) {
    state.ended = true;
    streaming::stream_state_reset(state);
  }
  return step;
}

TranslationStep translate_stream_event_read(StreamState& state, Json event, std::size_t payload_bytes) {
  state.chunk_value.reset();
  TranslationStep step;
  if (state.ended) {
    step = std::unexpected(GatewayError::stream("stream already ended"));
  } else if (state.terminal_seen) {
    return std::nullopt;
  } else {
    step = translate_event(state, event, payload_bytes);
  }
  if (!step) {
    state.ended = true;
    streaming::stream_state_reset(state);
  }
  return step;
}

}  // namespace corvane::dispatch::translate
