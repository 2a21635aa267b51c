/*
 * Turns parsed JSON values into the member records of a catalogue entry, returning a whole record
 * or the text of the first error met. The record readers take two shapes, an object keyed by
 * member name or an array in fixed position order, and both end in the same leaf readers for
 * enumerations, integers, prices and lists. Name tables tie the shapes together: a name's position
 * in its table is also the enum value or the slot it fills. Because reading stops at the first
 * failure, the order of checks decides which message a caller sees. Only the list reader at the
 * end discards errors.
 */
#include "catalog/member_readers.hpp"

#include "json/write.hpp"

#include <array>
#include <limits>
#include <span>

namespace corvane::catalog {
namespace {

using nlohmann::json;

// Uses the JSON writer's own number formatting, so a float in an error message looks as it would
// in written JSON.
std::string format_double(double d) {
  std::string text;
  corvane::json::append_json_double(text, d);
  return text;
}

// How a value is named in an error: the kind, and the value itself for scalars.
std::string describe(const json& value) {
  // The kind is the stored one, so whole numbers and floats are told apart. A string goes through
  // dump(), which adds quotes and escapes control characters, keeping the message on one line.
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", format_double(value.get<double>()));
    case json::value_t::string: return "string " + value.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// For the value 1.5 where a u64 is wanted, this gives "invalid type: floating point `1.5`,
// expected u64".
ReadError invalid_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

ReadError missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

ReadError invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

// The length is whatever the caller counts as elements; the tagged array form of a reasoning
// option leaves its tag out of that count.
ReadError too_long(std::size_t length) { return invalid_length(length, "fewer elements in array"); }

// Two names read as "expected `effort` or `budget_tokens`", any other number as "expected one of
// `supported`, `unsupported`, `unknown`".
ReadError unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  std::string list;
  if (names.size() == 2) {
    list = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i != 0) list += ", ";
      list += fmt::format("`{}`", names[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", found, list);
}

// A text-valued enumeration: the exact name, or {"<name>": null}.
std::expected<std::size_t, ReadError> read_enum(const json& value, std::span<const std::string_view> names) {
  // The result is the position in `names`, which callers cast to the enum, so the table must
  // follow the enum's declared order.
  auto find = [&](std::string_view name) -> std::expected<std::size_t, ReadError> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(unknown_variant(name, names));
  };
  if (value.is_string()) return find(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // Exactly one key is required, so both {} and a two-member object fail here before begin() is
    // dereferenced.
    if (value.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    auto it = value.begin();
    // The name is checked before its payload: {"bogus": 1} reports the unknown variant, while
    // {"low": 1} reports a value that should have been null.
    auto index = find(it.key());
    if (!index) return index;
    if (!it.value().is_null()) return std::unexpected(invalid_type(it.value(), "unit"));
    return index;
  }
  return std::unexpected(invalid_type(value, "string or map"));
}

// The next two tables must keep the declared order of Support and EffortLevel, since an index
// found here is cast straight to the enum. Inserting a name without the matching enumerator would
// shift the values after it.
constexpr std::array<std::string_view, 3> kSupportNames = {"supported", "unsupported", "unknown"};
constexpr std::array<std::string_view, 7> kEffortNames = {"none", "minimal", "low", "medium", "high", "xhigh", "max"};
// Position 0 selects the effort branch in reasoning_option_from_json; the other position falls
// through to the budget branch.
constexpr std::array<std::string_view, 2> kReasoningOptionTypes = {"effort", "budget_tokens"};
// Must stay in step with the slots in capability_slot. It is also the position order of the array
// form, so reordering it changes what existing arrays mean.
constexpr std::array<std::string_view, 8> kCapabilityNames = {
    "tools", "streaming", "images", "prompt_cache", "structured_output", "parallel_tool_calls", "reasoning",
    "forced_tool_choice"};

// Returns a pointer into `caps`, valid as long as that object is. The index is not checked here:
// callers must first rule out the "not found" index and arrays longer than the name table.
Support* capability_slot(ModelCapabilities& caps, std::size_t index) {
  std::array<Support*, 8> slots = {&caps.tools,      &caps.streaming,         &caps.images,
                                   &caps.prompt_cache, &caps.structured_output, &caps.parallel_tool_calls,
                                   &caps.reasoning,  &caps.forced_tool_choice};
  return slots[index];
}

std::expected<std::uint64_t, ReadError> read_u64(const json& value) {
  // The unsigned test has to come first, because is_number_integer() is also true for unsigned
  // values. Read as int64, 18446744073709551615 would turn into -1 and be rejected.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < 0) return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", v));
    return static_cast<std::uint64_t>(v);
  }
  // Floats end up here even when whole, so 1.0 is not accepted as 1.
  return std::unexpected(invalid_type(value, "u64"));
}

// Same order of tests as read_u64, with the range narrowed: 4294967295 is accepted and 4294967296
// is an error rather than being truncated.
std::expected<std::uint32_t, ReadError> read_u32(const json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", v));
    return static_cast<std::uint32_t>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    // Both sides are compared as signed 64-bit values, so a negative number stays negative in the
    // comparison.
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", v));
    return static_cast<std::uint32_t>(v);
  }
  return std::unexpected(invalid_type(value, "u32"));
}

// Null succeeds with an empty optional. A member that is missing altogether is left to the caller,
// which then does not call this.
std::expected<std::optional<std::uint32_t>, ReadError> read_optional_u32(const json& value) {
  if (value.is_null()) return std::optional<std::uint32_t>{};
  auto v = read_u32(value);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::uint32_t>{*v};
}

std::expected<std::optional<double>, ReadError> read_optional_f64(const json& value) {
  if (value.is_null()) return std::optional<double>{};
  // Integers count as numbers too, so 3 is read as 3.0.
  if (value.is_number()) return std::optional<double>{value.get<double>()};
  return std::unexpected(invalid_type(value, "f64"));
}

// One element of the wrong type fails the whole list. Order, duplicates and empty strings are kept
// as given.
std::expected<std::vector<std::string>, ReadError> read_string_list(const json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_string()) return std::unexpected(invalid_type(element, "a string"));
    out.push_back(element.get<std::string>());
  }
  return out;
}

