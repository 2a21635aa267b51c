/*
 * Sends a prompt to an image-output model and gathers the pictures out of its answer. The request
 * side checks the fields, then the model, then `n`, and reads the prompt only after that, since
 * the field check is what guarantees it. The response side walks the candidates in order with one
 * shared list of pictures, stops at the first failure, and hands the list with the usage to the
 * pricing step.
 */
#include "providers/gemini_images.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "json/lookup.hpp"
#include "providers/images.hpp"

namespace corvane::providers {

using gateway::GatewayError;
using gateway::UpstreamRequest;
using Json = nlohmann::json;

namespace {

// Matched whole and case-sensitively, so a model id reaches the URL below only as one of these
// strings; a suffixed variant needs its own entry.
constexpr std::array<std::string_view, 4> kGeminiImageModels = {
    "gemini-2.5-flash-image", "gemini-3.1-flash-image", "gemini-3-pro-image", "gemini-3.1-flash-lite-image"};

bool gemini_image_model(std::string_view model) {
  for (const std::string_view known : kGeminiImageModels) {
    if (model == known) return true;
  }
  return false;
}

GatewayError gemini_image_refusal(std::uint16_t status, std::string_view message) {
  return GatewayError::provider_error(status, std::string(message));
}

// The pictures of one candidate's parts, appended to `images`.
GatewayResult<void> gemini_candidate_images(const Json& candidate, std::vector<GeneratedImage>& images) {
  // A candidate with no `finishReason` passes; a present one must equal `STOP`, so a candidate cut
  // off for length fails even if pictures came with it.
  if (const Json* finish = json::object_member(candidate, "finishReason"); finish != nullptr && *finish != "STOP") {
    return std::unexpected(gemini_image_refusal(502, "Gemini image generation did not finish successfully"));
  }
  const Json* content = json::object_member(candidate, "content");
  const Json* parts = content != nullptr ? json::array_member(*content, "parts") : nullptr;
  if (parts == nullptr) return std::unexpected(gemini_image_refusal(502, "missing generated image parts"));
  for (const Json& part : *parts) {
    // A thought may carry a draft picture: only the answer's own pictures count.
    if (const Json* thought = json::object_member(part, "thought"); thought != nullptr && *thought == true) continue;
    const Json* inline_data = json::object_member(part, "inlineData");
    // Text parts have no `inlineData` and are passed over, so a candidate of text alone adds
    // nothing and is no error here.
    if (inline_data == nullptr) continue;
    const std::string* media_type = json::text_member(*inline_data, "mimeType");
    // An absent `mimeType` goes in as an empty view and absent `data` as a null pointer, which
    // leaves the verdict to the media check.
    auto image = check_generated_image_media(json::text_member(*inline_data, "data"),
                                             media_type != nullptr ? std::string_view(*media_type) : std::string_view(),
                                             std::nullopt);
    if (!image) return std::unexpected(std::move(image.error()));
    images.push_back(std::move(*image));
  }
  return {};
}

}  // namespace

GatewayResult<UpstreamRequest> gemini_image_request(const GeminiProvider& provider, std::string_view model,
                                                    const Json& request) {
  if (auto checked = image_request_fields(request); !checked) return std::unexpected(std::move(checked.error()));
  if (!gemini_image_model(model)) {
    return std::unexpected(
        gemini_image_refusal(400, "Gemini image generation requires a supported image-output model"));
  }
  // An absent `n` passes, as does 1.0, since JSON numbers compare by value; the string `1` is
  // refused.
  if (const Json* n = json::object_member(request, "n"); n != nullptr && *n != 1) {
    return std::unexpected(gemini_image_refusal(400, "Gemini image generation supports one candidate per request"));
  }
  Json generation_config{{"responseModalities", Json::array({"TEXT", "IMAGE"})}};
  if (const Json* extension = json::object_member(request, "x-gemini")) {
    if (const Json* image_config = json::object_member(*extension, "imageConfig")) {
      generation_config["imageConfig"] = *image_config;
    }
  }
  // image_request_fields has made sure the prompt is a string.
  Json prompt_part{{"text", *json::text_member(request, "prompt")}};
  Json content{{"parts", Json::array({std::move(prompt_part)})}, {"role", "user"}};
  Json body{{"contents", Json::array({std::move(content)})}, {"generationConfig", std::move(generation_config)}};
  // Trailing slashes are cut from a view: a base ending in `/v1//` gives `/v1/models/`.
  std::string_view base = provider.base_url();
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += "/models/";
  url += model;
  url += ":generateContent";
  return UpstreamRequest{std::move(url), {{"x-goog-api-key", provider.api_key().value_or(std::string())}},
                         std::move(body)};
}

GatewayResult<ImageGeneration> gemini_image_response(std::string_view model, Json answer) {
  const Json* candidates = json::array_member(answer, "candidates");
  if (candidates == nullptr) return std::unexpected(gemini_image_refusal(502, "missing generated image candidates"));
  std::vector<GeneratedImage> images;
  for (const Json& candidate : *candidates) {
    if (auto collected = gemini_candidate_images(candidate, images); !collected) {
      return std::unexpected(std::move(collected.error()));
    }
  }
  // Null when the answer has no `usageMetadata`. The move below takes that one member out of
  // `answer`, which this function owns.
  Json usage;
  if (answer.is_object()) {
    if (const auto it = answer.find("usageMetadata"); it != answer.end()) usage = std::move(*it);
  }
  return image_usage_cost(std::move(images), std::move(usage), "gemini", model);
}

}  // namespace corvane::providers
