/*
 * Turns a JSON document of providers and their models into catalogue records. Text goes through a
 * bounded parse, then import_catalog_value walks the contributing pairs twice: first to count them
 * and charge their identities to a budget, then to build the records. Each record comes from
 * catalog_model_from_json, whose small member readers answer "no value" for bad input, so one bad
 * member does not cost the whole record. Only import_catalog_into touches a snapshot, and it does
 * so after every record has been built.
 */
#include "catalog/import.hpp"

#include <cmath>
#include <limits>

#include "catalog/aliases.hpp"
#include "catalog/member_readers.hpp"
#include "json/bounded.hpp"
#include "json/time.hpp"

namespace corvane::catalog {
namespace {

using nlohmann::json;
namespace cj = corvane::json;

// Gives null for a missing name and also when `object` is not an object, so calls can be nested
// without type checks. A member holding JSON null is still found. The pointer leads into the
// document and lasts only as long as it does.
const json* member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A JSON integer written without fraction or exponent, 0 to 4,294,967,295.
std::optional<std::uint32_t> u32_rule(const json* value) {
  if (value == nullptr) return std::nullopt;
  // The parser stores non-negative integers as unsigned; the signed branch below serves negative
  // numbers and values built in code. The range check precedes the cast, so 4294967296 gives no
  // value and does not wrap to 0.
  if (value->is_number_unsigned()) {
    auto v = value->get<std::uint64_t>();
    if (v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
  } else if (value->is_number_integer()) {
    auto v = value->get<std::int64_t>();
    if (v >= 0 && v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
  }
  return std::nullopt;
}

// The nested limit wins, and the fallback is decided for each limit separately. With {"limit":
// {"context": 200000, "output": "big"}, "max_output_tokens": 8192} the context limit is 200000 and
// the output limit 8192.
std::optional<std::uint32_t> limit_or_top(const json& object, std::string_view limit_name, std::string_view top) {
  const json* limit = member(object, "limit");
  if (limit != nullptr) {
    if (auto v = u32_rule(member(*limit, limit_name))) return v;
  }
  return u32_rule(member(object, top));
}

std::optional<std::uint64_t> non_negative_integer(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

// Reads either of two layouts with different strictness: one bad element voids a whole
// context_cost_tiers list, while cost.tiers merely skips elements it cannot use. An empty result
// differs from no value: it means a list was there but gave no tiers.
std::optional<std::vector<ContextCostTier>> tiers_rule(const json& object) {
  if (const json* tiers = member(object, "context_cost_tiers")) {
    // This member alone decides, even when it is unusable.
    if (!tiers->is_array()) return std::nullopt;
    std::vector<ContextCostTier> out;
    out.reserve(tiers->size());
    for (const auto& element : *tiers) {
      auto tier = context_cost_tier_from_json(element);
      if (!tier) return std::nullopt;
      out.push_back(*tier);
    }
    return out;
  }
  const json* cost = member(object, "cost");
  const json* tiers = cost != nullptr ? member(*cost, "tiers") : nullptr;
  if (tiers == nullptr || !tiers->is_array()) return std::nullopt;
  std::vector<ContextCostTier> out;
  for (const auto& element : *tiers) {
    const json* tier = member(element, "tier");
    // An element that is not an object ends up here too, since member() gives null for it.
    if (tier == nullptr || !tier->is_object()) continue;
    const json* type = member(*tier, "type");
    if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "context") continue;
    auto size = non_negative_integer(member(*tier, "size"));
    if (!size) continue;
    // The prices sit beside "tier", not inside it: {"tier": {"type": "context", "size": 200000},
    // "input": 6} becomes size 200000 with an input price of 6 and the other prices unset.
    out.push_back(ContextCostTier{*size, cost_from_json(&element).value_or(Cost{})});
  }
  return out;
}

std::optional<CalendarDate> date_rule(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return cj::parse_calendar_date(value->get_ref<const std::string&>());
}

// Walks the (provider, model) pairs that yield a record: a pair contributes when its provider object has a models
// object and its model value is an object under a non-empty name.
template <typename Visit>
void for_each_contributing(const json& document, Visit&& visit) {
  // `document` must be an object, because key() throws on the iterators of other JSON types;
  // import_catalog_value checks this first. Both of its passes use this walk, so the count and the
  // records cannot disagree.
  for (auto provider = document.begin(); provider != document.end(); ++provider) {
    const json* models = member(provider.value(), "models");
    if (models == nullptr || !models->is_object()) continue;
    // Renamed before the visit, so the budget is charged for the provider name the record will
    // carry. A document with both "gemini" and "google" yields records of both under "gemini";
    // nothing is merged here.
    std::string_view provider_id = provider.key() == "google" ? std::string_view("gemini") : provider.key();
    for (auto model = models->begin(); model != models->end(); ++model) {
      if (model.key().empty() || !model.value().is_object()) continue;
      visit(provider_id, model.key(), model.value());
    }
  }
}

}  // namespace

Support support_from_json(const json* value) {
  // An absent member stays unknown and is not taken as false, so a document that omits a
  // capability does not deny it.
  if (value == nullptr) return Support::unknown;
  if (value->is_boolean()) return value->get<bool>() ? Support::supported : Support::unsupported;
  if (auto support = support_value_from_json(*value)) return *support;
  return Support::unknown;
}

std::optional<Cost> cost_from_json(const json* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  // Each price is judged alone: {"input": 3, "output": -1} gives a Cost with input 3 and no output
  // price. Zero is kept as a real price, and an empty object still gives a Cost, with all four
  // prices unset.
  auto price = [&](std::string_view name) -> std::optional<double> {
    const json* v = member(*value, name);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    double d = v->get<double>();
    if (!std::isfinite(d) || d < 0.0) return std::nullopt;
    return d;
  };
  return Cost{price("input"), price("output"), price("cache_read"), price("cache_write")};
}

// "vendor/Qwen2.5-72B" is cut to "Qwen2.5-72B", then to "Qwen2", and matches as "qwen2". Text
// ending in "/" leaves an empty token and gives no family.
std::optional<ModelFamily> parse_model_family(std::string_view text) {
  auto slash = text.rfind('/');
  std::string_view part = slash == std::string_view::npos ? text : text.substr(slash + 1);
  auto end = part.find_first_of(" -._");
  std::string_view raw = end == std::string_view::npos ? part : part.substr(0, end);
  // The bounds are the shortest and longest tokens in the table, such as "o1" and "codestral". A
  // longer entry added there would never match unless the upper bound grows with it.
  if (raw.size() < 2 || raw.size() > 9) return std::nullopt;
  std::string token(raw);
  for (char& c : token) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Entry {
    std::string_view token;
    ModelFamily family;
  };
  using F = ModelFamily;
  // Matching is exact, so a name with a version digit attached needs its own entry: "llama4" is
  // listed, while "llama5" would find nothing. Entries must be lower case, because the token has
  // been folded by now.
  static constexpr Entry kTokens[] = {
      {"gpt", F::gpt},          {"o1", F::gpt},           {"o3", F::gpt},          {"o4", F::gpt},
      {"claude", F::claude},    {"gemini", F::gemini},    {"grok", F::grok},       {"deepseek", F::deepseek},
      {"qwen", F::qwen},        {"qwen2", F::qwen},       {"qwen3", F::qwen},      {"llama", F::llama},
      {"llama2", F::llama},     {"llama3", F::llama},     {"llama4", F::llama},    {"kimi", F::kimi},
      {"mistral", F::mistral},  {"mixtral", F::mistral},  {"devstral", F::mistral}, {"codestral", F::mistral},
      {"magistral", F::mistral}, {"glm", F::glm},         {"glm4", F::glm},        {"glm5", F::glm},
      {"minimax", F::minimax},  {"command", F::command},  {"nova", F::nova},       {"gemma", F::gemma},
      {"gemma2", F::gemma},     {"gemma3", F::gemma},     {"phi", F::phi},         {"nemotron", F::nemotron},
      {"olmo", F::olmo},        {"seed", F::seed},        {"doubao", F::doubao},
  };
  for (const auto& entry : kTokens) {
    if (entry.token == token) return entry.family;
  }
  return std::nullopt;
}

std::optional<ModelFamily> parse_model_family(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return parse_model_family(std::string_view(value->get_ref<const std::string&>()));
}

CatalogModel catalog_model_from_json(std::string_view provider, std::string_view model_id, const json& value,
                                     ModelSource source, std::optional<UtcTime> fetched_at) {
  if (provider == "google") provider = "gemini";
  std::string name(model_id);
  // Dots become dashes in the identity only: "claude-3.5-sonnet" is filed as "claude-3-5-sonnet",
  // so both spellings lead to one name. Other providers keep their dots.
  if (provider == "anthropic" && model_id.size() >= 7 && model_id.starts_with("claude-")) {
    for (char& c : name) {
      if (c == '.') c = '-';
    }
  }
  CatalogModel m = new_catalog_model(provider, name);
  m.label = model_id;  // the label default keeps the id as written

  if (value.is_object()) {
    if (const json* label = member(value, "name"); label != nullptr && label->is_string()) {
      m.label = label->get<std::string>();
    }
    m.context_window_tokens = limit_or_top(value, "context", "context_window_tokens");
    m.max_output_tokens = limit_or_top(value, "output", "max_output_tokens");
    m.family = parse_model_family(member(value, "family"));
    auto& caps = m.capabilities;
    caps.tools = support_from_json(member(value, "tool_call"));
    caps.reasoning = support_from_json(member(value, "reasoning"));
    caps.structured_output = support_from_json(member(value, "structured_output"));
    caps.streaming = support_from_json(member(value, "streaming"));
    caps.prompt_cache = support_from_json(member(value, "prompt_cache"));
    caps.parallel_tool_calls = support_from_json(member(value, "parallel_tool_calls"));
    caps.forced_tool_choice = support_from_json(member(value, "forced_tool_choice"));

    if (const json* modalities = member(value, "modalities")) {
      if (auto read = modalities_from_json(*modalities)) m.modalities = std::move(*read);
      const json* input = member(*modalities, "input");
      // Only an input array settles image support: one read without "image" means unsupported,
      // while a missing array leaves the capability as it was.
      if (input != nullptr && input->is_array()) {
        bool image = std::find(m.modalities.input.begin(), m.modalities.input.end(), "image") !=
                     m.modalities.input.end();
        caps.images = image ? Support::supported : Support::unsupported;
      }
    }

    m.cost = cost_from_json(member(value, "cost"));
    m.embeds = support_from_json(member(value, "embedding"));
    m.embedding_dimensions = u32_rule(member(value, "dimensions"));
    m.context_cost_tiers = tiers_rule(value);
    m.reasoning_options = reasoning_options_from_json(member(value, "reasoning_options"));
    m.knowledge_cutoff = date_rule(member(value, "knowledge"));
    m.release_date = date_rule(member(value, "release_date"));
    if (const json* open = member(value, "open_weights"); open != nullptr && open->is_boolean()) {
      m.open_weights = open->get<bool>();
    }
  }

  // Source and time come from the caller alone; members of those names in the document are not
  // consulted.
  m.source = source;
  m.fetched_at = fetched_at;
  return m;
}

std::expected<std::vector<CatalogModel>, CatalogError> import_catalog_value(const json& document,
                                                                            std::optional<UtcTime> fetched_at) {
  if (!document.is_object()) return std::unexpected(CatalogError::invalid("catalog must be an object"));

  DerivedIdentityBudget budget;
  std::optional<CatalogError> failure;
  std::size_t pairs = 0;
  for_each_contributing(document, [&](std::string_view provider, const std::string& model, const json&) {
    // The walk cannot be stopped from inside, so after a failure the remaining pairs fall through
    // here and the first error is the one reported.
    if (failure) return;
    if (auto charged = charge_derived_identity(budget, provider, model); !charged) {
      failure = charged.error();
    }
    ++pairs;
  });
  if (failure) return std::unexpected(*failure);
  if (pairs == 0) return std::unexpected(CatalogError::invalid("catalog contains no models"));

  std::vector<CatalogModel> records;
  records.reserve(pairs);
  // Building starts only after the budget has accepted every pair, so an oversized document fails
  // before any record is allocated.
  for_each_contributing(document, [&](std::string_view provider, const std::string& model, const json& value) {
    records.push_back(catalog_model_from_json(provider, model, value, ModelSource::public_catalog, fetched_at));
  });
  return records;
}

std::expected<std::vector<CatalogModel>, CatalogError> import_catalog_json(std::string_view text,
                                                                           std::optional<UtcTime> fetched_at) {
  auto document = cj::json_parse_str_bounded(text, cj::CATALOG_JSON_BUDGET);
  if (!document) return std::unexpected(CatalogError::invalid("catalog JSON is invalid or too complex"));
  return import_catalog_value(*document, fetched_at);
}

std::expected<std::size_t, CatalogError> import_catalog_into(CatalogSnapshot& catalog, std::string_view text,
                                                             std::optional<UtcTime> fetched_at) {
  auto records = import_catalog_json(text, fetched_at);
  if (!records) return std::unexpected(records.error());
  // Reached only with the complete list, which is what keeps a failed import from changing the
  // snapshot. The returned number counts records read, not distinct models: "claude-3.5-x" and
  // "claude-3-5-x" under "anthropic" count as two.
  for (const auto& record : *records) insert_catalog_model(catalog, record);
  return records->size();
}

}  // namespace corvane::catalog
