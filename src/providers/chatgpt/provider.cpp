#include "providers/chatgpt/provider.hpp"

#include <fmt/format.h>

#include "json/utf8.hpp"
#include "platform/env.hpp"
#include "providers/keyed_provider.hpp"

namespace corvane::providers::chatgpt {

using gateway::replay_scope;
using gateway::ReplayScope;
using gateway::UpstreamRequest;

namespace {

constexpr std::string_view kDefaultBase = "https://chatgpt.com/backend-api/codex";

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// Unset, not UTF-8, empty or only white space: nothing. Otherwise the whole value, untrimmed.
std::optional<std::string> non_blank_env_var(std::string_view name) {
  auto value = platform::env_get(name);
  if (!value || !json::is_valid_utf8(*value)) return std::nullopt;
  if (value->find_first_not_of(" \t\n\r\f\v") == std::string::npos) return std::nullopt;
  return value;
}

}  // namespace

ExtensionDescriptor ChatgptProvider::extension_descriptor() const {
  return {"x-chatgpt", {"input"}, {"instructions", "text", "tools", "tool_choice", "reasoning"}, {}};
}

ReplayScope ChatgptProvider::scope_for_model(std::string_view model) const {
  return replay_scope(name(), model, model::WireFormat::openai_responses);
}

ReplayScope ChatgptProvider::scope_for_request(std::string_view model, const UpstreamRequest& request) const {
  return scope_for_model(request_model(model, request));
}

GatewayResult<UpstreamRequest> ChatgptProvider::build_request(std::string_view, const nlohmann::json&) const {
  return std::unexpected(adapter_unavailable(name()));
}

GatewayResult<UpstreamRequest> ChatgptProvider::embeddings_request(std::string_view, const nlohmann::json&) const {
  return std::unexpected(no_embeddings_api(name()));
}

GatewayResult<nlohmann::json> ChatgptProvider::embeddings_response(std::string_view, nlohmann::json) const {
  return std::unexpected(no_embeddings_wire(name()));
}

GatewayResult<nlohmann::json> ChatgptProvider::parse_response(std::string_view, nlohmann::json) const {
  return std::unexpected(adapter_unavailable(name()));
}

StreamStateSeed ChatgptProvider::new_stream_state(std::string_view model) const {
  return standard_stream_state(*this, model);
}

GatewayResult<std::optional<std::string>> ChatgptProvider::parse_stream_event(std::string_view,
                                                                              std::string_view) const {
  return std::unexpected(adapter_unavailable(name()));
}

std::shared_ptr<ChatgptProvider> chatgpt_provider_from_env(ChatgptAuth auth) {
  std::string originator = non_blank_env_var("CHATGPT_ORIGINATOR").value_or("codex_cli_rs");
  std::string user_agent;
  if (auto agent = non_blank_env_var("CHATGPT_USER_AGENT")) {
    user_agent = std::move(*agent);
  } else {
    user_agent = fmt::format("{}/0.26.0 ({}; {}) corvane", originator, "linux", kArch);
  }
  if (auto suffix = non_blank_env_var("CHATGPT_USER_AGENT_SUFFIX")) user_agent += " " + *suffix;
  std::string base = non_blank_env_var("CHATGPT_API_BASE")
                         .or_else([] { return non_blank_env_var("OPENAI_CHATGPT_API_BASE"); })
                         .value_or(std::string(kDefaultBase));
  return std::make_shared<ChatgptProvider>(std::move(auth), std::move(originator), std::move(user_agent),
                                           std::move(base));
}

}  // namespace corvane::providers::chatgpt
