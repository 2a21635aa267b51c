/*
 * Prices a usage object and records where the amount came from. Counts are read by their
 * normalised names, the model's entry is found in the current catalogue snapshot, the prompt size
 * picks the prices, and cost_of adds up the four products. attach_cost works on JSON and lets a
 * provider's charge win, while attach_catalog_cost does only the catalogue part on typed counts.
 * What cannot be priced ends as an empty or null amount, not as an error.
 */
#include "usage/cost.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "catalog/global.hpp"
#include "catalog/lookup.hpp"
#include "catalog/snapshot_memo.hpp"
#include "catalog/pricing.hpp"
#include "json/bounded.hpp"
#include "json/write.hpp"
#include "usage/usage.hpp"
#include "json/lookup.hpp"
#include "model/usage.hpp"

namespace corvane::usage {

using nlohmann::json;

namespace {

using model::add_saturating;

using corvane::json::object_member;

constexpr std::string_view kTooComplex = R"({"message":"stream JSON exceeds complexity limit","type":"error"})";

// Most chunks carry no usage, so this test is the relay's cost per chunk. '"' is everywhere in JSON text while
// '{' is rare, so look behind each opening brace for the member name.
bool has_usage_marker(std::string_view data) {
  constexpr std::string_view kName = R"("usage":)";
  // Starting at 8, the length of the name, keeps brace - 8 from going below zero. In {"usage":{
  // the second brace is at 9 and the eight bytes before it match. Only the compact spelling does:
  // a space before the brace is no match.
  for (auto brace = data.find('{', kName.size()); brace != std::string_view::npos; brace = data.find('{', brace + 1)) {
    if (data.substr(brace - kName.size(), kName.size()) == kName) return true;
  }
  return false;
}

// Empty both for an absent member and for one that is no count, such as a negative number or a
// text, so each caller picks its own default.
std::optional<std::uint64_t> count_of(const json& usage, std::string_view name) {
  const json* v = object_member(usage, name);
  return v == nullptr ? std::nullopt : usage_count(*v);
}

// A charge of 0 is valid and so still wins over the catalogue; a negative or non-numeric one is
// treated as no charge.
const json* provider_charge(const json& usage) {
  const json* cost = object_member(usage, "cost");
  return cost != nullptr && is_valid_charge(*cost) ? cost : nullptr;
}

// An entry found in place, valid while `snapshot` is held: pricing runs on every usage chunk, and copying a whole
// catalogue entry per lookup cost more than the rest of the pricing.
struct PricedEntry {
  std::shared_ptr<const catalog::CatalogSnapshot> snapshot;
  const catalog::CatalogModel* model = nullptr;
};

// The qualified entry when it has prices, else whatever the bare id finds. An answer is priced more than once, so
// the entries found are kept per thread (each with the snapshot that keeps it alive).
PricedEntry priced_entry(std::string_view provider, std::string_view model) {
  PricedEntry found{catalog::catalog_snapshot(), nullptr};
  if (!found.snapshot) return found;
  thread_local catalog::SnapshotMemo<const catalog::CatalogModel*> memo;
  // The memo also keeps failed lookups, so a hit may hold a null model. The test is therefore on
  // the pointer to the kept entry, not on the entry.
  if (const auto* kept = memo.find(found.snapshot, provider, model)) {
    found.model = *kept;
    return found;
  }
  std::string qualified;
  qualified.reserve(provider.size() + 1 + model.size());
  qualified.append(provider).append("/").append(model);
  found.model = catalog::snapshot_resolve(*found.snapshot, qualified);
  // The second lookup replaces the first result even when it finds nothing, so a qualified entry
  // without prices can end as no entry at all.
  if (found.model == nullptr || !found.model->cost) found.model = catalog::snapshot_resolve(*found.snapshot, model);
  memo.keep(found.snapshot, provider, model, found.model);
  return found;
}

// The input size the context tiers are chosen by.
std::uint64_t prompt_size(const json& usage) {
  const auto uncached = count_of(usage, "uncached_input_tokens");
  // prompt_tokens may leave out cached tokens, so it is used only when there is no uncached count.
  // Otherwise the size is rebuilt from its parts: 100 uncached, 900 read and 50 written make 1050.
  if (!uncached) return count_of(usage, "prompt_tokens").value_or(0);
  std::uint64_t size = *uncached;
  if (auto c = count_of(usage, "cache_read_tokens")) size = add_saturating(size, *c);
  if (auto c = count_of(usage, "cache_write_tokens")) size = add_saturating(size, *c);
  return size;
}

// The counts a price applies to.
struct PricedCounts {
  // The order of these fields matters: cost_of unpacks them and attach_catalog_cost fills them by
  // position. All four have the same type, so a swapped pair would compile and be priced wrongly.
  std::uint64_t input = 0;  // uncached
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
};

std::optional<double> cost_of(const PricedCounts& counts, const catalog::Cost& prices) {
  const auto [input, output, cache_read, cache_write] = counts;
  if (cache_read == 0 && cache_write == 0 && input == 0 && output == 0) return std::nullopt;

  // The price for counts that have none of their own. With input at 3, output at 15 and no cache
  // prices, cached reads are charged at 15. A NaN is held only until another price is seen.
  std::optional<double> largest;
  for (const auto& price : {prices.input, prices.output, prices.cache_read, prices.cache_write}) {
    if (!price) continue;
    if (!largest || std::isnan(*largest) || (!std::isnan(*price) && *price > *largest)) largest = *price;
  }
  double total = 0.0;
  for (const auto& [tokens, price] : {std::pair{input, prices.input}, std::pair{output, prices.output},
                                      std::pair{cache_read, prices.cache_read},
                                      std::pair{cache_write, prices.cache_write}}) {
    // Skipped before its price is looked at, so a missing price matters only for tokens that were
    // used.
    if (tokens == 0) continue;
    const auto used = price ? price : largest;
    if (!used) return std::nullopt;
    // Prices are per million tokens: 2,000 tokens at 3.0 add 0.006.
    total += *used * static_cast<double>(tokens) / 1'000'000.0;
  }
  // An amount is written as a JSON number, so only a finite one is an amount.
  if (!std::isfinite(total)) return std::nullopt;
  return total;
}

}  // namespace

std::optional<double> compute_cost(const json& usage, const catalog::Cost& prices) {
  PricedCounts counts;
  counts.cache_read = count_of(usage, "cache_read_tokens").value_or(0);
  counts.cache_write = count_of(usage, "cache_write_tokens").value_or(0);
  // The uncached count comes first because prompt_tokens may include cached reads, which would
  // then be charged twice: once as input and once as cache reads.
  if (auto u = count_of(usage, "uncached_input_tokens")) {
    counts.input = *u;
  } else if (auto p = count_of(usage, "prompt_tokens")) {
    counts.input = *p;
  }
  counts.output = count_of(usage, "completion_tokens").value_or(0);
  return cost_of(counts, prices);
}

std::optional<double> catalog_cost(std::string_view provider, std::string_view model, const json& usage) {
  const auto entry = priced_entry(provider, model);
  if (entry.model == nullptr) return std::nullopt;
  // The prompt size settles one set of prices, which then applies to all four counts of the
  // request.
  const auto prices = catalog::model_pricing(*entry.model, prompt_size(usage));
  if (!prices) return std::nullopt;
  return compute_cost(usage, *prices);
}

void attach_catalog_cost(std::string_view provider, std::string_view model, model::Usage& usage) {
  // Set before the lookup, so an early return leaves no amount with the source "catalog" and not a
  // figure from an earlier pricing.
  usage.cost_usd.reset();
  usage.cost_source = "catalog";
  const auto entry = priced_entry(provider, model);
  if (entry.model == nullptr) return;
  // A sum that wrapped round would put a huge prompt in the tier of a small one, hence the
  // saturating additions.
  const std::uint64_t prompt =
      add_saturating(add_saturating(usage.uncached_input_tokens, usage.cache_read_tokens), usage.cache_write_tokens);
  const auto prices = catalog::model_pricing(*entry.model, prompt);
  if (!prices) return;
  usage.cost_usd = cost_of({usage.uncached_input_tokens, usage.output_tokens, usage.cache_read_tokens,
                            usage.cache_write_tokens},
                           *prices);
}

std::optional<catalog::Cost> catalog_cost_for(std::string_view provider, std::string_view model) {
  const auto entry = priced_entry(provider, model);
  if (entry.model == nullptr) return std::nullopt;
  return entry.model->cost;
}

void attach_cost(std::string_view provider, std::string_view model, json& response) {
  if (!response.is_object()) return;
  const auto it = response.find(std::string_view("usage"));
  if (it == response.end() || !it->is_object()) return;
  json& usage = *it;
  std::optional<double> amount;
  std::string_view source = "catalog";
  // A valid provider charge ends the search: neither the catalogue nor the floor is looked at.
  if (const json* charge = provider_charge(usage)) {
    amount = charge->get<double>();
    source = "provider";
  } else {
    amount = catalog_cost(provider, model, usage);
    // The floor can only raise the amount, or supply it when the catalogue has none. With a
    // catalogue price of 0.002 and a floor of 0.005 the result is 0.005 from "provider_floor"; a
    // floor of 0.001 changes nothing.
    if (const json* floor = object_member(usage, "provider_cost_floor_usd"); floor != nullptr && is_valid_charge(*floor)) {
      const double value = floor->get<double>();
      if (!amount || value > *amount) {
        amount = value;
        source = "provider_floor";
      }
    }
  }
  auto& members = usage.get_ref<json::object_t&>();
  // Written even without an amount, so a usage object that could not be priced carries an explicit
  // null next to its source, and old figures are overwritten.
  set_usage_member(members, "cost_usd", amount ? json(*amount) : json(nullptr));
  set_usage_member(members, "cost_source", json(source));
}

bool usage_has_provider_cost(const json& usage) { return provider_charge(usage) != nullptr; }

LoggedCost log_cost_fields(std::string_view provider, std::string_view model, const json& usage) {
  // The source text decides, not the amount: a null cost_usd is logged as no amount under its
  // recorded source and is not priced again.
  if (const json* source = object_member(usage, "cost_source"); source != nullptr && source->is_string()) {
    const json* amount = object_member(usage, "cost_usd");
    return {amount != nullptr && amount->is_number() ? std::optional(amount->get<double>()) : std::nullopt,
            source->get<std::string>()};
  }
  if (const json* charge = provider_charge(usage)) return {charge->get<double>(), "provider"};
  return {catalog_cost(provider, model, usage), "catalog"};
}

std::string add_cost_to_sse_data(std::string_view provider, std::string_view model, std::string data) {
  if (!has_usage_marker(data)) return data;
  auto parsed = corvane::json::json_from_str_bounded(data, corvane::json::STREAM_JSON_BUDGET);
  if (!parsed) {
    if (parsed.error().exceeds_complexity_limit()) return std::string(kTooComplex);
    return data;
  }
  const json* usage = object_member(*parsed, "usage");
  // The byte scan matches at any depth, so the top level is checked here: {"a":{"usage":{}}}
  // passes the scan and still comes back unchanged.
  if (usage == nullptr || !usage->is_object()) return data;
  attach_cost(provider, model, *parsed);
  return corvane::json::to_json_string(*parsed);
}

}  // namespace corvane::usage
