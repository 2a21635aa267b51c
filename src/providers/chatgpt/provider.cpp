/*
 * Implements the gateway's provider interface for the ChatGPT backend, with its settings taken
 * from the environment. Both build paths run the same model and reasoning checks, then part ways
 * over tokens: the synchronous one accepts the saved tokens only if they are still usable, while
 * the asynchronous one awaits ensure_fresh_tokens. Both then hand over to build_chatgpt_request.
 * Answers and stream events are translated under a replay scope keyed by provider name, model,
 * wire format, base address and account.
 */
#include "providers/chatgpt/provider.hpp"

#include <fmt/format.h>

#include "client/http_types.hpp"
#include "json/bounded.hpp"
#include "json/utf8.hpp"
#include "platform/env.hpp"
#include "providers/chatgpt/streaming.hpp"
#include "reasoning/budget.hpp"
#include "reasoning/stream_normalize.hpp"

namespace corvane::providers::chatgpt {

using gateway::ReplayScope;
using gateway::UpstreamRequest;

namespace {

constexpr std::string_view kDefaultChatgptBase = "https://chatgpt.com/backend-api/codex";

#if defined(__x86_64__)
// Chosen when the binary is built, so the user agent names the architecture it was compiled for.
constexpr std::string_view kBuildArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kBuildArch = "aarch64";
#else
constexpr std::string_view kBuildArch = "unknown";
#endif

// Unset, not UTF-8, empty or only white space: nothing. Otherwise the whole value, untrimmed.
std::optional<std::string> non_blank_env_var(std::string_view name) {
  auto value = platform::env_get(name);
  if (!value || !json::is_valid_utf8(*value)) return std::nullopt;
  if (value->find_first_not_of(" \t\n\r\f\v") == std::string::npos) return std::nullopt;
  return value;
}

// The view borrows the caller's string, so the optional passed in has to outlive every use of the
// result.
std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// The reasoning of every message is charged before anything is copied or read from disk.
GatewayResult<void> check_before_tokens(std::string_view model, const nlohmann::json& request) {
  // The model is checked first, so an unsupported model is the error reported even if the
  // reasoning is over budget too.
  if (auto known = check_chatgpt_model(model); !known) return known;
  return reasoning::check_request_reasoning_budget(request);
}

}  // namespace

ExtensionDescriptor ChatgptProvider::extension_descriptor() const {
  return {"x-chatgpt", {"input"}, {"instructions", "text", "tools", "tool_choice", "reasoning"}, {}};
}

ReplayScope ChatgptProvider::scope_for_model(std::string_view model) const {
  // Kept in a named local because keyed_scope below reads the account through a borrowed view.
  const std::optional<std::string> account = saved_account_id(auth_);
  return keyed_scope(name(), model, model::WireFormat::openai_responses, base_url_, as_view(account));
}

ReplayScope ChatgptProvider::scope_for_request(std::string_view model, const UpstreamRequest& request) const {
  std::optional<std::string_view> account;
  // The first matching header decides. With no such header the account stays unset and the scope
  // is keyed without one.
  for (const auto& header : request.headers) {
    if (json::ascii_iequals(header.name, "chatgpt-account-id")) {
      account = header.value;
      break;
    }
  }
  return keyed_scope(name(), model, model::WireFormat::openai_responses, base_url_, account);
}

GatewayResult<UpstreamRequest> ChatgptProvider::build_request(std::string_view model,
                                                              const nlohmann::json& request) const {
  // Runs ahead of the token read, so a refused request costs no file access.
  if (auto checked = check_before_tokens(model, request); !checked) return std::unexpected(std::move(checked.error()));
  auto tokens = require_usable_tokens(auth_);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  return build_chatgpt_request(*this, model, request, std::move(*tokens));
}

// The coroutine holds the model as a view and the request by reference, so the caller must keep
// both, and the provider, alive until the awaitable has finished.
boost::asio::awaitable<GatewayResult<UpstreamRequest>> ChatgptProvider::build_request_async(
    std::string_view model, const nlohmann::json& request) const {
  using Result = GatewayResult<UpstreamRequest>;
  if (auto checked = check_before_tokens(model, request); !checked) {
    Result refused = std::unexpected(std::move(checked.error()));
    co_return refused;
  }
  auto tokens = co_await ensure_fresh_tokens(auth_);
  if (!tokens) {
    Result failed = std::unexpected(std::move(tokens.error()));
    co_return failed;
  }
  Result built = build_chatgpt_request(*this, model, request, std::move(*tokens));
  co_return built;
}

GatewayResult<UpstreamRequest> ChatgptProvider::embeddings_request(std::string_view, const nlohmann::json&) const {
  return std::unexpected(no_embeddings_api(name()));
}

GatewayResult<nlohmann::json> ChatgptProvider::embeddings_response(std::string_view, nlohmann::json) const {
  return std::unexpected(no_embeddings_wire(name()));
}

GatewayResult<nlohmann::json> ChatgptProvider::parse_response(std::string_view model, nlohmann::json answer) const {
  return translate_chatgpt_response(scope_for_model(model), model, std::move(answer));
}

// The account is looked up once here, so the seed keeps the scope that was current when the stream
// state was made.
StreamStateSeed ChatgptProvider::new_stream_state(std::string_view model) const {
  return StreamStateSeed{scope_for_model(model), gateway::DEFAULT_RETENTION_LIMITS};
}

GatewayResult<std::optional<std::string>> ChatgptProvider::parse_stream_event(std::string_view model,
                                                                              std::string_view data) const {
  // A translation error goes back unchanged. The data is then parsed a second time because the
  // reasoning step needs the raw event beside the chunk; if that bounded parse fails, the chunk is
  // returned without normalization.
  auto chunk = chatgpt_event_to_chunk(model, data);
  if (!chunk) return chunk;
  auto event = json::json_parse_bounded(data, json::STREAM_JSON_BUDGET);
  if (!event) return chunk;
  return reasoning::normalize_stream_reasoning(scope_for_model(model), *event, std::move(*chunk));
}

std::expected<std::string, BaseUrlRefused> chatgpt_base_url_from_env() {
  // The first non-blank variable settles the matter: a refused CHATGPT_API_BASE is an error even
  // when OPENAI_CHATGPT_API_BASE holds a usable address.
  for (std::string_view variable : {std::string_view("CHATGPT_API_BASE"), std::string_view("OPENAI_CHATGPT_API_BASE")}) {
    auto value = non_blank_env_var(variable);
    if (!value) continue;
    if (auto usable = validated_base_url(*value)) return std::move(*usable);
    return std::unexpected(BaseUrlRefused{std::string(variable)});
  }
  return std::string(kDefaultChatgptBase);
}

std::shared_ptr<ChatgptProvider> chatgpt_provider_from_env(ChatgptAuth auth) {
  std::string originator = non_blank_env_var("CHATGPT_ORIGINATOR").value_or("codex_cli_rs");
  std::string user_agent;
  if (auto agent = non_blank_env_var("CHATGPT_USER_AGENT")) {
    user_agent = std::move(*agent);
  } else {
    // With no variables set on an x86_64 build this gives "codex_cli_rs/0.26.0 (linux; x86_64)
    // corvane".
    user_agent = fmt::format("{}/0.26.0 ({}; {}) corvane", originator, "linux", kBuildArch);
  }
  // The suffix is added to a custom user agent as well as to the built one.
  if (auto suffix = non_blank_env_var("CHATGPT_USER_AGENT_SUFFIX")) user_agent += " " + *suffix;
  std::string base = chatgpt_base_url_from_env().value_or(std::string(kDefaultChatgptBase));
  return std::make_shared<ChatgptProvider>(std::move(auth), std::move(originator), std::move(user_agent),
                                           std::move(base));
}

}  // namespace corvane::providers::chatgpt
