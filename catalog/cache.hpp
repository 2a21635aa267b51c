#pragma once
// The on-disk copy of the public catalogue: the document, a metadata record beside it (entity tag, fetch time,
// digest), and a lock file that serialises writers across processes. Readers take no lock: each file is replaced by
// one rename, and the digest check drops metadata that does not describe the body beside it.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/error.hpp"
#include "catalog/model.hpp"
#include "catalog/settings.hpp"

namespace corvane::catalog {

// The largest catalogue document that is read, downloaded or cached.
inline constexpr std::size_t kCatalogSizeLimit = 33'554'432;

struct CacheMetadata {
  std::optional<std::string> etag;  // as the server sent it, quotes and weak prefix included
  UtcTime fetched_at;               // when downloaded or last confirmed unchanged
  std::string sha256;               // platform::sha256_hex of the cache file

  bool operator==(const CacheMetadata&) const = default;
};

struct CachedCatalog {
  std::string body;
  std::optional<CacheMetadata> metadata;  // only when it was read and its digest matches `body`
};

// `cache_path` with its extension replaced: "metadata.json" and "lock".
std::filesystem::path cache_metadata_path(const std::filesystem::path& cache_path);
std::filesystem::path cache_lock_path(const std::filesystem::path& cache_path);

// Compact JSON, members in the order etag, fetched_at, sha256; `etag` is null when absent.
std::string cache_metadata_to_json(const CacheMetadata& metadata);
// An object (any member order, unknown members ignored, a repeated known member refused) or an array of the three
// values in order.
std::optional<CacheMetadata> cache_metadata_from_json(std::string_view text);

// Never fails: a missing, unreadable, oversized or non-UTF-8 cache is no cache; bad metadata is no metadata.
// Nothing when offline or when there is no cache path.
std::optional<CachedCatalog> read_catalog_cache(const CatalogSettings& settings);

// Draws the 6 characters that follow ".tmp" in the name of a temporary file; empty means random_temp_suffix.
using TempNameSource = std::function<std::string()>;

// 6 random characters from A-Z, a-z and 0-9.
std::string random_temp_suffix();

// A write gives up after this many drawn names that were all taken: "too many temporary files exist".
inline constexpr std::size_t kTempNameAttempts = 65'536;

// Writes the body, then the metadata, each atomically, while holding the exclusive lock on the lock file. `Io`
// errors carry the system's text, naming the temporary file when creating or writing it failed.
std::expected<void, CatalogError> write_catalog_cache(const std::filesystem::path& path, std::string_view body,
                                                      const CacheMetadata& metadata, const TempNameSource& names = {});

// Replaces the file at `path` so that no reader sees a partial file: a temporary file ".tmp" and 6 characters
// beside it, written, flushed to stable storage and renamed over `path`.
std::expected<void, CatalogError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                        const TempNameSource& names = {});

}  // namespace corvane::catalog
