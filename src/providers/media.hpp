/*
 * Plain value types that carry a media call from request to result, with no behaviour beyond
 * defaults and one comparison. They own their texts and bytes, so they can be moved along without
 * keeping the source JSON alive.
 */
#pragma once
// Records of the media operations of the provider interface: transcription, speech and image generation.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/http_types.hpp"

namespace corvane::providers {

using Bytes = std::vector<std::uint8_t>;

struct TranscriptionModel {
  // Nothing here keeps `id` in step with the two fields it is made from; whoever fills the record
  // sets all three.
  std::string id;  // provider + "/" + model
  std::string provider;
  std::string model;
  std::string label;

  bool operator==(const TranscriptionModel&) const = default;
};

struct TranscriptionRequest {
  Bytes audio;
  std::string filename;
  std::string media_type;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  std::optional<std::string> response_format;
  std::optional<double> temperature;
  std::optional<double> duration_seconds;
};

// One prepared multipart form POST.
struct TranscriptionUpload {
  std::string url;
  gateway::HeaderList headers;
  nlohmann::json form_fields = nlohmann::json::object();  // text fields by name
  Bytes audio;
  std::string filename;
  std::string media_type;
};

struct Transcription {
  std::string text;
  nlohmann::json usage = nlohmann::json::object();
};

struct Speech {
  Bytes audio;
  std::string media_type;
  nlohmann::json usage = nlohmann::json::object();
};

struct GeneratedImage {
  // Decoded image data, not the Base64 text it arrived as.
  Bytes bytes;
  std::string media_type;
  std::optional<std::string> revised_prompt;
};

struct ImageGeneration {
  std::vector<GeneratedImage> images;
  // image_usage_cost adds `cost_usd` and `cost_source` to the provider's own members.
  nlohmann::json usage = nlohmann::json::object();
};

}  // namespace corvane::providers
