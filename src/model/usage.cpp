#include "model/usage.hpp"

#include <cmath>

#include "json/write.hpp"

namespace corvane::model {
namespace {

// The member names need no escaping, so each goes out with its quotes and separators as one piece. Starts
// after the object's opening brace or a leading member's comma; writes no closing brace.
void write_members(const Usage& u, std::string& out) {
  auto number = [&out](std::string_view name_piece, std::uint64_t n) {
    out += name_piece;
    json::append_json_number(out, n);
  };
  number("\"input_tokens\":", u.input_tokens);
  number(",\"uncached_input_tokens\":", u.uncached_input_tokens);
  number(",\"output_tokens\":", u.output_tokens);
  number(",\"total_tokens\":", u.total_tokens);
  number(",\"cache_read_tokens\":", u.cache_read_tokens);
  number(",\"cache_write_tokens\":", u.cache_write_tokens);
  if (u.reasoning_tokens != 0) number(",\"reasoning_tokens\":", u.reasoning_tokens);
  out += ",\"cost_usd\":";
  write_optional_cost_json(u.cost_usd, out);
  if (u.cost_source) {
    out += ",\"cost_source\":";
    json::append_json_string(out, *u.cost_source);
  }
  // A JSON object value elsewhere, so its members stand in name order.
  number(",\"x-corvane-usage\":{\"cache_read_tokens\":", u.cache_read_tokens);
  number(",\"cache_write_tokens\":", u.cache_write_tokens);
  number(",\"output_tokens\":", u.output_tokens);
  number(",\"reasoning_tokens\":", u.reasoning_tokens);
  number(",\"uncached_input_tokens\":", u.uncached_input_tokens);
  out += '}';
}

}  // namespace

void write_usage_json(const Usage& usage, std::string& out) {
  out += '{';
  write_members(usage, out);
  out += '}';
}

void write_usage_json(const Usage& usage, std::string& out, std::string_view tag_name, std::string_view tag_value) {
  json::JsonObjectWriter w(out);
  w.string(tag_name, tag_value);
  out += ',';
  write_members(usage, out);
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
