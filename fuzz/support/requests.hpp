#pragma once
// The request side of the proxy for the request targets: a client's body in its dialect, read under the request
// budget, converted into the canonical request (receipt lookups go to an empty store in the private home), then
// built for every upstream wire: OpenAI Responses, Chat Completions (OpenRouter), Anthropic Messages, Gemini, xAI
// and the ChatGPT backend.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/convert.hpp"
#include "fuzz/support/fuzz.hpp"
#include "json/bounded.hpp"
#include "model/chat_request.hpp"
#include "providers/chatgpt/provider.hpp"
#include "providers/chatgpt/storage.hpp"
#include "providers/registry.hpp"
#include "proxy/wire/request_conversion.hpp"
#include "receipts/receipts.hpp"
#include "receipts/store.hpp"

namespace corvane::fuzz {

struct RequestSide {
  receipts::DefaultReceiptStore store;
  providers::ProviderRegistry registry;
  std::shared_ptr<providers::chatgpt::ChatgptProvider> chatgpt;
};

inline const RequestSide& request_side() {
  static const RequestSide side = [] {
    private_home();
    RequestSide made;
    made.store = receipts::receipt_store_from_env();
    const providers::EmptyKeySource no_keys;
    const providers::EnvLookup env = [](std::string_view name) -> std::optional<std::string> {
      if (name.ends_with("_API_KEY")) return std::string("fuzz-key");
      return std::nullopt;
    };
    made.registry = providers::build_provider_registry(no_keys, env, false);
    made.chatgpt = providers::chatgpt::chatgpt_provider_from_env(providers::chatgpt::chatgpt_auth_from_env());
    return made;
  }();
  return side;
}

// Whether a built body sends an assistant turn with an empty content list: a Chat Completions message or a
// Responses message item, both of which the strict services refuse.
inline bool sends_empty_assistant_content(const auto& built) {
  if (!built || !built->body.is_object()) return false;
  for (const char* list : {"messages", "input"}) {
    const auto found = built->body.find(list);
    if (found == built->body.end() || !found->is_array()) continue;
    for (const nlohmann::json& message : *found) {
      if (!message.is_object() || message.value("role", nlohmann::json()) != "assistant") continue;
      const auto content = message.find("content");
      if (content != message.end() && content->is_array() && content->empty()) return true;
    }
  }
  return false;
}

// The canonical request built for the provider behind `model`. A turn from a Messages or Gemini client
// (`converted`) never goes upstream with an empty content list.
inline void build_for(const RequestSide& side, model::ChatRequest request, std::string_view model, bool converted) {
  request.model = std::string(model);
  auto resolved = dispatch::resolve_chat_request(side.registry, request);
  if (!resolved) return;
  const auto built = resolved->target.provider->build_request(resolved->target.model, resolved->request);
  if (converted) CORVANE_FUZZ_CHECK(!sends_empty_assistant_content(built));
  if (resolved->wire == model::WireFormat::openai_responses && resolved->target.provider->name() == "openai") {
    model::Tokens tokens;
    tokens.access_token = "fuzz-token";
    tokens.account_id = "fuzz-account";
    const auto backend =
        providers::chatgpt::build_chatgpt_request(*side.chatgpt, "gpt-6-sol", resolved->request, tokens);
    if (converted) CORVANE_FUZZ_CHECK(!sends_empty_assistant_content(backend));
  }
}

inline void convert_request(proxy::wire::NativeWire wire, std::string_view body) {
  const RequestSide& side = request_side();
  auto request = json::json_from_slice_bounded(body, json::REQUEST_JSON_BUDGET);
  if (!request) return;
  (void)proxy::wire::conversion_may_read_receipts(*request, wire);
  receipts::ReplayReadBudget budget = receipts::replay_read_budget(side.store);
  auto canonical = proxy::wire::native_to_canonical(*request, wire,
                                                    proxy::wire::ReplayLookup{*side.store.state, "fuzz", budget});
  if (!canonical) return;
  auto chat = model::chat_request_from_json(std::move(*canonical));
  if (!chat) return;
  for (std::string_view model : {"openai/gpt-6-sol", "openrouter/vendor/some-model", "anthropic/claude-9",
                                 "gemini/gemini-9-pro", "xai/grok-9"}) {
    build_for(side, *chat, model,
              wire == proxy::wire::NativeWire::Messages || wire == proxy::wire::NativeWire::Gemini);
  }
}

}  // namespace corvane::fuzz
