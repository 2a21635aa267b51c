#include "providers/openai_answer.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "json/bounded.hpp"
#include "json/lookup.hpp"
#include "providers/answer_passes.hpp"
#include "providers/stream_chunk.hpp"
#include "json/text.hpp"
#include "json/write.hpp"
#include "reasoning/stream_normalize.hpp"
#include "streaming/payload_checks.hpp"
#include "streaming/toolcall/responses_calls.hpp"
#include "usage/usage.hpp"

namespace corvane::providers {
namespace {

using gateway::GatewayError;
using Json = nlohmann::json;

using corvane::json::object_member;
using corvane::json::text_member;

// The member at name/inner, or null when either step is missing.
const Json* nested_member(const Json& value, std::string_view name, std::string_view inner) {
  const Json* outer = object_member(value, name);
  return outer != nullptr ? object_member(*outer, inner) : nullptr;
}

// {"choices":[{"delta":D,"finish_reason":F,"index":0}],"model":M,"object":"chat.completion.chunk"[,"usage":U]}
// written directly, in the member order the JSON value would give it.
std::string chunk_text(std::string_view model, std::string_view delta, const Json* delta_value,
                       const char* finish_reason, const Json* usage) {
  std::string out;
  out.reserve(96 + model.size() + delta.size());
  corvane::json::JsonObjectWriter chunk(out);
  std::string& choices = chunk.key("choices");
  choices += "[{\"delta\":";
  if (delta_value != nullptr) {
    choices += "{\"refusal\":";
    corvane::json::append_json(choices, *delta_value);
    choices += '}';
  } else {
    choices += delta;
  }
  choices += ",\"finish_reason\":";
  if (finish_reason != nullptr) {
    corvane::json::append_json_string(choices, finish_reason);
  } else {
    choices += "null";
  }
  choices += ",\"index\":0}]";
  chunk.string("model", model);
  chunk.string("object", "chat.completion.chunk");
  if (usage != nullptr) chunk.value("usage", *usage);
  chunk.finish();
  return out;
}

std::string content_chunk(std::string_view model, std::string_view text) {
  std::string delta = "{\"content\":";
  corvane::json::append_json_string(delta, text);
  delta += '}';
  return chunk_text(model, delta, nullptr, nullptr, nullptr);
}

// The finish reason and usage of the closing chunk; no usage when the answer carried none.
struct CompletedParts {
  const char* finish;
  std::optional<Json> usage;
};

// The finish reason of an answer cut short: its content filter when it says so, else its token limit.
const char* incomplete_finish(const Json& answer) {
  const std::string* reason = text_member(corvane::json::member_or_null(answer, "incomplete_details"), "reason");
  return reason != nullptr && *reason == "content_filter" ? "content_filter" : "length";
}

// The events that end an answer: "response.incomplete" is one cut short (by its token limit or its content
// filter), as a whole answer of status "incomplete" is.
bool is_closing_event(const Json& event) {
  const std::string* type = text_member(event, "type");
  return type != nullptr && (*type == "response.completed" || *type == "response.incomplete");
}

CompletedParts completed_parts(const Json& event, StreamUsageMap usage_of) {
  const Json& response = corvane::json::member_or_null(event, "response");
  const std::string* status = text_member(response, "status");
  const bool incomplete =
      corvane::json::type_is(event, "response.incomplete") || (status != nullptr && *status == "incomplete");
  const char* finish = incomplete ? incomplete_finish(response) : "stop";

  const Json* upstream = object_member(response, "usage");
  if (upstream == nullptr || !upstream->is_object()) return {finish, std::nullopt};
  return {finish, usage_of(*upstream)};
}

std::string completed_chunk(std::string_view model, const Json& event, StreamUsageMap usage_of) {
  const CompletedParts parts = completed_parts(event, usage_of);
  return chunk_text(model, "{}", nullptr, parts.finish, parts.usage ? &*parts.usage : nullptr);
}

// The same chunk as the value its text reads as, built as such.
Json completed_chunk_value(std::string_view model, const Json& event, StreamUsageMap usage_of) {
  CompletedParts parts = completed_parts(event, usage_of);
  Json choice = Json::object();
  auto& choice_members = choice.get_ref<Json::object_t&>();
  choice_members.emplace("delta", Json::object());
  choice_members.emplace("finish_reason", parts.finish);
  choice_members.emplace("index", std::uint64_t{0});  // a count, as the reader gives "0"
  Json choices = Json::array();
  choices.get_ref<Json::array_t&>().push_back(std::move(choice));
  Json chunk = Json::object();
  auto& members = chunk.get_ref<Json::object_t&>();
  members.emplace("choices", std::move(choices));
  members.emplace("model", std::string(model));
  members.emplace("object", "chat.completion.chunk");
  if (parts.usage) members.emplace("usage", std::move(*parts.usage));
  return chunk;
}

// The OpenAI stream usage: the answer mapping, with a reasoning count always present.
Json openai_stream_usage(const Json& source) {
  if (auto plain = plain_responses_usage(source)) return plain_stream_usage_to_chat(*plain);
  Json usage = openai_usage_to_chat(source);
  if (!usage.contains("reasoning_tokens")) {
    const Json* reasoning = nested_member(source, "output_tokens_details", "reasoning_tokens");
    usage["reasoning_tokens"] = reasoning != nullptr ? *reasoning : Json(std::uint64_t{0});
  }
  return usage;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the whole data reads as the trimmed text does: only JSON's own white space surrounds it.
bool only_json_space_around(std::string_view data, std::string_view trimmed) {
  const auto lead = static_cast<std::size_t>(trimmed.data() - data.data());
  const std::string_view before = data.substr(0, lead);
  const std::string_view after = data.substr(lead + trimmed.size());
  return std::all_of(before.begin(), before.end(), is_json_space) &&
         std::all_of(after.begin(), after.end(), is_json_space);
}

struct ReadEvent {
  std::optional<Json> value;  // none for empty data and the "[DONE]" marker
  bool whole_data_is_json = false;
};

// The event in the data, trimmed of Unicode white space and read under the stream budget: over it (the reader's
// own nesting refusal included) is the Stream complexity error, whatever white space surrounds the event; any
// other failure is the Json error.
GatewayResult<ReadEvent> read_event(std::string_view data) {
  const std::string_view trimmed = corvane::json::trim_unicode_space(data);
  if (trimmed.empty() || trimmed == "[DONE]") return ReadEvent{};
  auto event = streaming::read_upstream_json(trimmed);
  if (!event) return std::unexpected(std::move(event.error()));
  return ReadEvent{std::move(*event), only_json_space_around(data, trimmed)};
}

}  // namespace

Json openai_usage_to_chat(const Json& usage) {
  // Each name is set once: the members are placed, not looked up and assigned.
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.emplace("prompt_tokens", corvane::json::member_or_zero(usage, "input_tokens"));
  members.emplace("completion_tokens", corvane::json::member_or_zero(usage, "output_tokens"));
  usage::set_canonical_total(members, object_member(usage, "total_tokens"));

  const Json* cached = nested_member(usage, "input_tokens_details", "cached_tokens");
  if (cached == nullptr) cached = nested_member(usage, "prompt_tokens_details", "cached_tokens");
  if (cached != nullptr) {
    Json details = Json::object();
    details.get_ref<Json::object_t&>().emplace("cached_tokens", *cached);
    members.emplace("prompt_tokens_details", std::move(details));
  }

  if (const Json* details = object_member(usage, "output_tokens_details"); details != nullptr) {
    members.emplace("completion_tokens_details", *details);
    if (const Json* reasoning = object_member(*details, "reasoning_tokens"); reasoning != nullptr) {
      members.emplace("reasoning_tokens", *reasoning);
    }
  }
  usage::resolve_cache_tokens(usage, out);
  return out;
}

namespace {

// The one member of a details object, when it is a count of that name.
bool single_count(const Json& details, std::string_view name, std::optional<std::uint64_t>& out) {
  if (!details.is_object()) return false;
  const auto& members = details.get_ref<const Json::object_t&>();
  if (members.size() != 1) return false;
  const auto& [member_name, value] = *members.begin();
  if (std::string_view(member_name) != name || !value.is_number_unsigned()) return false;
  out = value.get<std::uint64_t>();
  return true;
}

bool unsigned_count(const Json& value, std::uint64_t& out) {
  if (!value.is_number_unsigned()) return false;
  out = value.get<std::uint64_t>();
  return true;
}

// Members placed in name order at the end of the map, where each goes without a search.
void place(Json::object_t& members, std::string_view name, Json value) {
  members.emplace_hint(members.end(), std::piecewise_construct, std::forward_as_tuple(name),
                       std::forward_as_tuple(std::move(value)));
}

Json single_count_object(std::string_view name, std::uint64_t count) {
  Json out = Json::object();
  place(out.get_ref<Json::object_t&>(), name, count);
  return out;
}

// The cache members as usage::resolve_cache_tokens gives them for such a usage: the cached count is the read one,
// none is written, and the input count includes the cached one.
void place_cache_read_write(Json::object_t& members, const PlainResponsesUsage& usage) {
  place(members, "cache_read_tokens", usage.cached.value_or(0));
  place(members, "cache_write_tokens", std::uint64_t{0});
}

std::uint64_t uncached_input(const PlainResponsesUsage& usage) {
  const std::uint64_t read = usage.cached.value_or(0);
  return read > usage.input ? 0 : usage.input - read;
}

}  // namespace

std::optional<PlainResponsesUsage> plain_responses_usage(const Json& usage) {
  if (!usage.is_object()) return std::nullopt;
  const auto& members = usage.get_ref<const Json::object_t&>();
  if (members.size() < 3 || members.size() > 5) return std::nullopt;
  PlainResponsesUsage out;
  unsigned counts = 0;
  for (const auto& [key, value] : members) {
    // The names differ in length but for input and total: the length decides before any comparison.
    const std::string_view name = key;
    bool read = false;
    switch (name.size()) {
      case 12:
        if (name == "input_tokens" || name == "total_tokens") {
          read = unsigned_count(value, name[0] == 'i' ? out.input : out.total);
          ++counts;
        }
        break;
      case 13:
        if (name == "output_tokens") {
          read = unsigned_count(value, out.output);
          ++counts;
        }
        break;
      case 20:
        read = name == "input_tokens_details" && single_count(value, "cached_tokens", out.cached);
        break;
      case 21:
        read = name == "output_tokens_details" && single_count(value, "reasoning_tokens", out.reasoning);
        break;
      default:
        break;
    }
    if (!read) return std::nullopt;
  }
  if (counts != 3) return std::nullopt;
  return out;
}

Json plain_stream_usage_to_chat(const PlainResponsesUsage& usage) {
  // In name order: cache_read, cache_write, completion[, its details], prompt[, its details], reasoning, total,
  // uncached.
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  place_cache_read_write(members, usage);
  place(members, "completion_tokens", usage.output);
  if (usage.reasoning) place(members, "completion_tokens_details", single_count_object("reasoning_tokens", *usage.reasoning));
  place(members, "prompt_tokens", usage.input);
  if (usage.cached) place(members, "prompt_tokens_details", single_count_object("cached_tokens", *usage.cached));
  place(members, "reasoning_tokens", usage.reasoning.value_or(0));
  place(members, "total_tokens", usage.total);
  place(members, "uncached_input_tokens", uncached_input(usage));
  return out;
}

usage::CanonicalUsage plain_stream_usage_canonical(const PlainResponsesUsage& usage) {
  // The converted usage is the source's members again; the canonical members join them. In name order:
  // cache_read, cache_write, completion[, its details], input[, its details], output[, its details], prompt
  // [, reasoning], total, uncached.
  usage::CanonicalUsage result;
  result.from_answer = false;
  result.counts_present = true;
  result.all_zero = usage.input == 0 && usage.output == 0 && usage.cached.value_or(0) == 0;
  result.usage = Json::object();
  auto& members = result.usage.get_ref<Json::object_t&>();
  place_cache_read_write(members, usage);
  place(members, "completion_tokens", usage.output);
  if (usage.reasoning) place(members, "completion_tokens_details", single_count_object("reasoning_tokens", *usage.reasoning));
  place(members, "input_tokens", usage.input);
  if (usage.cached) place(members, "input_tokens_details", single_count_object("cached_tokens", *usage.cached));
  place(members, "output_tokens", usage.output);
  if (usage.reasoning) place(members, "output_tokens_details", single_count_object("reasoning_tokens", *usage.reasoning));
  place(members, "prompt_tokens", usage.input);
  if (usage.reasoning) place(members, "reasoning_tokens", *usage.reasoning);
  place(members, "total_tokens", usage.total);
  place(members, "uncached_input_tokens", uncached_input(usage));
  return result;
}

void collect_message_parts(const Json& item, std::optional<std::string>& content, std::string& refusal) {
  const Json* parts = object_member(item, "content");
  if (parts == nullptr || !parts->is_array()) return;
  for (const Json& part : *parts) {
    if (const std::string* part_type = text_member(part, "type"); part_type != nullptr && *part_type == "refusal") {
      if (const std::string* text = text_member(part, "refusal"); text != nullptr) refusal += *text;
    }
    if (const std::string* text = text_member(part, "text"); text != nullptr) {
      if (content) {
        *content += *text;
      } else {
        content = *text;
      }
    }
  }
}

const char* terminal_finish_reason(const Json& answer, bool refused, bool has_calls) {
  const std::string* status = text_member(answer, "status");
  if (status == nullptr || (*status != "completed" && *status != "incomplete")) return nullptr;
  if (refused) return "content_filter";
  if (*status == "incomplete") return incomplete_finish(answer);
  return has_calls ? "tool_calls" : "stop";
}

GatewayResult<const Json*> responses_answer_output(const Json& answer) {
  if (const Json* error = object_member(answer, "error"); error != nullptr && !error->is_null()) {
    const std::string* message = text_member(*error, "message");
    return std::unexpected(GatewayError::provider_error(400, message != nullptr ? *message : "unknown error"));
  }
  const Json* output = object_member(answer, "output");
  if (output == nullptr || !output->is_array()) {
    return std::unexpected(GatewayError::provider_error(500, "no output in response"));
  }
  return output;
}

std::optional<Json> responses_given_usage(const Json& answer, StreamUsageMap usage_of) {
  const Json* usage = object_member(answer, "usage");
  if (usage == nullptr || !usage->is_object()) return std::nullopt;
  return usage_of(*usage);
}

GatewayResult<Json> responses_message_completion(std::string_view model, const Json& answer,
                                                 ResponsesMessage parts, std::optional<Json> usage,
                                                 std::string_view provider_label) {
  Json message = Json::object();
  message["role"] = "assistant";
  message["content"] = parts.content ? Json(std::move(*parts.content)) : Json(nullptr);
  const bool refused = !parts.refusal.empty();
  if (refused) message["refusal"] = std::move(parts.refusal);
  const bool has_calls = !parts.calls.empty();
  if (has_calls) message["tool_calls"] = std::move(parts.calls);
  if (!parts.hosted_output.is_null()) message["responses_output"] = std::move(parts.hosted_output);

  const char* finish = terminal_finish_reason(answer, refused, has_calls);
  if (finish == nullptr) {
    std::string text(provider_label);
    text += " response has no supported terminal status";
    return std::unexpected(GatewayError::provider_error(502, std::move(text)));
  }

  return single_choice_completion(model, answer, std::move(message), finish, std::move(usage));
}

GatewayResult<Json> openai_answer_to_chat(std::string_view model, const Json& answer) {
  auto output = responses_answer_output(answer);
  if (!output) return std::unexpected(std::move(output.error()));

  ResponsesMessage parts;
  for (const Json& item : **output) {
    const std::string* type = text_member(item, "type");
    if (type == nullptr) continue;
    if (*type == "function_call" || *type == "custom_tool_call") {
      auto call = streaming::toolcall::responses_call_to_canonical(item);
      if (!call) return std::unexpected(std::move(call.error()));
      parts.calls.push_back(std::move(*call));
    } else if (*type == "message") {
      collect_message_parts(item, parts.content, parts.refusal);
    }
  }
  if (auto hosted = streaming::toolcall::hosted_tool_output(answer); !hosted.empty()) {
    parts.hosted_output = Json::array();
    parts.hosted_output.get_ref<Json::array_t&>() = std::move(hosted);
  }
  return responses_message_completion(model, answer, std::move(parts),
                                      responses_given_usage(answer, openai_usage_to_chat), "OpenAI");
}

std::optional<std::string> openai_event_value_to_chunk(std::string_view model, const Json& event) {
  return responses_event_value_to_chunk(model, event, openai_stream_usage);
}

std::optional<std::string> responses_event_value_to_chunk(std::string_view model, const Json& event,
                                                          StreamUsageMap usage_of) {
  const std::string* type = text_member(event, "type");
  if (type == nullptr) return std::nullopt;
  if (*type == "response.output_text.delta") {
    const std::string* delta = text_member(event, "delta");
    if (delta == nullptr || delta->empty()) return std::nullopt;
    return content_chunk(model, *delta);
  }
  if (*type == "response.refusal.delta") {
    return chunk_text(model, {}, &corvane::json::member_or_null(event, "delta"), nullptr, nullptr);
  }
  if (*type == "response.completed" || *type == "response.incomplete") return completed_chunk(model, event, usage_of);
  return std::nullopt;
}

GatewayResult<std::optional<std::string>> openai_event_to_chunk(std::string_view model, std::string_view data) {
  auto event = read_event(data);
  if (!event) return std::unexpected(std::move(event.error()));
  if (!event->value) return std::nullopt;
  return openai_event_value_to_chunk(model, *event->value);
}

namespace {

// The chunk of an event that is the whole data, then the reasoning pass.
GatewayResult<std::optional<std::string>> whole_event_chunk(const Provider& provider, std::string_view model,
                                                            const Json& event, StreamUsageMap usage_of) {
  auto chunk = responses_event_value_to_chunk(model, event, usage_of);
  // On the Responses wire a text delta carries no reasoning, and its chunk holds nothing the pass strips and is
  // sent or dropped as the pass would: the pass would write the same text back, so it (and its scope) is skipped.
  if (corvane::json::type_is(event, "response.output_text.delta")) return chunk;
  return reasoning::normalize_stream_reasoning(provider.scope_for_model(model), event, std::move(chunk));
}

}  // namespace

GatewayResult<std::optional<std::string>> responses_stream_event(const Provider& provider, std::string_view model,
                                                                 std::string_view data) {
  return responses_stream_event(provider, model, data, openai_stream_usage);
}

GatewayResult<std::optional<std::string>> responses_stream_event(const Provider& provider, std::string_view model,
                                                                 std::string_view data, StreamUsageMap usage_of) {
  // The trimmed event is read once, under the stream budget, for the complexity check, the conversion and the
  // reasoning pass alike; the reasoning pass only sees data that is one JSON document as a whole.
  auto event = read_event(data);
  if (!event) return std::unexpected(std::move(event.error()));
  if (!event->value) return std::nullopt;
  if (!event->whole_data_is_json) return responses_event_value_to_chunk(model, *event->value, usage_of);
  return whole_event_chunk(provider, model, *event->value, usage_of);
}

std::optional<Json> responses_text_delta_chunk(std::string_view model, const Json& event) {
  if (!corvane::json::type_is(event, "response.output_text.delta")) return std::nullopt;
  const std::string* delta = text_member(event, "delta");
  if (delta == nullptr || delta->empty()) return std::nullopt;
  return content_chunk_value(model, *delta);
}

GatewayResult<std::optional<std::string>> responses_stream_value(const Provider& provider, std::string_view model,
                                                                 const nlohmann::json& event) {
  return whole_event_chunk(provider, model, event, openai_stream_usage);
}

Json openai_closing_chunk_value(std::string_view model, const Json& event) {
  return completed_chunk_value(model, event, openai_stream_usage);
}

GatewayResult<std::optional<Json>> responses_stream_chunk(const Provider& provider, std::string_view model,
                                                          const Json& event) {
  // Only a chunk-making event or one that may carry reasoning has anything to give: most lifecycle events have not.
  const bool may_carry = reasoning::stream_event_may_carry_reasoning(model::WireFormat::openai_responses, event);
  std::optional<Json> chunk;
  std::optional<std::string> made;
  if (is_closing_event(event)) {
    chunk = completed_chunk_value(model, event, openai_stream_usage);
  } else {
    made = responses_event_value_to_chunk(model, event, openai_stream_usage);
    if (!made && !may_carry) return chunk;
  }
  if (made) {
    auto parsed = corvane::json::parse_json(*made);
    if (!parsed) return std::unexpected(GatewayError::json_error(std::move(parsed.error())));
    chunk = std::move(*parsed);
  }
  // As whole_event_chunk: a text delta skips the pass, as does a refusal delta, whose chunk the pass would give
  // back unchanged too.
  if (!may_carry) return chunk;
  return reasoning::normalize_stream_reasoning_chunk(provider.scope_for_model(model), event, std::move(chunk));
}

}  // namespace corvane::providers
