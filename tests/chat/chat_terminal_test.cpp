// End-to-end runs of the chat as a real process: on a pipe, and on a terminal inside tmux (keys sent with
// send-keys, the screen read with capture-pane, the exact bytes from a transcript file the driver writes).
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"
#include "test_support/files.hpp"

namespace corvane::cli {
namespace CORVANE_UNITY_ID {

using corvane::test_support::read_file;

constexpr auto kDeadline = std::chrono::seconds(60);

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

std::string quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command; its standard output.
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(ChatProcess, PipedSessionEndsAtEndOfInput) {
  test_support::TempDir dir;
  const auto out = dir.path() / "out";
  const auto err = dir.path() / "err";
  const int status = std::system(fmt::format("printf '2\\nhello\\n/history\\n' | {} --chat-driver --log {} >{} 2>{}",
                                             quote(self_path()), quote((dir.path() / "log").string()),
                                             quote(out.string()), quote(err.string()))
                                     .c_str());
  EXPECT_EQ(status, 0);
  const std::string text = read_file(out);
  EXPECT_TRUE(text.contains("  Using: GPT-6 Sol (openai/gpt-6-sol)\n")) << text;
  EXPECT_TRUE(text.contains("  [turn openai/gpt-6-sol] \"hello\"\n"));
  EXPECT_TRUE(text.ends_with("  2 messages in history.\n\n\x1b[36myou\x1b[0m:   Bye!\n")) << text;
  EXPECT_EQ(read_file(err), fmt::format("  Logging to: {}\n", (dir.path() / "log").string()));
}

// One tmux server of its own per test, with the chat driver running in a shell script that records the
// terminal settings before and after it.
class TerminalChat : public ::testing::Test {
 protected:
  void SetUp() override { start_session(""); }

  // `prelude` runs in the pane's shell before the driver starts.
  void start_session(const std::string& prelude) {
    if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    static std::atomic<int> counter{0};
    socket_ = fmt::format("corvane-chat-test-{}-{}", ::getpid(), counter++);
    const auto script = dir_.path() / "run.sh";
    std::ofstream(script) << fmt::format(
        "cd {dir}\n"
        "{prelude}\n"
        "stty -g > before.tmp && mv before.tmp before\n"
        "{self} --chat-driver --transcript transcript --pid pid\n"
        "echo $? > rc.tmp && mv rc.tmp rc\n"
        "stty -g > after.tmp && mv after.tmp after\n"
        "exec sleep 600\n",
        fmt::arg("dir", quote(dir_.path().string())), fmt::arg("self", quote(self_path())), fmt::arg("prelude", prelude));
    tmux(fmt::format("-f /dev/null new-session -d -s chat -x 160 -y 50 {}", quote("sh " + quote(script.string()))));
    tty_ = run(tmux_command("display-message -p -t chat '#{pane_tty}'"));
    while (!tty_.empty() && tty_.back() == '\n') tty_.pop_back();
    ASSERT_FALSE(tty_.empty());
  }

  void TearDown() override {
    if (!socket_.empty()) tmux("kill-server");
  }

  std::string tmux_command(const std::string& args) const {
    return fmt::format("tmux -L {} {} 2>/dev/null", quote(socket_), args);
  }
  void tmux(const std::string& args) const { run(tmux_command(args)); }
  void send_keys(const std::string& keys) const { tmux("send-keys -t chat " + keys); }
  std::string screen() const { return run(tmux_command("capture-pane -p -t chat")); }
  std::string transcript() const { return read_file(dir_.path() / "transcript"); }
  bool finished() const { return std::filesystem::exists(dir_.path() / "rc"); }
  std::string exit_status() const { return read_file(dir_.path() / "rc"); }

  bool raw_mode_on() const { return run(fmt::format("stty -a -F {} 2>/dev/null", quote(tty_))).contains("-icanon"); }

  // Answers the start-up picker with entry 1 (a plain line: the terminal is in its normal mode), then waits
  // until the line reader has switched to raw mode for the first chat line.
  void start_chat() {
    ASSERT_TRUE(wait_until([&] { return screen().contains("Select model [1-14]:"); })) << screen();
    EXPECT_FALSE(raw_mode_on());
    send_keys("1 Enter");
    ASSERT_TRUE(wait_until([&] { return transcript().contains("Type /help") && raw_mode_on(); })) << screen();
  }

  void expect_terminal_restored() {
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir_.path() / "after"); }));
    const std::string before = read_file(dir_.path() / "before");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(read_file(dir_.path() / "after"), before);
  }

  test_support::TempDir dir_;
  std::string socket_;
  std::string tty_;
};

TEST_F(TerminalChat, BackspaceErasesOneWholeCharacterAndArrowsAreIgnored) {
  start_chat();
  send_keys("-l '\xC3\xA9'");
  send_keys("BSpace");
  send_keys("Left Up Right Down");
  send_keys("-l 'ok'");
  send_keys("Enter");
  ASSERT_TRUE(wait_until([&] { return transcript().contains("[turn openai/gpt-6-astra] \"ok\"\n"); })) << screen();
  const std::string bytes = transcript();
  EXPECT_TRUE(bytes.contains("\x1b[36myou\x1b[0m: \xC3\xA9\x08 \x08ok\n")) << bytes;
  EXPECT_EQ(count(bytes, "\x08 \x08"), 1u);
  EXPECT_FALSE(bytes.contains("[D")) << "an arrow key reached the echo";

  // Raw mode is switched on again for the next line only; Ctrl-D ends the chat.
  ASSERT_TRUE(wait_until([&] { return raw_mode_on(); }));
  send_keys("C-d");
  ASSERT_TRUE(wait_until([&] { return finished(); })) << screen();
  EXPECT_EQ(exit_status(), "0\n");
  EXPECT_TRUE(transcript().ends_with("\x1b[36myou\x1b[0m: \n  Bye!\n")) << transcript();
  EXPECT_TRUE(screen().contains("Bye!"));
  expect_terminal_restored();
}