std::expected<std::vector<EffortLevel>, ReadError> read_effort_list(const json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<EffortLevel> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    // Goes through the single-value reader, so "high" and {"high": null} may be mixed in one list.
    auto level = effort_level_from_json(element);
    if (!level) return std::unexpected(level.error());
    out.push_back(*level);
  }
  return out;
}

// Cost members by declared index.
std::optional<double>* cost_slot(Cost& cost, std::size_t index) {
  std::array<std::optional<double>*, 4> slots = {&cost.input, &cost.output, &cost.cache_read, &cost.cache_write};
  return slots[index];
}
// Same order as the slots in cost_slot, and the position order of the array form: [3, 15] sets
// input to 3.0 and output to 15.0 and leaves both cache prices absent.
constexpr std::array<std::string_view, 4> kCostNames = {"input", "output", "cache_read", "cache_write"};

// Returns names.size() when the name is not found. Callers must compare against that before using
// the index on a slot.
std::size_t index_of(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return names.size();
}

}  // namespace

std::expected<Support, ReadError> support_value_from_json(const json& value) {
  auto index = read_enum(value, kSupportNames);
  if (!index) return std::unexpected(index.error());
  return static_cast<Support>(*index);
}

std::expected<EffortLevel, ReadError> effort_level_from_json(const json& value) {
  auto index = read_enum(value, kEffortNames);
  if (!index) return std::unexpected(index.error());
  return static_cast<EffortLevel>(*index);
}

