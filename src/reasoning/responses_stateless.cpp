/*
 * Edits a request body in place so that the upstream stores nothing and returns its encrypted
 * reasoning.
 */
#include "reasoning/responses_stateless.hpp"

#include <algorithm>

namespace corvane::reasoning {

std::expected<void, gateway::GatewayError> make_responses_stateless(nlohmann::json& body) {
  if (!body.is_object()) return {};
  auto include = body.find("include");
  // Tested before the first edit, so a rejected body is unchanged. An explicit null fails too; the
  // null handled below is the member operator[] just created.
  if (include != body.end() && !include->is_array()) {
    return std::unexpected(gateway::GatewayError::provider_error(400, "include must be an array"));
  }
  body["store"] = false;
  body.erase("previous_response_id");
  body.erase("conversation");
  auto& list = body["include"];
  if (list.is_null()) list = nlohmann::json::array();
  constexpr const char* kEncrypted = "reasoning.encrypted_content";
  if (std::find(list.begin(), list.end(), nlohmann::json(kEncrypted)) == list.end()) list.push_back(kEncrypted);
  return {};
}

}  // namespace corvane::reasoning
