#pragma once
// The ChatGPT account provider as far as the registry needs it: the login handle (storage.hpp) and the
// provider record with its originator, user agent and backend base. Its chat operations answer
// adapter_unavailable until the ChatGPT backend support lands.
#include <memory>
#include <string>
#include <string_view>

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
  gateway::ReplayScope scope_for_model(std::string_view model) const override;
  gateway::ReplayScope scope_for_request(std::string_view model,
                                         const gateway::UpstreamRequest& request) const override;
  GatewayResult<gateway::UpstreamRequest> build_request(std::string_view model,
                                                        const nlohmann::json& request) const override;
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

// CHATGPT_ORIGINATOR (else "codex_cli_rs"), CHATGPT_USER_AGENT (else built from the originator and the platform),
// plus " " + CHATGPT_USER_AGENT_SUFFIX, and CHATGPT_API_BASE, else OPENAI_CHATGPT_API_BASE, else the built-in
// backend base. Blank variables count as unset.
std::shared_ptr<ChatgptProvider> chatgpt_provider_from_env(ChatgptAuth auth);

}  // namespace corvane::providers::chatgpt