// Capabilities that are not mentioned stay `unknown`, so {} and [] both read as a record with
// nothing stated. One bad value fails the whole record.
std::expected<ModelCapabilities, ReadError> model_capabilities_from_json(const json& value) {
  ModelCapabilities caps;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto index = index_of(kCapabilityNames, it.key());
      // Unrecognised members are skipped without looking at their values; index 8 would also lie
      // past the last slot.
      if (index == kCapabilityNames.size()) continue;
      auto support = support_value_from_json(it.value());
      if (!support) return std::unexpected(support.error());
      *capability_slot(caps, index) = *support;
    }
    return caps;
  }
  if (value.is_array()) {
    // A shorter array is fine and leaves the tail unknown, but a longer one is refused before any
    // element is read.
    if (value.size() > kCapabilityNames.size()) return std::unexpected(too_long(value.size()));
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto support = support_value_from_json(value[i]);
      if (!support) return std::unexpected(support.error());
      *capability_slot(caps, i) = *support;
    }
    return caps;
  }
  return std::unexpected(invalid_type(value, "struct ModelCapabilities"));
}

// Has the same two shapes as the capabilities reader, with null and missing both leaving a price
// absent. A price that is not a number fails the whole cost, not just that price.
std::expected<Cost, ReadError> cost_record_from_json(const json& value) {
  Cost cost;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto index = index_of(kCostNames, it.key());
      if (index == kCostNames.size()) continue;
      auto price = read_optional_f64(it.value());
      if (!price) return std::unexpected(price.error());
      *cost_slot(cost, index) = *price;
    }
    return cost;
  }
  if (value.is_array()) {
    if (value.size() > kCostNames.size()) return std::unexpected(too_long(value.size()));
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto price = read_optional_f64(value[i]);
      if (!price) return std::unexpected(price.error());
      *cost_slot(cost, i) = *price;
    }
    return cost;
  }
  return std::unexpected(invalid_type(value, "struct Cost"));
}

// Unlike the capabilities and cost readers, this one requires both members. A cost of {} still
// counts as present, so a tier can be read without a single price in it.
std::expected<ContextCostTier, ReadError> context_cost_tier_from_json(const json& value) {
  constexpr std::string_view kLength = "struct ContextCostTier with 2 elements";
  ContextCostTier tier;
  if (value.is_object()) {
    bool have_above = false;
    bool have_cost = false;
    // Members are met in name order: above_input_tokens, then cost.
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "above_input_tokens") {
        auto above = read_u64(it.value());
        if (!above) return std::unexpected(above.error());
        tier.above_input_tokens = *above;
        have_above = true;
      } else if (it.key() == "cost") {
        auto cost = cost_record_from_json(it.value());
        if (!cost) return std::unexpected(cost.error());
        tier.cost = *cost;
        have_cost = true;
      }
    }
    // Presence is tested after the loop, so a malformed member is reported ahead of a missing one.
    if (!have_above) return std::unexpected(missing_field("above_input_tokens"));
    if (!have_cost) return std::unexpected(missing_field("cost"));
    return tier;
  }
  if (value.is_array()) {
    if (value.empty()) return std::unexpected(invalid_length(0, kLength));
    // Length checks are interleaved with the reads: ["x"] reports the wrong type of its first
    // element, [200000] reports length 1, and surplus elements are reported only once the first
    // two have been read.
    auto above = read_u64(value[0]);
    if (!above) return std::unexpected(above.error());
    if (value.size() < 2) return std::unexpected(invalid_length(1, kLength));
    auto cost = cost_record_from_json(value[1]);
    if (!cost) return std::unexpected(cost.error());
    if (value.size() > 2) return std::unexpected(too_long(value.size()));
    tier.above_input_tokens = *above;
    tier.cost = *cost;
    return tier;
  }
  return std::unexpected(invalid_type(value, "struct ContextCostTier"));
}

std::expected<Modalities, ReadError> modalities_from_json(const json& value) {
  Modalities modalities;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Other members are ignored, whatever their type; a list that is missing stays empty.
      if (it.key() != "input" && it.key() != "output") continue;
      auto list = read_string_list(it.value());
      if (!list) return std::unexpected(list.error());
      (it.key() == "input" ? modalities.input : modalities.output) = std::move(*list);
    }
    return modalities;
  }
  if (value.is_array()) {
    if (value.size() > 2) return std::unexpected(too_long(value.size()));
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto list = read_string_list(value[i]);
      if (!list) return std::unexpected(list.error());
      (i == 0 ? modalities.input : modalities.output) = std::move(*list);
    }
    return modalities;
  }
  return std::unexpected(invalid_type(value, "struct Modalities"));
}

