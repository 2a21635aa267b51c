#pragma once
// The texts of the record readers' errors. Every record reader words its faults through these, so a missing member
// or a wrong kind reads the same whichever record reports it; the records only supply member names, variant names
// and expected descriptions ("struct ChatRequest", "a string", "u64").
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/error.hpp"
#include "json/tokenizer.hpp"

namespace corvane::json {

// "missing field `model`"
std::string missing_field_error(std::string_view name);
// "duplicate field `model`"
std::string duplicate_field_error(std::string_view name);
// "unknown field `x`, expected one of `a`, `b`, `c`" (`a` or `b` for two names, `a` for one)
std::string unknown_field_error(std::string_view name, std::span<const std::string_view> expected);
// "invalid type: null, expected a boolean"; `found` as describe_value gives it.
std::string invalid_type_error(std::string_view found, std::string_view expected);
// "invalid value: integer `-1`, expected u64"
std::string invalid_value_error(std::string_view found, std::string_view expected);
// "invalid length 1, expected struct ChatRequest with 9 elements"
std::string invalid_length_error(std::size_t length, std::string_view expected);
// A value array longer than its record: "invalid length 10, expected fewer elements in array".
std::string too_long_error(std::size_t length);
// "unknown variant `x`, expected one of `a`, `b`, `c`"
std::string unknown_variant_error(std::string_view found, std::span<const std::string_view> expected);

// How an error names the value it found: null, boolean `true`, integer `7`, floating point `1.5`, string "x",
// sequence, map.
std::string describe_value(const nlohmann::json& value);
std::string describe_number(const Number& number);

// The expected descriptions of a record named `name`: "struct <name>" and "struct <name> with <n> elements".
std::string struct_description(std::string_view name);
std::string struct_length_description(std::string_view name, std::size_t members);

// A reader's error as one line: the message, then " at line L column C" when it has a position (text readers);
// value readers' errors have none (line 0).
std::string read_error_text(const JsonError& error);

}  // namespace corvane::json
