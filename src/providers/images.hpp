#pragma once
// Image generation shared by the providers that offer it: the request checks, the check of each generated image,
// and the usage with its cost. The OpenAI provider's image operations use them on the OpenAI Images API
// ("{base}/images/generations", gpt-image models); the Gemini adapter uses them too.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/media.hpp"
#include "providers/provider.hpp"

namespace corvane::providers {

// The request's `prompt` (a string that is not empty once trimmed of Unicode white space), `n` (absent or an
// integer from 1 to 10) and `stream` (absent or false), checked in that order; each failure is its own 400.
GatewayResult<void> image_request_fields(const nlohmann::json& request);

// One image from its Base64 text: the media type must be "image/png", "image/jpeg" or "image/webp", the text
// present, strict standard Base64 with canonical padding, and its bytes not empty; each failure is its own 502.
GatewayResult<GeneratedImage> check_generated_image_media(const std::string* base64, std::string_view media_type,
                                                          std::optional<std::string> revised_prompt);

// The images of an OpenAI answer's `data` elements (`b64_json`, `revised_prompt`), in order; the first failing
// element is the error and nothing collected before it is kept.
GatewayResult<std::vector<GeneratedImage>> openai_image_items(const nlohmann::json& items,
                                                              std::string_view media_type);

// The result with its usage priced: `cost_usd` and `cost_source` set to the provider's own charge ("provider"),
// else the catalogue's prices applied to token counts that are all text in and all image out ("catalog"), else
// null and "unknown". Provider "gemini" reads Gemini's usage shape, any other OpenAI's. 502 "provider returned
// no generated images" for an empty list.
GatewayResult<ImageGeneration> image_usage_cost(std::vector<GeneratedImage> images, nlohmann::json usage,
                                                std::string_view provider, std::string_view model);

}  // namespace corvane::providers
