/*
 * Brings a handle's catalogue up to date over HTTP and reports the result as a RefreshOutcome.
 * refresh_catalog loads the cache, stops early if the catalogue is young enough, and otherwise
 * downloads, imports, writes the cache and publishes to the handle, in that order. Failures return
 * through stale() before the publishing step, so they hand the handle no new models.
 * spawn_catalog_refresh runs the same function as a background job and passes its outcome through
 * a future.
 */
#include "catalog/refresh.hpp"

#include <memory>
#include <system_error>

#include "catalog/cache.hpp"
#include "catalog/http_fetch.hpp"
#include "catalog/import.hpp"
#include "json/debug_quote.hpp"
#include "json/time.hpp"
#include "json/utf8.hpp"
#include "platform/sha256.hpp"
#include "runtime/background.hpp"

namespace corvane::catalog {
namespace {

RefreshOutcome stale(const CatalogError& error) { return RefreshStale{catalog_error_display(error)}; }

// A cached body that has passed the importer; its metadata may still be absent.
struct ValidatedCache {
  std::string body;
  std::optional<CacheMetadata> metadata;
};

}  // namespace

std::string refresh_outcome_text(const RefreshOutcome& outcome) {
  struct Visitor {
    std::string operator()(const RefreshOffline&) const { return "Offline"; }
    std::string operator()(const RefreshFresh&) const { return "Fresh"; }
    std::string operator()(const RefreshNotModified&) const { return "NotModified"; }
    // Doubled braces are fmt's way to write single ones.
    std::string operator()(const RefreshUpdated& u) const { return fmt::format("Updated {{ models: {} }}", u.models); }
    std::string operator()(const RefreshStale& s) const {
      // The reason may carry outside text (a server's words): every control character is escaped.
      return "Stale { reason: " + json::debug_quoted(s.reason) + " }";
    }
  };
  return std::visit(Visitor{}, outcome);
}

RefreshOutcome refresh_catalog(const CatalogHandle& handle, bool force, const std::atomic<bool>* stop) {
  const CatalogSettings& settings = handle.settings();
  if (settings.offline) return RefreshOffline{};

  // Held until the function returns, and taken before the cache and the age are read, so a caller
  // that had to wait sees what the refresh before it left.
  auto serial = handle_refresh_serial(handle);

  // What we already hold, if it still imports.
  std::optional<ValidatedCache> validated;
  if (auto cached = read_catalog_cache(settings)) {
    // This import is only a check and its records are dropped. A cache that fails it counts as no
    // cache, which also keeps its ETag from being sent.
    if (import_catalog_json(cached->body, std::nullopt)) {
      validated = ValidatedCache{std::move(cached->body), std::move(cached->metadata)};
    }
  }
  // Points into `validated`, which must therefore outlive it; moving the body out later does not
  // disturb it.
  const CacheMetadata* metadata = validated && validated->metadata ? &*validated->metadata : nullptr;

  // The handle's own time goes first; the cache file's time is used only when the handle has none.
  std::optional<UtcTime> known = handle.refreshed_at();
  if (!known && metadata != nullptr) known = metadata->fetched_at;
  if (!force && known) {
    const auto age = json::utc_now() - *known;
    // A negative age means the clock was set back, and counts as not fresh. With a limit of 24
    // hours, 23 hours is fresh and exactly 24 is not.
    if (age >= std::chrono::nanoseconds::zero() && age < settings.max_age) return RefreshFresh{};
  }

  if (!catalog_url_allowed(settings.source_url)) {
    return stale(CatalogError::invalid("catalog address must use https (plain http only for a loopback host)"));
  }
  std::optional<std::string> if_none_match;
  if (metadata != nullptr && metadata->etag) if_none_match = *metadata->etag;

  auto response = catalog_fetch(settings.source_url, if_none_match, kCatalogSizeLimit, stop);
  if (!response) return stale(response.error());

  std::optional<std::string> etag;
  // A 304 without an acceptable ETag keeps the stored one. A full answer without one stores none,
  // so the next request is unconditional.
  if (response->etag && etag_acceptable(*response->etag)) {
    etag = std::move(response->etag);
  } else if (response->status == 304 && metadata != nullptr) {
    etag = metadata->etag;
  }

  const long status = response->status;
  std::string document;
  if (status == 304) {
    if (metadata == nullptr || !metadata->etag) return stale(CatalogError::invalid("304 without a validated ETag"));
    if (!validated) return stale(CatalogError::invalid("304 without a validated cache"));
    // A 304 brings no document, so the cached body goes through the same import and store steps as
    // a downloaded one.
    document = std::move(validated->body);
  } else if (status >= 300 && status <= 399) {
    return stale(CatalogError::invalid("catalog redirects are not allowed"));
  } else if (status >= 400 && status <= 599) {
    return stale(CatalogError::http(fmt::format("server answered with status {}", status)));
  } else if (status >= 200 && status <= 299) {
    if (!json::is_valid_utf8(response->body)) return stale(CatalogError::invalid("catalog is not UTF-8"));
    document = std::move(response->body);
  } else {
    return stale(CatalogError::invalid("catalog returned an unexpected status"));
  }

  // Taken for a 304 as well, so an unchanged catalogue starts a new fresh period.
  const UtcTime fetched_at = json::utc_now();
  auto records = import_catalog_json(document, fetched_at);
  if (!records) return stale(records.error());

  // The process is ending: a cache write cut short could leave a temporary file behind.
  if (stop != nullptr && stop->load()) return stale(CatalogError::http("request cancelled"));
  if (settings.cache_path) {
    CacheMetadata written{std::move(etag), fetched_at, platform::sha256_hex(document)};
    // A failed write returns before publishing, so the handle does not get these records even
    // though they imported well.
    if (auto stored = write_catalog_cache(*settings.cache_path, document, written); !stored) {
      return stale(stored.error());
    }
  }

  // Counted before the records are moved away.
  const auto count = static_cast<std::uint64_t>(records->size());
  handle_publish_refresh(handle, std::move(*records), fetched_at);
  if (status == 304) return RefreshNotModified{};
  return RefreshUpdated{count};
}

std::optional<std::future<RefreshOutcome>> spawn_catalog_refresh(const CatalogHandle& handle) {
  if (handle.settings().offline) return std::nullopt;
  // A promise cannot be copied; sharing it keeps the job copyable.
  auto promise = std::make_shared<std::promise<RefreshOutcome>>();
  auto future = promise->get_future();
  auto job = [handle, promise](const std::atomic<bool>& stop) {
    try {
      promise->set_value(refresh_catalog(handle, false, &stop));
    } catch (...) {
      // Only allocation failure can get here; the outcome is read by nobody in that case.
      promise->set_exception(std::current_exception());
    }
  };
  // The future is handed out only when the job was accepted.
  if (!runtime::spawn_background(std::move(job))) return std::nullopt;
  return future;
}

}  // namespace corvane::catalog
