/*
 * Runs the configuration commands against a temporary home and string streams, then compares exit
 * codes, both outputs and the file left on disk. Most tests write a file or leave it missing, call
 * one command, and read the result back as text or through load_config. The last test uses a
 * pseudo-terminal instead, because turning off echo needs a real terminal descriptor.
 */
#include "cli/config_commands.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <ext/stdio_filebuf.h>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "config/file.hpp"
#include "config/config_home.hpp"

namespace corvane::cli {

using namespace corvane::config;  // the configuration file and its records
namespace CORVANE_UNITY_ID {

using test_home::ConfigHome;

// A console over string streams; `input` is what standard input holds before its end.
struct FakeConsole {
  explicit FakeConsole(std::string input = "") : in(std::move(input)) {}
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  // Declared last because it refers to the three streams, which must be constructed before it. The
  // final two values stand for input that is not a terminal and has no descriptor; the terminal
  // test passes true and a real one.
  Console console{in, out, err, false, -1};
};

std::string list_output(const ConfigHome& home, std::string_view rows_keys, std::string_view host,
                        std::string_view port) {
  return fmt::format("Config: {}\n\nAPI Keys:\n{}\nProxy:\n  host         {}\n  port         {}\n",
                     home.file().string(), rows_keys, host, port);
}

constexpr std::string_view kNoKeysRows =
    "  openai       (not set)\n"
    "  anthropic    (not set)\n"
    "  gemini       (not set)\n"
    "  xai          (not set)\n"
    "  openrouter   (not set)\n";

// Up to eight bytes are hidden completely; from nine on, the first and last four show. "123456789"
// thus becomes 1234...6789, which hides just the 5.
TEST(ConfigCommands, MaskKey) {
  EXPECT_EQ(mask_key(""), "****");
  EXPECT_EQ(mask_key("12345678"), "****");
  EXPECT_EQ(mask_key("123456789"), "1234...6789");
  EXPECT_EQ(mask_key("sk-proj-abcdefghijklmnop"), "sk-p...mnop");
  // Cuts fall back to character boundaries, so no half character is ever shown.
  EXPECT_EQ(mask_key("abc\xc3\xa9" "defgh"), "abc...efgh");          // é spans bytes 3..4
  // Here é takes bytes 7 and 8 of twelve, so the last four would start at 8, in its middle; the
  // cut moves on to 9 and leaves xyz.
  EXPECT_EQ(mask_key("abcdefg\xc3\xa9xyz"), "abcd...xyz");            // é spans the fourth byte from the end
  // Length is counted in bytes: three characters of three bytes make nine, past the limit of
  // eight. The cuts at 4 and 5 move outwards to 3 and 6.
  EXPECT_EQ(mask_key("\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"), "\xe2\x82\xac...\xe2\x82\xac");
}

// One plus sign and leading zeros are allowed, and 0 counts as a valid port. Spaces are refused on
// either side, and so is a number too large for 16 bits.
TEST(ConfigCommands, PortRule) {
  const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
      {"80", 80},     {"+80", 80},          {"0080", 80},         {"0", 0},         {"65535", 65535},
      {"65536", {}},  {"-1", {}},           {"", {}},             {"80a", {}},      {"+", {}},
      {"-", {}},      {" 80", {}},          {"80 ", {}},          {"++80", {}},     {"99999999999999999999999", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_port(text), want) << "'" << text << "'";
}

TEST(ConfigCommands, ListWithoutFile) {
  ConfigHome home;
  FakeConsole c;
  EXPECT_EQ(run_list(c.console), 0);
  EXPECT_EQ(c.out.str(), list_output(home, kNoKeysRows, "127.0.0.1", "3000"));
  EXPECT_EQ(c.err.str(), "");
  EXPECT_FALSE(std::filesystem::exists(home.dir()));
}

// An empty stored key lists as not set, although the get command shows **** for it. "short" has
// five bytes, so it is masked whole.
TEST(ConfigCommands, ListMasksKeysAndTreatsEmptyAsNotSet) {
  ConfigHome home;
  home.write("[keys]\nopenai = \"sk-abcdefghijkl\"\nanthropic = \"\"\nxai = \"short\"\n"
             "[proxy]\nhost = \"0.0.0.0\"\nport = 8080\n");
  FakeConsole c;
  EXPECT_EQ(run_list(c.console), 0);
  EXPECT_EQ(c.out.str(), list_output(home,
                                     "  openai       sk-a...ijkl\n"
                                     "  anthropic    (not set)\n"
                                     "  gemini       (not set)\n"
                                     "  xai          ****\n"
                                     "  openrouter   (not set)\n",
                                     "0.0.0.0", "8080"));
}

// 99999 is beyond the port range. Positions count from 1: in "port = 99999" the value starts at
// column 8. The command still succeeds, with the warning on the error stream and the defaults in
// the listing.
TEST(ConfigCommands, ListGoesOnWithDefaultsAfterTheWarning) {
  ConfigHome home;
  home.write("[proxy]\nport = 99999\n");
  FakeConsole c;
  EXPECT_EQ(run_list(c.console), 0);
  EXPECT_EQ(c.out.str(), list_output(home, kNoKeysRows, "127.0.0.1", "3000"));
  EXPECT_EQ(c.err.str(), fmt::format("warning: {} has a TOML configuration error at line 2, column 8 and was "
                                     "ignored; API keys and routes from it are not in effect\n",
                                     home.file().string()));
}

TEST(ConfigCommands, Get) {
  ConfigHome home;
  const std::pair<std::string_view, std::string_view> without_file[] = {
      {"openai", "(not set)\n"}, {"proxy.host", "127.0.0.1\n"}, {"proxy.port", "3000\n"}};
  for (const auto& [key, want] : without_file) {
    FakeConsole c;
    EXPECT_EQ(run_get(c.console, key), 0);
    EXPECT_EQ(c.out.str(), want) << key;
  }
  EXPECT_FALSE(std::filesystem::exists(home.dir()));

  // Empty differs from missing here: the empty openai key prints **** and the empty host a blank
  // line, while the absent anthropic key prints (not set).
  home.write("[keys]\nopenai = \"\"\ngemini = \"12345678\"\nxai = \"123456789\"\n[proxy]\nhost = \"\"\nport = 0\n");
  const std::pair<std::string_view, std::string_view> with_file[] = {
      {"openai", "****\n"},         {"gemini", "****\n"}, {"xai", "1234...6789\n"}, {"anthropic", "(not set)\n"},
      {"proxy.host", "\n"},         {"proxy.port", "0\n"}};
  for (const auto& [key, want] : with_file) {
    FakeConsole c;
    EXPECT_EQ(run_get(c.console, key), 0);
    EXPECT_EQ(c.out.str(), want) << key;
    EXPECT_EQ(c.err.str(), "");
  }

  FakeConsole c;
  EXPECT_EQ(run_get(c.console, "OPENAI"), 1);
  EXPECT_EQ(c.out.str(), "");
  EXPECT_EQ(c.err.str(), "Unknown key: OPENAI\n");
}

TEST(ConfigCommands, SetStoresAndReports) {
  struct Case {
    std::string_view key, value, reported;
    std::function<void(ConfigFile&)> expect;
  };
  // Proxy values are reported as typed but stored parsed: "+80" is echoed unchanged and saved as
  // 80. Keys are reported masked and stored untrimmed; " spaced " is eight bytes with its blanks
  // and so shows ****.
  const Case cases[] = {
      {"openai", "sk-abcdefghijkl", "sk-a...ijkl", [](ConfigFile& f) { f.keys.openai = "sk-abcdefghijkl"; }},
      {"openai", "", "****", [](ConfigFile& f) { f.keys.openai = ""; }},
      {"openrouter", " spaced ", "****", [](ConfigFile& f) { f.keys.openrouter = " spaced "; }},
      {"proxy.host", "", "", [](ConfigFile& f) { f.proxy.host = ""; }},
      {"proxy.host", "0.0.0.0", "0.0.0.0", [](ConfigFile& f) { f.proxy.host = "0.0.0.0"; }},
      {"proxy.port", "65535", "65535", [](ConfigFile& f) { f.proxy.port = 65535; }},
      {"proxy.port", "+80", "+80", [](ConfigFile& f) { f.proxy.port = 80; }},
      {"proxy.port", "0080", "0080", [](ConfigFile& f) { f.proxy.port = 80; }},
  };
  for (const auto& k : cases) {
    // A fresh home per case, so that a value saved by one cannot satisfy the next.
    ConfigHome home;
    FakeConsole c;
    EXPECT_EQ(run_set(c.console, k.key, k.value), 0) << k.key;
    EXPECT_EQ(c.out.str(), fmt::format("Set {} = {}\n", k.key, k.reported));
    EXPECT_EQ(c.err.str(), "");
    ConfigFile want;
    k.expect(want);
    std::ostringstream err;
    EXPECT_EQ(load_config(err), want) << k.key << "=" << k.value;
  }
}

// The file is rewritten from the parsed ConfigFile, not edited in place. Keys, proxy settings and
// routes with their extra parameters survive, but the expected text is built from those alone, so
// the # comment, the unknown key and the [server] table are not carried over.
TEST(ConfigCommands, SetKeepsEverythingElseInTheFile) {
  ConfigHome home;
  home.write("# comment\n[keys]\nanthropic = \"a-key\"\nunknown = 1\n[proxy]\nport = 4000\n"
             "[routes.fast]\nmodel = \"m\"\ntemperature = 0.2\n[server]\nx = 1\n");
  FakeConsole c;
  ASSERT_EQ(run_set(c.console, "openai", "o-key"), 0);
  ConfigFile want;
  want.keys.openai = "o-key";
  want.keys.anthropic = "a-key";
  want.proxy.port = 4000;
  want.routes["fast"] = Route{"m", {{"temperature", 0.2}}};
  EXPECT_EQ(home.read(), config_file_to_toml(want).value());
}

TEST(ConfigCommands, SetRefusals) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"proxy.port", "65536", "Invalid port: 65536\n"},
      {"proxy.port", "-1", "Invalid port: -1\n"},
      {"proxy.port", "", "Invalid port: \n"},
      {"proxy.port", "80a", "Invalid port: 80a\n"},
      {"OPENAI", "x",
       "Unknown key: OPENAI. Valid: openai, anthropic, gemini, xai, openrouter, proxy.host, proxy.port\n"},
  };
  for (const auto& [key, value, message] : cases) {
    ConfigHome home;
    FakeConsole c;
    EXPECT_EQ(run_set(c.console, key, value), 1);
    EXPECT_EQ(c.out.str(), "");
    EXPECT_EQ(c.err.str(), message);
    EXPECT_FALSE(std::filesystem::exists(home.dir())) << "nothing may be saved";
  }
}

