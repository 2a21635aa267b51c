#include "model/usage.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "json/write.hpp"

namespace corvane::model {
namespace {

// The member names need no escaping. Names and counts are laid out in a stack buffer and appended in one go: a
// dozen small appends cost more than the digits themselves.
template <std::size_t N>
char* put_piece(char* p, const char (&piece)[N]) {
  std::memcpy(p, piece, N - 1);
  return p + N - 1;
}

char* put_count(char* p, std::uint64_t n) { return std::to_chars(p, p + 20, n).ptr; }

// Starts after the object's opening brace or a leading member's comma; writes no closing brace.
void write_members(const Usage& u, std::string& out) {
  // Each run below is under 200 bytes of names plus at most 7 counts of 20 digits.
  char buf[512];
  char* p = buf;
  p = put_count(put_piece(p, "\"input_tokens\":"), u.input_tokens);
  p = put_count(put_piece(p, ",\"uncached_input_tokens\":"), u.uncached_input_tokens);
  p = put_count(put_piece(p, ",\"output_tokens\":"), u.output_tokens);
  p = put_count(put_piece(p, ",\"total_tokens\":"), u.total_tokens);
  p = put_count(put_piece(p, ",\"cache_read_tokens\":"), u.cache_read_tokens);
  p = put_count(put_piece(p, ",\"cache_write_tokens\":"), u.cache_write_tokens);
  if (u.reasoning_tokens != 0) p = put_count(put_piece(p, ",\"reasoning_tokens\":"), u.reasoning_tokens);
  p = put_piece(p, ",\"cost_usd\":");
  out.append(buf, p);
  write_optional_cost_json(u.cost_usd, out);
  if (u.cost_source) {
    out += ",\"cost_source\":";
    json::append_json_string(out, *u.cost_source);
  }
  // A JSON object value elsewhere, so its members stand in name order.
  p = buf;
  p = put_count(put_piece(p, ",\"x-corvane-usage\":{\"cache_read_tokens\":"), u.cache_read_tokens);
  p = put_count(put_piece(p, ",\"cache_write_tokens\":"), u.cache_write_tokens);
  p = put_count(put_piece(p, ",\"output_tokens\":"), u.output_tokens);
  p = put_count(put_piece(p, ",\"reasoning_tokens\":"), u.reasoning_tokens);
  p = put_count(put_piece(p, ",\"uncached_input_tokens\":"), u.uncached_input_tokens);
  *p++ = '}';
  out.append(buf, p);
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
