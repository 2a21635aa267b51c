#pragma once
// Assertions for the `format` keyword.
#include <string_view>

namespace corvane::schema::detail {

// Whether `name` is a format we assert; the others are annotations only.
bool is_known_format(std::string_view name);

// Whether `value` is valid for the known format `name` (true for any unknown format). `idna_labels` applies the
// reservation of "--" in the third and fourth place of a host name label (drafts 7 and later).
bool check_format(std::string_view name, std::string_view value, bool idna_labels = true);

bool is_valid_date_time(std::string_view s);
bool is_valid_date(std::string_view s);
bool is_valid_time(std::string_view s);
bool is_valid_duration(std::string_view s);
bool is_valid_email(std::string_view s, bool idna_labels = true);
bool is_valid_hostname(std::string_view s, bool idna_labels = true);
bool is_valid_ipv4(std::string_view s);
bool is_valid_ipv6(std::string_view s);
bool is_valid_uri(std::string_view s);
bool is_valid_uri_reference(std::string_view s);
bool is_valid_uuid(std::string_view s);
bool is_valid_json_pointer(std::string_view s);
bool is_valid_relative_json_pointer(std::string_view s);
bool is_valid_regex(std::string_view s);

}  // namespace corvane::schema::detail
