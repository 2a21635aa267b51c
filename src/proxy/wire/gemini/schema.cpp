/*
 * Rewrites schemas as Gemini clients send them into JSON Schema. Both entry points copy their
 * input and edit the copy by recursion, but they differ in reach. The full conversion applies each
 * dialect rule and follows a fixed set of keywords, while the other one changes type names alone
 * and leaves finding the subschemas to the shared schema walker.
 */
#include "proxy/wire/gemini/schema.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "schema/walk.hpp"

namespace corvane::proxy::wire::gemini {
namespace {

using Json = nlohmann::json;

// Limits not listed here, such as `minimum`, keep the form they were sent in.
constexpr std::string_view kIntegerKeywords[] = {"maxItems", "maxLength", "maxProperties",
                                                 "minItems", "minLength", "minProperties"};

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The proto form of an int64 is a decimal string; anything else is left for the schema checks to judge.
void integer_from_text(Json& value) {
  // Only digits that fill the whole text and fit in 64 bits are taken: "12" becomes 12, while "",
  // "-1", "1.5" and "12 " stay text. `text` refers into `value`, so the assignment has to come
  // last.
  if (!value.is_string()) return;
  const std::string& text = value.get_ref<const std::string&>();
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return;
  value = number;
}

// A `type` text, or each text of a `type` list, in lower case.
void lower_type_names(Json& type) {
  if (type.is_string()) {
    type = lower_ascii(type.get<std::string>());
  } else if (type.is_array()) {
    for (Json& each : type)
      if (each.is_string()) each = lower_ascii(each.get<std::string>());
  }
}

void convert_in_place(Json& schema);

void convert_each(Json& list) {
  if (!list.is_array()) return;
  for (Json& element : list) convert_in_place(element);
}

void convert_in_place(Json& schema) {
  if (!schema.is_object()) return;
  schema.erase("propertyOrdering");
  for (std::string_view name : kIntegerKeywords)
    if (const auto found = schema.find(name); found != schema.end()) integer_from_text(*found);

  // The type is settled before `nullable`, which adds to whatever type is left. "STRING" with
  // nullable true becomes ["string", "null"]; "TYPE_UNSPECIFIED" with nullable true loses both
  // members and ends with no type.
  if (const auto type = schema.find("type"); type != schema.end()) {
    if (type->is_string() && type->get_ref<const std::string&>() == "TYPE_UNSPECIFIED") {
      schema.erase(type);
    } else {
      lower_type_names(*type);
    }
  }
  if (const auto nullable = schema.find("nullable"); nullable != schema.end() && nullable->is_boolean()) {
    // Read before the erase, which invalidates the iterator.
    const bool add_null = nullable->get<bool>();
    schema.erase(nullable);
    const auto type = schema.find("type");
    if (add_null && type != schema.end()) {
      if (type->is_string()) {
        Json types = Json::array({std::move(*type), "null"});
        *type = std::move(types);
      } else if (type->is_array()) {
        // The names are in lower case by now, so a list sent with "NULL" is recognised and gets no
        // second entry.
        bool has_null = false;
        for (const Json& each : *type) has_null = has_null || each == "null";
        if (!has_null) type->push_back("null");
      }
    }
  }

  // Only the values are converted, so a property that happens to be called `type` or `nullable` is
  // not mistaken for a keyword.
  if (const auto properties = schema.find("properties"); properties != schema.end() && properties->is_object())
    for (auto& [name, value] : properties->items()) convert_in_place(value);
  if (const auto items = schema.find("items"); items != schema.end()) {
    if (items->is_array()) {
      convert_each(*items);
    } else {
      convert_in_place(*items);
    }
  }
  if (const auto any_of = schema.find("anyOf"); any_of != schema.end()) convert_each(*any_of);
  // A boolean here passes through, since the conversion returns at once for anything but an
  // object.
  if (const auto additional = schema.find("additionalProperties"); additional != schema.end())
    convert_in_place(*additional);
}

void lower_types_in_place(Json& schema) {
  if (const auto type = schema.find("type"); type != schema.end()) lower_type_names(*type);
  corvane::schema::for_each_written_subschema(schema, lower_types_in_place);
}

}  // namespace

Json gemini_schema_to_json_schema(const Json& schema) {
  Json converted = schema;
  convert_in_place(converted);
  return converted;
}

Json json_schema_with_lower_case_types(const Json& schema) {
  Json converted = schema;
  if (converted.is_object()) lower_types_in_place(converted);
  return converted;
}

}  // namespace corvane::proxy::wire::gemini
