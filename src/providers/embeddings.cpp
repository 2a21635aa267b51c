/*
 * Turns a client's embeddings request into an upstream call and checks what comes back, for two
 * provider classes. Both request methods start in shared_embeddings_body, which reads the texts
 * and dimensions and builds a fresh body; a refused input ends there with no request built. They
 * then add their own headers. The response methods part ways: one checks the answer's shape here,
 * the other hands it to the streaming checks. No state is kept between calls.
 */
#include "providers/embeddings.hpp"

#include <limits>

#include "json/lookup.hpp"
#include "providers/openai_family.hpp"
#include "streaming/payload_checks.hpp"
#include "usage/usage.hpp"

namespace corvane::providers {

using gateway::GatewayError;
using gateway::UpstreamRequest;

namespace {

// Trailing slashes go first, so a base ending in "/v1" and one ending in "/v1//" both give
// "/v1/embeddings".
std::string embeddings_url(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += "/embeddings";
  return url;
}

// The body shared by both providers; nothing is sent when the input is refused.
GatewayResult<nlohmann::json> shared_embeddings_body(std::string_view model, const nlohmann::json& request) {
  auto texts = embeddings_input(request);
  if (!texts) return std::unexpected(std::move(texts.error()));
  // Only the model, the texts and usable dimensions reach the body; any other member of the
  // client's request stops here.
  return embeddings_body(model, std::move(*texts), embeddings_dimensions(request));
}

}  // namespace

GatewayResult<std::vector<std::string>> embeddings_input(const nlohmann::json& request) {
  const nlohmann::json* input = json::array_member(request, "input");
  std::vector<std::string> texts;
  if (input != nullptr) {
    texts.reserve(input->size());
    for (const auto& element : *input) {
      // One element that is no string spoils the whole list: clearing the pointer leads to the
      // same 400 as a missing input, so ["a", 1] fails even though "a" was already copied.
      if (!element.is_string()) {
        input = nullptr;
        break;
      }
      texts.push_back(element.get<std::string>());
    }
  }
  if (input == nullptr) {
    return std::unexpected(GatewayError::provider_error(400, "embeddings request needs an input array of strings"));
  }
  return texts;
}

std::optional<std::uint32_t> embeddings_dimensions(const nlohmann::json& request) {
  const nlohmann::json* dimensions = json::object_member(request, "dimensions");
  if (dimensions == nullptr) return std::nullopt;
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint32_t>::max();
  // The JSON parser stores a non-negative integer as unsigned, so the signed branch serves values
  // set from signed C++ integers. 4294967295 passes, 4294967296 and -1 fall through to nothing,
  // and 256.0 is a float that matches neither branch.
  if (dimensions->is_number_unsigned()) {
    const auto value = dimensions->get<std::uint64_t>();
    if (value <= kLargest) return static_cast<std::uint32_t>(value);
  } else if (dimensions->is_number_integer()) {
    const auto value = dimensions->get<std::int64_t>();
    if (value >= 0 && static_cast<std::uint64_t>(value) <= kLargest) return static_cast<std::uint32_t>(value);
  }
  return std::nullopt;
}

nlohmann::json embeddings_body(std::string_view model, std::vector<std::string> texts,
                               std::optional<std::uint32_t> dimensions) {
  nlohmann::json body = nlohmann::json::object();
  body["model"] = std::string(model);
  body["input"] = nlohmann::json::array();
  for (auto& text : texts) body["input"].push_back(std::move(text));
  // Tests presence, not value: dimensions of 0 are still sent.
  if (dimensions) body["dimensions"] = *dimensions;
  return body;
}

GatewayResult<UpstreamRequest> OpenAiProvider::embeddings_request(std::string_view model,
                                                                  const nlohmann::json& request) const {
  auto body = shared_embeddings_body(model, request);
  if (!body) return std::unexpected(std::move(body.error()));
  // The client's own encoding is never forwarded: the answer is read as floats.
  (*body)["encoding_format"] = "float";
  return UpstreamRequest{embeddings_url(base_url()),
                         {{"Authorization", "Bearer " + api_key().value_or(std::string())},
                          {"Content-Type", "application/json"}},
                         std::move(*body)};
}

GatewayResult<nlohmann::json> OpenAiProvider::embeddings_response(std::string_view, nlohmann::json answer) const {
  if (!answer.is_object()) {
    return std::unexpected(GatewayError::provider_error(502, "invalid upstream response shape"));
  }
  if (json::array_member(answer, "data") == nullptr) {
    return std::unexpected(GatewayError::provider_error(502, "embeddings response has no data array"));
  }
  // Edits the answer in place, after both shape checks have passed.
  usage::normalize_response_usage(answer);
  return answer;
}

GatewayResult<UpstreamRequest> OpenAiCompatProvider::embeddings_request(std::string_view model,
                                                                        const nlohmann::json& request) const {
  auto body = shared_embeddings_body(model, request);
  if (!body) return std::unexpected(std::move(body.error()));
  // No encoding_format is set here, and the client's own was already left behind when the shared
  // body was built.
  return UpstreamRequest{embeddings_url(base_url()), json_request_headers(*this), std::move(*body)};
}

GatewayResult<nlohmann::json> OpenAiCompatProvider::embeddings_response(std::string_view,
                                                                        nlohmann::json answer) const {
  return streaming::chat_response_or_error(std::move(answer));
}

}  // namespace corvane::providers
