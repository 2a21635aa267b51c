/*
 * Locates the configuration file, loads and saves it, and copies its API keys into environment
 * variables. Loading hands back a usable record whatever happens: on trouble it is the default
 * one, and ConfigSource tells a missing file from an unusable one. Saving does report errors. The
 * variables change only when export_config_keys runs, so code that reads keys from the environment
 * sees the file's keys only after that call.
 */
#include "config/file.hpp"

#include <iostream>

#include <fmt/format.h>

#include "json/text.hpp"
#include "json/utf8.hpp"
#include "platform/atomic_file.hpp"
#include "platform/env.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"

namespace corvane::config {
namespace {

constexpr std::string_view kUnsafeWarning =
    "warning: default configuration file could not be safely loaded and was ignored";

// Ties a member of Keys to its variable through a pointer to member, so a single loop in
// export_config_keys serves them all.
struct KeyVariable {
  std::optional<std::string> Keys::*member;
  std::string_view variable;
};

constexpr KeyVariable kKeyVariables[] = {
    {&Keys::openai, "OPENAI_API_KEY"},   {&Keys::anthropic, "ANTHROPIC_API_KEY"},
    {&Keys::gemini, "GEMINI_API_KEY"},   {&Keys::xai, "XAI_API_KEY"},
    {&Keys::openrouter, "OPENROUTER_API_KEY"},
};

}  // namespace

// Without a home directory the folder is relative, so the file then depends on the working
// directory.
std::filesystem::path config_dir() {
  const auto home = platform::home_dir();
  return (home ? *home : std::filesystem::path(".")) / ".corvane";
}

std::filesystem::path config_path() { return config_dir() / "config.toml"; }

// Has three results: the opened file, an empty optional when there is none, or the error code for
// any other failure. The parts and the name should be relative, as appending an absolute path
// replaces what came before it.
std::expected<std::optional<platform::ReadOnlyFile>, std::error_code> open_if_exists(
    const std::filesystem::path& base, std::span<const std::filesystem::path> parts, std::string_view name) {
  std::filesystem::path path = base;
  for (const auto& part : parts) path /= part;
  path /= std::filesystem::path(name);
  auto file = platform::open_regular_file(path);
  if (!file) {
    // ENOTDIR: a file stands where a folder of the path should be, so there is no such file either.
    if (file.error() == std::errc::no_such_file_or_directory || file.error() == std::errc::not_a_directory) {
      return std::optional<platform::ReadOnlyFile>{};
    }
    return std::unexpected(file.error());
  }
  return std::optional<platform::ReadOnlyFile>(std::move(*file));
}

std::string config_error_location(std::string_view text, const ConfigReadError& error) {
  if (!error.span) return "unknown location";
  const std::size_t target = error.span->start;
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t pos = 0; pos < text.size() && pos < target; ++pos) {
    if (!json::is_char_boundary(text, pos)) continue;  // one step per character
    if (text[pos] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {}, column {}", line, column);
}

LoadedConfig load_config_checked(std::ostream& err) {
  const auto dir = config_dir();
  auto opened = open_if_exists(dir, {}, "config.toml");
  if (!opened) {
    err << kUnsafeWarning << '\n';
    return {ConfigFile{}, ConfigSource::Unusable};
  }
  // A missing file is the normal first-run case and passes without a warning.
  if (!*opened) return {ConfigFile{}, ConfigSource::Defaults};
  auto text = (*opened)->read_all();
  opened->reset();
  // Unreadable or non-UTF-8 content gives the defaults without a message.
  if (!text || !json::is_valid_utf8(*text)) return {ConfigFile{}, ConfigSource::Unusable};
  auto parsed = config_file_from_toml(*text);
  if (!parsed) {
    // Prints the position but leaves out the error's own message.
    err << fmt::format(
        "warning: {} has a TOML configuration error at {} and was ignored; API keys and routes from it are not in "
        "effect\n",
        (dir / "config.toml").string(), config_error_location(*text, parsed.error()));
    return {ConfigFile{}, ConfigSource::Unusable};
  }
  return {std::move(*parsed), ConfigSource::File};
}

ConfigFile load_config(std::ostream& err) { return load_config_checked(err).config; }

ConfigFile load_config() { return load_config(std::cerr); }

std::expected<void, ConfigSaveError> save_config(const ConfigFile& config) {
  const auto dir = config_dir();
  if (auto made = platform::ensure_private_dir(dir); !made) {
    return std::unexpected(ConfigSaveError{platform::os_error_text(made.error())});
  }
  // The text is complete before the file is touched, so a record that cannot be written leaves an
  // existing file as it was.
  auto text = config_file_to_toml(config);
  if (!text) return std::unexpected(ConfigSaveError{std::move(text.error().message)});
  // Written as Secret because the text contains API keys.
  if (auto written = platform::write_file_atomic(dir / "config.toml", *text, platform::FileSecrecy::Secret);
      !written) {
    return std::unexpected(ConfigSaveError{platform::os_error_text(written.error())});
  }
  return {};
}

void export_config_keys(const ConfigFile& config) {
  for (const auto& [member, variable] : kKeyVariables) {
    // A variable whose content is not valid UTF-8 counts as unset and can be replaced by the
    // file's key.
    const auto current = platform::env_get(variable);
    if (current && json::is_valid_utf8(*current)) continue;  // a set variable wins, even an empty one
    const auto& value = config.keys.*member;
    // An empty key in the file is not exported, so an unset variable stays unset.
    if (!value || value->empty()) continue;
    // The environment cannot hold a NUL; a cut-off key would fail later in a confusing way.
    if (value->find('\0') != std::string::npos) continue;
    platform::env_set(variable, *value);
  }
}

// If loading fails, the default record has no keys and the environment stays unchanged.
void apply_config_keys(std::ostream& err) { export_config_keys(load_config(err)); }

void apply_config_keys() { apply_config_keys(std::cerr); }

}  // namespace corvane::config
