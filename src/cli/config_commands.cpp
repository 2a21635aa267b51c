/*
 * Asks for API keys and proxy settings, prints them and writes changes back to the configuration
 * file. configure and set load the file, change the copy in memory and save it whole, once
 * refuse_to_replace has let the loaded source pass; get and list just read. API keys are reached
 * through kKeyNames, which ties a typed name to its field, and are masked before they are printed.
 * Results go to the console's output stream, errors to its error stream with status 1.
 */
#include "cli/config_commands.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "config/file.hpp"
#include "json/text.hpp"
#include "platform/env.hpp"
#include "platform/standard_descriptors.hpp"
#include "platform/terminal.hpp"

namespace corvane::cli {

using namespace corvane::config;  // the configuration file and its records
namespace {

// One answer: the prompt is flushed first; end of input or a read error counts as an empty line.
std::string read_answer(Console& console, std::string_view prompt, bool secret) {
  console.out << prompt;
  console.out.flush();
  std::string line;
  {
    // The guard is made only for a secret read from a terminal, as piped input has no echo to turn
    // off. The inner block ends its life right after the read.
    std::optional<platform::TerminalGuard> quiet;
    if (secret && console.in_is_terminal) quiet.emplace(console.terminal_fd, platform::TerminalMode::NoEcho);
    if (!std::getline(console.in, line)) line.clear();
  }
  return std::string(json::trim_unicode_space(line));
}

// ---------------------------------------------------------------------------------------------------------------
// Key names

struct KeyName {
  std::string_view name;
  std::string_view label;
  // Used as config.keys.*member, so one loop or lookup serves all the providers without a branch
  // for each.
  std::optional<std::string> Keys::*member;
};

// The order here is that of the prompts in run_configure and the rows in run_list. The valid names
// in run_set's error text are written by hand and must be kept in step.
constexpr KeyName kKeyNames[] = {
    {"openai", "OpenAI API Key", &Keys::openai},
    {"anthropic", "Anthropic API Key", &Keys::anthropic},
    {"gemini", "Gemini API Key", &Keys::gemini},
    {"xai", "xAI API Key", &Keys::xai},
    {"openrouter", "OpenRouter API Key", &Keys::openrouter},
};

// The match is exact and case-sensitive. Null means that the name is no API key; it may still be
// proxy.host or proxy.port.
const KeyName* find_key(std::string_view name) {
  for (const auto& k : kKeyNames) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

// A file that exists but could not be loaded would be replaced by the defaults plus one change: refuse instead.
bool refuse_to_replace(Console& console, const LoadedConfig& loaded) {
  // True tells the caller to stop with status 1, the message being already printed.
  if (loaded.source != ConfigSource::Unusable) return false;
  console.err << fmt::format(
      "Error saving config: {} exists but could not be loaded, so it was left unchanged; fix or remove it first\n",
      config_path().string());
  return true;
}

void write_row(std::ostream& out, std::string_view name, std::string_view value) {
  // The longest name, openrouter, has 10 characters, so padding to 12 keeps the values in one
  // column.
  out << fmt::format("  {:<12} {}\n", name, value);
}

}  // namespace

Console standard_console() {
  // Never destroyed, like std::cout: the standard streams tied to it are flushed at exit.
  static auto* const out_buffer = new platform::StdioOutputBuffer(stdout, platform::closed_standard_descriptors().out);
  // Both statics are built on the first call, so later consoles share the same buffer and its
  // record of writes.
  static auto* const out = new std::ostream(out_buffer);
  // Standard output is flushed before a read or an error line, as with std::cout, but through the buffer that
  // keeps a failure of that flush.
  std::cin.tie(out);
  std::cerr.tie(out);
  return Console{std::cin, *out, std::cerr, ::isatty(STDIN_FILENO) == 1, STDIN_FILENO, out_buffer};
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  const auto value = platform::parse_decimal_u64(text);
  // The range is checked before the cast, which would wrap 70000 to 4464.
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::string prompt_key(Console& console, std::string_view label, const std::optional<std::string>& current) {
  // A stored but empty key is shown as not set, like an absent one.
  const bool shown = current && !current->empty();
  const std::string prompt =
      shown ? fmt::format("{} [{}]: ", label, mask_key(*current)) : fmt::format("{} (not set): ", label);
  std::string answer = read_answer(console, prompt, true);
  if (!answer.empty()) return answer;
  // Enter cannot clear a key: the current value comes back, and an absent one becomes an empty
  // string.
  return current.value_or(std::string());
}

std::string prompt_setting(Console& console, std::string_view label, std::string_view current) {
  std::string answer = read_answer(console, fmt::format("{} [{}]: ", label, current), false);
  if (!answer.empty()) return answer;
  return std::string(current);
}

int run_configure(Console& console) {
  auto loaded = load_config_checked(console.err);
  // Refused before any prompt, so nobody types keys that cannot be kept.
  if (refuse_to_replace(console, loaded)) return 1;
  ConfigFile& config = loaded.config;

  console.out << "corvane configuration\nEnter API keys (press Enter to keep current value)\n\n";
  for (const auto& key : kKeyNames) {
    auto& slot = config.keys.*key.member;
    std::string answer = prompt_key(console, key.label, slot);
    // An empty result is skipped, so an absent key stays absent instead of turning into an empty
    // string.
    if (!answer.empty()) slot = std::move(answer);
  }
  std::string host = prompt_setting(console, "Proxy host", config.proxy.host);
  if (!host.empty()) config.proxy.host = std::move(host);
  // An invalid port answer is dropped without a word.
  if (auto port = parse_port(prompt_setting(console, "Proxy port", std::to_string(config.proxy.port)))) {
    // Pressing Enter leads here too, with the current port parsed back from its own text.
    config.proxy.port = *port;
  }

  // The one save comes after all the prompts, so stopping midway leaves the file as it was.
  if (auto saved = save_config(config); !saved) {
    // Pushes out buffered prompts first, so that the error appears after them.
    console.out.flush();
    console.err << "\nError saving config: " << saved.error().message << '\n';
    return 1;
  }
  console.out << "\nConfiguration saved to " << config_path().string() << '\n';
  return 0;
}

// Just the value goes to the output stream, which suits capture by a script. An absent key is no
// error: it prints (not set) and returns 0.
int run_get(Console& console, std::string_view key) {
  const ConfigFile config = load_config(console.err);
  std::string value;
  if (const auto* k = find_key(key)) {
    const auto& slot = config.keys.*k->member;
    value = slot ? mask_key(*slot) : "(not set)";
  } else if (key == "proxy.host") {
    value = config.proxy.host;
  } else if (key == "proxy.port") {
    value = std::to_string(config.proxy.port);
  } else {
    console.err << "Unknown key: " << key << '\n';
    return 1;
  }
  console.out << value << '\n';
  return 0;
}

int run_set(Console& console, std::string_view key, std::string_view value) {
  // Changes stay in memory until save_config. An unknown key or bad port returns before
  // refuse_to_replace is asked, so those messages take precedence.
  auto loaded = load_config_checked(console.err);
  ConfigFile& config = loaded.config;
  if (const auto* k = find_key(key)) {
    config.keys.*k->member = std::string(value);
  } else if (key == "proxy.host") {
    config.proxy.host = std::string(value);
  } else if (key == "proxy.port") {
    const auto port = parse_port(value);
    if (!port) {
      console.err << "Invalid port: " << value << '\n';
      return 1;
    }
    config.proxy.port = *port;
  } else {
    console.err << "Unknown key: " << key << ". Valid: openai, anthropic, gemini, xai, openrouter, proxy.host, proxy.port\n";
    return 1;
  }
  if (refuse_to_replace(console, loaded)) return 1;
  if (auto saved = save_config(config); !saved) {
    console.err << "Error saving config: " << saved.error().message << '\n';
    return 1;
  }
  // By now key is a provider name or one of the two proxy settings. No provider name contains
  // proxy, so API keys are echoed masked.
  const bool plain = key.find("proxy") != std::string_view::npos;
  console.out << "Set " << key << " = " << (plain ? std::string(value) : mask_key(value)) << '\n';
  return 0;
}

int run_list(Console& console) {
  const ConfigFile config = load_config(console.err);
  auto& out = console.out;
  out << "Config: " << config_path().string() << "\n\nAPI Keys:\n";
  for (const auto& key : kKeyNames) {
    const auto& slot = config.keys.*key.member;
    write_row(out, key.name, slot && !slot->empty() ? mask_key(*slot) : std::string("(not set)"));
  }
  out << "\nProxy:\n";
  write_row(out, "host", config.proxy.host);
  write_row(out, "port", std::to_string(config.proxy.port));
  return 0;
}

int run_path(Console& console) {
  // Nothing is loaded first, so the path is printed even when the file is unusable.
  console.out << config_path().string() << '\n';
  return 0;
}

}  // namespace corvane::cli
