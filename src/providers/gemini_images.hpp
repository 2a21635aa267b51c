#pragma once
// Gemini image generation: an OpenAI-images-shaped request as one generateContent call to an image-output model,
// and its answer as the gateway's image-generation result with usage and cost.
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/upstream_request.hpp"
#include "providers/gemini.hpp"
#include "providers/media.hpp"
#include "providers/provider.hpp"

namespace corvane::providers {

// A POST to "{base without trailing /}/models/{model}:generateContent" with the one header "x-goog-api-key" and
// the prompt as one user text part; `x-gemini.imageConfig` is the only extension member passed on. Fails with the
// request-field errors, then 400 for a model that is not one of the image-output models (compared exactly) or
// for `n` other than 1.
GatewayResult<gateway::UpstreamRequest> gemini_image_request(const GeminiProvider& provider, std::string_view model,
                                                             const nlohmann::json& request);

// Every inline picture of every candidate, thought parts skipped, with `usageMetadata` priced. The first
// unfinished candidate, candidate without a parts list or unusable picture is the error (502), with nothing
// kept.
GatewayResult<ImageGeneration> gemini_image_response(std::string_view model, nlohmann::json answer);

}  // namespace corvane::providers
