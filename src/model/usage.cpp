/*
 * Writes a usage record straight into a string, without building a JSON value. Both
 * write_usage_json overloads share write_members and differ only in who writes the braces and the
 * leading tag.
 */
#include "model/usage.hpp"

#include <cmath>

#include "json/write.hpp"

namespace corvane::model {
namespace {

// Starts after the object's opening brace or a leading member's comma; writes no closing brace.
void write_members(const Usage& u, std::string& out) {
  json::JsonPieces pieces(out);
  pieces.piece("\"input_tokens\":").count(u.input_tokens);
  pieces.piece(",\"uncached_input_tokens\":").count(u.uncached_input_tokens);
  pieces.piece(",\"output_tokens\":").count(u.output_tokens);
  pieces.piece(",\"total_tokens\":").count(u.total_tokens);
  pieces.piece(",\"cache_read_tokens\":").count(u.cache_read_tokens);
  pieces.piece(",\"cache_write_tokens\":").count(u.cache_write_tokens);
  if (u.reasoning_tokens != 0) pieces.piece(",\"reasoning_tokens\":").count(u.reasoning_tokens);
  // The flush must come before the cost, because the next lines append to `out` directly; text
  // still held in `pieces` would otherwise land after them.
  pieces.piece(",\"cost_usd\":").flush();
  write_optional_cost_json(u.cost_usd, out);
  if (u.cost_source) {
    out += ",\"cost_source\":";
    json::append_json_string(out, *u.cost_source);
  }
  // A JSON object value elsewhere, so its members stand in name order.
  pieces.piece(",\"x-corvane-usage\":{\"cache_read_tokens\":").count(u.cache_read_tokens);
  pieces.piece(",\"cache_write_tokens\":").count(u.cache_write_tokens);
  pieces.piece(",\"output_tokens\":").count(u.output_tokens);
  pieces.piece(",\"reasoning_tokens\":").count(u.reasoning_tokens);
  pieces.piece(",\"uncached_input_tokens\":").count(u.uncached_input_tokens);
  pieces.piece("}").flush();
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
  // write_members starts without a comma, so the one after the tag is added here, giving
  // {"type":"usage","input_tokens":12 and so on; finish() then closes the object.
  out += ',';
  write_members(usage, out);
  w.finish();
}

void write_optional_cost_json(std::optional<double> cost, std::string& out) {
  // JSON has no form for NaN or infinity, so these become null just like a missing cost.
  if (cost && std::isfinite(*cost)) {
    json::append_json_double(out, *cost);
  } else {
    json::append_json_null(out);
  }
}

}  // namespace corvane::model
