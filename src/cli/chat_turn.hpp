#pragma once
// One turn of the interactive chat: the whole history sent as one streaming request, the answer and its reasoning
// shown as they arrive, the statistics line, one request-log record, and the assistant message kept.
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cli/chat.hpp"
#include "client/chunk_stream.hpp"
#include "gateway/gateway_error.hpp"
#include "providers/registry.hpp"

namespace corvane::cli {

// Opens the stream of one turn's request; everything that keeps the stream from opening is the error.
class ChatStreamOpener {
 public:
  virtual ~ChatStreamOpener() = default;
  virtual boost::asio::awaitable<std::expected<client::ChunkStreamPtr, gateway::GatewayError>> open(
      const nlohmann::json& request) = 0;
};

// Resolves the request's model through `registry` (routes, provider) and sends it once, without a policy context,
// with the registry's upstream client; tells the breaker how the send went. The registry is borrowed.
std::unique_ptr<ChatStreamOpener> registry_stream_opener(const providers::ProviderRegistry& registry);

// The turn itself. `content` is the user message's content (a string or an array of parts).
boost::asio::awaitable<void> run_chat_turn(ChatSession& session, Console& console, nlohmann::json content,
                                           ChatStreamOpener& opener);

// The text between the brackets of the statistics line: "2.3s", then " · ↑ P · ↓ C tokens" when either count is
// not 0, then " · reasoning R" when that is not 0. Counts are non-negative JSON integers of `usage`, else 0.
std::string chat_turn_stats(std::chrono::nanoseconds elapsed, const nlohmann::json& usage);

// The chat's backend over a provider registry; turns run through registry_stream_opener.
std::unique_ptr<ChatBackend> registry_chat_backend(providers::ProviderRegistry registry);

// registry_chat_backend over providers::provider_registry_from_env().
std::unique_ptr<ChatBackend> chat_backend_from_env();

}  // namespace corvane::cli
