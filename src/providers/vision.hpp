#pragma once
// Image parts of a message's content, in the shape each upstream dialect understands. A client may send images as
// Chat Completions parts, Responses parts or Anthropic blocks; before an adapter writes a message it converts the
// content for its dialect. Pure functions over JSON: they never fail and return converted copies; a part a
// conversion does not recognise is kept as it was, and the number and order of parts never change.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::providers {

// The image shape for one dialect, or nothing to keep the part as it was.
using ImagePartMapper = std::optional<nlohmann::json> (*)(const nlohmann::json& part);

// A copy of the content; in an array every image part (an object whose `type` is "image", "image_url" or
// "input_image") is replaced by the mapper's result. Any other content is copied unchanged.
nlohmann::json convert_content_images(nlohmann::json content, ImagePartMapper mapper);

// Responses upstreams: {"type":"input_image","image_url":URL} (a Chat Completions part keeps its `detail`).
std::optional<nlohmann::json> image_part_to_responses(const nlohmann::json& part);
// Chat Completions upstreams: {"type":"image_url","image_url":{"url":URL}}.
std::optional<nlohmann::json> image_part_to_chat(const nlohmann::json& part);
// Anthropic upstreams: {"type":"image","source":...} with a url or base64 source.
std::optional<nlohmann::json> image_part_to_anthropic(const nlohmann::json& part);
// Gemini upstreams: an inline_data part or a text naming the URL; nothing means the wire cannot carry the part.
std::optional<nlohmann::json> image_part_to_gemini(const nlohmann::json& part);

// A base64 data URL becomes a base64 source, any other URL a url source.
nlohmann::json image_url_to_anthropic(std::string_view url);
// A base64 data URL becomes inline data, any other URL the text "[Image: URL]" (never fetched).
nlohmann::json image_url_to_gemini(std::string_view url);

}  // namespace corvane::providers
