#pragma once
// The command-line grammar: validation of every command's arguments, the help flag, the usage texts and the
// full help. The parser only validates; each command reads its own arguments from the argument list.
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::cli {

// The listen options of `proxy` and `gateway`; absent and false for every other command.
struct ProxyOptions {
  std::optional<std::string> host;  // the last --host value exactly as typed, brackets kept
  std::optional<std::uint16_t> port;
  bool managed = false;
  friend bool operator==(const ProxyOptions&, const ProxyOptions&) = default;
};

// A validated command line.
struct CliCommand {
  ProxyOptions proxy;
  bool help = false;
  friend bool operator==(const CliCommand&, const CliCommand&) = default;
};

// Validates the whole argument list (program name first). The error is the one message to print.
std::expected<CliCommand, std::string> parse_command_line(std::span<const std::string> args);

// The usage text of a command word, without a final line break; nothing for "help", "-h", "--help" and
// unknown words.
std::optional<std::string_view> usage_text(std::string_view command_word);

// The full help, every line ended by a line break.
std::string_view full_help_text();
void print_full_help(std::ostream& err);

// True for exactly "-h" and "--help".
bool is_help_flag(std::string_view arg);

// Every argument must be a help flag or one of `allowed`; returns whether a help flag was seen, else
// "unknown argument: {}" naming the first argument that is neither.
std::expected<bool, std::string> check_flag_arguments(std::span<const std::string> args,
                                                      std::span<const std::string_view> allowed);

// "[+]digits" up to 65535, leading zeros allowed; else "--port must be an integer from 0 to 65535".
std::expected<std::uint16_t, std::string> parse_port_value(std::string_view text);

}  // namespace corvane::cli
