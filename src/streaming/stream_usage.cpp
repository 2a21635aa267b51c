/*
 * Folds the chunks of one stream into a tracker, and at the end turns the tracker into a single
 * closing chunk. The merge functions differ in how they check the size of a chunk and whether they
 * write it back to text, but they meet in one routine that notes charges and choices, nulls finish
 * reasons and stores the latest usage. What is kept is priced against the shared budget before it
 * is stored, and the tracker's running totals mirror those charges so that clearing can hand them
 * back in one release. A second path merges Anthropic usage events member by member into the same
 * tracker.
 */
#include "streaming/stream_usage.hpp"

#include <limits>
#include <utility>

#include "json/bounded.hpp"
#include "json/write.hpp"
#include "usage/usage.hpp"
#include "json/lookup.hpp"
#include "model/usage.hpp"

namespace corvane::streaming {

using gateway::GatewayError;
using nlohmann::json;

namespace {

using model::add_saturating;
using model::sub_floor;

using corvane::json::object_member;

// The flat price of one entry in seen_choices or finished_choices. A choice that is both seen and
// finished costs 128 bytes and 2 items, besides its stored record.
constexpr RetainedSize kIndexCharge{64, 1};

// Replaces a holding's charge on the budget and in the totals; on failure nothing changes.
std::expected<void, GatewayError> recharge(UsageTracker& t, RetainedSize& held, RetainedSize next) {
  // The budget is asked first because it can refuse. The totals and `held` move only after it
  // agrees, so they keep matching what stream_usage_clear will release.
  if (auto charged = t.budget->charge(held, next); !charged) return charged;
  t.retained_bytes = add_saturating(sub_floor(t.retained_bytes, held.bytes), next.bytes);
  t.retained_items = add_saturating(sub_floor(t.retained_items, held.items), next.items);
  // `held` may be a tracker field, which is then up to date, or a caller's local copy, which the
  // caller must write back to its map.
  held = next;
  return {};
}

std::expected<void, GatewayError> charge_index(UsageTracker& t) {
  RetainedSize none;
  return recharge(t, none, kIndexCharge);
}

// Undoes one charge_index, so call it only when a charged entry was really erased.
void release_index(UsageTracker& t) {
  t.budget->release(kIndexCharge);
  t.retained_bytes = sub_floor(t.retained_bytes, kIndexCharge.bytes);
  t.retained_items = sub_floor(t.retained_items, kIndexCharge.items);
}

// A missing member and a value that is no valid charge both read as no charge. The check comes
// before get<double>, which would throw on a non-number.
std::optional<double> valid_charge(const json* value) {
  if (value == nullptr || !usage::is_valid_charge(*value)) return std::nullopt;
  return value->get<double>();
}

// Records one finished choice, with its delta emptied, in place of an earlier record of the same index.
std::expected<void, GatewayError> keep_final_choice(UsageTracker& t, std::uint64_t index, const json& element) {
  // Works on a copy, so the forwarded choice keeps its delta. The caller has already found a
  // finish reason in the element, so it is an object and can take the "delta" member.
  json kept = element;
  kept["delta"] = json::object();
  auto size = json_retained_size(kept);
  if (!size) return std::unexpected(std::move(size).error());
  const auto existing = t.choice_charges.find(index);
  RetainedSize held = existing != t.choice_charges.end() ? existing->second : RetainedSize{};
  RetainedSize next = *size;
  // The first record of an index also pays for its map entry: JSON measured at 200 bytes is
  // charged as 264, with one item more.
  if (!t.final_choices.contains(index)) {
    next.bytes = add_saturating(next.bytes, 64);
    next.items = add_saturating(next.items, 1);
  }
  if (auto charged = recharge(t, held, next); !charged) return charged;
  t.final_choices[index] = std::move(kept);
  // recharge has set `held` to the new size, which is the amount a later record of this index will
  // replace.
  t.choice_charges[index] = held;
  return {};
}

// Marks a choice seen, charging its mark the first time; true then.
std::expected<bool, GatewayError> see_choice(UsageTracker& t, std::uint64_t index) {
  if (t.seen_choices.contains(index)) return false;
  if (auto charged = charge_index(t); !charged) return std::unexpected(std::move(charged).error());
  t.seen_choices.insert(index);
  return true;
}

// A choice without a finish reason: seen, no longer finished, and activity that voids a provider's final charge.
std::expected<void, GatewayError> note_open_choice(UsageTracker& t, std::uint64_t index) {
  if (auto seen = see_choice(t, index); !seen) return std::unexpected(std::move(seen).error());
  t.provider_cost.reset();
  // Only the finished mark and its charge are taken back; the record in final_choices stays. The
  // sets now differ, so no usage counts as final until this choice finishes again.
  if (t.finished_choices.erase(index) != 0) release_index(t);
  return {};
}

}  // namespace

namespace {

// The bookkeeping of one chunk; the chunk is then written from `value` as it is left.
std::expected<void, GatewayError> merge_unwritten(UsageTracker& tracker, json& value) {
  // Only an object has choices or usage to keep.
  if (!value.is_object()) return {};

  // Taken before the choices are walked but stored after them, so a chunk that carries both a
  // finish and a usage is judged with its own finishes counted.
  std::optional<json> usage_copy;
  std::optional<double> chunk_cost;
  if (const json* usage = object_member(value, "usage"); usage != nullptr && usage->is_object()) {
    usage_copy = *usage;
    chunk_cost = valid_charge(object_member(*usage, "cost"));
    // Charges of 0.02, 0.05 and 0.03 in turn leave 0.05 here, whether or not the choices had
    // finished.
    if (chunk_cost && (!tracker.cost_floor || *chunk_cost > *tracker.cost_floor)) tracker.cost_floor = chunk_cost;
  }

  bool activity = false;
  if (auto choices = value.find("choices"); choices != value.end() && choices->is_array()) {
    std::uint64_t position = 0;
    for (json& element : *choices) {
      const std::uint64_t k = position++;
      const json* index_member = object_member(element, "index");
      // A choice whose index is missing or is not a count goes by its place in the array: the
      // second one becomes index 1.
      const std::uint64_t index = index_member != nullptr ? usage::usage_count(*index_member).value_or(k) : k;

      const json* finish = object_member(element, "finish_reason");
      const bool finished = finish != nullptr && finish->is_string();
      // A finish reason that is missing, null or not a string leaves the choice open.
      if (!finished) {
        if (auto opened = note_open_choice(tracker, index); !opened) return opened;
        activity = true;
        continue;
      }
      auto is_new = see_choice(tracker, index);
      if (!is_new) return std::unexpected(std::move(is_new).error());
      const json* delta = object_member(element, "delta");
      // A repeated finish with an empty delta is not activity, so it leaves an earlier provider
      // charge standing. New content, or a choice never seen before, voids that charge.
      const bool content = delta != nullptr && delta->is_object() && !delta->empty();
      if (*is_new || content) {
        tracker.provider_cost.reset();
        activity = true;
      }
      // Guards against charging the mark twice when a choice reports its finish again.
      if (!tracker.finished_choices.contains(index)) {
        if (auto charged = charge_index(tracker); !charged) return std::unexpected(std::move(charged).error());
        tracker.finished_choices.insert(index);
      }
      // Must run before the finish reason is nulled below, as the record is where the real one
      // survives for the closing chunk.
      if (auto kept = keep_final_choice(tracker, index, element); !kept) {
        return std::unexpected(std::move(kept).error());
      }
      element["finish_reason"] = nullptr;
    }
  }

  if (usage_copy) {
    // Two empty sets are equal, so the first test keeps a usage that comes before any choice from
    // passing as final.
    const bool all_finished = !tracker.seen_choices.empty() && tracker.finished_choices == tracker.seen_choices;
    if (!all_finished) {
      tracker.provider_cost.reset();
    } else if (activity || chunk_cost || !tracker.provider_cost) {
      // May also store no charge, when choices were active and this usage has none. A quiet usage
      // without a charge does not get here: after a final 0.04 it leaves 0.04 in place.
      tracker.provider_cost = chunk_cost;
    }
    auto size = json_retained_size(*usage_copy);
    if (!size) return std::unexpected(std::move(size).error());
    // One charge covers the latest usage, so a new one replaces the old one's price instead of
    // adding to it.
    if (auto charged = recharge(tracker, tracker.usage_charge, *size); !charged) {
      return std::unexpected(std::move(charged).error());
    }
    tracker.latest_usage = std::move(usage_copy);
  }

  // The finish bookkeeping above only nulls finish reasons inside `choices`, which the envelope drops, so the
  // envelope is taken from the forwarded value: no copy of the chunk on the common path.
  if (!tracker.final_choices.empty() && !tracker.final_template) {
    // The chunk's members but its usage, with no choices: the choices are not copied only to be dropped.
    json envelope = json::object();
    auto& kept = envelope.get_ref<json::object_t&>();
    for (const auto& [name, member] : value.get_ref<const json::object_t&>()) {
      if (name == "usage") continue;
      // The source object is walked in key order, so each member belongs at the end and the hint
      // is right.
      kept.emplace_hint(kept.end(), name, name == "choices" ? json::array() : member);
    }
    // A chunk without choices can get here when an earlier chunk stored a finished choice but its
    // envelope could not be charged.
    kept.try_emplace("choices", json::array());
    auto size = json_retained_size(envelope);
    if (!size) return std::unexpected(std::move(size).error());
    if (auto charged = recharge(tracker, tracker.template_charge, *size); !charged) {
      return std::unexpected(std::move(charged).error());
    }
    tracker.final_template = std::move(envelope);
  }
  return {};
}

std::expected<std::string, GatewayError> merge_value(UsageTracker& tracker, json& value) {
  if (auto merged = merge_unwritten(tracker, value); !merged) return std::unexpected(std::move(merged.error()));
  return corvane::json::to_json_string(value);
}

GatewayError stream_complexity_error() { return GatewayError::stream("stream JSON exceeds complexity limit"); }

}  // namespace

std::expected<std::string, GatewayError> merge_chunk_usage(UsageTracker& tracker, std::string_view chunk) {
  auto parsed = corvane::json::json_from_str_bounded(chunk, corvane::json::STREAM_JSON_BUDGET);
  if (!parsed) {
    // The complexity case is sorted out first; only the other failures are read through the inner
    // JSON error.
    if (parsed.error().exceeds_complexity_limit()) return std::unexpected(stream_complexity_error());
    return std::unexpected(GatewayError::json_error(*parsed.error().error));
  }
  return merge_value(tracker, *parsed);
}

std::expected<std::string, GatewayError> merge_chunk_usage_kept(UsageTracker& tracker, json& chunk) {
  // A ready value was never parsed under the budget, so the text it would make is measured
  // instead, before the tracker is touched.
  if (!corvane::json::json_text_within_budget(chunk, corvane::json::STREAM_JSON_BUDGET)) {
    return std::unexpected(stream_complexity_error());
  }
  return merge_value(tracker, chunk);
}

std::expected<void, GatewayError> merge_chunk_usage_unwritten(UsageTracker& tracker, json& chunk) {
  if (!corvane::json::json_text_within_budget(chunk, corvane::json::STREAM_JSON_BUDGET)) {
    return std::unexpected(stream_complexity_error());
  }
  return merge_unwritten(tracker, chunk);
}

std::expected<void, GatewayError> merge_chunk_usage_unwritten_within_budget(UsageTracker& tracker, json& chunk) {
  return merge_unwritten(tracker, chunk);
}

std::expected<std::string, GatewayError> merge_chunk_usage_value(UsageTracker& tracker, json chunk) {
  return merge_chunk_usage_kept(tracker, chunk);
}

std::expected<void, GatewayError> merge_open_choice_usage(UsageTracker& tracker, std::uint64_t index) {
  // Such a chunk finishes no choice, so the closing chunk's envelope, made where the first choice finishes, is
  // not due here.
  return note_open_choice(tracker, index);
}

std::optional<std::string> final_usage_chunk(UsageTracker& tracker) {
  std::optional<json> closing = final_usage_chunk_value(tracker);
  if (!closing) return std::nullopt;
  return corvane::json::to_json_string(*closing);
}

std::optional<json> final_usage_chunk_value(UsageTracker& tracker) {
  // Returns without clearing, so whatever was recorded stays charged until stream_usage_clear
  // runs.
  if (!tracker.final_template) return std::nullopt;
  json closing = std::move(*tracker.final_template);
  json& choices = closing["choices"] = json::array();
  // The map yields the choices in ascending index order, whatever order they finished in.
  for (auto& [index, choice] : tracker.final_choices) choices.push_back(std::move(choice));
  if (tracker.latest_usage) {
    json usage = std::move(*tracker.latest_usage);
    // With a final charge of 0.04, "cost" becomes 0.04. With only a floor of 0.05, the cost
    // members go and "provider_cost_floor_usd" is 0.05. With neither, the usage goes out as it was
    // received.
    if (tracker.provider_cost) {
      usage["cost"] = *tracker.provider_cost;
    } else if (tracker.cost_floor) {
      usage.erase("cost");
      usage.erase("cost_usd");
      usage.erase("cost_source");
      usage["provider_cost_floor_usd"] = *tracker.cost_floor;
    }
    closing["usage"] = std::move(usage);
  }
  // The tracker's values were moved out above, so it must be emptied here; a second call then
  // finds no envelope and returns nothing.
  stream_usage_clear(tracker);
  return closing;
}

void stream_usage_clear(UsageTracker& tracker) {
  // Must come before the totals are zeroed below. They cover the index marks too, which have no
  // charge entry of their own.
  tracker.budget->release(RetainedSize{tracker.retained_bytes, tracker.retained_items});
  tracker.cost_floor.reset();
  tracker.provider_cost.reset();
  tracker.anthropic_usage = json();
  tracker.latest_usage.reset();
  tracker.final_template.reset();
  tracker.final_choices.clear();
  tracker.seen_choices.clear();
  tracker.finished_choices.clear();
  tracker.member_charges.clear();
  tracker.choice_charges.clear();
  tracker.usage_charge = {};
  tracker.template_charge = {};
  tracker.retained_bytes = 0;
  tracker.retained_items = 0;
}

std::expected<void, GatewayError> anthropic_stream_usage(UsageTracker& tracker, std::string_view wire_name,
                                                         json& event) {
  if (wire_name != "anthropic") return {};
  const json* type = object_member(event, "type");
  if (type == nullptr || !type->is_string()) return {};
  const std::string& name = type->get_ref<const std::string&>();
  const bool is_start = name == "message_start";
  const bool is_delta = name == "message_delta";
  if (!is_start && !is_delta) return {};

  // Stays null when the event has no usage, and the merge then does nothing.
  const json* usage = nullptr;
  if (!is_start) {
    usage = object_member(event, "usage");
  } else if (const json* message = object_member(event, "message")) {
    usage = object_member(*message, "usage");
  }
  if (auto merged = anthropic_stream_usage_merge(tracker, usage); !merged) return merged;
  // `usage` points into the event, so this overwrite has to follow the merge, which has copied the
  // members by then. A message_start event is left as it came.
  if (is_delta && tracker.anthropic_usage.is_object()) event["usage"] = tracker.anthropic_usage;
  return {};
}

std::expected<void, GatewayError> anthropic_stream_usage_merge(UsageTracker& tracker, const json* usage) {
  if (usage != nullptr && usage->is_object()) {
    if (!tracker.anthropic_usage.is_object()) tracker.anthropic_usage = json::object();
    // The later value of a member wins and absent members keep theirs: input 10 and output 1,
    // followed by output 25 alone, give input 10 and output 25. Nested objects are replaced whole.
    // If a charge fails midway, the members already merged stay stored and charged.
    for (const auto& [key, value] : usage->items()) {
      auto size = json_retained_size(value);
      if (!size) return std::unexpected(std::move(size).error());
      const auto existing = tracker.member_charges.find(key);
      RetainedSize held = existing != tracker.member_charges.end() ? existing->second : RetainedSize{};
      RetainedSize next = *size;
      // A new member also pays for its key and entry: "input_tokens" adds 12 + 64 = 76 bytes and
      // one item to the size of its value.
      if (!tracker.anthropic_usage.contains(key)) {
        next.bytes = add_saturating(add_saturating(next.bytes, key.size()), 64);
        next.items = add_saturating(next.items, 1);
      }
      if (auto charged = recharge(tracker, held, next); !charged) return charged;
      tracker.anthropic_usage[key] = value;
      tracker.member_charges[key] = held;
    }
  }
  return {};
}

}  // namespace corvane::streaming
