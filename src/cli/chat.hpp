#pragma once
// The interactive chat (`corvane chat [--log PATH]`): banner, model choice, then one cycle per line: a slash
// command is served in place, any other line becomes the next user message and one chat turn.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/usage_log.hpp"
#include "cli/commands.hpp"
#include "cli/config_commands.hpp"

namespace corvane::cli {

// Everything the chat keeps while it runs; nothing of it is saved.
struct ChatSession {
  std::shared_ptr<dispatch::UsageLog> request_log;  // null without a log
  std::string model;                            // "provider/model" as chosen
  // Canonical messages, oldest first: {"role":"user","content":...} and
  // {"role":"assistant","content":"...", "reasoning":[...] when there was reasoning}.
  std::vector<nlohmann::json> history;
  std::vector<nlohmann::json> pending_images;  // image parts waiting for the next user message
};

// What the chat needs of the provider registry and the upstream side. One is built when the chat starts and
// lives until it ends.
class ChatBackend {
 public:
  virtual ~ChatBackend() = default;

  // Names of the registered providers, in the registry's order.
  virtual std::vector<std::string> provider_names() const = 0;

  // One turn: appends {"role":"user","content":content} to session.history, sends the whole history to
  // session.model as one streaming request, shows the answer on console.out (errors on console.err), writes one
  // request-log record when session.request_log is set, and appends the assistant message. A request that
  // cannot be sent removes the user message again. Never ends the chat.
  virtual boost::asio::awaitable<void> run_turn(ChatSession& session, Console& console, nlohmann::json content) = 0;
};

// A backend with no provider registered: every turn fails the way a turn fails for a model whose provider has no
// key ("unknown provider in model string: <provider>"). For tests; the chat command uses chat_backend_from_env.
std::unique_ptr<ChatBackend> unconfigured_chat_backend();

// The request log's path: the value after the first "--log" in `args`; else CORVANE_LOG when it is set and valid
// UTF-8 (an empty value included); else nothing.
std::optional<std::string> chat_log_path(std::span<const std::string> args);

void print_chat_help(std::ostream& out);

// The chat command's body. `args` is the whole argument list. `make_backend` builds the registry side once at
// start-up. Returns when the chat ends ("  Bye!"); every failure inside is reported and the chat goes on.
boost::asio::awaitable<void> run_chat(std::span<const std::string> args, Console& console,
                                      std::function<std::unique_ptr<ChatBackend>()> make_backend);

// The `chat` entry of the command table: run_chat with the command's console and the registry built from the
// environment (chat_backend_from_env); always status 0.
boost::asio::awaitable<int> run_chat_command(CommandContext context);

}  // namespace corvane::cli