TEST_F(TerminalChat, CtrlCEndsTheChatWithoutSendingTheLine) {
  start_chat();
  send_keys("-l 'abc'");
  send_keys("C-c");
  ASSERT_TRUE(wait_until([&] { return finished(); })) << screen();
  EXPECT_EQ(exit_status(), "0\n");
  const std::string bytes = transcript();
  EXPECT_TRUE(bytes.ends_with("abc\n  Bye!\n")) << bytes;
  EXPECT_FALSE(bytes.contains("[turn"));
  expect_terminal_restored();
}

TEST_F(TerminalChat, CommandsWorkFromTheTerminal) {
  start_chat();
  send_keys("-l '/model 3'");
  send_keys("Enter");
  ASSERT_TRUE(wait_until([&] { return transcript().contains("  Switched to: GPT-6 Luna (openai/gpt-6-luna)\n\n"); }));
  ASSERT_TRUE(wait_until([&] { return raw_mode_on(); }));
  send_keys("-l '  /quit  '");
  send_keys("Enter");
  ASSERT_TRUE(wait_until([&] { return finished(); })) << screen();
  EXPECT_TRUE(transcript().ends_with("  /quit  \n  Bye!\n"));
  expect_terminal_restored();
}

TEST_F(TerminalChat, EndOfInputAtThePickerChoosesTheFirstModelAndDoesNotStick) {
  ASSERT_TRUE(wait_until([&] { return screen().contains("Select model [1-14]:"); })) << screen();
  send_keys("C-d");
  ASSERT_TRUE(wait_until([&] { return transcript().contains("  Using: GPT-6 Astra (openai/gpt-6-astra)\n") && raw_mode_on(); }))
      << screen();
  send_keys("-l '/model'");
  send_keys("Enter");
  // The picker asks again and waits for an answer typed in the terminal's normal mode.
  ASSERT_TRUE(wait_until([&] { return count(transcript(), "Select model [1-14]:") == 2 && !raw_mode_on(); }));
  send_keys("3 Enter");
  ASSERT_TRUE(wait_until([&] { return transcript().contains("  Switched to: GPT-6 Luna (openai/gpt-6-luna)\n\n"); }))
      << screen();
  ASSERT_TRUE(wait_until([&] { return raw_mode_on(); }));
  send_keys("C-c");
  ASSERT_TRUE(wait_until([&] { return finished(); })) << screen();
  EXPECT_EQ(exit_status(), "0\n");
  expect_terminal_restored();
}

class TerminalChatIgnoringHangup : public TerminalChat {
 protected:
  void SetUp() override { start_session("trap '' HUP"); }
};

// A hang-up signal that the chat inherited as ignored stays ignored while a line is read.
TEST_F(TerminalChatIgnoringHangup, IgnoredSignalKeepsTheLineGoing) {
  start_chat();
  send_keys("-l 'ab'");
  ASSERT_TRUE(wait_until([&] { return transcript().contains("ab"); }));
  ASSERT_EQ(::kill(std::stoi(read_file(dir_.path() / "pid")), SIGHUP), 0);
  // Still in raw mode: the key is echoed by the reader itself, before any Enter.
  send_keys("-l 'c'");
  ASSERT_TRUE(wait_until([&] { return transcript().contains("abc"); })) << screen();
  EXPECT_TRUE(raw_mode_on());
  send_keys("Enter");
  ASSERT_TRUE(wait_until([&] { return transcript().contains("[turn openai/gpt-6-astra] \"abc\""); })) << screen();
  ASSERT_TRUE(wait_until([&] { return raw_mode_on(); }));
  send_keys("C-d");
  ASSERT_TRUE(wait_until([&] { return finished(); })) << screen();
  EXPECT_EQ(exit_status(), "0\n");
  expect_terminal_restored();
}

class TerminalChatSignal : public TerminalChat, public ::testing::WithParamInterface<int> {};

// A signal that ends the process while a line is being read still leaves the terminal as it was, and the
// process still dies of that signal.
TEST_P(TerminalChatSignal, RestoresTheTerminalAndDiesOfTheSignal) {
  start_chat();
  send_keys("-l 'half a line'");
  ASSERT_TRUE(wait_until([&] { return transcript().contains("half a line"); }));
  const pid_t pid = std::stoi(read_file(dir_.path() / "pid"));
  ASSERT_EQ(::kill(pid, GetParam()), 0);
  ASSERT_TRUE(wait_until([&] { return finished(); })) << screen();
  EXPECT_EQ(exit_status(), fmt::format("{}\n", 128 + GetParam()));
  expect_terminal_restored();
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminalChatSignal, ::testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(::sigabbrev_np(info.param)); });

}  // namespace
}  // namespace corvane::cli
