/*
 * Turns the usage objects of several provider dialects into one set of counts. cache_counts works
 * out cached reads, cached writes and uncached input from a table of dialect rows;
 * canonical_in_place adds the prompt, completion and total counts for the wire, while the
 * normalize functions write the cache counts alone. Source and target are often the same object,
 * so the cache counts are fully read before they are written. The count helpers read a member that
 * is not a non-negative integer as absent. convert_usage stands apart: it copies known members to
 * a new object and derives nothing.
 */
#include "usage/usage.hpp"
#include "json/lookup.hpp"
#include "model/usage.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <tuple>
#include <utility>

namespace corvane::usage {

using nlohmann::json;

namespace {

using model::add_saturating;

using corvane::json::object_member;


// A JSON pointer of one or two member names, walked without building a json_pointer.
struct Pointer {
  std::string_view first;
  std::string_view second = {};
};

// An empty second name makes this a one-level pointer. When the first name is missing the walk
// ends with null.
const json* target_of(const json& source, const Pointer& p) {
  const json* v = object_member(source, p.first);
  if (v == nullptr || p.second.empty()) return v;
  return object_member(*v, p.second);
}

// The members of a usage object as a flat list, gathered in one walk of its map: the cache rows look up a dozen
// names, and a scan of a list costs less than a walk of the map per name. A large object is searched as it is.
class UsageMembers {
 public:
  // Keeps views of the names and pointers to the values, not copies, so the source must outlive
  // this object and must not lose or replace members while it is searched. A source that is not an
  // object leaves the list empty, and each find then returns null.
  explicit UsageMembers(const json& source) {
    if (!source.is_object()) return;
    const auto& members = source.get_ref<const json::object_t&>();
    // The array holds 16 entries and the loop below has no bound of its own. From 17 members on,
    // the list stays empty and find goes to the object itself.
    if (members.size() > kFlatLimit) {
      whole_ = &source;
      return;
    }
    for (const auto& [name, value] : members) entries_[size_++] = Entry{name, &value};
  }

  const json* find(std::string_view name) const {
    if (whole_ != nullptr) return object_member(*whole_, name);
    for (std::size_t i = 0; i < size_; ++i) {
      if (entries_[i].name == name) return entries_[i].value;
    }
    return nullptr;
  }

