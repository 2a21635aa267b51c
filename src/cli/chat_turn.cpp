/*
 * Runs one chat turn as a streaming request and supplies the registry-backed opener and backend
 * for it. run_chat_turn appends the user message, sends the history through a ChatStreamOpener and
 * feeds each chunk to take_chunk, which prints it and collects text, reasoning, usage and served
 * model in a TurnState. After a stream that ends well, the statistics line, the log record and the
 * assistant message are made from that state. The session history carries over between turns: a
 * failed opening takes the user message back, while a failure in mid-stream leaves it there
 * without an answer.
 */
#include "cli/chat_turn.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/chat_models.hpp"
#include "cli/console.hpp"
#include "dispatch/send/attempt_bookkeeping.hpp"
#include "dispatch/send/attempt_error.hpp"
#include "dispatch/stream_send.hpp"
#include "dispatch/usage_log.hpp"
#include "json/bounded.hpp"
#include "json/lookup.hpp"
#include "providers/registry_client.hpp"
#include "reasoning/reasoning_text.hpp"
#include "streaming/stream_reasoning.hpp"

namespace corvane::cli {

namespace {

using Json = nlohmann::json;
using gateway::GatewayError;
using OpenResult = std::expected<client::ChunkStreamPtr, GatewayError>;

constexpr std::uint64_t kChatTurnMaxTokens = 16384;
constexpr std::string_view kReasoningColour = "\x1b[2m\x1b[90m";
constexpr std::string_view kColourReset = "\x1b[0m";

// Holds the registry by reference, so the registry must outlive it. A client that could not be
// built is kept as an error: construction still succeeds, and the failure is returned by each open
// that gets past model and provider resolution.
class RegistryStreamOpener final : public ChatStreamOpener {
 public:
  explicit RegistryStreamOpener(const providers::ProviderRegistry& registry)
      : registry_(registry), client_(providers::client_for_config(registry)) {}

  boost::asio::awaitable<OpenResult> open(const Json& request) override {
    auto routed = providers::resolve_request_model(registry_, request);
    if (!routed) co_return std::unexpected(std::move(routed.error()));
    // Refers to the rewritten request when routing produced one, otherwise to the caller's object,
    // which must therefore stay alive until this coroutine has finished.
    const Json& resolved = *routed ? **routed : request;
    const std::string* model = json::text_member(resolved, "model");
    if (model == nullptr) co_return std::unexpected(GatewayError::missing_model());
    auto target = providers::resolve_provider(registry_, *model);
    if (!target) co_return std::unexpected(std::move(target.error()));
    if (!client_) co_return std::unexpected(client_.error());

    // This reference stays behind for the breaker calls below, since kept_by_stream is moved into
    // the send.
    const std::shared_ptr<const providers::Provider> provider = target->provider;
    const std::string upstream_model = target->model;
    const client::UpstreamClient& client = *client_;
    std::shared_ptr<dispatch::send::AttemptPolicyContext> no_policy;
    std::shared_ptr<const providers::Provider> kept_by_stream = provider;
    const std::string_view model_view = upstream_model;
    auto sent =
        co_await dispatch::send_stream_request(std::move(kept_by_stream), model_view, std::move(no_policy), client, resolved);
    if (sent) {
      // A null error reports success. That happens as soon as the stream is open, so an error in a
      // later chunk does not pass through here.
      dispatch::send::breaker_hook(client, *provider, nullptr);
      co_return std::move(*sent);
    }
    // Only what reached the upstream counts for the breaker; refusals and local failures do not.
    if (sent.error().is(dispatch::send::AttemptError::Kind::Upstream)) {
      dispatch::send::breaker_hook(client, *provider, &sent.error().error);
    }
    co_return std::unexpected(dispatch::send::to_gateway_error(sent.error()));
  }

 private:
  const providers::ProviderRegistry& registry_;
  std::expected<client::UpstreamClient, GatewayError> client_;
};

class RegistryChatBackend final : public ChatBackend {
 public:
  explicit RegistryChatBackend(providers::ProviderRegistry registry)
      : registry_(std::move(registry)), opener_(registry_stream_opener(registry_)) {}

  std::vector<std::string> provider_names() const override {
    std::vector<std::string> names;
    for (std::string_view name : providers::provider_names(registry_)) names.emplace_back(name);
    return names;
  }

  boost::asio::awaitable<void> run_turn(ChatSession& session, Console& console, Json content) override {
    co_await run_chat_turn(session, console, std::move(content), *opener_);
  }

