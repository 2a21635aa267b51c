/*
 * Stores a catalogue body with a small JSON record describing it, and reads the pair back. Writing
 * ensures the folder exists, takes the lock, then puts body and record in place through the same
 * steps of temporary file, flush and rename. Reading ties the two together by hashing the body
 * again and comparing the result with the recorded digest, so a record must carry the digest of
 * the very bytes passed as the body. Write failures come back as errors, while read failures turn
 * into absent values.
 */
#include "catalog/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "json/time.hpp"
#include "json/tokenizer.hpp"
#include "json/utf8.hpp"
#include "json/write.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_lock.hpp"
#include "platform/file_read.hpp"
#include "platform/os_error.hpp"
#include "platform/sha256.hpp"

namespace corvane::catalog {
namespace {

namespace fs = std::filesystem;
namespace cj = corvane::json;

// Our own metadata is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kMetadataSizeLimit = 1'048'576;

// Gives nothing for an empty path, a bare root or a path ending in a slash, since none of them
// names a file. A lone name such as "catalog.json" passes with an empty parent, which callers must
// handle separately.
std::optional<fs::path> parent_of(const fs::path& path) {
  if (path.empty() || path == path.root_path() || !path.has_filename()) return std::nullopt;
  return path.parent_path();
}

CatalogError io_error(const std::error_code& ec) { return CatalogError::io(platform::os_error_text(ec)); }

std::string io_text(int err) { return platform::os_error_text(std::error_code(err, std::generic_category())); }

std::string at_path(std::string_view text, const fs::path& path) {
  return fmt::format("{} at path \"{}\"", text, path.string());
}

// Has no destructor, so whoever receives one must close the descriptor and then rename or unlink
// the path.
struct TempFile {
  int fd = -1;
  fs::path path;
};

// Creates ".tmp" and a drawn suffix in `dir`, exclusively, drawing again while the name is taken.
std::expected<TempFile, CatalogError> create_temp_file(const fs::path& dir, const TempNameSource& names) {
  for (std::size_t attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    TempFile temp{-1, dir / (".tmp" + (names ? names() : random_temp_suffix()))};
    do {
      // O_EXCL makes the open fail with EEXIST when the name exists, so another writer's temporary
      // file is not reused. EINTR retries the same name without using up an attempt.
      temp.fd = ::open(temp.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    } while (temp.fd < 0 && errno == EINTR);
    if (temp.fd >= 0) {
      // The umask may have cleared bits; the cache files are readable by all, as before.
      ::fchmod(temp.fd, 0644);
      return temp;
    }
    // Only a taken name justifies another draw; an error such as a missing folder would just
    // repeat, so it is reported at once.
    if (errno != EEXIST) return std::unexpected(CatalogError::io(at_path(io_text(errno), temp.path)));
  }
  return std::unexpected(CatalogError::io(at_path("too many temporary files exist", dir)));
}

// Reads one metadata member value into `out`; false when it has the wrong kind.
bool read_etag(cj::Tokenizer& t, std::optional<std::string>& out) {
  const auto kind = t.peek();
  // Null is a valid value meaning that no tag was recorded, so it clears `out` instead of failing.
  if (kind == cj::ValueStart::null) {
    out.reset();
    return t.read_null();
  }
  if (kind != cj::ValueStart::string) return false;
  std::string text;
  if (!t.read_string(text)) return false;
  out = std::move(text);
  return true;
}

bool read_time(cj::Tokenizer& t, UtcTime& out) {
  if (t.peek() != cj::ValueStart::string) return false;
  std::string text;
  if (!t.read_string(text)) return false;
  auto time = cj::parse_rfc3339(text);
  if (!time) return false;
  out = *time;
  return true;
}

bool read_text(cj::Tokenizer& t, std::string& out) {
  if (t.peek() != cj::ValueStart::string) return false;
  return t.read_string(out);
}

}  // namespace

// Only the last extension is swapped: "catalog.json" gives "catalog.metadata.json", and a name
// without an extension gains one.
fs::path cache_metadata_path(const fs::path& cache_path) {
  fs::path out = cache_path;
  out.replace_extension("metadata.json");
  return out;
}

fs::path cache_lock_path(const fs::path& cache_path) {
  fs::path out = cache_path;
  out.replace_extension("lock");
  return out;
}

std::string cache_metadata_to_json(const CacheMetadata& metadata) {
  std::string out;
  cj::JsonObjectWriter writer(out);
  if (metadata.etag) {
    writer.string("etag", *metadata.etag);
  } else {
    writer.null("etag");
  }
  writer.string("fetched_at", cj::format_rfc3339(metadata.fetched_at));
  writer.string("sha256", metadata.sha256);
  writer.finish();
  return out;
}

std::optional<CacheMetadata> cache_metadata_from_json(std::string_view text) {
  cj::Tokenizer t(text);
  CacheMetadata out;
  const auto start = t.peek();
  // The array form is positional: null must stand in for a missing tag, and a fourth value fails
  // the check for the end.
  if (start == cj::ValueStart::array) {
    if (!t.begin_array()) return std::nullopt;
    if (t.next_element() != cj::Step::item || !read_etag(t, out.etag)) return std::nullopt;
    if (t.next_element() != cj::Step::item || !read_time(t, out.fetched_at)) return std::nullopt;
    if (t.next_element() != cj::Step::item || !read_text(t, out.sha256)) return std::nullopt;
    if (t.next_element() != cj::Step::end) return std::nullopt;
  } else if (start == cj::ValueStart::object) {
    if (!t.begin_object()) return std::nullopt;
    bool seen_etag = false, seen_time = false, seen_digest = false;
    std::string scratch;
    std::string_view name;
    while (true) {
      const auto step = t.next_member(name, scratch);
      if (step == cj::Step::end) break;
      if (step == cj::Step::error) return std::nullopt;
      bool ok;
      if (name == "etag") {
        // The exchange returns the earlier flag while setting it, so a second "etag" gives false
        // before its value is read and the whole record is refused.
        ok = !std::exchange(seen_etag, true) && read_etag(t, out.etag);
      } else if (name == "fetched_at") {
        ok = !std::exchange(seen_time, true) && read_time(t, out.fetched_at);
      } else if (name == "sha256") {
        ok = !std::exchange(seen_digest, true) && read_text(t, out.sha256);
      } else {
        ok = t.skip_value();
      }
      if (!ok) return std::nullopt;
    }
    // A missing tag just leaves `etag` empty, but without a digest the record could not be matched
    // to a body, and without a time its age would be unknown.
    if (!seen_time || !seen_digest) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!t.finish()) return std::nullopt;
  return out;
}

std::optional<CachedCatalog> read_catalog_cache(const CatalogSettings& settings) {
  if (settings.offline || !settings.cache_path) return std::nullopt;
  const fs::path& path = *settings.cache_path;

  // The cap is checked against the file's size before reading and again while reading, in case it grows.
  auto body = platform::read_regular_file(path, kCatalogSizeLimit);
  if (!body || !cj::is_valid_utf8(*body)) return std::nullopt;

  CachedCatalog cached{std::move(*body), std::nullopt};
  auto metadata_text = platform::read_regular_file(cache_metadata_path(path), kMetadataSizeLimit);
  if (!metadata_text) return cached;
  auto metadata = cache_metadata_from_json(*metadata_text);
  // A reader arriving between a writer's two renames can see the new body beside the old record.
  // The digests then differ, and the body is returned without metadata. The hash is taken from
  // `cached.body` because `body` has been moved from.
  if (metadata && metadata->sha256 == platform::sha256_hex(cached.body)) cached.metadata = std::move(*metadata);
  return cached;
}

std::string random_temp_suffix() {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are inclusive, so the draw covers indexes 0 to 61 of the 62 characters.
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  std::string out(6, 'x');
  for (auto& c : out) c = kChars[pick(rng)];
  return out;
}

std::expected<void, CatalogError> write_file_atomically(const fs::path& path, std::string_view bytes,
                                                        const TempNameSource& names) {
  const auto parent = parent_of(path);
  if (!parent) return std::unexpected(CatalogError::invalid("cache path has no parent"));
  std::error_code ec;
  // The temporary file goes into the target's own folder because rename cannot cross file systems.
  // An empty parent means the current folder.
  const fs::path dir = parent->empty() ? fs::current_path(ec) : fs::absolute(*parent, ec);
  if (ec) return std::unexpected(io_error(ec));

  auto temp = create_temp_file(dir, names);
  if (!temp) return std::unexpected(std::move(temp.error()));
  const auto give_up = [&](int err) {
    ::unlink(temp->path.c_str());
    return std::unexpected(CatalogError::io(at_path(io_text(err), temp->path)));
  };
  // The flush must come before the rename, or a crash could leave `path` naming a file whose bytes
  // never reached the disk. errno is saved because close may overwrite it.
  if (!platform::write_all(temp->fd, bytes) || ::fsync(temp->fd) != 0) {
    const int err = errno;
    ::close(temp->fd);
    return give_up(err);
  }
  // Close can report a late write error, so the old file is kept unless it succeeds.
  if (::close(temp->fd) != 0) return give_up(errno);
  if (::rename(temp->path.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp->path.c_str());
    return std::unexpected(CatalogError::io(io_text(err)));
  }
  // The rename itself lasts through a crash only once the folder is flushed. On failure here the
  // caller gets an error although `path` already holds the new bytes.
  if (auto synced = platform::sync_dir(dir); !synced) return std::unexpected(io_error(synced.error()));
  return {};
}

std::expected<void, CatalogError> write_catalog_cache(const fs::path& path, std::string_view body,
                                                      const CacheMetadata& metadata, const TempNameSource& names) {
  const auto parent = parent_of(path);
  if (!parent) return std::unexpected(CatalogError::invalid("cache path has no parent"));
  if (!parent->empty()) {
    if (auto made = platform::ensure_dir(*parent); !made) return std::unexpected(io_error(made.error()));
  }

  // The lock file sits in the same folder as the cache, so the folder has to be created first.
  // Holding the lock across both writes keeps two writers from mixing one's body with the other's
  // metadata.
  auto lock = platform::FileLock::lock(cache_lock_path(path), 0644);
  if (!lock) return std::unexpected(io_error(lock.error()));

  // The body goes first, so metadata never describes a body that is not on disk yet.
  if (auto written = write_file_atomically(path, body, names); !written) return written;
  if (auto written = write_file_atomically(cache_metadata_path(path), cache_metadata_to_json(metadata), names);
      !written) {
    return written;
  }
  // Released explicitly so that a failure reaches the caller; both files are already in place by
  // then.
  if (auto released = lock->release(); !released) return std::unexpected(io_error(released.error()));
  return {};
}

}  // namespace corvane::catalog
