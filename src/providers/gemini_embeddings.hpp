#pragma once
// The Gemini provider's embeddings: an OpenAI-style embeddings request as one batchEmbedContents call, and its
// answer as an OpenAI-style `data` list.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/upstream_request.hpp"
#include "providers/gemini.hpp"
#include "providers/provider.hpp"

namespace corvane::providers {

// A POST to "{base}/models/{model}:batchEmbedContents" with one `requests` entry per input text, in input order.
// Fails with 400 "invalid model id" or the input error of embeddings_input; an unusable `dimensions` is left out.
GatewayResult<gateway::UpstreamRequest> gemini_embeddings_request(const GeminiProvider& provider,
                                                                  std::string_view model,
                                                                  const nlohmann::json& request);

// {"data": [{"embedding", "index"}...]}, one item per upstream entry. Fails with the answer's own error or 502
// "embeddings response has no embeddings array".
GatewayResult<nlohmann::json> gemini_embeddings_response(nlohmann::json answer);

// {"content":{"parts":[{"text"}]},"model":"models/<model>","outputDimensionality"?}.
nlohmann::json gemini_embedding_requests(std::string_view model, std::string text,
                                         std::optional<std::uint32_t> dimensions);

// {"embedding": the entry's `values` (null when absent), "index": position}.
nlohmann::json gemini_embedding_items(nlohmann::json entry, std::size_t position);

}  // namespace corvane::providers
