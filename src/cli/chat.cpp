/*
 * Runs the interactive chat as one loop: prompt, read a line, serve it as a slash command or turn
 * it into message content and await one backend turn. A single ChatSession carries the model,
 * history, waiting images and log between the steps; commands change it in place and the backend's
 * turn works on the same object. The backend is built first, then the log is opened and a model
 * chosen, so the session has a model before the first prompt. Quitting and an unreadable line both
 * leave the loop through the same farewell and clean-up.
 */
#include "cli/chat.hpp"

#include <istream>
#include <ostream>

#include <fmt/format.h>

#include "cli/chat_images.hpp"
#include "cli/chat_models.hpp"
#include "cli/chat_text.hpp"
#include "cli/chat_turn.hpp"
#include "cli/console.hpp"
#include "cli/line_reader.hpp"
#include "json/text.hpp"
#include "json/utf8.hpp"
#include "platform/env.hpp"

namespace corvane::cli {

namespace {

// Used when the start-up question yields no model. run_chat announces it with a hand-written
// display name, so the two must change together.
constexpr std::string_view kDefaultModel = "anthropic/claude-sonnet-4-6";

class UnconfiguredBackend final : public ChatBackend {
 public:
  std::vector<std::string> provider_names() const override { return {}; }

  // Keeps the contract of a request that cannot be sent: the user message is appended and then
  // removed, so the history ends as it began.
  boost::asio::awaitable<void> run_turn(ChatSession& session, Console& console, nlohmann::json content) override {
    session.history.push_back({{"role", "user"}, {"content", std::move(content)}});
    console.out << fmt::format("\x1b[33m{}\x1b[0m: ", model_display_name(session.model));
    console.out.flush();
    const std::string_view model = session.model;
    // "anthropic/claude-sonnet-4-6" gives "anthropic". Without a slash, find returns npos and the
    // whole string is taken as the provider.
    const std::string_view provider = model.substr(0, model.find('/'));
    console.err << fmt::format("  Error: {}\n\n",
                               escape_control_chars(fmt::format("unknown provider in model string: {}", provider)));
    session.history.pop_back();  // the failed message is not sent again
    co_return;
  }
};

// One line of input: from the terminal in raw mode, or a plain line read. Nothing ends the chat: end of input,
// a read error, Ctrl-C or Ctrl-D, or a line that is not UTF-8 text.
std::optional<std::string> read_line(Console& console) {
  if (console.in_is_terminal) return read_chat_line(console.terminal_fd, console.out);
  std::string line;
  if (!std::getline(console.in, line)) return std::nullopt;
  if (!json::is_valid_utf8(line)) return std::nullopt;
  // Trimming turns a line of white space into an empty one, which run_chat skips, and lets " /quit
  // " match as a command.
  return std::string(json::trim_unicode_space(line));
}

void write_prompt(Console& console, const ChatSession& session) {
  if (session.pending_images.empty()) {
    console.out << "\x1b[36myou\x1b[0m: ";
  } else {
    console.out << fmt::format("\x1b[36myou\x1b[0m \x1b[2m[{} image(s) attached]\x1b[0m: ",
                               session.pending_images.size());
  }
  console.out.flush();
}

void write_switched(Console& console, std::string_view id) {
  console.out << fmt::format("  Switched to: {} ({})\n\n", model_display_name(id), id);
}

// Takes a list number, an exact id or part of a name, as the picker does; the current model stays
// when nothing matches.
void switch_model_by_text(Console& console, ChatSession& session, std::string_view argument) {
  auto choice = match_model(argument);
  if (!choice) {
    console.out << fmt::format("  Unknown model: {}\n\n", escape_control_chars(argument));
    return;
  }
  session.model = std::move(choice->id);
  // Only the id was moved out of the choice, so its match kind is still readable. An exact id was
  // typed by the user and is shown alone; a number or partial text also gets the display name, to
  // show what it resolved to.
  if (choice->match == ModelMatch::ExactId) {
    console.out << fmt::format("  Switched to: {}\n\n", session.model);
  } else {
    write_switched(console, session.model);
  }
}

// The image is loaded now but only waits in the session; the next message that is sent takes it
// along.
void attach_image(Console& console, ChatSession& session, std::string_view argument) {
  auto part = load_image_part(argument);
  if (!part) {
    console.out << fmt::format("  Could not read image: {}\n\n", escape_control_chars(argument));
    return;
  }
  session.pending_images.push_back(std::move(*part));
  console.out << fmt::format("  \x1b[32mAttached: {} ({} total)\x1b[0m\n\n", escape_control_chars(argument),
                             session.pending_images.size());
}

// Tells run_chat what to do with the line: send it to the model, prompt again, or leave the loop.
enum class Served { NotACommand, Done, Quit };

// Serves `line` when it is a chat command. Commands match the whole trimmed line, case-sensitively.
Served serve_command(Console& console, ChatSession& session, std::string_view line) {
  if (line == "/q" || line == "/quit" || line == "/exit") return Served::Quit;
  if (line == "/h" || line == "/help") {
    print_chat_help(console.out);
  } else if (line == "/clear") {
    // Only the messages go; the chosen model and images still waiting are kept.
    session.history.clear();
    console.out << "  Conversation cleared.\n\n";
  } else if (line == "/history") {
    console.out << fmt::format("  {} messages in history.\n\n", session.history.size());
  } else if (line == "/model") {
    // A picker that returns nothing leaves the current model in place.
    if (auto id = pick_model(console, session.model)) {
      session.model = std::move(*id);
      write_switched(console, session.model);
    }
  } else if (line == "/models" || line == "/model list") {
    // "/model list" has to be tested before the "/model " prefix below, which would otherwise
    // search for a model matching "list".
    print_available_models(console.out, session.model);
  } else if (line == "/paste") {
    console.out << "  No image found in clipboard.\n\n";
  } else if (line.starts_with("/model ")) {
    // Both prefixes are 7 characters long, space included: "/model  opus" leaves " opus", trimmed
    // to "opus".
    switch_model_by_text(console, session, json::trim_unicode_space(line.substr(7)));
  } else if (line.starts_with("/image ")) {
    attach_image(console, session, json::trim_unicode_space(line.substr(7)));
  } else {
    // An unknown slash word such as "/foo" also lands here and is sent as an ordinary message.
    return Served::NotACommand;
  }
  return Served::Done;
}

}  // namespace

std::unique_ptr<ChatBackend> unconfigured_chat_backend() { return std::make_unique<UnconfiguredBackend>(); }

std::optional<std::string> chat_log_path(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The first "--log" decides: "--log a --log b" gives "a". The next argument is taken as it is,
    // even if it looks like an option.
    if (args[i] != "--log") continue;
    if (i + 1 < args.size()) return args[i + 1];
    break;  // "--log" last: no value, so the environment decides
  }
  if (auto value = platform::env_get("CORVANE_LOG"); value && json::is_valid_utf8(*value)) return value;
  return std::nullopt;
}

