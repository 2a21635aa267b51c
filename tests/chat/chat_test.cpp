/*
 * Runs the chat command in-process on scripted input and compares the exact text it prints and the
 * message contents that reach the backend. Most tests go through one helper, which starts the chat
 * with a fake backend, lets it read to the end of the input, and returns standard output, error
 * output and the recorded turns. The first input line answers the start-up model question, so
 * scripts begin with a number or an empty line. The fixture moves each test into its own temporary
 * directory with CORVANE_LOG unset, which is why file names here are relative. The last chat runs
 * use the real entry points without a configured provider.
 */
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/chat_harness.hpp"
#include "cli/chat.hpp"
#include "platform/env.hpp"
#include "test_support/temp_dir.hpp"

namespace corvane::cli {
namespace CORVANE_UNITY_ID {

using nlohmann::json;

// The prompt's exact bytes, colour codes included: they are expected even though the console in
// these tests is not marked as a terminal.
constexpr std::string_view kPrompt = "\x1b[36myou\x1b[0m: ";

using test::kModelList;

const std::string kBanner = "\n  corvane \u2014 multi-provider LLM chat\n\n";

// What one chat run left behind. An element of `turns` is the content of one message: a plain
// string, or an array of parts once images are attached.
struct Transcript {
  std::string out;
  std::string err;
  std::vector<json> turns;
};

// Runs the chat on `input` as piped standard input, with the fake backend.
Transcript run_piped(std::string input, std::vector<std::string> extra_args = {}) {
  std::vector<std::string> args{"corvane", "chat"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::istringstream in(std::move(input));
  std::ostringstream out, err;
  // The last two values say that the input is no terminal and has no descriptor; the chat driver
  // passes isatty(0) and 0 in the same places. Input therefore comes from the string stream.
  Console console{in, out, err, false, -1};
  // Shared with the fake backend, which the chat owns and may destroy before this function reads
  // the turns.
  auto turns = std::make_shared<std::vector<json>>();
  test::run_chat_to_end(args, console, [turns] { return std::make_unique<test::FakeBackend>(turns); });
  return {out.str(), err.str(), *turns};
}

// Keeps CORVANE_LOG out of the way of each test and puts it back afterwards.
class ChatTest : public ::testing::Test {
 protected:
  // The old directory is saved before the change, because TearDown has to go back to it. From here
  // on a name such as "run.jsonl" lies inside the temporary directory.
  void SetUp() override {
    saved_log_ = platform::env_get("CORVANE_LOG");
    platform::env_unset("CORVANE_LOG");
    saved_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // GoogleTest calls this before the fixture's members are destroyed, so the process has left the
  // temporary directory by the time `dir_` goes away. If CORVANE_LOG was not set at the start,
  // nothing is restored, so a test that sets it has to unset it itself.
  void TearDown() override {
    std::filesystem::current_path(saved_cwd_);
    if (saved_log_) platform::env_set("CORVANE_LOG", *saved_log_);
  }

  test_support::TempDir dir_;
  std::optional<std::string> saved_log_;
  std::filesystem::path saved_cwd_;
};

// The empty first line accepts the default model, GPT-6 Astra, the same one that "1" selects.
// Piped input is not echoed, so each prompt is followed directly by the output of its command.
TEST_F(ChatTest, PipedSessionTranscriptIsByteExact) {
  const Transcript t = run_piped("\n/model 3\n/history\n/quit\n");
  EXPECT_EQ(t.out, kBanner + kModelList +
                       "  Select model [1-14]: "
                       "  Using: GPT-6 Astra (openai/gpt-6-astra)\n"
                       "  Type /help for commands.\n\n" +
                       std::string(kPrompt) + "  Switched to: GPT-6 Luna (openai/gpt-6-luna)\n\n" +
                       std::string(kPrompt) + "  0 messages in history.\n\n" + std::string(kPrompt) + "  Bye!\n");
  EXPECT_EQ(t.err, "");
  EXPECT_TRUE(t.turns.empty());
}

// 15 is one past the end of the list. A wrong answer falls back to Claude Sonnet 4.6, not to the
// model that an empty answer selects.
TEST_F(ChatTest, InvalidStartupAnswerDefaultsToSonnet46) {
  const Transcript t = run_piped("15\n");
  EXPECT_TRUE(t.out.contains("  Select model [1-14]:   Invalid selection.\n"
                             "  Defaulting to Claude Sonnet 4.6\n"
                             "  Using: Claude Sonnet 4.6 (anthropic/claude-sonnet-4-6)\n"))
      << t.out;
  EXPECT_TRUE(t.out.ends_with(std::string(kPrompt) + "  Bye!\n"));  // end of input ends the chat
}

TEST_F(ChatTest, ModelCommandTable) {
  struct Case {
    std::string line;
    std::string output;
  };
  // Numbers pick a list position, with a plus sign or leading zero allowed. Other text is matched
  // against the models without regard to case: "-6" occurs in "GPT-6 Astra" and "0" in
  // "claude-haiku-4-5-20251001", so both switch instead of failing, while "15" matches nothing.
  const std::vector<Case> cases{
      {"/model 3", "  Switched to: GPT-6 Luna (openai/gpt-6-luna)\n\n"},
      {"/model +3", "  Switched to: GPT-6 Luna (openai/gpt-6-luna)\n\n"},
      {"/model 6", "  Switched to: Claude Sonnet 5.5 (anthropic/claude-sonnet-5-5)\n\n"},
      {"/model 06", "  Switched to: Claude Sonnet 5.5 (anthropic/claude-sonnet-5-5)\n\n"},
      {"/model -6", "  Switched to: GPT-6 Astra (openai/gpt-6-astra)\n\n"},
      {"/model 0", "  Switched to: Claude Haiku 4.5 (anthropic/claude-haiku-4-5-20251001)\n\n"},
      {"/model 15", "  Unknown model: 15\n\n"},
      {"/model sonnet", "  Switched to: Claude Sonnet 5.5 (anthropic/claude-sonnet-5-5)\n\n"},
      {"/model CHATGPT", "  Switched to: GPT-6 Astra (ChatGPT) (chatgpt/gpt-6-astra)\n\n"},
      {"/model GPT-6 Sol", "  Switched to: GPT-6 Sol (openai/gpt-6-sol)\n\n"},
      {"/model chatgpt/gpt-6-sol", "  Switched to: chatgpt/gpt-6-sol\n\n"},  // exact id: the id alone
      {"/model anthropic/claude-sonnet-4-6", "  Switched to: anthropic/claude-sonnet-4-6\n\n"},
      {"/model   gemini  ", "  Switched to: Gemini 3.8 Flash (gemini/gemini-3.8-flash)\n\n"},
      {"/model List", "  Unknown model: List\n\n"},
      {"/model nope\x1b[2J", "  Unknown model: nope\\u{1b}[2J\n\n"},  // typed text is filtered
  };
  for (const Case& c : cases) {
    // Each case gets a new chat that starts on model 1, so a switch made by one case cannot
    // influence the next.
    const Transcript t = run_piped("1\n" + c.line + "\n/quit\n");
    // Comparing the end of the output from the prompt before the command up to "Bye!" also catches
    // extra text printed after the command's own answer.
    const std::string expected = std::string(kPrompt) + c.output + std::string(kPrompt) + "  Bye!\n";
    EXPECT_TRUE(t.out.ends_with(expected)) << c.line << "\n" << t.out;
    EXPECT_TRUE(t.turns.empty()) << c.line;
  }
}

// The script starts on 6, switches to 2, then gives an answer that matches nothing. The arrow has
// to be on 6 in the first `/model` list and on 2 afterwards, which shows that the failed answer
// kept the current model.
TEST_F(ChatTest, ModelWithoutArgumentAsksAgainAndMarksTheCurrentModel) {
  const Transcript t = run_piped("6\n/model\n2\n/model\nnothing-like-this\n/models\n/quit\n");
  // The second listing marks the model chosen at start-up; a failed answer changes nothing.
  EXPECT_TRUE(t.out.contains("    6. Claude Sonnet 5.5 (anthropic/claude-sonnet-5-5) \u2190\n")) << t.out;
  EXPECT_TRUE(t.out.contains("  Select model [1-14]:   Switched to: GPT-6 Sol (openai/gpt-6-sol)\n\n"));
  EXPECT_TRUE(t.out.contains("  Select model [1-14]:   Invalid selection.\n" + std::string(kPrompt)));
  EXPECT_TRUE(t.out.contains("    2. GPT-6 Sol (openai/gpt-6-sol) \u2190\n" "    3."));
  EXPECT_TRUE(t.out.ends_with("\n\n" + std::string(kPrompt) + "  Bye!\n"));  // "/models" printed the list
}

// Command names must match exactly, so a missing image path, an unknown name, a capital letter or
// a tab after `/model` turns the line into an ordinary message. The line of blanks sends nothing,
// which leaves five turns.
TEST_F(ChatTest, LinesThatAreNoCommandsAreMessages) {
  const Transcript t = run_piped("1\n/image\n/foo\n/Quit\n/model\tx\n   \n  hello   world  \n/history\n/exit\n");
  ASSERT_EQ(t.turns.size(), 5u);
  EXPECT_EQ(t.turns[0], "/image");
  EXPECT_EQ(t.turns[1], "/foo");
  EXPECT_EQ(t.turns[2], "/Quit");
  EXPECT_EQ(t.turns[3], "/model x");  // tab: no command; the content collapses white space
  EXPECT_EQ(t.turns[4], "hello world");
  // Each completed turn adds the user's message and the reply, so 5 turns give 10 messages.
  EXPECT_TRUE(t.out.contains("  10 messages in history.\n\n"));
  // The blank line printed nothing but the prompt again.
  EXPECT_TRUE(t.out.contains(std::string(kPrompt) + std::string(kPrompt) + "  [turn openai/gpt-6-astra] \"hello world\""));
}

// Also covers the short forms `/h` and `/q`. The one message gives a count of 2, and `/clear`
// brings it back to 0.
TEST_F(ChatTest, HelpClearPasteAndHistory) {
  const Transcript t = run_piped("1\n/help\nhi\n/history\n/clear\n/history\n/paste\n/h\n/q\n");
  const std::string help =
      "\n"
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
  const std::string p(kPrompt);
  EXPECT_TRUE(t.out.ends_with(p + help + p + "  [turn openai/gpt-6-astra] \"hi\"\n" + p +
                              "  2 messages in history.\n\n" + p + "  Conversation cleared.\n\n" + p +
                              "  0 messages in history.\n\n" + p + "  No image found in clipboard.\n\n" + p + help +
                              p + "  Bye!\n"))
      << t.out;
}

TEST_F(ChatTest, ImagesWaitInThePromptAndGoWithTheNextMessage) {
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // chat reads them. They are no real image, yet the data URL below still says image/png.
  std::ofstream("a.png", std::ios::binary) << "abc";
  std::ofstream("b.png", std::ios::binary) << "ab";
  const Transcript t =
      run_piped("1\n/image a.png\n/image 'b.png'\n/image missing.png\n/history\n/clear\n/paste\nlook\nnext\n/q\n");
  const std::string dim_prompt = "\x1b[36myou\x1b[0m \x1b[2m[2 image(s) attached]\x1b[0m: ";
  EXPECT_TRUE(t.out.contains(std::string(kPrompt) + "  \x1b[32mAttached: a.png (1 total)\x1b[0m\n\n"));
  // The quotes are removed to find the file but kept in the confirmation.
  EXPECT_TRUE(t.out.contains("\x1b[2m[1 image(s) attached]\x1b[0m:   \x1b[32mAttached: 'b.png' (2 total)\x1b[0m\n\n"));
  EXPECT_TRUE(t.out.contains(dim_prompt + "  Could not read image: missing.png\n\n" + dim_prompt + "  0 messages"));
  // `/clear` empties the history but not the waiting images: the prompt after it still counts two.
  EXPECT_TRUE(t.out.contains(dim_prompt + "  Conversation cleared.\n\n" + dim_prompt + "  No image found"));
  ASSERT_EQ(t.turns.size(), 2u);
  // The text comes first, then the images in the order they were attached. "abc" encodes to YWJj
  // and "ab" to YWI=.
  EXPECT_EQ(t.turns[0], json::array({{{"type", "text"}, {"text", "look"}},
                                     {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,YWJj"}}}},
                                     {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,YWI="}}}}}));
  EXPECT_EQ(t.turns[1], "next");  // the list was emptied
}

TEST_F(ChatTest, LastLineWithoutLineFeedIsStillRead) {
  const Transcript t = run_piped("1\nhello");
  ASSERT_EQ(t.turns.size(), 1u);
  EXPECT_EQ(t.turns[0], "hello");
  EXPECT_TRUE(t.out.ends_with(std::string(kPrompt) + "  Bye!\n"));
}

// The invalid line acts like the end of input: it is not sent, and the valid "hello" after it is
// not reached.
TEST_F(ChatTest, LineThatIsNotUtf8EndsTheChat) {
  const Transcript t = run_piped("1\nbad\xFFline\nhello\n");
  EXPECT_TRUE(t.turns.empty());
  EXPECT_TRUE(t.out.ends_with(std::string(kPrompt) + "  Bye!\n"));
}

// The file has a line beforehand and no message is sent, so its content must be unchanged after
// the run. The notice goes to the error stream, which keeps the chat output free of it.
TEST_F(ChatTest, LogOptionOpensTheFileForAppending) {
  std::ofstream("run.jsonl") << "{\"earlier\":1}\n";
  const Transcript t = run_piped("1\n/q\n", {"--log", "run.jsonl"});
  EXPECT_EQ(t.err, "  Logging to: run.jsonl\n");
  std::ifstream file("run.jsonl");
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(content.str(), "{\"earlier\":1}\n");  // appended to, never truncated
}

// The parent directory does not exist, so opening fails. The one recorded turn shows that the chat
// still works without a log.
TEST_F(ChatTest, LogFileThatCannotBeOpenedWarnsAndTheChatGoesOn) {
  const Transcript t = run_piped("1\nhi\n/q\n", {"--log", "no/such/dir/run.jsonl"});
  EXPECT_EQ(t.err, "  Warning: could not open log file no/such/dir/run.jsonl: No such file or directory\n");
  EXPECT_EQ(t.turns.size(), 1u);
}

TEST_F(ChatTest, LogCreatedWhenMissingAndTakesWholeLines) {
  auto log = dispatch::open_usage_log("new.jsonl");
  ASSERT_TRUE(log);
  (*log)->append_line(R"({"a":1})");
  (*log)->append_line(R"({"b":2})");
  // Releases the log held inside the result before the file is read back.
  log->reset();
  std::ifstream file("new.jsonl");
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(content.str(), "{\"a\":1}\n{\"b\":2}\n");
}

// Covers where the log path comes from. An empty variable yields an empty path, which differs from
// no path, while a value that is not UTF-8 counts as unset. With two `--log` options the first one
// is taken.
TEST_F(ChatTest, ChatLogPathTable) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{
      {{"corvane", "chat", "--log", "run.jsonl"}, std::nullopt, "run.jsonl"},
      {{"corvane", "chat"}, "env.jsonl", "env.jsonl"},
      {{"corvane", "chat", "--log", "opt.jsonl"}, "env.jsonl", "opt.jsonl"},  // the option wins
      {{"corvane", "chat"}, std::nullopt, std::nullopt},
      {{"corvane", "chat"}, "", ""},  // an empty value is used unchanged
      {{"corvane", "chat"}, "bad\xFF", std::nullopt},
      {{"corvane", "chat", "--log"}, "env.jsonl", "env.jsonl"},  // no value after --log
      {{"corvane", "chat", "--log", "a", "--log", "b"}, std::nullopt, "a"},
  };
  for (const Case& c : cases) {
    // Both branches are needed, since the variable would otherwise keep the value of the case
    // before.
    if (c.env) {
      platform::env_set("CORVANE_LOG", *c.env);
    } else {
      platform::env_unset("CORVANE_LOG");
    }
    EXPECT_EQ(chat_log_path(c.args), c.expected) << c.args.size() << " " << c.env.value_or("(unset)");
  }
  platform::env_unset("CORVANE_LOG");
}

// Builds its own console because the shared helper always installs the fake backend. The failed
// turn must leave the history at 0, so the user's message is taken back as well.
TEST_F(ChatTest, UnconfiguredBackendFailsTheTurnAndKeepsNoMessage) {
  std::istringstream in("6\nhello\n/history\n/q\n");
  std::ostringstream out, err;
  Console console{in, out, err, false, -1};
  test::run_chat_to_end(std::vector<std::string>{"corvane", "chat"}, console, unconfigured_chat_backend);
  EXPECT_EQ(err.str(), "  Error: unknown provider in model string: anthropic\n\n");
  // The model's label is already printed when the turn fails, and the error goes to the other
  // stream, so the next prompt follows the label on the same line.
  EXPECT_TRUE(out.str().contains(std::string(kPrompt) + "\x1b[33mClaude Sonnet 5.5\x1b[0m: " + std::string(kPrompt) +
                                 "  0 messages in history.\n\n"))
      << out.str();
}

}  // namespace
}  // namespace corvane::cli

namespace corvane::cli {
namespace CORVANE_UNITY_ID {

// Goes through the coroutine that the command table uses instead of the test harness.
TEST_F(ChatTest, CommandTableEntryRunsTheChatAndEndsWithStatusZero) {
  const std::vector<std::string> args{"corvane", "chat"};
  const CliCommand command{};
  std::istringstream in("1\nhello\n/history\n/q\n");
  std::ostringstream out, err;
  boost::asio::io_context io;
  // Starts at -1 so that the check for 0 fails if the completion handler does not run.
  int status = -1;
  boost::asio::co_spawn(io, run_chat_command(CommandContext{args, command, Console{in, out, err, false, -1}}),
                        [&](std::exception_ptr e, int s) {
                          ASSERT_FALSE(e);
                          status = s;
                        });
  // The spawned chat does its work inside this call; the arguments, the command and the streams
  // are locals that outlive it.
  io.run();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err.str(), "  Error: unknown provider in model string: openai\n\n");
  EXPECT_TRUE(out.str().ends_with("  0 messages in history.\n\n\x1b[36myou\x1b[0m:   Bye!\n")) << out.str();
}

}  // namespace
}  // namespace corvane::cli
