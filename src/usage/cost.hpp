#pragma once
// Pricing one request in US dollars, and where the figure came from: the provider's own charge wins, else the
// catalogue's prices applied to the normalised token counts, raised to a stream's provider-cost floor. Nothing here
// fails; what cannot be priced has no amount.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalog/model.hpp"
#include "model/usage.hpp"

namespace corvane::usage {

// Prices per million tokens applied to a normalised usage object. No amount when every count is 0, or when a
// non-zero count has no price at all; an absent price is stood in for by the largest price present.
std::optional<double> compute_cost(const nlohmann::json& usage, const catalog::Cost& prices);

// The catalogue price of this usage, with the context tiers for its prompt size. The model is looked up as
// "provider/model", and by the bare model id when that finds nothing with prices.
std::optional<double> catalog_cost(std::string_view provider, std::string_view model, const nlohmann::json& usage);

// The model's untiered catalogue prices, from the same two lookups.
std::optional<catalog::Cost> catalog_cost_for(std::string_view provider, std::string_view model);

// Sets "cost_usd" (a floating-point number, or null) and "cost_source" ("provider", "catalog" or
// "provider_floor") in `response.usage` when that member is an object.
void attach_cost(std::string_view provider, std::string_view model, nlohmann::json& response);

// What attach_cost gives a normalized usage that carries no provider charge and no cost floor, for its counts held
// typed: the catalogue's price ("catalog"), or no amount.
void attach_catalog_cost(std::string_view provider, std::string_view model, model::Usage& usage);

// True when `usage.cost` is a valid charge.
bool usage_has_provider_cost(const nlohmann::json& usage);

struct LoggedCost {
  std::optional<double> amount;
  std::string source;
};

// The cost for a request-log record: the figures already written by attach_cost when "cost_source" is a text,
// else the provider's charge, else the catalogue's (no floor on this path).
LoggedCost log_cost_fields(std::string_view provider, std::string_view model, const nlohmann::json& usage);

// A stream chunk's data with the cost attached to its top-level usage object, written compact with members in
// name order. Data without the bytes "usage":{ (the common case, found by a scan), data that is not JSON and
// data without a usage object come back unchanged; a chunk over the stream budget becomes an error object.
std::string add_cost_to_sse_data(std::string_view provider, std::string_view model, std::string data);

}  // namespace corvane::usage