// A file that fails to load may still hold keys worth keeping, and saving over it would lose them.
// Both commands must stop before writing: set on a port of the wrong type, configure on bytes that
// are not UTF-8.
TEST(ConfigCommands, SetAndConfigureLeaveAnUnloadableFileUntouched) {
  const std::string broken = "[keys]\nopenai = \"precious-key\"\n[proxy]\nport = \"oops\"\n";
  const std::string refusal = "Error saving config: {} exists but could not be loaded, so it was left unchanged; "
                              "fix or remove it first\n";
  {
    ConfigHome home;
    home.write(broken);
    FakeConsole c;
    EXPECT_EQ(run_set(c.console, "xai", "new-key-value"), 1);
    EXPECT_EQ(home.read(), broken);
    EXPECT_EQ(c.out.str(), "");
    EXPECT_NE(c.err.str().find("warning: "), std::string::npos);
    EXPECT_TRUE(c.err.str().ends_with(fmt::format(fmt::runtime(refusal), home.file().string()))) << c.err.str();
    EXPECT_EQ(c.err.str().find("new-key-value"), std::string::npos);
  }
  {
    ConfigHome home;
    home.write(std::string("[keys]\nopenai = \"\xff\"\n"));  // not UTF-8: no warning, still not overwritten
    FakeConsole c("typed-key\n");
    EXPECT_EQ(run_configure(c.console), 1);
    EXPECT_EQ(home.read(), std::string("[keys]\nopenai = \"\xff\"\n"));
    // Nothing was prompted: the check comes before the first question, so the waiting answer is
    // not asked for.
    EXPECT_EQ(c.out.str(), "");
    EXPECT_EQ(c.err.str(), fmt::format(fmt::runtime(refusal), home.file().string()));
  }
}