void print_chat_help(std::ostream& out) {
  out << "\n"
         "  Commands:\n"
         "    /model         - switch model\n"
         "    /models        - list available models\n"
         "    /image <path>  - attach an image file\n"
         "    /paste         - attach image from clipboard\n"
         "    /clear         - clear conversation history\n"
         "    /history       - show message count\n"
         "    /quit          - exit\n"
         "\n"
         "  Images:\n"
         "    You can also include image paths inline in your message:\n"
         "    > Describe this image /path/to/photo.jpg\n"
         "\n";
}

// The coroutine holds the argument span and the console by reference, so both must outlive it.
boost::asio::awaitable<void> run_chat(std::span<const std::string> args, Console& console,
                                      std::function<std::unique_ptr<ChatBackend>()> make_backend) {
  std::unique_ptr<ChatBackend> backend = make_backend();
  ChatSession session;

  if (auto path = chat_log_path(args)) {
    auto log = dispatch::open_usage_log(*path);
    if (log) {
      console.err << fmt::format("  Logging to: {}\n", *path);
      session.request_log = std::move(*log);
    } else {
      // The chat goes on with request_log still null, which means no records are written.
      console.err << fmt::format("  Warning: could not open log file {}: {}\n", *path, log.error().message());
    }
  }

  console.out << "\n  corvane \u2014 multi-provider LLM chat\n\n";
  // The empty id marks no entry as current. An empty answer is no refusal: as an empty search text
  // it matches the first listed model, so the default below serves failed reads and answers that
  // match nothing.
  if (auto id = pick_model(console, "")) {
    session.model = std::move(*id);
  } else {
    console.out << "  Defaulting to Claude Sonnet 4.6\n";
    session.model = kDefaultModel;
  }
  console.out << fmt::format("  Using: {} ({})\n", model_display_name(session.model), session.model)
              << "  Type /help for commands.\n\n";

  for (;;) {
    write_prompt(console, session);
    const std::optional<std::string> line = read_line(console);
    if (!line) break;
    if (line->empty()) continue;
    const Served served = serve_command(console, session, *line);
    if (served == Served::Quit) break;
    if (served == Served::Done) continue;
    // This also empties pending_images, so the next prompt no longer counts them.
    nlohmann::json content = build_message_content(*line, session.pending_images);
    co_await backend->run_turn(session, console, std::move(content));
  }

  console.out << "  Bye!\n";
  console.out.flush();
  // The session (images, history, model, log) goes first, then the registry side, as the chat ends.
  session = ChatSession{};
  backend.reset();
}

// The context is taken by value and so lives in this coroutine's frame until run_chat has finished
// with it.
boost::asio::awaitable<int> run_chat_command(CommandContext context) {
  co_await run_chat(context.args, context.console, chat_backend_from_env);
  co_return 0;
}

}  // namespace corvane::cli
