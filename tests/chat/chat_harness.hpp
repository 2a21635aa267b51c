#pragma once
// Drives run_chat to its end on a private io_context, with a fake backend whose turns are visible in the output.
#include <exception>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/chat.hpp"

namespace corvane::cli::test {

// Each turn writes "  [turn <model>] <content as JSON>\n", appends the user message and an assistant answer
// "ok", and records the content it was given.
class FakeBackend final : public ChatBackend {
 public:
  explicit FakeBackend(std::shared_ptr<std::vector<nlohmann::json>> turns = nullptr) : turns_(std::move(turns)) {}

  std::vector<std::string> provider_names() const override { return {"anthropic", "openai"}; }

  boost::asio::awaitable<void> run_turn(ChatSession& session, Console& console, nlohmann::json content) override {
    console.out << fmt::format("  [turn {}] {}\n", session.model, content.dump());
    if (turns_) turns_->push_back(content);
    session.history.push_back({{"role", "user"}, {"content", std::move(content)}});
    session.history.push_back({{"role", "assistant"}, {"content", "ok"}});
    co_return;
  }

 private:
  std::shared_ptr<std::vector<nlohmann::json>> turns_;
};

inline void run_chat_to_end(std::span<const std::string> args, Console& console,
                            std::function<std::unique_ptr<ChatBackend>()> make_backend) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, run_chat(args, console, std::move(make_backend)),
                        [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace corvane::cli::test
