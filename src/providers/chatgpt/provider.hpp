#pragma once
// The ChatGPT account provider: a signed-in ChatGPT account answering chat requests through the ChatGPT backend,
// which speaks a restricted Responses API and always answers with an event stream. The provider holds only its
// settings; every build reads the token file again (or refreshes it), so nothing here is cached.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "model/tokens.hpp"
#include "providers/base_url.hpp"
#include "providers/chatgpt/storage.hpp"
#include "providers/provider.hpp"

namespace corvane::providers::chatgpt {

class ChatgptProvider : public Provider {
 public:
  ChatgptProvider(ChatgptAuth auth, std::string originator, std::string user_agent, std::string base_url)
      : auth_(std::move(auth)),
        originator_(std::move(originator)),
        user_agent_(std::move(user_agent)),
        base_url_(std::move(base_url)) {}

  const ChatgptAuth& auth() const noexcept { return auth_; }
  const std::string& originator() const noexcept { return originator_; }
  const std::string& user_agent() const noexcept { return user_agent_; }
  const std::string& base_url() const noexcept { return base_url_; }

  std::string_view name() const override { return "chatgpt"; }
  ExtensionDescriptor extension_descriptor() const override;
  // The account is the saved token file's (read on every call; none when it cannot be read).
  gateway::ReplayScope scope_for_model(std::string_view model) const override;
  // The account is the one the request was built for: its "ChatGPT-Account-Id" header, in any letter case.
  gateway::ReplayScope scope_for_request(std::string_view model,
                                         const gateway::UpstreamRequest& request) const override;
  // With the saved tokens only: never refreshes and never takes the token file lock.
  GatewayResult<gateway::UpstreamRequest> build_request(std::string_view model,
                                                        const nlohmann::json& request) const override;
  // Refreshes tokens close to expiry under the token file lock before building.
  boost::asio::awaitable<GatewayResult<gateway::UpstreamRequest>> build_request_async(
      std::string_view model, const nlohmann::json& request) const override;
  GatewayResult<gateway::UpstreamRequest> embeddings_request(std::string_view model,
                                                             const nlohmann::json& request) const override;
  GatewayResult<nlohmann::json> embeddings_response(std::string_view model, nlohmann::json answer) const override;
  GatewayResult<nlohmann::json> parse_response(std::string_view model, nlohmann::json answer) const override;
  StreamStateSeed new_stream_state(std::string_view model) const override;
  GatewayResult<std::optional<std::string>> parse_stream_event(std::string_view model,
                                                               std::string_view data) const override;

 private:
  ChatgptAuth auth_;
  std::string originator_;
  std::string user_agent_;
  std::string base_url_;
};

// The backend base: CHATGPT_API_BASE, else OPENAI_CHATGPT_API_BASE, else the built-in one. The backend receives the
// account's bearer token, so a set base must pass validated_base_url; a refused one names the variable it came from.
std::expected<std::string, BaseUrlRefused> chatgpt_base_url_from_env();

// CHATGPT_ORIGINATOR (else "codex_cli_rs"), CHATGPT_USER_AGENT (else built from the originator and the platform),
// plus " " + CHATGPT_USER_AGENT_SUFFIX, and chatgpt_base_url_from_env (the built-in base when that is refused: the
// registry checks it first and leaves the provider out). Blank variables count as unset.
std::shared_ptr<ChatgptProvider> chatgpt_provider_from_env(ChatgptAuth auth);

// One of the models the backend serves, compared exactly; else 400 "ChatGPT: unsupported model; use ...".
GatewayResult<void> check_chatgpt_model(std::string_view model);

// The one backend request for `model`, once the tokens are in hand. The request is only read; the tokens are
// dropped when it returns.
GatewayResult<gateway::UpstreamRequest> build_chatgpt_request(const ChatgptProvider& provider, std::string_view model,
                                                              const nlohmann::json& request, model::Tokens tokens);

}  // namespace corvane::providers::chatgpt