 private:
  // Must stay declared before opener_: members are built in declaration order and destroyed in
  // reverse, so the registry exists for as long as the opener refers to it.
  providers::ProviderRegistry registry_;
  std::unique_ptr<ChatStreamOpener> opener_;  // borrows registry_
};

// A usage member that is a non-negative JSON integer; anything else counts as 0.
std::uint64_t usage_count(const Json& usage, std::string_view name) {
  const Json* value = json::object_member(usage, name);
  if (value == nullptr) return 0;
  // The unsigned test has to come first, because is_number_integer is also true for unsigned
  // values and reading those as int64 would spoil counts above its maximum.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto signed_value = value->get<std::int64_t>();
    return signed_value < 0 ? 0 : static_cast<std::uint64_t>(signed_value);
  }
  return 0;
}

// Takes what stands before the first slash: "a/b/c" gives "a", and a model without a slash gives
// an empty label.
std::string provider_label(std::string_view model) {
  const auto slash = model.find('/');
  return slash == std::string_view::npos ? std::string() : std::string(model.substr(0, slash));
}

void write_error_record(const ChatSession& session, std::string_view provider, std::string_view error,
                        std::chrono::steady_clock::time_point start) {
  if (!session.request_log) return;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  dispatch::write_usage_log_record(*session.request_log,
                                   dispatch::usage_log_error_record(provider, session.model, error, elapsed));
}

// Escapes the text for the terminal and flushes at once, so that each piece appears as it arrives
// and not when the buffer fills.
void show(std::ostream& out, std::string_view text) {
  out << escape_control_chars(text);
  out.flush();
}

// What one turn keeps while its stream is read.
struct TurnState {
  std::string answer;
  streaming::StreamReasoningState reasoning = streaming::retained_state_new();
  bool in_reasoning = false;
  bool failed = false;
  std::optional<Json> served_model;
  std::optional<Json> usage;
};

// Shows one chunk and folds it into the turn; false when the turn cannot go on.
bool take_chunk(TurnState& turn, Console& console, std::string_view text) {
  Json chunk;
  // Text that does not parse leaves chunk null and is not reported as an error at this point.
  if (auto parsed = json::json_parse_bounded(text, json::UPSTREAM_JSON_BUDGET)) chunk = std::move(*parsed);

  if (const Json* served = json::object_member(chunk, "x-corvane-served-model")) turn.served_model = *served;

  const Json* choices = json::array_member(chunk, "choices");
  // Stands in as a null delta when a chunk has no choices, so that a chunk carrying only usage
  // still reaches the usage step at the end.
  static const Json kNoDelta;
  const Json& delta = choices != nullptr && !choices->empty() ? json::member_or_null(choices->front(), "delta")
                                                              : kNoDelta;
  // Merging comes before printing, so a delta that cannot be merged ends the turn with none of its
  // text shown.
  if (auto merged = streaming::merge_stream_reasoning_state(turn.reasoning, delta); !merged) {
    console.err << "\n" << escape_control_chars(merged.error().display()) << "\n";
    console.err.flush();
    turn.failed = true;
    return false;
  }

  if (const std::string reasoning = reasoning::reasoning_text(delta); !reasoning.empty()) {
    // The colour is switched on once and stays on across chunks; in_reasoning remembers this until
    // content arrives or the turn ends. Within one chunk, reasoning is printed before content.
    if (!turn.in_reasoning) {
      console.out << kReasoningColour;
      turn.in_reasoning = true;
    }
    show(console.out, reasoning);
  }

  if (const std::string* content = json::text_member(delta, "content")) {
    if (turn.in_reasoning) {
      console.out << kColourReset << "\n";
      turn.in_reasoning = false;
    }
    show(console.out, *content);
    // The answer collects the unescaped text: escaping is for the screen, while this string goes
    // into the history that later turns send.
    turn.answer += *content;
  }

  // A later usage object replaces an earlier one; counts are not added up across chunks.
  if (const Json* usage = json::object_member(chunk, "usage")) turn.usage = *usage;
  return true;
}

// Rebuilds a single answer object from the streamed pieces for the usage record. The message holds
// the reasoning blocks but not the answer text; missing usage becomes an empty object and a
// missing served model becomes null.
Json log_answer(const TurnState& turn, std::vector<Json> blocks) {
  Json message = Json::object();
  message["reasoning"] = Json(std::move(blocks));
  Json choice = Json::object();
  choice["message"] = std::move(message);
  Json answer = Json::object();
  answer["usage"] = turn.usage ? *turn.usage : Json::object();
  answer["id"] = "";
  answer["x-corvane-served-model"] = turn.served_model ? *turn.served_model : Json();
  answer["choices"] = Json::array({std::move(choice)});
  return answer;
}

}  // namespace

std::unique_ptr<ChatStreamOpener> registry_stream_opener(const providers::ProviderRegistry& registry) {
  return std::make_unique<RegistryStreamOpener>(registry);
}

