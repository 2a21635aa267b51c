#pragma once
// Reading a whole file with a size cap that holds even when the file grows while it is read.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

namespace corvane::catalog {

// The file's bytes. Fails with std::errc::file_too_large as soon as more than `max_bytes` would be read, and with
// std::errc::is_a_directory for a folder.
std::expected<std::string, std::error_code> read_file_capped(
    const std::filesystem::path& path, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace corvane::catalog
