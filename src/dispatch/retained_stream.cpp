#include "dispatch/retained_stream.hpp"

#include <limits>
#include <utility>

#include "json/bounded.hpp"
#include "json/dispose.hpp"
#include "json/text.hpp"
#include "usage/cost.hpp"
#include "json/lookup.hpp"
#include "model/usage.hpp"
#include "providers/openai_answer.hpp"

namespace corvane::dispatch {

using gateway::GatewayError;
using model::WireFormat;
using nlohmann::json;
using streaming::RetainedSize;
using usage::CanonicalUsage;

namespace {

using model::add_saturating;
using model::sub_floor;

using corvane::json::object_member;

constexpr RetainedSize kIndexCharge{64, 1};

const json* usage_object(const json* value) { return value != nullptr && value->is_object() ? value : nullptr; }

void fail_limit(RetainedStreamState& state) {
  retained_stream_reset(state);
  state.error = streaming::retained_state_limit_error();
}

// Replaces a holding's charge on the budget and in the totals; false (and the state failed) when it cannot.
bool recharge(RetainedStreamState& state, RetainedSize& held, RetainedSize next) {
  if (!state.budget->charge(held, next)) {
    fail_limit(state);
    return false;
  }
  state.retained_bytes = add_saturating(sub_floor(state.retained_bytes, held.bytes), next.bytes);
  state.retained_items = add_saturating(sub_floor(state.retained_items, held.items), next.items);
  held = next;
  return true;
}

bool add_index(RetainedStreamState& state, std::set<std::uint64_t>& set, std::uint64_t index) {
  RetainedSize none;
  if (!recharge(state, none, kIndexCharge)) return false;
  set.insert(index);
  return true;
}

void remove_index(RetainedStreamState& state, std::set<std::uint64_t>& set, std::uint64_t index) {
  if (set.erase(index) == 0) return;
  state.budget->release(kIndexCharge);
  state.retained_bytes = sub_floor(state.retained_bytes, kIndexCharge.bytes);
  state.retained_items = sub_floor(state.retained_items, kIndexCharge.items);
}

// The final usage set to `usage` charged `next`, which carries a provider's charge when `provider_cost`.
void set_final_charged(RetainedStreamState& state, const std::optional<CanonicalUsage>& usage, RetainedSize next,
                       bool provider_cost) {
  RetainedSize held = state.final_charge;
  if (!recharge(state, held, next)) return;
  state.final_charge = held;
  state.final_has_provider_cost = usage && provider_cost;
  if (!usage || state.keeps_usage) {
    state.final_usage = usage;
  } else {
    state.final_usage = CanonicalUsage{nlohmann::json(), usage->from_answer, usage->counts_present, usage->all_zero};
  }
}

void set_final(RetainedStreamState& state, const std::optional<CanonicalUsage>& usage) {
  // Nothing held and nothing to hold (each text delta says so): a charge from nothing to nothing always fits, as
  // the budget never holds more than its limits, so there is nothing to do.
  if (!usage && !state.final_usage && state.final_charge.bytes == 0 && state.final_charge.items == 0) return;
  RetainedSize next;
  if (usage) {
    auto size = streaming::json_retained_size(usage->usage);
    if (!size) {
      fail_limit(state);
      return;
    }
    next = *size;
  }
  set_final_charged(state, usage, next, usage && usage::usage_has_provider_cost(usage->usage));
}

// What the canonical form of `counts` (a usage of counts alone, as convert_usage leaves it) costs to retain on a
// wire whose canonical form only adds count members, without making it: the counts' own figures, and one number
// member for each of those members they lack (a count it replaces was a number already).
std::optional<RetainedSize> canonical_counts_size(WireFormat wire, const json& counts) {
  auto size = streaming::retained_size_of(counts);
  if (!size) return std::nullopt;
  for (const std::string_view name : usage::canonical_count_members(wire)) {
    if (counts.contains(name)) continue;
    const RetainedSize member = streaming::retained_number_member_size(name);
    size->bytes = add_saturating(size->bytes, member.bytes);
    size->items = add_saturating(size->items, member.items);
  }
  return size;
}

std::optional<CanonicalUsage> stream_usage_of(WireFormat wire, const json* usage) {
  if (usage == nullptr) return std::nullopt;
  if (wire == WireFormat::openai_responses) {
    if (auto plain = providers::plain_responses_usage(*usage)) return providers::plain_stream_usage_canonical(*plain);
  }
  return usage::canonical_usage(wire, usage::convert_usage(*usage), false);
}

void observe_responses(RetainedStreamState& state, const json& event, std::optional<CanonicalUsage>& result) {
  const json* response = object_member(event, "response");
  result = stream_usage_of(WireFormat::openai_responses, usage_object(response ? object_member(*response, "usage") : nullptr));
  const bool closing =
      corvane::json::type_is(event, "response.completed") || corvane::json::type_is(event, "response.incomplete");
  if (closing && !state.error) set_final(state, result);
}

// Chat Completions choices and Gemini candidates follow the same rules under different names.
struct ChoiceNames {
  std::string_view usage;
  std::string_view list;
  std::string_view finish;
  bool gemini;
};

bool has_content(const json& element, bool gemini) {
  if (gemini) {
    const json* content = object_member(element, "content");
    const json* parts = content != nullptr ? object_member(*content, "parts") : nullptr;
    return parts != nullptr && parts->is_array() && !parts->empty();
  }
  const json* delta = object_member(element, "delta");
  return delta != nullptr && delta->is_object() && !delta->empty();
}

// A choice or candidate without a finish reason: seen, no longer finished, and no final usage yet. False once the
// state has failed.
bool observe_open_element(RetainedStreamState& state, std::set<std::uint64_t>& seen,
                          std::set<std::uint64_t>& finished_set, std::uint64_t index) {
  if (!seen.contains(index) && !add_index(state, seen, index)) return false;
  set_final(state, std::nullopt);
  if (state.error) return false;
  remove_index(state, finished_set, index);
  return true;
}

// A choice or candidate with a finish reason: seen and finished; new or with content, it is activity that voids
// the final usage. `content` tells whether it has content, asked only of one seen before. False once the state has
// failed.
template <class Content>
bool observe_finished_element(RetainedStreamState& state, std::set<std::uint64_t>& seen,
                              std::set<std::uint64_t>& finished_set, std::uint64_t index, Content&& content,
                              bool& activity) {
  bool is_new = false;
  if (!seen.contains(index)) {
    if (!add_index(state, seen, index)) return false;
    is_new = true;
  }
  if (is_new || content()) {
    set_final(state, std::nullopt);
    activity = true;
    if (state.error) return false;
  }
  return finished_set.contains(index) || add_index(state, finished_set, index);
}

// After the elements of an event with a usage object: its usage is the final one once every element seen has
// finished, unless a provider's charge already final would be lost to a usage without one and no activity.
// With `counts`, the Chat Completions usage of counts alone that a flags-only `result` stands for, its charge and
// whether it carries a provider's charge are read from them.
void observe_list_usage(RetainedStreamState& state, const std::set<std::uint64_t>& seen,
                        const std::set<std::uint64_t>& finished_set, bool activity,
                        const std::optional<CanonicalUsage>& result, const json* counts = nullptr) {
  if (seen.empty() || finished_set != seen) {
    set_final(state, std::nullopt);
    return;
  }
  // The canonical form leaves the provider's charge as it found it.
  const bool provider_cost = usage::usage_has_provider_cost(counts != nullptr ? *counts : result->usage);
  const bool keep = state.final_usage && state.final_has_provider_cost && !provider_cost && !activity;
  if (keep) return;
  if (counts == nullptr) {
    set_final(state, result);
    return;
  }
  const auto size = canonical_counts_size(WireFormat::openai_chat, *counts);
  if (!size) {
    fail_limit(state);
    return;
  }
  set_final_charged(state, result, *size, provider_cost);
}

void observe_choices(RetainedStreamState& state, const json& event, const ChoiceNames& names,
                     std::optional<CanonicalUsage>& result) {
  const WireFormat wire = names.gemini ? WireFormat::google_generate_content : WireFormat::openai_chat;
  const json* usage = usage_object(object_member(event, names.usage));
  result = stream_usage_of(wire, usage);
  if (state.error) return;

  auto& seen = names.gemini ? state.gemini_seen : state.chat_seen;
  auto& finished_set = names.gemini ? state.gemini_finished : state.chat_finished;
  bool activity = false;
  if (const json* list = object_member(event, names.list); list != nullptr && list->is_array()) {
    std::uint64_t position = 0;
    for (const json& element : *list) {
      const std::uint64_t k = position++;
      const json* index_member = object_member(element, "index");
      const std::uint64_t index = index_member != nullptr ? usage::usage_count(*index_member).value_or(k) : k;
      const json* finish = object_member(element, names.finish);
      const bool finished = finish != nullptr && finish->is_string();
      if (!finished) {
        activity = true;
        if (!observe_open_element(state, seen, finished_set, index)) break;
        continue;
      }
      const auto content = [&] { return has_content(element, names.gemini); };
      if (!observe_finished_element(state, seen, finished_set, index, content, activity)) break;
    }
  }
  if (state.error || usage == nullptr) return;
  observe_list_usage(state, seen, finished_set, activity, result);
}

// A message's usage object merged into what the stream has seen; `closing` when it comes with a message_delta
// whose stop reason is a text, which makes the merged usage the final one.
void observe_anthropic_usage(RetainedStreamState& state, const json& usage, bool closing,
                             std::optional<CanonicalUsage>& result) {
  json counts = usage::convert_usage(usage);
  if (!state.merged_usage.is_object()) state.merged_usage = json::object();
  auto& merged = state.merged_usage.get_ref<json::object_t&>();
  for (auto& [name, value] : counts.get_ref<json::object_t&>()) usage::set_usage_member(merged, name, std::move(value));
  if (!state.error) {
    for (const auto& [name, value] : usage.items()) {
      auto size = streaming::json_retained_size(value);
      if (!size) {
        fail_limit(state);
        break;
      }
      const auto existing = state.member_charges.find(name);
      RetainedSize held = existing != state.member_charges.end() ? existing->second : RetainedSize{};
      RetainedSize next = *size;
      if (!state.raw_usage.contains(name)) {
        next.bytes = add_saturating(add_saturating(next.bytes, name.size()), 64);
        next.items = add_saturating(next.items, 1);
      }
      if (!recharge(state, held, next)) break;
      state.raw_usage[name] = value;
      state.member_charges[name] = held;
    }
  }

  // Reported to a policy that reads no usage, it is only told of: its flags stand for it, and the final one is
  // charged what its canonical form would be.
  result = state.keeps_usage ? usage::canonical_usage(WireFormat::anthropic_messages, state.merged_usage, false)
                             : usage::canonical_usage_flags(WireFormat::anthropic_messages, state.merged_usage, false);
  if (!closing || !result) return;
  const json* output = object_member(usage, "output_tokens");
  if (output == nullptr || !usage::usage_count(*output)) {
    result->counts_present = false;
    result->all_zero = false;
  }
  if (state.error) return;
  if (state.keeps_usage) {
    set_final(state, result);
    return;
  }
  const auto size = canonical_counts_size(WireFormat::anthropic_messages, state.merged_usage);
  if (!size) {
    fail_limit(state);
    return;
  }
  set_final_charged(state, result, *size, usage::usage_has_provider_cost(state.merged_usage));
}

void observe_anthropic(RetainedStreamState& state, const json& event, std::optional<CanonicalUsage>& result) {
  const std::string* type = corvane::json::text_member(event, "type");
  const bool is_start = type != nullptr && *type == "message_start";
  const bool is_delta = type != nullptr && *type == "message_delta";
  const json* usage = nullptr;
  if (is_start) {
    const json* message = object_member(event, "message");
    usage = message != nullptr ? object_member(*message, "usage") : nullptr;
  } else {
    usage = object_member(event, "usage");
    if (!is_delta && usage_object(usage) == nullptr) return;
  }
  if (usage_object(usage) == nullptr) return;
  const json* delta = object_member(event, "delta");
  const json* stop = delta != nullptr ? object_member(*delta, "stop_reason") : nullptr;
  observe_anthropic_usage(state, *usage, is_delta && stop != nullptr && stop->is_string(), result);
}

// Only what the observers above read is built from a payload; the rest (the answer's text, above all) is checked
// and charged but never built.
using corvane::json::JsonMemberSelection;
using corvane::json::JsonSelection;

constexpr JsonSelection kRetainedWhole{true, {}, false, nullptr};
// Arrays and objects only counted: their elements and members are dropped.
constexpr JsonSelection kRetainedCountOnly{false, {}, false, &kRetainedCountOnly};
constexpr JsonSelection kRetainedNamesOnly{false, {}, true, nullptr};

constexpr JsonMemberSelection kChatChoiceMembers[] = {
    {"index", &kRetainedWhole}, {"finish_reason", &kRetainedWhole}, {"delta", &kRetainedNamesOnly}};
constexpr JsonSelection kChatChoice{false, kChatChoiceMembers, false, nullptr};
constexpr JsonSelection kChatChoices{false, {}, false, &kChatChoice};
constexpr JsonMemberSelection kChatMembers[] = {{"usage", &kRetainedWhole}, {"choices", &kChatChoices}};

constexpr JsonMemberSelection kGeminiContentMembers[] = {{"parts", &kRetainedCountOnly}};
constexpr JsonSelection kGeminiContent{false, kGeminiContentMembers, false, nullptr};
constexpr JsonMemberSelection kGeminiCandidateMembers[] = {
    {"index", &kRetainedWhole}, {"finishReason", &kRetainedWhole}, {"content", &kGeminiContent}};
constexpr JsonSelection kGeminiCandidate{false, kGeminiCandidateMembers, false, nullptr};
constexpr JsonSelection kGeminiCandidates{false, {}, false, &kGeminiCandidate};
constexpr JsonMemberSelection kGeminiMembers[] = {{"usageMetadata", &kRetainedWhole},
                                                  {"candidates", &kGeminiCandidates}};

constexpr JsonMemberSelection kUsageOnlyMembers[] = {{"usage", &kRetainedWhole}};
constexpr JsonSelection kUsageOnly{false, kUsageOnlyMembers, false, nullptr};
constexpr JsonMemberSelection kResponsesMembers[] = {{"type", &kRetainedWhole}, {"response", &kUsageOnly}};

constexpr JsonMemberSelection kStopReasonMembers[] = {{"stop_reason", &kRetainedWhole}};
constexpr JsonSelection kStopReasonOnly{false, kStopReasonMembers, false, nullptr};
constexpr JsonMemberSelection kAnthropicMembers[] = {
    {"type", &kRetainedWhole}, {"message", &kUsageOnly}, {"usage", &kRetainedWhole}, {"delta", &kStopReasonOnly}};

std::optional<CanonicalUsage> observe_event(RetainedStreamState& state, const json& event);

const JsonSelection& retained_selection(WireFormat wire) {
  static constexpr JsonSelection chat{false, kChatMembers, false, nullptr};
  static constexpr JsonSelection gemini{false, kGeminiMembers, false, nullptr};
  static constexpr JsonSelection responses{false, kResponsesMembers, false, nullptr};
  static constexpr JsonSelection anthropic{false, kAnthropicMembers, false, nullptr};
  switch (wire) {
    case WireFormat::openai_responses: return responses;
    case WireFormat::openai_chat: return chat;
    case WireFormat::google_generate_content: return gemini;
    case WireFormat::anthropic_messages: return anthropic;
  }
  return kRetainedWhole;
}

}  // namespace

RetainedStreamState retained_stream_state_new(gateway::ReplayScope scope, const gateway::RetentionLimits& limits) {
  RetainedStreamState state;
  state.scope = std::move(scope);
  state.budget = std::make_shared<streaming::RetentionBudget>(limits.metadata_bytes, limits.metadata_items);
  return state;
}

std::expected<std::optional<CanonicalUsage>, GatewayError> retained_stream_observe(RetainedStreamState& state,
                                                                                   std::string_view data) {
  const std::string_view payload = corvane::json::trim_unicode_space(data);
  if (payload.empty() || payload == "[DONE]") return std::nullopt;
  auto parsed = corvane::json::json_from_str_bounded_selected(payload, corvane::json::STREAM_JSON_BUDGET,
                                                              retained_selection(state.scope.wire));
  if (!parsed) {
    return std::unexpected(GatewayError::stream(parsed.error().exceeds_complexity_limit()
                                                    ? "upstream JSON exceeds complexity limit"
                                                    : "invalid upstream JSON"));
  }
  return observe_event(state, *parsed);
}

bool retained_stream_reads_whole(WireFormat wire) { return wire != WireFormat::google_generate_content; }

std::optional<CanonicalUsage> retained_stream_observe_read(RetainedStreamState& state, const json& event) {
  return observe_event(state, event);
}

namespace {

std::optional<CanonicalUsage> observe_event(RetainedStreamState& state, const json& event) {
  std::optional<CanonicalUsage> result;
  switch (state.scope.wire) {
    case WireFormat::openai_responses:
      observe_responses(state, event, result);
      break;
    case WireFormat::openai_chat:
      observe_choices(state, event, {"usage", "choices", "finish_reason", false}, result);
      break;
    case WireFormat::google_generate_content:
      observe_choices(state, event, {"usageMetadata", "candidates", "finishReason", true}, result);
      break;
    case WireFormat::anthropic_messages:
      observe_anthropic(state, event, result);
      break;
  }
  return result;
}

}  // namespace

std::optional<CanonicalUsage> retained_stream_observe_message_usage(RetainedStreamState& state, const json& usage,
                                                                    bool closing) {
  std::optional<CanonicalUsage> result;
  if (state.scope.wire == WireFormat::anthropic_messages && usage.is_object()) {
    observe_anthropic_usage(state, usage, closing, result);
  }
  return result;
}

std::optional<CanonicalUsage> retained_stream_observe_chat_finish(RetainedStreamState& state, std::uint64_t choice) {
  // As observe_choices goes for such an event: no usage, and one finished element without content.
  if (state.scope.wire != WireFormat::openai_chat || state.error) return std::nullopt;
  bool activity = false;
  observe_finished_element(state, state.chat_seen, state.chat_finished, choice, [] { return false; }, activity);
  return std::nullopt;
}

std::optional<CanonicalUsage> retained_stream_observe_chat_usage(RetainedStreamState& state, const json& usage) {
  // As observe_choices goes for such an event: its usage, and no element.
  if (state.scope.wire != WireFormat::openai_chat || !usage.is_object()) return std::nullopt;
  if (!state.keeps_usage) {
    // Reported to a policy that reads no usage, it is only told of: its flags stand for it, and as the final one
    // it is charged what its canonical form would be.
    json counts = usage::convert_usage(usage);
    std::optional<CanonicalUsage> result = usage::canonical_usage_flags(WireFormat::openai_chat, counts, false);
    if (!state.error) observe_list_usage(state, state.chat_seen, state.chat_finished, false, result, &counts);
    corvane::json::dispose(counts);
    return result;
  }
  std::optional<CanonicalUsage> result = stream_usage_of(WireFormat::openai_chat, &usage);
  if (state.error) return result;
  observe_list_usage(state, state.chat_seen, state.chat_finished, false, result);
  return result;
}

void retained_stream_observe_text_delta(RetainedStreamState& state, std::uint64_t choice) {
  // Only the chat wire keeps anything of such an event: its choice's marks.
  if (state.scope.wire != WireFormat::openai_chat || state.error) return;
  observe_open_element(state, state.chat_seen, state.chat_finished, choice);
}

std::optional<CanonicalUsage> retained_stream_take_final(RetainedStreamState& state) {
  std::optional<CanonicalUsage> taken = std::exchange(state.final_usage, std::nullopt);
  state.budget->release(state.final_charge);
  state.retained_bytes = sub_floor(state.retained_bytes, state.final_charge.bytes);
  state.retained_items = sub_floor(state.retained_items, state.final_charge.items);
  state.final_charge = {};
  if (taken) taken->from_answer = true;
  return taken;
}

void retained_stream_reset(RetainedStreamState& state) {
  state.chat_seen.clear();
  state.chat_finished.clear();
  state.gemini_seen.clear();
  state.gemini_finished.clear();
  state.final_usage.reset();
  state.final_has_provider_cost = false;
  state.final_charge = {};
  state.raw_usage = json::object();
  state.member_charges.clear();
  state.budget->reset();
  state.retained_bytes = 0;
  state.retained_items = 0;
}

}  // namespace corvane::dispatch