 private:
  static constexpr std::size_t kFlatLimit = 16;
  struct Entry {
    std::string_view name;
    const json* value = nullptr;
  };
  std::array<Entry, kFlatLimit> entries_{};
  std::size_t size_ = 0;
  const json* whole_ = nullptr;
};

std::optional<std::uint64_t> count_at(const json& source, const Pointer& p) {
  const json* v = target_of(source, p);
  return v == nullptr ? std::nullopt : usage_count(*v);
}

std::optional<std::uint64_t> count_at(const UsageMembers& source, const Pointer& p) {
  const json* v = source.find(p.first);
  if (v != nullptr && !p.second.empty()) v = object_member(*v, p.second);
  return v == nullptr ? std::nullopt : usage_count(*v);
}

// Returns the first usable count in the order given. A 0 is a find and ends the search; an absent,
// negative or fractional value lets the next name have its turn.
template <std::size_t N>
std::optional<std::uint64_t> first_count(const UsageMembers& source, const std::array<Pointer, N>& pointers) {
  for (const Pointer& p : pointers) {
    if (auto c = count_at(source, p)) return c;
  }
  return std::nullopt;
}

// Where each dialect reports cached reads, the input total that pairs with it, and whether that total already
// includes the cached tokens. The first row is our own normalised form.
struct CacheReadRow {
  Pointer cache_read;
  Pointer input;
  bool input_includes_cached;
};
// The order is part of the logic. The first row with a readable cached count wins, and the
// normalised form has to stay at index 0, because cache_counts tests for row 0 before it accepts a
// stored uncached count.
constexpr std::array<CacheReadRow, 6> kCacheReadRows{{
    {{"cache_read_tokens"}, {"prompt_tokens"}, true},
    {{"cache_read_input_tokens"}, {"input_tokens"}, false},
    {{"input_tokens_details", "cached_tokens"}, {"input_tokens"}, true},
    {{"prompt_tokens_details", "cached_tokens"}, {"prompt_tokens"}, true},
    {{"cachedContentTokenCount"}, {"promptTokenCount"}, true},
    {{"prompt_cache_hit_tokens"}, {"prompt_tokens"}, true},
}};
// The normalised name comes first, so a usage that has already been through here keeps the write
// count it was given.
constexpr std::array<Pointer, 3> kCacheWritePointers{
    {{"cache_write_tokens"}, {"cache_creation_input_tokens"}, {"prompt_tokens_details", "cache_write_tokens"}}};
// Read only when no row reported cached reads; the whole input then counts as uncached.
constexpr std::array<Pointer, 3> kInputPointers{{{"input_tokens"}, {"prompt_tokens"}, {"promptTokenCount"}}};

void set_count(json::object_t& members, std::string_view name, std::uint64_t count) {
  set_usage_member(members, name, json(count));
}

std::uint64_t member_count(const json& object, std::string_view name) {
  return count_at(object, Pointer{name}).value_or(0);
}

// An absent or unusable count is not zero here: an empty optional does not equal an optional
// holding 0.
bool is_count_zero(const json& object, std::string_view name) {
  return count_at(object, Pointer{name}) == std::optional<std::uint64_t>(0);
}

}  // namespace

void set_usage_member(json::object_t& members, std::string_view name, json value) {
  // operator[] would build a key text even for a member already there, and a null value only to overwrite it.
  const auto at = members.lower_bound(name);
  // lower_bound yields either the member itself or the place where the new name sorts in, so one
  // search serves both the overwrite and the hinted insert.
  if (at != members.end() && at->first == name) {
    at->second = std::move(value);
    return;
  }
  members.emplace_hint(at, std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(std::move(value)));
}

// Keeps a usable upstream total even where it differs from the sum. Otherwise it adds
// prompt_tokens and completion_tokens, which must therefore be written before this call: 12 and 8
// give 20, and a missing one adds 0.
void set_canonical_total(json::object_t& members, const json* upstream_total) {
  // Copied to a plain number first, since the pointer may refer to the very total_tokens member
  // that is overwritten at the end.
  std::optional<std::uint64_t> total = upstream_total != nullptr ? usage_count(*upstream_total) : std::nullopt;
  if (!total) {
    const auto count_of = [&](std::string_view name) {
      const auto found = members.find(name);
      return found != members.end() ? usage_count(found->second).value_or(0) : 0;
    };
    total = add_saturating(count_of("prompt_tokens"), count_of("completion_tokens"));
  }
  set_usage_member(members, "total_tokens", json(*total));
}

std::optional<std::uint64_t> usage_count(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Parsed text holds non-negative integers as unsigned, but a value built in code from an int is
  // signed. Both forms of 7 must give the same count.
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// Zero is a valid charge; negative amounts, NaN, infinities and values that are not numbers are
// not.
bool is_valid_charge(const json& value) {
  if (!value.is_number()) return false;
  const double d = value.get<double>();
  return std::isfinite(d) && d >= 0.0;
}

namespace {

struct CacheCounts {
  std::uint64_t read = 0;
  std::uint64_t write = 0;
  std::uint64_t uncached = 0;
};

CacheCounts cache_counts(const json& source_value) {
  const UsageMembers source(source_value);
  std::optional<std::uint64_t> cache_read;
  std::size_t row = 0;
  // After the loop, row tells which dialect matched. With no match it equals the table size, but
  // cache_read is then empty and the table is not indexed.
  for (; row < kCacheReadRows.size(); ++row) {
    if ((cache_read = count_at(source, kCacheReadRows[row].cache_read))) break;
  }
  std::uint64_t uncached = 0;
  if (!cache_read) {
    // Without cached reads nothing has to be subtracted, so the first input count found is taken
    // whole.
    uncached = first_count(source, kInputPointers).value_or(0);
  } else if (auto kept = count_at(source, Pointer{"uncached_input_tokens"}); row == 0 && kept) {
    // Already normalised: re-deriving it from prompt_tokens would under-bill a dialect whose prompt excludes
    // cached reads.
    uncached = *kept;
  } else {
    // Row 0 comes here too when its uncached_input_tokens is missing or unusable; the count is
    // then derived from prompt_tokens.
    const CacheReadRow& r = kCacheReadRows[row];
    const std::uint64_t input = count_at(source, r.input).value_or(0);
    // Where the input leaves out cached reads it is taken as it is. Otherwise they are subtracted:
    // 1000 input with 900 cached leaves 100. More cached than input gives 0, as the unsigned
    // subtraction would wrap round to a huge count.
    uncached = !r.input_includes_cached ? input : (*cache_read > input ? 0 : input - *cache_read);
  }
  return CacheCounts{cache_read.value_or(0), first_count(source, kCacheWritePointers).value_or(0), uncached};
}

// Takes finished counts and not the source, so the target may be the object they were read from. A
// target that is not an object is replaced by an empty one and loses its value.
void write_cache_counts(const CacheCounts& counts, json& target) {
  if (!target.is_object()) target = json::object();
  auto& members = target.get_ref<json::object_t&>();
  set_count(members, "cache_read_tokens", counts.read);
  set_count(members, "cache_write_tokens", counts.write);
  set_count(members, "uncached_input_tokens", counts.uncached);
}

// A wire's own names of the input and output counts.
std::pair<std::string_view, std::string_view> count_names(model::WireFormat wire) {
  using model::WireFormat;
  if (wire == WireFormat::anthropic_messages || wire == WireFormat::openai_responses) {
    return {"input_tokens", "output_tokens"};
  }
  if (wire == WireFormat::google_generate_content) return {"promptTokenCount", "candidatesTokenCount"};
  return {"prompt_tokens", "completion_tokens"};
}

// The canonical form of a usage object made in place: everything is read from it before anything is written.
CanonicalUsage canonical_in_place(model::WireFormat wire, json& usage, bool from_answer) {
  using model::WireFormat;
  const auto [in, out] = count_names(wire);

  CanonicalUsage result;
  result.from_answer = from_answer;
  // Both counts must be there under the wire's own names. A missing one may be written as 0
  // further down, so this flag is what still tells "not reported" from "reported as zero".
  result.counts_present = count_at(usage, Pointer{in}).has_value() && count_at(usage, Pointer{out}).has_value();
  // Worked out before the switch adds or overwrites members, so the dialect rows see the usage as
  // it arrived.
  const CacheCounts cache = cache_counts(usage);
  auto& members = usage.get_ref<json::object_t&>();
  switch (wire) {
    case WireFormat::anthropic_messages: {
      const std::uint64_t prompt = member_count(usage, "input_tokens");
      const std::uint64_t completion = member_count(usage, "output_tokens");
      std::uint64_t total = 0;
      // Anthropic's input count leaves out cached tokens, so both cache counts join the total: 100
      // input, 20 output, 900 read and 50 written make 1070, while prompt_tokens stays 100.
      for (std::string_view m : {"input_tokens", "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"}) {
        total = add_saturating(total, member_count(usage, m));
      }
      set_count(members, "prompt_tokens", prompt);
      set_count(members, "completion_tokens", completion);
      set_count(members, "total_tokens", total);
      break;
    }
    case WireFormat::openai_responses: {
      json prompt = corvane::json::member_or_zero(usage, "input_tokens");
      json completion = corvane::json::member_or_zero(usage, "output_tokens");
      std::optional<json> details;
      std::optional<json> reasoning;
      // The details are repeated under the chat name completion_tokens_details and the reasoning
      // count is lifted to the top level. The original member stays, and neither copy is made when
      // the upstream sent no details.
      if (const json* found = object_member(usage, "output_tokens_details")) {
        details = *found;
        if (const json* tokens = object_member(*found, "reasoning_tokens")) reasoning = *tokens;
      }
      set_usage_member(members, "prompt_tokens", std::move(prompt));
      set_usage_member(members, "completion_tokens", std::move(completion));
      set_canonical_total(members, object_member(usage, "total_tokens"));
      if (details) set_usage_member(members, "completion_tokens_details", std::move(*details));
      if (reasoning) set_usage_member(members, "reasoning_tokens", std::move(*reasoning));
      break;
    }
    case WireFormat::openai_chat:
      // This wire's own names are already the canonical ones, so only the cache counts are added
      // below.
      break;
    case WireFormat::google_generate_content: {
      json prompt = corvane::json::member_or_zero(usage, "promptTokenCount");
      json completion = corvane::json::member_or_zero(usage, "candidatesTokenCount");
      set_usage_member(members, "prompt_tokens", std::move(prompt));
      set_usage_member(members, "completion_tokens", std::move(completion));
      set_canonical_total(members, object_member(usage, "totalTokenCount"));
      break;
    }
  }
  write_cache_counts(cache, usage);
  // Reads back what was just written, so it must follow write_cache_counts. A usage that lacks
  // either of the wire's counts is never all zero.
  result.all_zero = result.counts_present && is_count_zero(usage, "prompt_tokens") &&
                    is_count_zero(usage, "completion_tokens") && is_count_zero(usage, "cache_read_tokens") &&
                    is_count_zero(usage, "cache_write_tokens");
  // Moves the object out of the argument; the reference held in members must not be used after
  // this.
  result.usage = std::move(usage);
  return result;
}

}  // namespace

void resolve_cache_tokens(const json& source_value, json& target) {
  write_cache_counts(cache_counts(source_value), target);
}

std::optional<CanonicalUsage> canonical_usage(model::WireFormat wire, const json& usage, bool from_answer) {
  if (!usage.is_object()) return std::nullopt;
  // canonical_in_place rewrites its argument and then moves from it, so a const usage is handed
  // over as a copy.
  json copy = usage;
  return canonical_in_place(wire, copy, from_answer);
}

// Spends the caller's object instead of copying it. A value that is not an object is left
// untouched.
std::optional<CanonicalUsage> canonical_usage(model::WireFormat wire, json&& usage, bool from_answer) {
  if (!usage.is_object()) return std::nullopt;
  return canonical_in_place(wire, usage, from_answer);
}

std::span<const std::string_view> canonical_count_members(model::WireFormat wire) {
  static constexpr std::array<std::string_view, 6> kMembers{"prompt_tokens",     "completion_tokens",
                                                            "total_tokens",      "cache_read_tokens",
                                                            "cache_write_tokens", "uncached_input_tokens"};
  // These are the members canonical_in_place sets for the wire: all six for Anthropic, and the
  // last three, the cache counts, for chat. subspan(3) relies on the order of the array. The empty
  // result for the other wires does not mean that nothing is written for them.
  if (wire == model::WireFormat::anthropic_messages) return kMembers;
  if (wire == model::WireFormat::openai_chat) return std::span<const std::string_view>(kMembers).subspan(3);
  return {};
}

// Finds the same flags as canonical_usage without copying or changing the usage, and leaves
// result.usage as constructed. Callers who need the counts themselves must use canonical_usage.
std::optional<CanonicalUsage> canonical_usage_flags(model::WireFormat wire, const json& usage, bool from_answer) {
  if (!usage.is_object()) return std::nullopt;
  const auto [in, out] = count_names(wire);
  CanonicalUsage result;
  result.from_answer = from_answer;
  const auto input = count_at(usage, Pointer{in});
  const auto output = count_at(usage, Pointer{out});
  result.counts_present = input.has_value() && output.has_value();
  if (result.counts_present && *input == 0 && *output == 0) {
    // The canonical prompt and completion counts are these two counts on every wire, and its cache counts are
    // the ones cache_counts reads: all four zero is what canonical_in_place finds in what it writes.
    const CacheCounts cache = cache_counts(usage);
    result.all_zero = cache.read == 0 && cache.write == 0;
  }
  return result;
}

// A member that is null, a text or a list counts as no usage. The pointer leads into the response,
// so it is good only as long as that object is.
const json* response_usage(model::WireFormat wire, const json& response) {
  const std::string_view name = wire == model::WireFormat::google_generate_content ? "usageMetadata" : "usage";
  const json* usage = object_member(response, name);
  return usage != nullptr && usage->is_object() ? usage : nullptr;
}

std::optional<CanonicalUsage> usage_from_response(model::WireFormat wire, const json& response) {
  const json* usage = response_usage(wire, response);
  if (usage == nullptr) return std::nullopt;
  return canonical_usage(wire, *usage, true);
}

// Afterwards any object or null response has a usage object with the three cache counts: a missing
// usage is created and one of another type is replaced. A response that is a list, text or number
// is left alone.
void normalize_response_usage(json& response) {
  if (response.is_null()) response = json::object();
  if (!response.is_object()) return;
  // resolve_cache_tokens reads all of its source before it writes, so the usage can be its own source.
  if (auto* usage = object_member(response, "usage"); usage != nullptr) {
    resolve_cache_tokens(*usage, *usage);
    return;
  }
  // An empty source yields three zeros. Indexing adds a null member, which write_cache_counts then
  // turns into an object.
  resolve_cache_tokens(json::object(), response["usage"]);
}

// Unlike normalize_response_usage this never creates a usage: a missing one stays missing, and one
// that is not an object is removed.
void normalize_answer_usage(json& answer) {
  if (!answer.is_object()) return;
  const auto usage = answer.find("usage");
  if (usage == answer.end()) return;
  if (!usage->is_object()) {
    answer.erase(usage);
    return;
  }
  resolve_cache_tokens(*usage, *usage);
}

// Copies just the names listed here, each under its own name, and drops members that are no valid
// count. Nothing is renamed or summed, and a usage that is not an object gives an empty result.
json convert_usage(const json& usage) {
  static constexpr std::array<std::string_view, 16> kFlat{
      "input_tokens",          "output_tokens",           "total_tokens",       "prompt_tokens",
      "completion_tokens",     "promptTokenCount",        "candidatesTokenCount", "totalTokenCount",
      "cache_read_tokens",     "cache_read_input_tokens", "cachedContentTokenCount", "prompt_cache_hit_tokens",
      "cache_write_tokens",    "cache_creation_input_tokens", "uncached_input_tokens", "reasoning_tokens"};
  static constexpr std::array<Pointer, 5> kNested{{{"input_tokens_details", "cached_tokens"},
                                                   {"prompt_tokens_details", "cached_tokens"},
                                                   {"prompt_tokens_details", "cache_write_tokens"},
                                                   {"output_tokens_details", "reasoning_tokens"},
                                                   {"completion_tokens_details", "reasoning_tokens"}}};
  // Twenty-odd names are looked up in a usage of a few members: in one list of them, not a walk of the map each.
  const UsageMembers members(usage);
  json out = json::object();
  for (std::string_view name : kFlat) {
    if (auto c = count_at(members, Pointer{name})) out[std::string(name)] = *c;
  }
  for (const Pointer& p : kNested) {
    // Indexing by the first name creates the inner object once and then reuses it, so
    // cached_tokens and cache_write_tokens end up together in prompt_tokens_details.
    if (auto c = count_at(members, p)) out[std::string(p.first)][std::string(p.second)] = *c;
  }
  if (const json* cost = members.find("cost"); cost != nullptr && is_valid_charge(*cost)) {
    // Stored as a floating-point number even when the charge came as an integer: 2 becomes 2.0.
    out["cost"] = cost->get<double>();
  }
  return out;
}

// Wraps the converted counts in a "usage" member whatever the wire calls its own. The names inside
// stay as they were: promptTokenCount does not become prompt_tokens.
std::optional<json> chatgpt_usage_to_chat(model::WireFormat wire, const json& response) {
  const std::string_view name = wire == model::WireFormat::google_generate_content ? "usageMetadata" : "usage";
  const json* usage = object_member(response, name);
  if (usage == nullptr || !usage->is_object()) return std::nullopt;
  json out = json::object();
  out["usage"] = convert_usage(*usage);
  return out;
}

}  // namespace corvane::usage
