/*
 * Builds the sentences that report faults found while reading JSON into records. Each function
 * returns a new string and keeps no state, so the caller decides where the text goes. The work
 * falls into two steps: a found value or an allowed set is first turned into a short phrase, then
 * a fixed sentence is put around it. Numbers and strings inside a phrase are written by the JSON
 * writer's helpers or by plain integer formatting.
 */
#include "json/record_error.hpp"

#include <fmt/format.h>

#include "json/write.hpp"

namespace corvane::json {
namespace {

// Joins names as alternatives, each in backticks. One name stands alone, two are joined by "or",
// and three give "one of `a`, `b`, `c`". `none` is returned for an empty list; both callers here
// handle that case beforehand with a sentence of their own, so they pass an empty text.
std::string one_of(std::span<const std::string_view> names, std::string_view none) {
  switch (names.size()) {
    case 0: return std::string(none);
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

}  // namespace

std::string missing_field_error(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field_error(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string unknown_field_error(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", name);
  return fmt::format("unknown field `{}`, expected {}", name, one_of(expected, ""));
}

// `found` goes in without backticks because describe_value already sets its own where they belong:
// "boolean `true`" becomes "invalid type: boolean `true`, expected u64".
std::string invalid_type_error(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value_error(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length_error(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string too_long_error(std::size_t length) { return invalid_length_error(length, "fewer elements in array"); }

std::string unknown_variant_error(std::string_view found, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", found);
  return fmt::format("unknown variant `{}`, expected {}", found, one_of(expected, ""));
}

// `kind` decides which one member of the number is read, so the other two may hold anything. The
// floating case leaves the switch and shares the code after it.
std::string describe_number(const Number& number) {
  switch (number.kind) {
    case Number::Kind::unsigned_integer: return fmt::format("integer `{}`", number.u);
    case Number::Kind::signed_integer: return fmt::format("integer `{}`", number.i);
    case Number::Kind::floating: break;
  }
  std::string out = "floating point `";
  append_json_double(out, number.d);
  out += '`';
  return out;
}

std::string describe_value(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null: return "null";
    case T::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    // The initializer order is kind, unsigned, signed, double. The zeros fill members that this
    // kind never reads.
    case T::number_unsigned: return describe_number(Number{Number::Kind::unsigned_integer, value.get<std::uint64_t>(), 0, 0});
    case T::number_integer: return describe_number(Number{Number::Kind::signed_integer, 0, value.get<std::int64_t>(), 0});
    case T::number_float: return describe_number(Number{Number::Kind::floating, 0, 0, value.get<double>()});
    case T::string: {
      std::string out = "string ";
      // The string is written as a JSON string with its quotes, by reference to avoid a copy.
      append_json_string(out, value.get_ref<const std::string&>());
      return out;
    }
    // Arrays and objects are named by kind alone, so the message does not grow with their
    // contents.
    case T::array: return "sequence";
    case T::object: return "map";
    // Reached by the library's binary and discarded values, which have no JSON text form.
    default: return "value";
  }
}

std::string struct_description(std::string_view name) { return fmt::format("struct {}", name); }

std::string struct_length_description(std::string_view name, std::size_t members) {
  return fmt::format("struct {} with {} elements", name, members);
}

std::string read_error_text(const JsonError& error) {
  return error.line == 0 ? error.message : error.to_string();
}

}  // namespace corvane::json
