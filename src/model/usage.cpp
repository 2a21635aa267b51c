#include "model/usage.hpp"

#include <cmath>

#include "json/write.hpp"

namespace corvane::model {
namespace {

void write_members(const Usage& u, json::JsonObjectWriter& w) {
  w.number("input_tokens", u.input_tokens);
  w.number("uncached_input_tokens", u.uncached_input_tokens);
  w.number("output_tokens", u.output_tokens);
  w.number("total_tokens", u.total_tokens);
  w.number("cache_read_tokens", u.cache_read_tokens);
  w.number("cache_write_tokens", u.cache_write_tokens);
  if (u.reasoning_tokens != 0) w.number("reasoning_tokens", u.reasoning_tokens);
  write_optional_cost_json(u.cost_usd, w.key("cost_usd"));
  if (u.cost_source) w.string("cost_source", *u.cost_source);
  // A JSON object value elsewhere, so its members stand in name order.
  std::string& out = w.key("x-corvane-usage");
  json::JsonObjectWriter normalised(out);
  normalised.number("cache_read_tokens", u.cache_read_tokens);
  normalised.number("cache_write_tokens", u.cache_write_tokens);
  normalised.number("output_tokens", u.output_tokens);
  normalised.number("reasoning_tokens", u.reasoning_tokens);
  normalised.number("uncached_input_tokens", u.uncached_input_tokens);
  normalised.finish();
}

}  // namespace

void write_usage_json(const Usage& usage, std::string& out) {
  json::JsonObjectWriter w(out);
  write_members(usage, w);
  w.finish();
}

void write_usage_json(const Usage& usage, std::string& out, std::string_view tag_name, std::string_view tag_value) {
  json::JsonObjectWriter w(out);
  w.string(tag_name, tag_value);
  write_members(usage, w);
  w.finish();
}

void write_optional_cost_json(std::optional<double> cost, std::string& out) {
  if (cost && std::isfinite(*cost)) {
    json::append_json_double(out, *cost);
  } else {
    json::append_json_null(out);
  }
}

}  // namespace corvane::model
