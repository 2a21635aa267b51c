#pragma once
// Durable file replacement: write a temporary file beside the target, fsync it, rename it over the target, fsync
// the folder. Readers see the old file or the new one, never a mix.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace corvane::platform {

enum class FileSecrecy {
  Normal,  // 0644 file
  Secret,  // 0600 file; the caller keeps its folder 0700 (ensure_private_dir)
};

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                       FileSecrecy secrecy = FileSecrecy::Normal);

// Creates the folder (and missing parents) with mode 0700 for new folders. The folder itself, when it already
// exists, belongs to the user and is open to group or others, is tightened to 0700; parents are left as they are.
std::expected<void, std::error_code> ensure_private_dir(const std::filesystem::path& dir);

// Creates the folder (and missing parents) with mode 0755 for new folders.
std::expected<void, std::error_code> ensure_dir(const std::filesystem::path& dir);

// Writes all of `bytes` to `fd`, retrying short writes and interruptions; false on a write error (errno says which).
bool write_all(int fd, std::string_view bytes);

// fsync of a folder, so that a rename inside it survives a crash.
std::expected<void, std::error_code> sync_dir(const std::filesystem::path& dir);

// syncfs of the file system holding `dir`: every file written there, and every name made there, reaches the disk
// in one call, however many there are.
std::expected<void, std::error_code> sync_file_system(const std::filesystem::path& dir);

}  // namespace corvane::platform