constexpr std::string_view kConfigureBanner =
    "corvane configuration\nEnter API keys (press Enter to keep current value)\n\n";

// End of input counts as an empty answer to each prompt. The prompts run together on one line
// since nothing echoes a line break, and the file is written even though no value was given.
TEST(ConfigCommands, ConfigureAtEndOfInputSavesTheDefaults) {
  ConfigHome home;
  FakeConsole c;
  EXPECT_EQ(run_configure(c.console), 0);
  EXPECT_EQ(c.out.str(), std::string(kConfigureBanner) +
                             "OpenAI API Key (not set): Anthropic API Key (not set): Gemini API Key (not set): "
                             "xAI API Key (not set): OpenRouter API Key (not set): Proxy host [127.0.0.1]: "
                             "Proxy port [3000]: \nConfiguration saved to " +
                             home.file().string() + "\n");
  EXPECT_EQ(c.err.str(), "");
  EXPECT_EQ(home.read(), config_file_to_toml(ConfigFile{}).value());
}

TEST(ConfigCommands, ConfigureTrimsAnswersAndKeepsValuesOnEmptyOrInvalidAnswers) {
  ConfigHome home;
  home.write("[keys]\nopenai = \"sk-old-1234567\"\nanthropic = \"\"\n[proxy]\nhost = \"0.0.0.0\"\nport = 4000\n"
             "[routes.r]\nmodel = \"m\"\n");
  // openai: spaces only keeps it; anthropic: empty stays empty; gemini: trimmed (tab, CR, no-break space);
  // xai: left absent; openrouter: set; host: trimmed; port: "abc" dropped silently.
  FakeConsole c("   \n\n \t gem-key\xc2\xa0\r\n\n or-key \n  localhost  \nabc\n");
  EXPECT_EQ(run_configure(c.console), 0);
  EXPECT_EQ(c.out.str(), std::string(kConfigureBanner) +
                             "OpenAI API Key [sk-o...4567]: Anthropic API Key (not set): Gemini API Key (not set): "
                             "xAI API Key (not set): OpenRouter API Key (not set): Proxy host [0.0.0.0]: "
                             "Proxy port [4000]: \nConfiguration saved to " +
                             home.file().string() + "\n");
  EXPECT_EQ(c.err.str(), "");
  ConfigFile want;
  want.keys.openai = "sk-old-1234567";
  // Still an empty string rather than absent, although its prompt said (not set).
  want.keys.anthropic = "";
  want.keys.gemini = "gem-key";
  want.keys.openrouter = "or-key";
  want.proxy = {"localhost", 4000};
  want.routes["r"] = Route{"m", {}};
  std::ostringstream err;
  EXPECT_EQ(load_config(err), want);
}

