// The answer side of the native chat conversions: the native answer, its usage, and the model list.
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "catalog/builtin.hpp"
#include "catalog/global.hpp"
#include "dispatch/convert.hpp"
#include "json/lookup.hpp"
#include "platform/uuid.hpp"
#include "reasoning/reasoning_text.hpp"
#include "usage/usage.hpp"

namespace corvane::dispatch {
namespace {

using corvane::json::members_of;
using nlohmann::json;

// Lookups that find nothing return a reference to this one null value, so callers can test its
// type without checking a pointer first.
const json kNull;

// The member, or null when absent or when `value` is no object.
const json& member(const json& value, std::string_view name) { return corvane::json::member_or_null(value, name); }

// The library's is_number_integer also holds for unsigned numbers, so those are split off and
// range-checked before the cast: 9223372036854775808 is one past the signed maximum and gives
// nothing instead of a negative time. Fractions, texts and null give nothing too, and
// response_from then tries its next source.
std::optional<std::int64_t> signed_seconds(const json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// "chat_" and 32 hex digits. Should the system generator fail, an answer still needs an id: it is a label for
// the client, not a secret, so the standard library's source serves then.
std::string new_chat_id() {
  if (auto uuid = platform::uuid_v4()) return "chat_" + uuid->hex();
  std::random_device source;
  // Each draw of the source gives 32 bits: one fills the upper half of the seed, the other the
  // lower half, and the clock is mixed in on top.
  std::mt19937_64 mix((static_cast<std::uint64_t>(source()) << 32) ^ source() ^
                      static_cast<std::uint64_t>(now_seconds()));
  // The masks give the digits the layout of a version 4 UUID, as on the normal path: bits 12 to 15
  // of the high half become 4, so the 13th hex digit is a 4, and the top two bits of the low half
  // become 10, so the 17th digit is 8, 9, a or b.
  const std::uint64_t high = (mix() & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  const std::uint64_t low = (mix() & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  // Padding each half to 16 digits keeps the length at 32 when a half starts with zeros.
  return fmt::format("chat_{:016x}{:016x}", high, low);
}

// The sum, or the largest value when it would wrap. The test subtracts instead of adding, so it
// cannot overflow itself: with a at two below the maximum, b = 5 exceeds the remaining 2 and the
// maximum is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Anything but an object, including the null response_from passes for an answer without usage,
// gives the default Usage.
model::Usage chat_usage_from_json(const json& usage) {
  model::Usage out;
  if (!usage.is_object()) return out;
  // Every field is found in one walk over the members: a lookup per field cost more than the rest of this.
  enum Field : std::size_t {
    // These values index kNames and the result of members_of, so both lists must keep the same
    // order and length.
    kIn, kOut, kTotal, kReasoning, kDetails, kUncached, kCacheRead, kCacheWrite, kCost, kSource
  };
  static constexpr std::array<std::string_view, 10> kNames{
      "prompt_tokens",         "completion_tokens", "total_tokens",       "reasoning_tokens",
      "completion_tokens_details", "uncached_input_tokens", "cache_read_tokens", "cache_write_tokens",
      "cost_usd",              "cost_source"};
  const auto found = members_of(usage, kNames);
  const auto field = [&](Field f) -> const json& { return found[f] != nullptr ? *found[f] : kNull; };
  const auto count = [&](Field f) { return usage::usage_count(field(f)); };
  out.input_tokens = count(kIn).value_or(0);
  out.output_tokens = count(kOut).value_or(0);
  // A missing or unusable total is computed from the two counts just read, which must therefore be
  // set first: 12 prompt and 30 completion tokens without a total give 42.
  out.total_tokens = count(kTotal).value_or(saturating_add(out.input_tokens, out.output_tokens));
  // The top-level count wins whenever it is present, even if it is no usable count and so becomes
  // 0; the nested details are consulted only when it is absent.
  if (found[kReasoning] != nullptr) {
    out.reasoning_tokens = count(kReasoning).value_or(0);
  } else {
    out.reasoning_tokens = usage::usage_count(member(field(kDetails), "reasoning_tokens")).value_or(0);
  }
  out.uncached_input_tokens = count(kUncached).value_or(0);
  out.cache_read_tokens = count(kCacheRead).value_or(0);
  out.cache_write_tokens = count(kCacheWrite).value_or(0);
  if (const json& cost = field(kCost); cost.is_number()) out.cost_usd = cost.get<double>();
  if (const json& source = field(kSource); source.is_string()) out.cost_source = source.get<std::string>();
  return out;
}

namespace {

// A member's value: moved out of an answer the caller is done with, else copied.
template <class Value>
json take_value(Value& value) {
  // The constness of the argument decides: a const answer is copied from, a mutable one is left
  // with a moved-from member that must not be read for its value again.
  if constexpr (std::is_const_v<Value>) {
    return value;
  } else {
    return std::move(value);
  }
}

// A text member by the same copy-or-move rule as take_value. Missing and non-text members give
// nothing, while an empty text is kept as an empty text.
template <class Value>
std::optional<std::string> take_text(Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  if constexpr (std::is_const_v<Value>) {
    return value->template get_ref<const std::string&>();
  } else {
    return std::move(value->template get_ref<std::string&>());
  }
}

// One body serves both chat_response_from_json overloads: Value is const json for the copying one
// and json for the moving one. Members are looked up level by level (answer, first choice,
// message), and a level that is missing yields an array of null pointers, so the later code needs
// no separate case for it.
template <class Value>
model::ChatResponse response_from(Value& answer, std::string_view provider, std::uint64_t latency_ms) {
  // Each enum here numbers the names in the lookup that follows it; a name added to one needs its
  // place in the other.
  enum { kChoices, kCreatedAt, kCreated, kServed, kId, kModel, kUsage };
  const auto top = members_of(answer, std::array<std::string_view, 7>{"choices", "created_at", "created",
                                                                     "x-corvane-served-model", "id", "model", "usage"});
  Value* choice = nullptr;
  if (Value* choices = top[kChoices]; choices != nullptr && choices->is_array() && !choices->empty()) {
    choice = &choices->front();
  }
  enum { kFinish, kMessage, kStopSequence, kPauseTurn, kContextFull };
  const auto in_choice =
      choice != nullptr
          ? members_of(*choice, std::array<std::string_view, 5>{"finish_reason", "message", "stop_sequence",
                                                                "pause_turn", "context_window_exceeded"})
          : std::array<Value*, 5>{};
  enum { kRefusal, kContent, kCalls, kReasoning, kOutput };
  const auto in_message =
      in_choice[kMessage] != nullptr
          ? members_of(*in_choice[kMessage], std::array<std::string_view, 5>{"refusal", "content", "tool_calls",
                                                                             "reasoning", "responses_output"})
          : std::array<Value*, 5>{};

  model::ChatResponse out;
  const auto seconds = [&](std::size_t at) { return top[at] != nullptr ? signed_seconds(*top[at]) : std::nullopt; };
  // "created_at" is preferred to "created", and the current time serves when neither is a usable
  // integer.
  if (auto at = seconds(kCreatedAt)) {
    out.created_at = *at;
  } else if (auto created = seconds(kCreated)) {
    out.created_at = *created;
  } else {
    out.created_at = now_seconds();
  }
  out.finish_reason = take_text(in_choice[kFinish]);
  out.stop_sequence = take_text(in_choice[kStopSequence]);
  // Comparing with true holds only for a JSON boolean true; the number 1 or the text "true" leaves
  // the flag false.
  out.pause_turn = in_choice[kPauseTurn] != nullptr && *in_choice[kPauseTurn] == true;
  out.context_window_exceeded = in_choice[kContextFull] != nullptr && *in_choice[kContextFull] == true;
  out.served_model = take_text(top[kServed]);
  // An empty id counts as missing, so the client gets a generated one in both cases.
  if (auto id = take_text(top[kId]); id && !id->empty()) {
    out.id = std::move(*id);
  } else {
    out.id = new_chat_id();
  }
  out.model = take_text(top[kModel]).value_or(std::string());
  out.provider = std::string(provider);

  out.message.role = "assistant";
  out.message.refusal = take_text(in_message[kRefusal]);
  if (in_message[kContent] != nullptr) out.message.content = take_value(*in_message[kContent]);
  // An explicit null is treated like an absent member, leaving tool_calls unset.
  if (Value* calls = in_message[kCalls]; calls != nullptr && !calls->is_null()) {
    out.message.tool_calls = take_value(*calls);
  }
  // The text is read before the blocks are taken.
  if (in_choice[kMessage] != nullptr) {
    std::string text = reasoning::reasoning_text(*in_choice[kMessage]);
    if (!text.empty()) out.reasoning = std::move(text);
  }
  if (in_message[kReasoning] != nullptr) out.message.reasoning = take_value(*in_message[kReasoning]);
  if (in_message[kOutput] != nullptr) out.message.responses_output = take_value(*in_message[kOutput]);

  out.usage = chat_usage_from_json(top[kUsage] != nullptr ? *top[kUsage] : kNull);
  out.latency_ms = latency_ms;
  return out;
}

}  // namespace

model::ChatResponse chat_response_from_json(const json& answer, std::string_view provider, std::uint64_t latency_ms) {
  return response_from(answer, provider, latency_ms);
}

model::ChatResponse chat_response_from_json(json&& answer, std::string_view provider, std::uint64_t latency_ms) {
  // A named rvalue reference is an lvalue, so Value is deduced as non-const json and the helpers
  // move out of the answer.
  return response_from(answer, provider, latency_ms);
}

// The fallbacks for time, id and model must stay in step with response_from, since both forms of
// one answer have to give the same result.
model::ChatResponse chat_response_from_plain(providers::PlainChatAnswer&& answer, std::string_view provider,
                                             std::uint64_t latency_ms) {
  model::ChatResponse out;
  out.created_at = answer.created ? *answer.created : now_seconds();
  out.finish_reason = std::move(answer.finish_reason);
  if (answer.id && !answer.id->empty()) {
    out.id = std::move(*answer.id);
  } else {
    out.id = new_chat_id();
  }
  out.model = answer.model ? std::move(*answer.model) : std::string();
  out.provider = std::string(provider);
  out.message.refusal = std::move(answer.refusal);
  out.message.content = std::move(answer.content);
  // The typed form only flags an empty list, which is written as an empty array to keep it
  // distinct from no tool calls.
  if (answer.empty_tool_calls) out.message.tool_calls = json::array();
  out.usage = std::move(answer.usage);
  out.latency_ms = latency_ms;
  return out;
}

model::ModelsList build_models_list(std::span<const std::string_view> providers) {
  model::ModelsList out;
  for (const catalog::BuiltinModel* entry : catalog::builtin_models(providers)) {
    // Stays 0 for a model that does not resolve or has no release date; otherwise it is midnight
    // UTC of that day, so 1970-01-02 would give 86400.
    std::int64_t created = 0;
    if (const auto found = catalog::catalog_resolve(entry->id); found && found->release_date) {
      const std::chrono::sys_days day{*found->release_date};
      created = std::chrono::duration_cast<std::chrono::seconds>(day.time_since_epoch()).count();
    }
    // Both lists get one entry per model in the same order: data with the creation time, models
    // with the provider's own model field.
    out.data.push_back({std::string(entry->id), "model", created, std::string(entry->provider)});
    out.models.push_back({std::string(entry->id), std::string(entry->provider), std::string(entry->model)});
  }
  return out;
}

}  // namespace corvane::dispatch