// Token counts appear when either of the first two is non-zero, and reasoning only together with
// them. For 1,540,000,000 ns, split into 1 s and 540,000,000 ns, with 120 prompt, 30 completion
// and 8 reasoning tokens, the result is "1.5s · ↑ 120 · ↓ 30 tokens · reasoning 8".
std::string chat_turn_stats(std::chrono::nanoseconds elapsed, const Json& usage) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = (elapsed - whole).count();
  const float seconds = static_cast<float>(whole.count()) + static_cast<float>(nanos) / 1e9f;
  std::string text = fmt::format("{:.1f}s", seconds);
  const std::uint64_t prompt = usage_count(usage, "prompt_tokens");
  const std::uint64_t completion = usage_count(usage, "completion_tokens");
  if (prompt != 0 || completion != 0) {
    text += fmt::format(" \u00b7 \u2191 {} \u00b7 \u2193 {} tokens", prompt, completion);
    if (const std::uint64_t reasoning = usage_count(usage, "reasoning_tokens"); reasoning != 0) {
      text += fmt::format(" \u00b7 reasoning {}", reasoning);
    }
  }
  return text;
}

boost::asio::awaitable<void> run_chat_turn(ChatSession& session, Console& console, Json content,
                                           ChatStreamOpener& opener) {
  // Appended before the request is built, because the request takes a copy of the history and must
  // include this message.
  session.history.push_back(Json{{"role", "user"}, {"content", std::move(content)}});
  Json request = Json::object();
  request["model"] = session.model;
  request["messages"] = Json(session.history);
  request["max_tokens"] = kChatTurnMaxTokens;
  request["reasoning_effort"] = "high";

  console.out << fmt::format("\x1b[33m{}\x1b[0m: ", model_display_name(session.model));
  console.out.flush();
  // Started before the opening, so the elapsed time covers the wait for the stream as well as
  // reading it.
  const auto start = std::chrono::steady_clock::now();
  const std::string provider = provider_label(session.model);

  auto opened = co_await opener.open(request);
  if (!opened) {
    const std::string error = opened.error().display();
    console.err << "  Error: " << escape_control_chars(error) << "\n\n";
    console.err.flush();
    write_error_record(session, provider, error, start);
    session.history.pop_back();  // the failed message is not sent again
    co_return;
  }

  const client::ChunkStreamPtr stream = std::move(*opened);
  TurnState turn;
  for (;;) {
    auto item = co_await stream->next();
    // An empty item is the normal end of the stream; an item holding an error is a failure, and
    // anything else is the text of one chunk.
    if (!item) break;
    if (!*item) {
      const std::string error = item->error().display();
      console.err << "\n  Stream error: " << escape_control_chars(error) << "\n";
      console.err.flush();
      write_error_record(session, provider, error, start);
      turn.failed = true;
      break;
    }
    if (!take_chunk(turn, console, **item)) break;
  }

  // Done before the failure check, so that a turn ending in the middle of reasoning does not leave
  // the terminal dimmed.
  if (turn.in_reasoning) console.out << kColourReset;
  if (turn.failed) {
    console.out.flush();
    co_return;  // the user message stays; the next turn sends it again
  }

  // Measured once, so the statistics line and the log record give the same duration.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const Json no_usage = Json::object();
  console.out << "\n  " << kReasoningColour << "[" << chat_turn_stats(elapsed, turn.usage ? *turn.usage : no_usage)
              << "]" << kColourReset << "\n\n";
  console.out.flush();

  if (session.request_log) {
    const Json answer = log_answer(turn, streaming::snapshot_stream_reasoning(turn.reasoning));
    dispatch::write_usage_log_record(*session.request_log,
                                     dispatch::usage_log_success_record(provider, session.model, answer, elapsed));
  }

  // A fresh snapshot is taken because the one made for the log was moved into its answer, and
  // without a log none was made.
  std::vector<Json> blocks = streaming::snapshot_stream_reasoning(turn.reasoning);
  // A turn that produced neither text nor reasoning adds no assistant message, though its user
  // message remains. Reasoning without text is still stored, with empty content.
  if (turn.answer.empty() && blocks.empty()) co_return;
  Json message = Json::object();
  message["role"] = "assistant";
  message["content"] = std::move(turn.answer);
  if (!blocks.empty()) message["reasoning"] = Json(std::move(blocks));
  session.history.push_back(std::move(message));
}

// The backend takes the registry over by move, so the caller need not keep one alive.
std::unique_ptr<ChatBackend> registry_chat_backend(providers::ProviderRegistry registry) {
  return std::make_unique<RegistryChatBackend>(std::move(registry));
}

std::unique_ptr<ChatBackend> chat_backend_from_env() {
  return registry_chat_backend(providers::provider_registry_from_env());
}

}  // namespace corvane::cli