TEST(ConfigCommands, ConfigureTakesAValidPort) {
  ConfigHome home;
  // Six empty lines pass the five keys and the host; the seventh answers the port, with the plus
  // sign and leading zeros that set accepts too.
  FakeConsole c("\n\n\n\n\n\n+0080\n");
  EXPECT_EQ(run_configure(c.console), 0);
  std::ostringstream err;
  EXPECT_EQ(load_config(err).proxy.port, 80);
}

TEST(ConfigCommands, ConfigureReportsASaveFailure) {
  ConfigHome home;
  // A file where the folder should be: the folder cannot be created.
  std::ofstream(home.dir()) << "x";
  FakeConsole c;
  // The failure shows only after the last prompt, while output is still on the prompt's line;
  // hence the line break at the start of the message, which run_set does without.
  EXPECT_EQ(run_configure(c.console), 1);
  EXPECT_TRUE(c.err.str().starts_with("\nError saving config: ")) << c.err.str();
  EXPECT_TRUE(c.out.str().ends_with("Proxy port [3000]: ")) << c.out.str();

  FakeConsole s;
  EXPECT_EQ(run_set(s.console, "openai", "k"), 1);
  EXPECT_TRUE(s.err.str().starts_with("Error saving config: ")) << s.err.str();
  EXPECT_EQ(s.out.str(), "");
}

TEST(ConfigCommands, PathPrintsThePathAndCreatesNothing) {
  ConfigHome home;
  FakeConsole c;
  EXPECT_EQ(run_path(c.console), 0);
  EXPECT_EQ(c.out.str(), home.file().string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(home.dir()));
}

// On a terminal a typed key is not echoed, and the terminal's settings come back afterwards.
TEST(ConfigCommands, KeyPromptOnATerminalDoesNotEcho) {
  // The test holds the master side and plays the person typing, while prompt_key sees the slave
  // side as a real terminal. grantpt and unlockpt have to come before the slave is opened, and
  // O_NOCTTY keeps it from becoming the controlling terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  // If echo were already off, the typist would not wait and the test would prove nothing.
  ASSERT_TRUE(before.c_lflag & ECHO);

  // Type only once the echo is off, as a person would after seeing the prompt.
  std::thread typist([&] {
    // After a minute the typist types anyway, so prompt_key gets its line and the echo check fails
    // instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    termios now{};
    while (std::chrono::steady_clock::now() < deadline) {
      if (::tcgetattr(slave, &now) == 0 && !(now.c_lflag & ECHO)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string_view typed = "  sk-typed-secret \n";
    EXPECT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  });

  // The buffer closes the descriptor it is given, so it gets a duplicate and slave stays usable
  // for tcgetattr. A size of 1 keeps it from reading ahead.
  __gnu_cxx::stdio_filebuf<char> buffer(::dup(slave), std::ios::in, 1);
  std::istream in(&buffer);
  std::ostringstream out, err;
  Console console{in, out, err, true, slave};
  const std::string answer = prompt_key(console, "OpenAI API Key", std::nullopt);
  typist.join();
  EXPECT_EQ(answer, "sk-typed-secret");
  EXPECT_EQ(out.str(), "OpenAI API Key (not set): ");

  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);

  // Whatever the terminal echoed back holds the line break but not the key.
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  std::string echoed;
  char chunk[256];
  // With O_NONBLOCK set, read returns -1 once the echoed bytes are drained, which ends the loop; a
  // blocking read would wait for more.
  for (ssize_t n; (n = ::read(master, chunk, sizeof chunk)) > 0;) echoed.append(chunk, static_cast<std::size_t>(n));
  EXPECT_EQ(echoed.find("secret"), std::string::npos) << echoed;
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace corvane::cli
