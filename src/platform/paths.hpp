#pragma once
// Our stand-ins for the user profile and known folders: $HOME and the XDG base directories.
#include <filesystem>
#include <optional>

namespace corvane::platform {

// The user's home folder: $HOME when set and non-empty, else the password database entry; nothing when neither.
std::optional<std::filesystem::path> home_dir();

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::optional<std::filesystem::path> user_config_dir();

// $XDG_CACHE_HOME when it is an absolute path, else ~/.cache.
std::optional<std::filesystem::path> user_cache_dir();

// The local application-data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::optional<std::filesystem::path> user_data_dir();

}  // namespace corvane::platform
