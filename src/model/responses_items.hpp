#pragma once
// A typed view of a Responses answer: the response object and its output items. Only the members the gateway
// changes are named; everything else (status, usage, role, call ids, summaries, encrypted reasoning) is kept in
// `extra` so that an answer read here and written back loses nothing.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/error.hpp"
#include "json/record.hpp"

namespace corvane::model {

struct OutputItem {
  std::string id;
  std::string type;  // "message", "reasoning", "function_call", ...; not checked
  std::optional<std::vector<nlohmann::json>> content;
  json::ExtraMembers extra;

  bool operator==(const OutputItem&) const = default;
};

struct Response {
  std::string id;
  std::vector<OutputItem> output;
  json::ExtraMembers extra;

  bool operator==(const Response&) const = default;
};

// Objects only ("struct Response", "struct OutputItem"); no text readers, no array forms.
std::expected<Response, json::JsonError> response_from_json(nlohmann::json value);
std::expected<OutputItem, json::JsonError> output_item_from_json(nlohmann::json value);
// The elements of a JSON array, in order; the first element that fails fails the list.
std::expected<std::vector<OutputItem>, json::JsonError> output_items_from_json(nlohmann::json array);

// `id`, `output` (each item as output_item_to_json writes it), then `extra`. The overloads taking an rvalue give
// the same value and move the members out instead of copying them.
nlohmann::json response_to_json(const Response& response);
nlohmann::json response_to_json(Response&& response);
// `id`, `type`, `content` when present, then `extra`.
nlohmann::json output_item_to_json(const OutputItem& item);
nlohmann::json output_item_to_json(OutputItem&& item);

// The compact text of response_to_json(response) and output_item_to_json(item), appended to `out` without
// building the value.
void append_response_json(std::string& out, const Response& response);
void append_output_item_json(std::string& out, const OutputItem& item);
// A little more than the length of that text: enough to reserve it beforehand.
std::size_t response_json_size(const Response& response);
std::size_t output_item_json_size(const OutputItem& item);

}  // namespace corvane::model

namespace corvane::json {

// Value reading and writing only.
template <>
struct Codec<model::OutputItem> {
  static bool read(nlohmann::json& value, model::OutputItem& out, std::string& error);
  static nlohmann::json to_json(const model::OutputItem& item);
};

}  // namespace corvane::json
