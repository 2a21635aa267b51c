/*
 * Translates image parts between the Chat Completions, Responses, Anthropic and Gemini shapes.
 * convert_content_images walks a content list and hands each image part to the mapper chosen by
 * the caller. A mapper reduces the part to a URL or to base64 data, then builds the target shape
 * from it; a part already in the target's shape is returned as it is. An empty result means the
 * part could not be mapped, and the walk then leaves the original in place. Nothing here keeps
 * state or fetches a URL.
 */
#include "providers/vision.hpp"

#include <string>

namespace corvane::providers {

using nlohmann::json;

namespace {

// RFC 2397 with ";base64": the media type may be empty and keeps any parameters; the data is not decoded.
struct Base64DataUrl {
  std::string_view media_type;
  std::string_view data;
};

// For "data:image/png;base64,AAAA" the header is "image/png;base64", which gives media type
// "image/png" and data "AAAA". Both views point into `url`, so the text behind it must outlive the
// result.
std::optional<Base64DataUrl> base64_data_url(std::string_view url) {
  constexpr std::string_view kScheme = "data:";
  constexpr std::string_view kBase64 = ";base64";
  if (!url.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = url.substr(kScheme.size());
  const auto comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view header = rest.substr(0, comma);
  // The marker must close the header and match in case. Any other data URL gives nothing, and the
  // callers then treat it as an ordinary URL.
  if (!header.ends_with(kBase64)) return std::nullopt;
  return Base64DataUrl{header.substr(0, header.size() - kBase64.size()), rest.substr(comma + 1)};
}

// The pointer leads into `object` itself, so it holds only while that value lives and the member
// is not changed. A missing member and one of another type both give null.
const std::string* text_member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Null also when the member exists but is no object, as with a Responses part, whose image_url is
// a plain text.
const json* object_member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

bool is_image_part(const json& part) {
  const std::string* type = text_member(part, "type");
  return type != nullptr && (*type == "image" || *type == "image_url" || *type == "input_image");
}

// The text URL of a Chat Completions part ({"image_url":{"url":U}}).
const std::string* chat_part_url(const json& part) {
  const json* image_url = object_member(part, "image_url");
  return image_url != nullptr ? text_member(*image_url, "url") : nullptr;
}

// What an Anthropic block's source says about its image.
struct AnthropicSource {
  enum class Kind { url, base64, other } kind = Kind::other;
  const std::string* url = nullptr;  // url sources: the text url, when there is one
  std::string media_type;            // base64 sources
  std::string data;
};

AnthropicSource anthropic_source(const json& part) {
  // Without an object source that has a text type, the kind stays `other` and the mappers give
  // nothing.
  AnthropicSource out;
  const json* source = object_member(part, "source");
  const std::string* type = source != nullptr ? text_member(*source, "type") : nullptr;
  if (type == nullptr) return out;
  if (*type == "url") {
    out.kind = AnthropicSource::Kind::url;
    out.url = text_member(*source, "url");
  } else if (*type == "base64") {
    out.kind = AnthropicSource::Kind::base64;
    const std::string* media_type = text_member(*source, "media_type");
    const std::string* data = text_member(*source, "data");
    // The base64 fields are owned copies because either may be a default that has no place in the
    // part: a missing media type becomes "image/jpeg", missing data the empty text.
    out.media_type = media_type != nullptr ? *media_type : "image/jpeg";
    out.data = data != nullptr ? *data : "";
  }
  return out;
}

// The reverse of base64_data_url: media type "image/png" and data "AAAA" give
// "data:image/png;base64,AAAA".
std::string data_url(const AnthropicSource& source) { return "data:" + source.media_type + ";base64," + source.data; }

// The URL an Anthropic block stands for, when the other dialects can carry it.
std::optional<std::string> anthropic_block_url(const json& part) {
  const AnthropicSource source = anthropic_source(part);
  switch (source.kind) {
    case AnthropicSource::Kind::url:
      if (source.url != nullptr) return *source.url;
      return std::nullopt;
    case AnthropicSource::Kind::base64:
      return data_url(source);
    case AnthropicSource::Kind::other:
      break;
  }
  return std::nullopt;
}

json responses_part(std::string_view url) { return json{{"type", "input_image"}, {"image_url", url}}; }

// The doubled braces around url matter: a list of pairs becomes an object, while {"url", url}
// alone would become a two-element array.
json chat_part(std::string_view url) { return json{{"type", "image_url"}, {"image_url", {{"url", url}}}}; }

json gemini_url_text(std::string_view url) { return json{{"text", "[Image: " + std::string(url) + "]"}}; }

}  // namespace

json convert_content_images(json content, ImagePartMapper mapper) {
  json out = std::move(content);
  if (!out.is_array()) return out;
  for (json& part : out) {
    if (!is_image_part(part)) continue;
    // The mapper returns its own value, so the part it read from can be overwritten here.
    if (auto mapped = mapper(part)) part = std::move(*mapped);
  }
  return out;
}

std::optional<json> image_part_to_responses(const json& part) {
  const std::string* type = text_member(part, "type");
  if (type == nullptr) return std::nullopt;
  if (*type == "input_image") return part;
  if (*type == "image_url") {
    const std::string* url = chat_part_url(part);
    if (url == nullptr) return std::nullopt;
    json out = responses_part(*url);
    // Indexing a const object requires the key to exist; chat_part_url having found a URL proves
    // that image_url is there and is an object.
    const json& image_url = part["image_url"];
    // The two dialects keep `detail` at different depths: here it moves up from inside image_url
    // to the part itself, and image_part_to_chat moves it back down. Its value is copied without a
    // type check.
    if (const auto detail = image_url.find("detail"); detail != image_url.end()) out["detail"] = *detail;
    return out;
  }
  if (*type == "image") {
    if (auto url = anthropic_block_url(part)) return responses_part(*url);
  }
  return std::nullopt;
}

std::optional<json> image_part_to_chat(const json& part) {
  const std::string* type = text_member(part, "type");
  if (type == nullptr) return std::nullopt;
  if (*type == "image_url") return part;
  if (*type == "input_image") {
    const std::string* url = text_member(part, "image_url");
    // Only a text image_url can be mapped; an input_image that refers to its picture in another
    // way is kept as it was.
    if (url == nullptr) return std::nullopt;
    json out = chat_part(*url);
    if (const auto detail = part.find("detail"); detail != part.end()) out["image_url"]["detail"] = *detail;
    return out;
  }
  if (*type == "image") {
    if (auto url = anthropic_block_url(part)) return chat_part(*url);
  }
  return std::nullopt;
}

std::optional<json> image_part_to_anthropic(const json& part) {
  const std::string* type = text_member(part, "type");
  if (type == nullptr) return std::nullopt;
  if (*type == "image") return part;
  // At most one of the two type tests can match, so a null url covers both an unknown type and a
  // known one without a text URL.
  const std::string* url = nullptr;
  if (*type == "input_image") url = text_member(part, "image_url");
  if (*type == "image_url") url = chat_part_url(part);
  if (url == nullptr) return std::nullopt;
  return image_url_to_anthropic(*url);
}

std::optional<json> image_part_to_gemini(const json& part) {
  const std::string* type = text_member(part, "type");
  if (type == nullptr) return std::nullopt;
  if (*type == "image") {
    const AnthropicSource source = anthropic_source(part);
    switch (source.kind) {
      // A source without a text url still yields a part, "[Image: ]", where the Responses and Chat
      // mappers give nothing.
      case AnthropicSource::Kind::url:
        // A url source is named, never fetched or read as a data URL.
        return gemini_url_text(source.url != nullptr ? std::string_view(*source.url) : std::string_view());
      case AnthropicSource::Kind::base64:
        return json{{"inline_data", {{"mime_type", source.media_type}, {"data", source.data}}}};
      case AnthropicSource::Kind::other:
        break;
    }
    return std::nullopt;
  }
  const std::string* url = nullptr;
  if (*type == "input_image") url = text_member(part, "image_url");
  if (*type == "image_url") url = chat_part_url(part);
  if (url == nullptr) return std::nullopt;
  // Unlike the url source above, these URLs are tested for base64 data, so an embedded picture
  // goes inline rather than as text.
  return image_url_to_gemini(*url);
}

json image_url_to_anthropic(std::string_view url) {
  if (const auto parsed = base64_data_url(url)) {
    return json{{"type", "image"},
                {"source", {{"type", "base64"}, {"media_type", parsed->media_type}, {"data", parsed->data}}}};
  }
  return json{{"type", "image"}, {"source", {{"type", "url"}, {"url", url}}}};
}

json image_url_to_gemini(std::string_view url) {
  if (const auto parsed = base64_data_url(url)) {
    return json{{"inline_data", {{"mime_type", parsed->media_type}, {"data", parsed->data}}}};
  }
  return gemini_url_text(url);
}

}  // namespace corvane::providers
