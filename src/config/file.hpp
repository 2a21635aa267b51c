#pragma once
// The configuration file on disk (~/.corvane/config.toml): where it lies, loading it so that a missing or broken file
// never stops the program, saving it atomically with owner-only access, and exporting its API keys to the environment.
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "config/document.hpp"
#include "platform/file_read.hpp"

namespace corvane::config {

// `.corvane` in the home folder, or in the working folder (relative path) when there is no home folder.
std::filesystem::path config_dir();
// config_dir() / "config.toml".
std::filesystem::path config_path();

// Opens base/parts.../name for reading. Nothing when the file or a folder on its path does not exist; an error for
// every other failure (access denied, too many links, ...), including a path that is not a regular file (a folder, a FIFO, a device), which is never
// opened in a way that could block.
std::expected<std::optional<platform::ReadOnlyFile>, std::error_code> open_if_exists(
    const std::filesystem::path& base, std::span<const std::filesystem::path> parts, std::string_view name);

enum class ConfigSource {
  Defaults,  // no file: the built-in defaults
  File,      // read from the file
  Unusable,  // a file exists but could not be opened, read or parsed: defaults, and the file must not be overwritten
};

struct LoadedConfig {
  ConfigFile config;
  ConfigSource source = ConfigSource::Defaults;
};

// Loads the file; never fails. Writes at most one warning line to `err`.
LoadedConfig load_config_checked(std::ostream& err);
ConfigFile load_config(std::ostream& err);
ConfigFile load_config();  // warnings to standard error

// "line L, column C" for the start of the error's span (columns in characters), or "unknown location".
std::string config_error_location(std::string_view text, const ConfigReadError& error);

struct ConfigSaveError {
  std::string message;  // no secret ever appears here
};

// Writes the record to config_path(): folder created 0700 when missing, file 0600, replaced atomically.
std::expected<void, ConfigSaveError> save_config(const ConfigFile& config);

// Copies each non-empty key into its provider's variable unless that variable is already set to valid UTF-8 (a set
// variable wins, even an empty one). A key holding a NUL cannot live in the environment and is skipped.
void export_config_keys(const ConfigFile& config);

// load_config(err) and export_config_keys() of the result.
void apply_config_keys(std::ostream& err);
void apply_config_keys();

}  // namespace corvane::config
