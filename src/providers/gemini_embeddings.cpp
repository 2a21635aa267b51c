/*
 * Turns a list of texts into one batch call and the batch answer back into indexed vectors. The
 * two directions share no state: texts go out in input order, and an entry of the answer is
 * numbered by its place in the array, so order alone ties a vector to its text. Texts and vectors
 * are moved along rather than copied.
 */
#include "providers/gemini_embeddings.hpp"

#include <utility>

#include "json/lookup.hpp"
#include "providers/embeddings.hpp"
#include "providers/gemini_answer.hpp"
#include "providers/gemini_request.hpp"

namespace corvane::providers {

using gateway::GatewayError;
using gateway::UpstreamRequest;
using Json = nlohmann::json;

Json gemini_embedding_requests(std::string_view model, std::string text, std::optional<std::uint32_t> dimensions) {
  Json entry{{"content", {{"parts", Json::array({Json{{"text", std::move(text)}}})}}},
             {"model", "models/" + std::string(model)}};
  if (dimensions) entry["outputDimensionality"] = *dimensions;
  return entry;
}

Json gemini_embedding_items(Json entry, std::size_t position) {
  // Stays null when the entry is no object or has no `values`, so a bad entry keeps its slot and
  // later indexes do not shift.
  Json values;
  if (entry.is_object()) {
    if (const auto it = entry.find("values"); it != entry.end()) values = std::move(*it);
  }
  return Json{{"embedding", std::move(values)}, {"index", position}};
}

GatewayResult<UpstreamRequest> gemini_embeddings_request(const GeminiProvider& provider, std::string_view model,
                                                         const Json& request) {
  auto texts = embeddings_input(request);
  if (!texts) return std::unexpected(std::move(texts.error()));
  // The id is a path segment of the URL the key goes to, as for chat calls.
  if (!gemini_model_id_ok(model)) return std::unexpected(GatewayError::provider_error(400, "invalid model id"));
  const auto dimensions = embeddings_dimensions(request);
  Json requests = Json::array();
  for (std::string& text : *texts) requests.push_back(gemini_embedding_requests(model, std::move(text), dimensions));
  return UpstreamRequest{provider.base_url() + "/models/" + std::string(model) + ":batchEmbedContents",
                         gemini_request_headers(provider), Json{{"requests", std::move(requests)}}};
}

GatewayResult<Json> gemini_embeddings_response(Json answer) {
  // Looked at first, so an upstream error is reported as itself and not as a missing array.
  if (auto error = gemini_error_from_body(answer)) return std::unexpected(std::move(*error));
  Json* embeddings = nullptr;
  if (answer.is_object()) {
    if (const auto it = answer.find("embeddings"); it != answer.end() && it->is_array()) embeddings = &*it;
  }
  if (embeddings == nullptr) {
    return std::unexpected(GatewayError::provider_error(502, "embeddings response has no embeddings array"));
  }
  Json data = Json::array();
  // Three entries give indexes 0, 1 and 2; an empty array gives an empty `data` and no error.
  for (std::size_t i = 0; i < embeddings->size(); ++i) {
    data.push_back(gemini_embedding_items(std::move((*embeddings)[i]), i));
  }
  return Json{{"data", std::move(data)}};
}

}  // namespace corvane::providers