std::expected<ReasoningOption, ReadError> reasoning_option_from_json(const json& value) {
  // The tag must be a plain string; the {"<name>": null} form accepted by read_enum is an invalid
  // type here.
  auto read_type = [](const json& tag) -> std::expected<std::size_t, ReadError> {
    if (!tag.is_string()) return std::unexpected(invalid_type(tag, "variant identifier"));
    const auto& name = tag.get_ref<const std::string&>();
    auto index = index_of(kReasoningOptionTypes, name);
    if (index == kReasoningOptionTypes.size()) return std::unexpected(unknown_variant(name, kReasoningOptionTypes));
    return index;
  };

  if (value.is_object()) {
    auto tag = value.find("type");
    if (tag == value.end()) return std::unexpected(missing_field("type"));
    auto kind = read_type(*tag);
    if (!kind) return std::unexpected(kind.error());
    if (*kind == 0) {
      auto values = value.find("values");
      // `values` is mandatory for effort, though it may be an empty list. The budget branch below
      // lets either bound be missing, so {"type": "budget_tokens"} alone reads as open at both
      // ends.
      if (values == value.end()) return std::unexpected(missing_field("values"));
      auto levels = read_effort_list(*values);
      if (!levels) return std::unexpected(levels.error());
      return ReasoningOption{ReasoningOption::Effort{std::move(*levels)}};
    }
    ReasoningOption::BudgetTokens budget;
    // Name order: max before min.
    if (auto max = value.find("max"); max != value.end()) {
      auto v = read_optional_u32(*max);
      if (!v) return std::unexpected(v.error());
      budget.max = *v;
    }
    if (auto min = value.find("min"); min != value.end()) {
      auto v = read_optional_u32(*min);
      if (!v) return std::unexpected(v.error());
      budget.min = *v;
    }
    return ReasoningOption{budget};
  }

  // The array form puts the tag first and the members after it in declared order. Lengths in
  // errors count only the members, hence the 0 for a lone tag and the `size() - 1` for surplus.
  if (value.is_array()) {
    if (value.empty()) return std::unexpected(invalid_length(0, "internally tagged enum ReasoningOption"));
    auto kind = read_type(value[0]);
    if (!kind) return std::unexpected(kind.error());
    if (*kind == 0) {
      constexpr std::string_view kLength = "struct variant ReasoningOption::Effort with 1 element";
      if (value.size() < 2) return std::unexpected(invalid_length(0, kLength));
      auto levels = read_effort_list(value[1]);
      if (!levels) return std::unexpected(levels.error());
      if (value.size() > 2) return std::unexpected(too_long(value.size() - 1));
      return ReasoningOption{ReasoningOption::Effort{std::move(*levels)}};
    }
    constexpr std::string_view kLength = "struct variant ReasoningOption::BudgetTokens with 2 elements";
    ReasoningOption::BudgetTokens budget;
    if (value.size() < 2) return std::unexpected(invalid_length(0, kLength));
    auto min = read_optional_u32(value[1]);
    if (!min) return std::unexpected(min.error());
    // Here both bounds must be written out, min before max, with null for an open one:
    // ["budget_tokens", 1024, null] gives min 1024 and no max.
    if (value.size() < 3) return std::unexpected(invalid_length(1, kLength));
    auto max = read_optional_u32(value[2]);
    if (!max) return std::unexpected(max.error());
    if (value.size() > 3) return std::unexpected(too_long(value.size() - 1));
    budget.min = *min;
    budget.max = *max;
    return ReasoningOption{budget};
  }

  return std::unexpected(invalid_type(value, "internally tagged enum ReasoningOption"));
}

std::vector<ReasoningOption> reasoning_options_from_json(const json* value) {
  std::vector<ReasoningOption> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& element : *value) {
    // The error text is dropped on purpose of the list contract: one malformed option does not
    // cost the entry its other options, and the survivors keep their order.
    if (auto option = reasoning_option_from_json(element)) out.push_back(std::move(*option));
  }
  return out;
}

}  // namespace corvane::catalog
